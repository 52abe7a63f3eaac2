#include "falcrin_net/api/sk_api_thread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_result = 0;
sk_api_service_fn g_service = nullptr;

}  // namespace

void sk_api_thread_setService(sk_api_service_fn service) {
    std::lock_guard lock(g_mutex);
    g_service = service;
}

int sk_api_thread_start() {
    std::lock_guard lock(g_mutex);
    if (g_thread.joinable() || g_service == nullptr) return -1;
    g_stop = false;
    g_result = 0;
    try {
        g_thread = std::thread([service = g_service] { g_result = service(&g_stop); });
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}

int sk_api_thread_stop() {
    std::lock_guard lock(g_mutex);
    if (!g_thread.joinable()) return -1;
    g_stop = true;
    g_stop.notify_all();
    g_thread.join();
    return g_result;
}
