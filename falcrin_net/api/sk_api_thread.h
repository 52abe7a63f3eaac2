// The thread of the local HTTP service: started by the API module's init, joined by its stop.
#pragma once

// Starts the thread, which runs the service until sk_api_thread_stop(). Returns 0, or -1 when
// the thread could not be started (or already runs).
int sk_api_thread_start();
// Tells the thread to stop and joins it. Returns the thread's result (0 when the service ran),
// or -1 when no thread was running.
int sk_api_thread_stop();
