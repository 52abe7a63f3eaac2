/*
 * Rate-limits the service manager's ping. Setup stores the ping and the interval and forgets the
 * last ping. Each kick pings on its first call after arming, then again only once the interval has
 * passed.
 */
#include "framework/sk_watchdog.h"

#include <atomic>

#include "portability/pt_time.h"

namespace {

std::atomic<int64_t> g_interval_ms{0};
std::atomic<sk_fw_watchdog_ping> g_ping{nullptr};
// Tick of the last ping; only the loop's thread touches it after set-up.
int64_t g_last_ping_ms = 0;
bool g_pinged_once = false;

}  // namespace

void sk_fw_watchdogSetup(int64_t interval_ms, sk_fw_watchdog_ping ping) {
    g_ping.store(ping, std::memory_order_relaxed);
    g_last_ping_ms = 0;
    g_pinged_once = false;
    // A null ping forces the interval to 0, so kicks return before reaching the ping.
    g_interval_ms.store(ping != nullptr && interval_ms > 0 ? interval_ms : 0,
                        std::memory_order_relaxed);
}

void sk_fw_watchdogKick() {
    const int64_t interval = g_interval_ms.load(std::memory_order_relaxed);
    if (interval == 0) return;
    const int64_t now = sk::pt::tick_ms();
    if (g_pinged_once && now - g_last_ping_ms < interval) return;
    g_pinged_once = true;
    g_last_ping_ms = now;
    g_ping.load(std::memory_order_relaxed)();
}
