#include "falcrin_net/cc/sk_cc.h"

#include <gtest/gtest.h>

#include "falcrin_net/cc/cc_test_support.h"
#include "falcrin_net/cc/rnServerManager.h"
#include "falcrin_net/time/skc_time.h"

namespace {

using sk_cc_test::make_node;
using sk_cc_test::World;

TEST(ClusterControl, BoxIdPlausibility) {
    struct Case {
        const char* name;
        uint8_t first[8];
        uint8_t last[8];
        bool plausible;
    } cases[] = {
        {"kind 3", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 3}, true},
        {"kind 0, last zero, first word zero", {0, 0, 3, 4, 5, 6, 7, 8}, {}, true},
        {"kind 0, last zero, fourth word zero", {1, 2, 3, 4, 5, 6, 0, 0}, {}, true},
        {"kind 0, no zero word", {1, 2, 3, 4, 5, 6, 7, 8}, {}, false},
        {"kind 0, all zero", {}, {}, false},
        {"kind 0, last not zero", {0, 0, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 1, 0x10}, false},
    };
    for (const Case& c : cases) {
        sk_nodeid_t id{};
        std::memcpy(id.bytes + 1, c.first, 8);
        std::memcpy(id.bytes + 51, c.last, 8);
        EXPECT_EQ(sk_cc_isPlausibleBoxId(&id), c.plausible) << c.name;
    }
    EXPECT_FALSE(sk_cc_isPlausibleBoxId(nullptr));
}

TEST(ClusterControl, ServerListsOfARegularNode) {
    World w;
    List<sk_nodeid_t>* cs = nullptr;
    sk_nodeid_t* bs = nullptr;
    // Only the super server is known.
    EXPECT_EQ(sk_cc_rn_getCS(&cs), kServerManagerNoContentServer);
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(sk_cc_getBS(&bs), kServerManagerNoBuddyServer);
    sk_nodeid_t b1 = make_node(NODEID_NODE_TYPE_BS, 1);
    sk_nodeid_t b2 = make_node(NODEID_NODE_TYPE_BS, 2);
    aliveList_update(&b1, 10);
    aliveList_update(&b2, 5);
    ASSERT_EQ(sk_cc_rn_getCS(&cs), kServerManagerOk);
    ASSERT_EQ(cs->count, 2u);
    EXPECT_EQ(*cs->head->item, b2);  // table order: closest first
    list_destroy(cs);
    ASSERT_EQ(sk_cc_getBS(&bs), kServerManagerOk);
    EXPECT_EQ(*bs, b2);
    delete bs;
}

TEST(ClusterControl, ServersGetNoContentServers) {
    World w("", NODEID_NODE_TYPE_BS);
    List<sk_nodeid_t>* cs = nullptr;
    sk_nodeid_t* bs = nullptr;
    EXPECT_EQ(sk_cc_rn_getCS(&cs), kServerManagerNotRegular);
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(sk_cc_getBS(&bs), kServerManagerNotRegular);
}

TEST(ClusterControl, OwnNodeUnderAnotherAddressIsStillTheOwnNode) {
    World w;
    sk_nodeid_t moved = w.own();
    sk_nodeid_set_global_ip(&moved, 0x0b000001);
    EXPECT_EQ(aliveList_update(&moved, 10), -1);
    EXPECT_EQ(aliveList_exists(&moved), 0);
}

TEST(ClusterControl, SuperServerClockIsTakenOnlyBeyondTheLatency) {
    World w;
    const int64_t now = skcTime_nowUsec();
    sk_cc_applySsClock(now + 2000, 50000);  // within the latency: ignored
    EXPECT_LT(sk_cc_networkTimeUsec() - skcTime_nowUsec(), 1000);
    sk_cc_applySsClock(now + 60'000'000, 50000);
    EXPECT_NEAR(static_cast<double>(sk_cc_networkTimeUsec() - skcTime_nowUsec()), 60e6, 1e6);
    sk_cc_applySsClock(skcTime_nowUsec(), 50000);  // differs by ~60 s again: reset
    EXPECT_LT(std::abs(sk_cc_networkTimeUsec() - skcTime_nowUsec()), 1'000'000);
}

}  // namespace
