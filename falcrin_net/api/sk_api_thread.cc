/*
 * Keeps at most one background thread, which runs the service function given by setService. Start
 * hands that function to the thread under the mutex. Stop raises and notifies the shared atomic
 * flag, joins the thread and returns the service's result.
 */
#include "falcrin_net/api/sk_api_thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "portability/pt_thread.h"

namespace {

sk::pt::Mutex g_mutex;
std::thread g_thread GUARDED_BY(g_mutex);
std::atomic<bool> g_stop{false};
// Written by the thread, read by stop once it has joined the thread.
int g_result = 0;
sk_api_service_fn g_service GUARDED_BY(g_mutex) = nullptr;

}  // namespace

void sk_api_thread_setService(sk_api_service_fn service) {
    sk::pt::MutexLock lock(g_mutex);
    g_service = service;
}

int sk_api_thread_start() {
    sk::pt::MutexLock lock(g_mutex);
    if (g_thread.joinable() || g_service == nullptr) return -1;
    g_stop = false;
    g_result = 0;
    try {
        // The lambda captures the function pointer by value, so a later setService call does not
        // affect a thread that is already running.
        g_thread = std::thread([service = g_service] { g_result = service(&g_stop); });
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}

int sk_api_thread_stop() {
    sk::pt::MutexLock lock(g_mutex);
    if (!g_thread.joinable()) return -1;
    g_stop = true;
    g_stop.notify_all();
    g_thread.join();
    return g_result;
}
