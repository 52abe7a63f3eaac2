#include "falcrin_net/push/block_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "falcrin_net/push/push_wire.h"

namespace {

// A steady stream of whole blocks: one answer every `gap_us`, each `rtt_us` after its request.
struct Phase {
    int64_t gap_us;
    int64_t rtt_us;
    int answers;
};

TEST(BlockWindowTest, CoversRateTimesRoundTripTwiceOver) {
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        int blocks;
    };
    // Worked by hand: rate x round trip, twice, in blocks of 52,224 bytes, plus 2.
    const Case cases[] = {
        {"nothing measured yet", {}, 4},
        // 104.4 bytes/us x 1 ms = 2 blocks: 4 + 2.
        {"loopback, two blocks a millisecond", {{500, 1000, 100}}, 6},
        // Four blocks per 50 ms round trip: 4 blocks on the path, 8 + 2; the next window is
        // larger, so the rate can grow.
        {"50 ms round trip, four blocks in flight", {{12500, 50000, 40}}, 10},
        {"100 MB/s over 100 ms is capped", {{522, 100000, 2000}}, 64},
        // The high rate of the first phase decays within 15 round trips of the second.
        {"a path that slowed down", {{522, 100000, 2000}, {12500, 50000, 60}}, 10},
        // The 1 ms round trip of the first phase is forgotten after 10 s; kept, it would
        // make the window 4.
        {"a round trip that grew", {{500, 1000, 100}, {12500, 50000, 1000}}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockWindow w;
        int64_t now = 1'000'000;
        for (const Phase& p : c.phases) {
            for (int i = 0; i < p.answers; ++i) {
                now += p.gap_us;
                w.answered(now, p.rtt_us, kPushBlockSize);
            }
        }
        EXPECT_EQ(w.blocks(), c.blocks);
    }
}

}  // namespace
