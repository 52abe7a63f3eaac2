// The thread of the local HTTP service: started by the API module's init, joined by its stop.
//
// The service itself sits above the API (it reads through it), so the node's main function hands
// it over with sk_api_thread_setService() before the API's init runs.
#pragma once

#include <atomic>

// Runs the service until `*stop` becomes true and is notified; returns 0, or -1 when it could not
// listen.
using sk_api_service_fn = int (*)(const std::atomic<bool>* stop);

// REQUIRES: called before sk_api_thread_start(); nullptr forgets the service.
void sk_api_thread_setService(sk_api_service_fn service);

// Starts the thread, which runs the service until sk_api_thread_stop(). Returns 0, or -1 when
// no service was set or the thread could not be started (or already runs).
int sk_api_thread_start();
// Tells the thread to stop and joins it. Returns the thread's result (0 when the service ran),
// or -1 when no thread was running.
int sk_api_thread_stop();
