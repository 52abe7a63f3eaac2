/*
 * Tests for workLoop, driven by real timers and the built-in configuration. SetUp installs a turn
 * hook and a start-up check that only count their calls in the shared atomics g_turns and
 * g_checks. TearDown clears every hook, so a test's lambdas never run in the next test. Each test
 * sets the run flag before entering workLoop, which blocks on the test thread until something
 * clears it: a helper thread, a timer callback or a thrown exception.
 */
#include "framework/interface/sk_fw_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "falcrin_net/base/sk_fw_wake.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"

namespace {

// Written on the loop thread by the turn hook and read from helper threads, hence atomic.
std::atomic<int> g_turns{0};
std::atomic<int> g_checks{0};

class WorkLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Timers read the configuration, so it is loaded before sk_fw_timer_init_function and
        // reset after the timers are stopped in TearDown.
        configFile_initFromStrings(configFile_builtinDocument(), "");
        sk_fw_timer_init_function();
        g_turns = 0;
        g_checks = 0;
        sk_fw_interface_setTurnHook([] { ++g_turns; });
        sk_fw_interface_setStartupCheck([] { ++g_checks; });
    }
    void TearDown() override {
        sk_fw_interface_setIoPoll(nullptr);
        sk_fw_interface_setTurnHook(nullptr);
        sk_fw_interface_setStartupCheck(nullptr);
        sk_fw_timer_stop_function();
        configFile_reset();
    }
};

TEST_F(WorkLoopTest, StartupCheckRunsInTheFirstTurnAndStopFromAnotherThreadEndsTheLoop) {
    sk_runFlag = 1;
    std::thread stopper([] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Stops only once the start-up check has run, with a 10 s bound so a loop that never
        // checks cannot hang the test.
        while (g_checks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        sk_fw_fatalStop();
    });
    EXPECT_EQ(workLoop(), 0);
    stopper.join();
    // Exactly one check, even if several turns ran before the stop took effect.
    EXPECT_EQ(g_checks.load(), 1);
    EXPECT_GE(g_turns.load(), 1);
}

TEST_F(WorkLoopTest, ExceptionInAStepStopsTheLoopAfterFinishingTheTurn) {
    static std::atomic<int> io_calls{0};
    io_calls = 0;
    // The throw happens inside the first turn's timer step, so only the socket step of that turn
    // remains to run.
    sk_fw_interface_setStartupCheck([] { throw std::runtime_error("boom"); });
    sk_fw_interface_setIoPoll([](int) {
        ++io_calls;
        return 0;
    });
    sk_runFlag = 1;
    EXPECT_EQ(workLoop(), 0);
    EXPECT_EQ(sk_runFlag.load(), 0);
    // The socket step of the faulty turn still ran; no further turn did.
    EXPECT_EQ(io_calls.load(), 1);
    EXPECT_EQ(g_turns.load(), 1);
}

TEST_F(WorkLoopTest, TimerStartedFromAnotherThreadWakesTheWait) {
    static std::atomic<int> fired{0};
    fired = 0;
    sk_runFlag = 1;
    std::thread other([] {
        while (g_checks.load() == 0) std::this_thread::yield();
        sk_handle_t t = sk_fw_timer_create(
            0,
            [](uint64_t, void*) {
                ++fired;
                // Stopping from inside the callback ends the loop, so the test only returns if the
                // cross-thread start woke the waiting loop.
                sk_fw_fatalStop();
            },
            nullptr, 0);
        sk_fw_timer_start(t);
    });
    EXPECT_EQ(workLoop(), 0);
    other.join();
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace
