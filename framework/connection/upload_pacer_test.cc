#include "framework/connection/upload_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using sk::fw::UploadPacer;

// A writer that always has more to send, writing whatever the pacer allows (at most `chunk` at
// a time) and sleeping as long as it is told. Returns the bytes written in `seconds`.
int64_t greedy_writer(UploadPacer& p, double seconds, size_t chunk) {
    int64_t now = 1000000, written = 0;
    const int64_t end = now + static_cast<int64_t>(seconds * 1e6);
    while (now < end) {
        const size_t allowed = p.allowance(now);
        if (allowed > 0) {
            const size_t n = std::min(allowed, chunk);
            p.spend(n);
            written += static_cast<int64_t>(n);
            now += 100;  // a send costs a little time
            continue;
        }
        const int wait = p.wait_ms(now);
        EXPECT_GE(wait, 1);
        now += wait * 1000;
    }
    return written;
}

TEST(UploadPacer, HoldsTheRateOverTimeWithOnlyItsBurstOnTop) {
    struct Case {
        int64_t rate;  // bytes per second
        size_t chunk;
    };
    // 1 Mbit/s with whole feed frames, 8 Mbit/s with small writes, 100 Mbit/s, and a rate that
    // does not divide a second into whole microseconds per byte.
    for (const Case c :
         {Case{125000, 52000}, Case{1000000, 1500}, Case{12500000, 262144}, Case{333333, 65536}}) {
        SCOPED_TRACE(c.rate);
        UploadPacer p;
        p.set_rate(c.rate, 1000000);
        const int64_t depth =
            std::max(UploadPacer::kMinDepth, c.rate * UploadPacer::kBurstMs / 1000);
        const int64_t written = greedy_writer(p, 20, c.chunk);
        // The full bucket at the start, then the rate; a writer that overslept by up to a
        // millisecond each time loses at most that.
        EXPECT_LE(written, c.rate * 20 + depth);
        EXPECT_GE(written, c.rate * 20 * 0.97);
    }
}

TEST(UploadPacer, WaitsForAWorthwhileWriteAndNeverOverfillsAfterIdling) {
    UploadPacer p;
    p.set_rate(125000, 0);  // 125 bytes per millisecond
    EXPECT_EQ(p.allowance(0), static_cast<size_t>(UploadPacer::kMinDepth));
    p.spend(UploadPacer::kMinDepth);
    EXPECT_EQ(p.allowance(0), 0u);
    // 4096 bytes take 32.8 ms: nothing is allowed before, the wait says so.
    EXPECT_EQ(p.wait_ms(0), 33);
    EXPECT_EQ(p.allowance(32000), 0u);
    EXPECT_GE(p.allowance(33000), 4096u);
    // An hour idle fills the bucket only to its depth.
    EXPECT_EQ(p.allowance(3600000000LL), static_cast<size_t>(UploadPacer::kMinDepth));

    UploadPacer none;
    none.set_rate(0, 0);
    EXPECT_FALSE(none.limited());
    EXPECT_EQ(none.allowance(0), SIZE_MAX);
    EXPECT_EQ(none.wait_ms(0), 0);
}

}  // namespace
