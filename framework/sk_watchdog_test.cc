#include "framework/sk_watchdog.h"

#include <gtest/gtest.h>

namespace {

int g_pings = 0;
void count_ping() { ++g_pings; }

TEST(WatchdogTest, PingsAtMostOncePerInterval) {
    struct Case {
        const char* name;
        int64_t interval_ms;
        sk_fw_watchdog_ping ping;
        int kicks;
        int pings;
    };
    const Case cases[] = {
        {"never armed", 0, count_ping, 5, 0},
        {"no ping function", 1000, nullptr, 5, 0},
        // An hour apart: the first kick pings, the rest of the turns are within the interval.
        {"armed", 3600 * 1000, count_ping, 5, 1},
    };
    for (const Case& c : cases) {
        g_pings = 0;
        sk_fw_watchdogSetup(c.interval_ms, c.ping);
        for (int i = 0; i < c.kicks; ++i) sk_fw_watchdogKick();
        EXPECT_EQ(g_pings, c.pings) << c.name;
    }
    sk_fw_watchdogSetup(0, nullptr);
}

TEST(WatchdogTest, ShortIntervalPingsAgain) {
    g_pings = 0;
    sk_fw_watchdogSetup(1, count_ping);
    sk_fw_watchdogKick();
    // Kick until the 1 ms interval has passed once more; bounded by a deadline.
    for (int i = 0; i < 1'000'000 && g_pings < 2; ++i) sk_fw_watchdogKick();
    EXPECT_EQ(g_pings, 2);
    sk_fw_watchdogSetup(0, nullptr);
}

}  // namespace
