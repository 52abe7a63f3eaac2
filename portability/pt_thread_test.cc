#include "portability/pt_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Tries `m` from another thread, which is what the time-out is for: the caller of
// try_lock_for never holds the mutex itself.
int try_elsewhere(sk::pt::TimedMutex& m, milliseconds timeout, milliseconds* waited) {
    return std::async(std::launch::async,
                      [&m, timeout, waited] {
                          const auto start = steady_clock::now();
                          const int r = m.try_lock_for_checked(timeout);
                          *waited =
                              std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
                          if (r == 0) m.unlock();
                          return r;
                      })
        .get();
}

TEST(TimedMutex, WaitsTheWholeTimeOutForAHeldMutex) {
    // 1500 ms crosses a second boundary of the deadline's nanoseconds for most start times.
    for (const milliseconds timeout : {milliseconds(30), milliseconds(1500)}) {
        sk::pt::TimedMutex m;
        m.lock();
        milliseconds waited{};
        EXPECT_EQ(try_elsewhere(m, timeout, &waited), ETIMEDOUT) << timeout.count();
        EXPECT_GE(waited, timeout);
        EXPECT_LT(waited, timeout + milliseconds(5000));
        m.unlock();
    }
}

TEST(TimedMutex, TakesAFreeMutexAtOnceAndOneReleasedWhileWaiting) {
    sk::pt::TimedMutex m;
    milliseconds waited{};
    EXPECT_EQ(try_elsewhere(m, milliseconds(0), &waited), 0);

    m.lock();
    auto waiter = std::async(std::launch::async, [&m] {
        const bool got = m.try_lock_for(milliseconds(60000));
        if (got) m.unlock();
        return got;
    });
    EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
    m.unlock();
    EXPECT_TRUE(waiter.get());
}

}  // namespace
