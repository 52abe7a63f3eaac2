/*
 * Tests the timer module against a fake microsecond clock, so expiry depends on advancing time and
 * not on real waiting. SetUp installs the clock before init, so each test starts with an empty
 * table and handles counting from 1. TearDown stops the module, removes the wake hook and restores
 * the system tick. Handlers record into a Recorder or Actions passed as the timer argument, and
 * each test checks which handles fired after each poll, and in what order.
 */
#include "framework/timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"

namespace {

// Records the handles its handler was called with, in order.
struct Recorder {
    std::vector<uint64_t> calls;

    // The argument is cast to Recorder, so every timer with this handler must carry a Recorder
    // pointer that outlives the timer's last poll.
    static void handler(uint64_t handle, void* arg) {
        static_cast<Recorder*>(arg)->calls.push_back(handle);
    }
};

class TimerTest : public ::testing::Test {
  protected:
    // Sets the sk_timer log level for the whole suite; TearDownTestSuite resets log and config
    // again.
    static void SetUpTestSuite() {
        configFile_initFromStrings(
            configFile_builtinDocument(),
            "<config><sk_timer><loglevel>DEBUG</loglevel></sk_timer></config>");
    }
    static void TearDownTestSuite() {
        sk_log_reset();
        configFile_reset();
    }

    void SetUp() override {
        now_usec_ = 1'000'000'000;
        // The lambda has no captures, so it reads the static atomic, and time advanced on the test
        // thread is seen by timer calls made on other threads.
        sk_fw_timer_setClockForTest([] { return now_usec_.load(); });
        sk_fw_timer_init_function();
    }

    void TearDown() override {
        // The clock is restored last because setClockForTest requires that no timer operation runs
        // concurrently.
        sk_fw_timer_stop_function();
        sk_fw_timer_setWakeHook(nullptr);
        sk_fw_timer_setClockForTest({});
    }

    // Converts to the clock's unit: advance_ms(101) adds 101000 µs.
    static void advance_ms(int64_t ms) { now_usec_ += ms * 1000; }

    // Creates and starts a timer that records into `rec`.
    uint64_t started(int32_t time_ms, Recorder& rec, int repeat = 0) {
        const uint64_t h = sk_fw_timer_create(time_ms, Recorder::handler, &rec, repeat);
        EXPECT_EQ(sk_fw_timer_start(h), kTimerOk);
        return h;
    }

    // Static inline so the capture-less clock lambda in SetUp can reach it.
    static inline std::atomic<int64_t> now_usec_{0};
};

TEST_F(TimerTest, HandlesCountFromOneAndAreNotReused) {
    Recorder rec;
    EXPECT_EQ(sk_fw_timer_create(10, Recorder::handler, &rec, 0), 1u);
    EXPECT_EQ(sk_fw_timer_create(10, Recorder::handler, &rec, 0), 2u);
    // Handle 2 is freed, but the next create still gets 3, because the counter never goes back.
    EXPECT_EQ(sk_fw_timer_destroy(2), kTimerOk);
    EXPECT_EQ(sk_fw_timer_create(10, Recorder::handler, &rec, 0), 3u);
    EXPECT_EQ(sk_fw_timer_isValid(1), 1);
    EXPECT_EQ(sk_fw_timer_isValid(2), 0);
    EXPECT_EQ(sk_fw_timer_count(), 2);

    // stop_function empties the table, so handle 1 no longer names a timer.
    EXPECT_EQ(sk_fw_timer_stop_function(), kTimerOk);
    EXPECT_EQ(sk_fw_timer_count(), 0);
    EXPECT_EQ(sk_fw_timer_isValid(1), 0);
}

TEST_F(TimerTest, UnknownHandlesAreRejectedAndChangeNothing) {
    Recorder rec;
    const uint64_t live = started(100, rec);
    const uint64_t gone = sk_fw_timer_create(100, Recorder::handler, &rec, 0);
    ASSERT_EQ(sk_fw_timer_destroy(gone), kTimerOk);

    // Covers 0, a destroyed handle, one never issued and the create-failure value; each must be
    // rejected by every operation.
    for (uint64_t h : {uint64_t{0}, gone, uint64_t{999}, kInvalidHandle}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(sk_fw_timer_start(h), kTimerUnknownHandle);
        EXPECT_EQ(sk_fw_timer_stop(h), kTimerUnknownHandle);
        EXPECT_EQ(sk_fw_timer_setTime(h, 0), kTimerUnknownHandle);
        EXPECT_EQ(sk_fw_timer_destroy(h), kTimerUnknownHandle);
        EXPECT_EQ(sk_fw_timer_isValid(h), 0);
    }
    // The live timer started at T with 100 ms, so the poll at T+101 shows the rejected calls left
    // it armed.
    advance_ms(101);
    sk_fw_timer_poll();
    EXPECT_EQ(rec.calls, std::vector<uint64_t>{live});
}

TEST_F(TimerTest, ZeroTimeFiresInNextPollOnce) {
    Recorder rec;
    // Started with time 0, it fires in the very next poll without any clock advance.
    const uint64_t h = started(0, rec);
    EXPECT_EQ(sk_fw_timer_poll(), kTimerOk);
    EXPECT_EQ(rec.calls, std::vector<uint64_t>{h});

    advance_ms(5000);
    sk_fw_timer_poll();
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(sk_fw_timer_isValid(h), 1);  // a fired one-shot timer is stopped, not destroyed
}

TEST_F(TimerTest, FiresOnlyOnceItsExpiryHasPassed) {
    Recorder rec;
    started(1000, rec);
    advance_ms(1000);
    sk_fw_timer_poll();  // expiry == now: not yet
    EXPECT_TRUE(rec.calls.empty());
    // Expiry is T+1000; the poll at T+1001 is the first strictly after it.
    advance_ms(1);
    sk_fw_timer_poll();
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST_F(TimerTest, LatePollFiresRepeatingTimerOnceThenRearmsFromThatPoll) {
    struct Case {
        int repeat;
        size_t calls_after_next_period;
    };
    // Started at T with 1000 ms, a late poll at T+3000 fires once. Only repeat 1 re-arms, to
    // T+4000. The poll at T+4000 is not yet due, and the one at T+4001 fires a second time. With
    // repeat 0 and -1 the timer is one-shot.
    for (const Case& c : {Case{.repeat = 1, .calls_after_next_period = 2},
                          Case{.repeat = 0, .calls_after_next_period = 1},
                          Case{.repeat = -1, .calls_after_next_period = 1}}) {
        SCOPED_TRACE(c.repeat);
        Recorder rec;
        const uint64_t h = started(1000, rec, c.repeat);
        advance_ms(3000);
        sk_fw_timer_poll();
        EXPECT_EQ(rec.calls.size(), 1u);  // no catch-up firings for the missed periods

        advance_ms(1000);
        sk_fw_timer_poll();
        EXPECT_EQ(rec.calls.size(), 1u);
        advance_ms(1);
        sk_fw_timer_poll();
        EXPECT_EQ(rec.calls.size(), c.calls_after_next_period);
        // rec is local to the loop body, so the timer is destroyed before rec goes out of scope.
        sk_fw_timer_destroy(h);
    }
}

TEST_F(TimerTest, SetTime) {
    struct Case {
        const char* name;
        bool running;
        int32_t new_time;
        bool start_after;
        int64_t advance;
        size_t calls;
    };
    // For example, "shorter": started at T with 1000, set to 200 at T+100, it is re-armed to T+300
    // and fires at T+301. "longer" is re-armed to T+5100, so the poll at T+1101 stays silent
    // although the old expiry T+1000 has passed.
    const Case cases[] = {
        {.name = "shorter re-arms a running timer from now",
         .running = true,
         .new_time = 200,
         .start_after = false,
         .advance = 201,
         .calls = 1},
        {.name = "longer re-arms a running timer from now",
         .running = true,
         .new_time = 5000,
         .start_after = false,
         .advance = 1001,
         .calls = 0},
        {.name = "negative stops",
         .running = true,
         .new_time = -1,
         .start_after = false,
         .advance = 10000,
         .calls = 0},
        {.name = "positive leaves a stopped timer stopped",
         .running = false,
         .new_time = 200,
         .start_after = false,
         .advance = 10000,
         .calls = 0},
        {.name = "positive on a stopped timer is used by the next start",
         .running = false,
         .new_time = 200,
         .start_after = true,
         .advance = 201,
         .calls = 1},
        {.name = "zero arms a stopped timer for the next poll",
         .running = false,
         .new_time = 0,
         .start_after = false,
         .advance = 0,
         .calls = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        const uint64_t h = sk_fw_timer_create(1000, Recorder::handler, &rec, 0);
        if (c.running) sk_fw_timer_start(h);
        // Advancing before setTime makes "re-armed from now" differ from the creation time.
        advance_ms(100);
        EXPECT_EQ(sk_fw_timer_setTime(h, c.new_time), kTimerOk);
        if (c.start_after) sk_fw_timer_start(h);
        advance_ms(c.advance);
        sk_fw_timer_poll();
        EXPECT_EQ(rec.calls.size(), c.calls);
        sk_fw_timer_destroy(h);
    }
}

TEST_F(TimerTest, StopFromAnotherThreadBetweenPollsPreventsFiring) {
    Recorder rec;
    const uint64_t h = started(100, rec, 1);
    // join makes the stop complete before the poll; 500 ms is past the 100 ms expiry, yet nothing
    // fires.
    std::thread([h] { EXPECT_EQ(sk_fw_timer_stop(h), kTimerOk); }).join();
    advance_ms(500);
    sk_fw_timer_poll();
    EXPECT_TRUE(rec.calls.empty());
}

// Handlers of one poll that act on timers, including those queued in the same poll.
struct Actions {
    Recorder rec;
    uint64_t victim = 0;
    uint64_t created = 0;

    // Destroys the victim, which is already queued in this poll, and then its own timer.
    static void destroy_victim(uint64_t handle, void* arg) {
        auto* a = static_cast<Actions*>(arg);
        a->rec.calls.push_back(handle);
        EXPECT_EQ(sk_fw_timer_destroy(a->victim), kTimerOk);
        EXPECT_EQ(sk_fw_timer_destroy(handle), kTimerOk);
    }
    static void record(uint64_t handle, void* arg) {
        static_cast<Actions*>(arg)->rec.calls.push_back(handle);
    }
    // Creates a zero-time timer from inside a poll and restarts its own one-shot timer.
    static void create_and_restart(uint64_t handle, void* arg) {
        auto* a = static_cast<Actions*>(arg);
        a->rec.calls.push_back(handle);
        a->created = sk_fw_timer_create(0, Actions::record, a, 0);
        EXPECT_EQ(sk_fw_timer_start(a->created), kTimerOk);
        EXPECT_EQ(sk_fw_timer_start(handle), kTimerOk);  // a one-shot timer re-arming itself
    }
};

TEST_F(TimerTest, DestroyInHandlerDoesNotCancelCallAlreadyQueued) {
    Actions a;
    const uint64_t first = sk_fw_timer_create(0, Actions::destroy_victim, &a, 0);
    a.victim = sk_fw_timer_create(0, Actions::record, &a, 0);
    // Firing follows creation order, so first (handle 1) is called before the victim (handle 2).
    sk_fw_timer_start(a.victim);  // started first, still called second: creation order
    sk_fw_timer_start(first);

    EXPECT_EQ(sk_fw_timer_poll(), kTimerOk);
    EXPECT_EQ(a.rec.calls, (std::vector<uint64_t>{first, a.victim}));
    // Both timers are gone, and the victim's queued call still ran.
    EXPECT_EQ(sk_fw_timer_count(), 0);
}

TEST_F(TimerTest, HandlerMayCreateAndStartTimers) {
    Actions a;
    const uint64_t h = sk_fw_timer_create(50, Actions::create_and_restart, &a, 0);
    sk_fw_timer_start(h);
    advance_ms(51);
    sk_fw_timer_poll();
    // The timer made inside the handler has time 0, but it is not fired by the poll that created
    // it.
    EXPECT_EQ(a.rec.calls, std::vector<uint64_t>{h});  // the new timer waits for the next poll
    const uint64_t created = a.created;

    advance_ms(1);
    sk_fw_timer_poll();
    EXPECT_EQ(a.rec.calls, (std::vector<uint64_t>{h, created}));
    // h was restarted at T+51 with 50 ms, so its expiry is T+101. At T+52 the first poll strictly
    // after it is 101 − 52 + 1 = 50 ms away.
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(1000), 50);  // the self-restarted one remains armed

    advance_ms(50);
    sk_fw_timer_poll();
    // T+102 is past T+101, so h fires again.
    EXPECT_EQ(a.rec.calls.back(), h);
}

TEST_F(TimerTest, NextExpiryBoundsTheLoopWait) {
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(10), 10);  // nothing runs
    Recorder rec;
    const uint64_t slow = started(5000, rec);
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(10), 10);
    // The expiry is T+5000, and the bound counts to the first poll strictly after it: 5000 + 1.
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(100000), 5001);  // first poll strictly after the expiry
    started(0, rec);
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(10), 0);

    // The poll fires the zero-time timer, and the bound falls back to slow's.
    sk_fw_timer_poll();
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(100000), 5001);
    advance_ms(4000);
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(100000), 1001);
    advance_ms(1001);
    sk_fw_timer_poll();
    EXPECT_EQ(rec.calls.back(), slow);
    // slow is one-shot and now stopped, so no timer runs and the cap is returned.
    EXPECT_EQ(sk_fw_timer_nextExpiryMs(10), 10);
}

// Global because the hook is a plain function pointer with no argument.
std::atomic<int> g_wakes{0};
void count_wake() { ++g_wakes; }

TEST_F(TimerTest, StartFromOtherThreadWakesLoopOnlyWhenItMovesTheBoundEarlier) {
    g_wakes = 0;
    sk_fw_timer_setWakeHook(count_wake);
    sk_fw_timer_poll();  // makes this thread the loop thread
    Recorder rec;
    const uint64_t soon = sk_fw_timer_create(100, Recorder::handler, &rec, 0);
    const uint64_t late = sk_fw_timer_create(9000, Recorder::handler, &rec, 0);

    sk_fw_timer_start(late);  // loop thread: it recomputes its wait itself
    EXPECT_EQ(g_wakes, 0);
    std::thread([&] {
        sk_fw_timer_start(soon);           // earlier than every running timer
        sk_fw_timer_setTime(late, 20000);  // later: the loop's bound still holds
    }).join();
    EXPECT_EQ(g_wakes, 1);
    // Time 0 moves late before soon's expiry at T+100, so the loop is woken a second time.
    std::thread([&] { sk_fw_timer_setTime(late, 0); }).join();
    EXPECT_EQ(g_wakes, 2);
}

// Timers made, armed and destroyed by another thread while the loop polls: every call reaches
// a live argument and the table ends empty.
TEST_F(TimerTest, ConcurrentOperationsWhileLoopPolls) {
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    // A capture-less lambda converts to the plain handler pointer type.
    auto handler = [](uint64_t, void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            // Odd i gets repeat 1 and is never destroyed. Every fifth i is stopped right after
            // starting. The delay cycles through 0, 1 and 2 ms.
            const uint64_t h = sk_fw_timer_create(i % 3, handler, &calls, i % 2);
            sk_fw_timer_start(h);
            if (i % 5 == 0) sk_fw_timer_stop(h);
            if (i % 2 == 0) sk_fw_timer_destroy(h);
        }
        done = true;
    });
    // The deadline ends the loop even if the worker never sets done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // Each turn moves fake time 1 ms, so repeating timers keep coming due while the worker
        // runs.
        advance_ms(1);
        EXPECT_EQ(sk_fw_timer_poll(), kTimerOk);
    }
    worker.join();
    EXPECT_TRUE(done);
    // The 1000 odd values of i in 0..1999 are never destroyed, and stopped ones still count.
    EXPECT_EQ(sk_fw_timer_count(), 1000);
    EXPECT_EQ(sk_fw_timer_stop_function(), kTimerOk);
    EXPECT_EQ(sk_fw_timer_count(), 0);
}

}  // namespace
