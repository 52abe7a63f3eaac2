/*
 * Exercises the alive list through its public functions, each case inside a fresh World from
 * cc_test_support. A World makes a temporary database directory, a configuration with sweet spot
 * 2, up limit 4 and closeness threshold 100, an own id and an initialised list, and undoes them
 * when destroyed, so the World must outlive every call on the list. The cases trace how pings
 * become ping and closeness values, which ids are refused, how the good-enough count drives the
 * status, when pruning runs, how each order selects and sorts rows, and how rows travel as 71-byte
 * wire items and fixed-width text lines.
 */
#include "falcrin_net/cc/alivelist.h"

#include <gtest/gtest.h>

#include <vector>

#include "falcrin_net/cc/cc_test_support.h"

namespace {

using sk_cc_test::make_node;
using sk_cc_test::World;

// Shorthands for the node types handed to make_node and World.
constexpr int RN = NODEID_NODE_TYPE_RN;
constexpr int BS = NODEID_NODE_TYPE_BS;
constexpr int SS = NODEID_NODE_TYPE_SS;

// Takes ownership of `list` and always destroys it, so callers can pass a query result straight
// in; a null list yields an empty vector.
std::vector<sk_nodeid_t> ids_of(AliveList* list) {
    std::vector<sk_nodeid_t> out;
    if (list == nullptr) return out;
    for (auto* n = list->head; n != nullptr; n = n->next) out.push_back(n->item->nodeId);
    list_destroy(list);
    return out;
}

// Starts at -2 so that a row the getter does not fill stays distinguishable from -1, the value of
// a row without a measurement.
int ping_of(const sk_nodeid_t& id) {
    int v = -2;
    alivelist_getPingTime(&id, &v);
    return v;
}
int closeness_of(const sk_nodeid_t& id) {
    int v = -2;
    alivelist_getCloseness(&id, &v);
    return v;
}

// The ping requester is a plain function pointer with no context argument, so the ids it is asked
// to ping are collected in a global that each test clears first.
std::vector<sk_nodeid_t> g_pinged;
void record_ping(const sk_nodeid_t* nid, int) { g_pinged.push_back(*nid); }

TEST(AliveList, InitEntersTheSuperServerAndResetsMeasurementsAfterARestart) {
    sk_nodeid_t rn = make_node(RN, 1);
    {
        World w;
        ASSERT_TRUE(w.ok());
        // The own node is never entered, while the configured super server is entered by
        // aliveList_init.
        EXPECT_EQ(aliveList_exists(&w.own()), 0);
        sk_nodeid_t ss = sk_cc_test::super_server();
        EXPECT_EQ(aliveList_exists(&ss), 1);
        ASSERT_EQ(aliveList_update(&rn, 100), 0);
        EXPECT_EQ(ping_of(rn), 100);
        // Ping 100 gives closeness 70, below the threshold of 100, so this one row counts as good
        // enough.
        EXPECT_EQ(aliveList_getGoodEnoughCount(), 1);

        // Reopen over the same files: the row survives, its measurement does not.
        aliveList_close();
        // Re-initialising over the same database directory reads the stored rows back.
        ASSERT_EQ(aliveList_init(), 0);
        EXPECT_EQ(aliveList_exists(&rn), 1);
        EXPECT_EQ(ping_of(rn), -1);
        EXPECT_EQ(closeness_of(rn), -1);
        EXPECT_EQ(aliveList_getGoodEnoughCount(), 0);
    }
}

TEST(AliveList, InitFailsWithoutAUsableSuperServer) {
    // The World initialises once with a valid configuration; the list is then closed so init can
    // be retried against a configuration with an unparsable superServer, and then with none.
    World w("", RN);
    aliveList_close();
    configFile_initFromStrings("<config><sk_cc><superServer>garbage</superServer></sk_cc></config>",
                               "<config/>");
    EXPECT_EQ(aliveList_init(), -1);
    configFile_initFromStrings("<config><sk_cc></sk_cc></config>", "<config/>");
    EXPECT_EQ(aliveList_init(), -1);
}

TEST(AliveList, RefusesOwnIdAddressZeroAndRegularNodesOnASuperServer) {
    {
        World w;
        sk_nodeid_t own = w.own();
        // The own id, an id with address 0 and null are all refused, and none of them leaves a
        // row.
        EXPECT_EQ(aliveList_update(&own, 10), -1);
        sk_nodeid_t zero = make_node(RN, 2);
        sk_nodeid_set_global_ip(&zero, 0);
        EXPECT_EQ(aliveList_update(&zero, 10), -1);
        EXPECT_EQ(aliveList_exists(&own), 0);
        EXPECT_EQ(aliveList_exists(&zero), 0);
        EXPECT_EQ(aliveList_update(nullptr, 10), -1);
        EXPECT_EQ(aliveList_exists(nullptr), 0);
    }
    {
        // With an own super server, regular nodes are refused while buddy servers are stored.
        World w("", SS);
        sk_nodeid_t rn = make_node(RN, 3);
        sk_nodeid_t bs = make_node(BS, 4);
        EXPECT_EQ(aliveList_update(&rn, 10), -1);
        EXPECT_EQ(aliveList_update(&bs, 10), 0);
        EXPECT_EQ(aliveList_exists(&rn), 0);
        EXPECT_EQ(aliveList_exists(&bs), 1);
    }
}

TEST(AliveList, FirstMeasurementReplacesThenNextIsBlended) {
    // Keeps 75 percent of the old value at each blended measurement.
    World w("<percentageFromOldPingCloseness>75</percentageFromOldPingCloseness>");
    sk_nodeid_t rn = make_node(RN, 5);
    sk_nodeid_t far = make_node(RN, 6, 0, "NO", 9);
    // -1 stores the row without a measurement; the ping stays -1.
    ASSERT_EQ(aliveList_update(&rn, -1), 0);
    EXPECT_EQ(ping_of(rn), -1);
    // The first real measurement replaces the unknown value rather than blending with -1; ping 100
    // in the same country and ISP gives closeness 70.
    ASSERT_EQ(aliveList_update(&rn, 100), 0);
    EXPECT_EQ(ping_of(rn), 100);
    EXPECT_EQ(closeness_of(rn), 70);
    ASSERT_EQ(aliveList_update(&rn, 200), 0);
    // (75 * 100 + 25 * 200) / 100 = 125; closeness likewise becomes (5250 + 3500) / 100 = 87.
    EXPECT_EQ(ping_of(rn), 125);
    EXPECT_EQ(closeness_of(rn), (75 * 70 + 25 * 140) / 100);
    // Without a measurement the values stay.
    ASSERT_EQ(aliveList_update(&rn, -1), 0);
    EXPECT_EQ(ping_of(rn), 125);
    // Another country and ISP: 70 + 20 + 10.
    ASSERT_EQ(aliveList_update(&far, 100), 0);
    EXPECT_EQ(closeness_of(far), 100);
    sk_nodeid_t looked = rn;
    int c = -5;
    // aliveList_lookup returns 0 for a known row, writes the stored id back through its first
    // argument and the closeness through its second.
    EXPECT_EQ(aliveList_lookup(&looked, &c), 0);
    EXPECT_EQ(looked, rn);
    EXPECT_EQ(c, closeness_of(rn));
}

// Old 100 and new 200: the default keeps 50 percent (150), 150 is clamped to 100 (the old value
// stays) and -5 is clamped to 0 (the new value is taken).
TEST(AliveList, SmoothingPercentageDefaultsAndClamps) {
    struct Case {
        const char* setting;
        int expected;  // old 100, new 200
    } cases[] = {
        {"", 150},
        {"<percentageFromOldPingCloseness>150</percentageFromOldPingCloseness>", 100},
        {"<percentageFromOldPingCloseness>-5</percentageFromOldPingCloseness>", 200},
    };
    for (const Case& c : cases) {
        World w(c.setting);
        sk_nodeid_t rn = make_node(RN, 7);
        aliveList_update(&rn, 100);
        aliveList_update(&rn, 200);
        EXPECT_EQ(ping_of(rn), c.expected) << c.setting;
    }
}

TEST(AliveList, NewUnmeasuredNodeIsPingedAndRemovalDependsOnRole) {
    World w;
    g_pinged.clear();
    // record_ping replaces the requester, so pings the list asks for are captured instead of sent.
    aliveList_setPingRequester(record_ping);
    sk_nodeid_t rn = make_node(RN, 8);
    sk_nodeid_t bs = make_node(BS, 9);
    ASSERT_EQ(aliveList_update(&rn, -1), 0);
    ASSERT_EQ(aliveList_update(&bs, 50), 0);
    // Only the unmeasured regular node is asked for; the buddy server arrived with a measurement.
    ASSERT_EQ(g_pinged.size(), 1u);
    EXPECT_EQ(g_pinged[0], rn);

    // Removing a regular node deletes its row; removing a server keeps the row and only resets its
    // closeness to -1.
    aliveList_removeNodeId(&rn);
    EXPECT_EQ(aliveList_exists(&rn), 0);
    aliveList_removeNodeId(&bs);
    EXPECT_EQ(aliveList_exists(&bs), 1);
    EXPECT_EQ(closeness_of(bs), -1);
    // It comes back with the next answered ping, measured afresh rather than blended with the
    // unknown closeness.
    ASSERT_EQ(aliveList_update(&bs, 50), 0);
    // 50 ms gives closeness 35, the same as a first measurement.
    EXPECT_EQ(closeness_of(bs), 35);
}

// Each step applies a ping or a removal, then checks the good-enough count (closeness below 100)
// and the status. The status is 4 below the sweet spot of 2, 5 from 2 up to 3, and 6 at the up
// limit of 4.
TEST(AliveList, GoodEnoughCountDrivesTheStatus) {
    World w;
    sk_nodeid_t n[5];
    for (int i = 0; i < 5; ++i) n[i] = make_node(RN, 20 + i);
    struct Step {
        int node;
        int ping;  // -2: remove
        int count;
        int status;
    } steps[] = {
        {0, 10, 1, 4}, {1, 10, 2, 5},  {2, 500, 2, 5},  // 350 is not good enough
        {3, 10, 3, 5}, {4, 10, 4, 6},  {4, -2, 3, 5},  {3, -2, 2, 5},
        {1, -2, 1, 4}, {0, 900, 0, 4},  // closeness blends to (7 + 630) / 2: out of range
    };
    for (const Step& s : steps) {
        if (s.ping == -2) {
            aliveList_removeNodeId(&n[s.node]);
        } else {
            aliveList_update(&n[s.node], s.ping);
        }
        EXPECT_EQ(aliveList_getGoodEnoughCount(), s.count) << "node " << s.node;
        EXPECT_EQ(sk_getSkyrelStatus(), s.status) << "node " << s.node;
    }
}

TEST(AliveList, RowsOfTheReservedTypeNeverMoveTheCount) {
    World w;
    sk_nodeid_t reserved = make_node(RN, 90);
    // Setting these bits in the type-and-flags byte gives the row the reserved type named by the
    // test: it is stored, yet despite closeness 7 it is never counted, and removing it deletes the
    // row without lowering the count.
    reserved.bytes[sk_nodeid_layout::kTypeAndFlags] |= 0x30;
    sk_nodeid_t good = make_node(RN, 91);
    aliveList_update(&good, 10);
    ASSERT_EQ(aliveList_update(&reserved, 10), 0);
    EXPECT_EQ(aliveList_getGoodEnoughCount(), 1);
    aliveList_removeNodeId(&reserved);
    EXPECT_EQ(aliveList_exists(&reserved), 0);
    EXPECT_EQ(aliveList_getGoodEnoughCount(), 1);
}

// With maxSize 610 the list is checked on every twentieth update and, when over size, cut to 610 -
// 20 = 590 regular rows, keeping the best closeness. Node i is pinged at i ms, so later nodes are
// worse.
TEST(AliveList, PruningKeepsMaxSizeMinusTwentyOnEveryTwentiethUpdate) {
    World w("<maxSize>610</maxSize><pruneMethod>0</pruneMethod>");
    std::vector<sk_nodeid_t> nodes;
    for (int i = 0; i < 611; ++i) {
        nodes.push_back(make_node(RN, 1000 + i));
        ASSERT_EQ(aliveList_update(&nodes.back(), i), 0);
    }
    // Entering the super server at init was update 1; pruning ran at update 600 with 599 regular
    // nodes. Update 620 is the next check and finds 611.
    EXPECT_EQ(aliveList_rowCount(), 611 + 1);
    // Updates 613 to 619 fall between checks, so all 612 rows stay.
    for (int i = 0; i < 7; ++i) aliveList_update(&nodes[0], 0);
    EXPECT_EQ(aliveList_rowCount(), 611 + 1);
    // Update 620 is a check; 611 regular rows exceed 610, so nodes 590 to 610 go.
    aliveList_update(&nodes[0], 0);
    EXPECT_EQ(aliveList_rowCount(), 590 + 1);
    // The worst closeness went first: the last inserted (largest ping) nodes are gone.
    EXPECT_EQ(aliveList_exists(&nodes[610]), 0);
    EXPECT_EQ(aliveList_exists(&nodes[589]), 1);
    EXPECT_EQ(aliveList_exists(&nodes[590]), 0);
}

TEST(AliveList, OrdersSelectAndSort) {
    World w;
    sk_nodeid_t ss = sk_cc_test::super_server();
    sk_nodeid_t bs = make_node(BS, 30);
    sk_nodeid_t rn_near = make_node(RN, 31);                  // closeness 7
    sk_nodeid_t rn_country = make_node(RN, 32, 0, "SE", 99);  // closeness 14 + 20
    sk_nodeid_t rn_far = make_node(RN, 33, 0, "NO", 98);      // closeness 21 + 30
    sk_nodeid_t rn_nated = make_node(RN, 34);
    rn_nated.bytes[sk_nodeid_layout::kTypeAndFlags] |= 1;
    sk_nodeid_t rn_unknown = make_node(RN, 35);
    aliveList_update(&bs, 5);  // closeness 3
    aliveList_update(&rn_far, 30);
    aliveList_update(&rn_country, 20);
    aliveList_update(&rn_near, 10);
    aliveList_update(&rn_nated, 12);  // closeness 8
    aliveList_update(&rn_unknown, -1);

    using V = std::vector<sk_nodeid_t>;
    // Regular nodes by rising closeness (7, 8, 34, 51), with the unmeasured one last.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_REGULAR_CLOSENESS)),
              (V{rn_near, rn_nated, rn_country, rn_far, rn_unknown}));
    // The NATed node (flag bit 1 set) and the unmeasured node are left out.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_UNNATED)),
              (V{rn_near, rn_country, rn_far}));
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SERVERS)), (V{bs, ss}));
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_SUPER)), (V{ss}));
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_BUDDY)), (V{bs}));
    // Every row but the super server: bs and five regular nodes.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_NOT_SUPER)).size(), 6u);
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_ALL)).size(), 7u);
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_REGULAR_OLDEST)).size(), 5u);
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_TRUST_BANDS)).size(), 5u);
    // Proximity: same ISP (table order), then same country, then the rest; cut at the limit.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_REGULAR_PROXIMITY)),
              (V{rn_near, rn_nated, rn_unknown, rn_country, rn_far}));
    // A limit of 4 cuts the proximity order after four ids; bs shares country and ISP and so
    // leads.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(4, ALIVE_LIST_ORDER_PROXIMITY)),
              (V{bs, rn_near, rn_nated, rn_unknown}));
    // A limit counts examined rows in table order, whatever their type: the first two rows of
    // the table (bs, rn_near) hold one buddy server.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(2, ALIVE_LIST_ORDER_BUDDY)), (V{bs}));
    // The single row examined is not the super server, so the list is empty rather than null.
    EXPECT_EQ(ids_of(aliveList_getWithOrder(1, ALIVE_LIST_ORDER_SUPER)), V{});
    // ALIVE_LIST_ORDER_NONE, 13 and -1 are not valid orders and yield null instead of an empty
    // list.
    EXPECT_EQ(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_NONE), nullptr);
    EXPECT_EQ(aliveList_getWithOrder(-1, 13), nullptr);
    EXPECT_EQ(aliveList_getWithOrder(-1, -1), nullptr);
}

TEST(AliveList, TrustBandsPutTheOwnLevelFirst) {
    World w;  // own trust level 12
    sk_nodeid_t same = make_node(RN, 40);
    sk_nodeid_t low = make_node(RN, 41);
    sk_nodeid_set_trustlevel(&low, 3);
    sk_nodeid_t lower = make_node(RN, 42);
    sk_nodeid_set_trustlevel(&lower, 1);
    sk_nodeid_t high = make_node(RN, 43);
    sk_nodeid_set_trustlevel(&high, 16);
    sk_nodeid_t higher = make_node(RN, 44);
    sk_nodeid_set_trustlevel(&higher, 13);
    // Rows are entered in scrambled order; the expected order is the own level first, then falling
    // levels (3, 1), then rising levels (13, 16).
    for (auto* n : {&higher, &lower, &high, &same, &low}) aliveList_update(n, 10);
    EXPECT_EQ(ids_of(aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_TRUST_BANDS)),
              (std::vector<sk_nodeid_t>{same, low, lower, higher, high}));
}

TEST(AliveList, WireItemsAndTextForm) {
    World w;
    std::vector<uint8_t> payload{1, 2, 3};
    // Each row is one item of 71 bytes, and the old contents of the vector are replaced.
    EXPECT_EQ(aliveList_serialize(&payload), 71);  // the super server alone
    sk_nodeid_t a = make_node(RN, 50);
    aliveList_update(&a, 10);
    ASSERT_EQ(aliveList_serialize(&payload), 142);
    auto ids = aliveList_parsePayload(payload);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], a);
    // Offset 60 of the first item holds a comma.
    EXPECT_EQ(payload[60], ',');
    // Whole items only: a partial trailing item is ignored.
    for (size_t len : {0u, 70u, 72u, 141u, 150u}) {
        std::vector<uint8_t> cut(payload.begin(), payload.begin() + std::min(len, payload.size()));
        cut.resize(len, 0);
        EXPECT_EQ(aliveList_parsePayload(cut).size(), len / 71) << len;
    }

    std::string text;
    // The text form has one fixed-length line per row, each beginning with a right-aligned row
    // number and ending in a newline.
    ASSERT_EQ(aliveList_serialize_ascii(&text), 2 * kAliveListAsciiLineLength);
    EXPECT_EQ(text.substr(0, 6), "    1,");
    EXPECT_EQ(text[kAliveListAsciiLineLength - 1], '\n');

    // An entry whose timestamp is not 10 characters is refused.
    AliveList* list = aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_ALL);
    // Truncates the row's timestamp to three characters so that serialising the list fails with
    // -1.
    list->head->item->timestamp[3] = 0;
    EXPECT_EQ(aliveList_serializeAliveList(list, &payload), -1);
    list_destroy(list);
}

TEST(AliveList, EmptyTableSerialisesToNothing) {
    // The own id equals the configured super server, and the own id is never entered, so the table
    // stays empty.
    World w("", SS, 0xfff0);  // the own node is the configured super server
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(aliveList_rowCount(), 0);
    std::vector<uint8_t> payload{1};
    // An empty table serialises to 0 bytes and clears the vector.
    EXPECT_EQ(aliveList_serialize(&payload), 0);
    EXPECT_TRUE(payload.empty());
    sk_nodeid_t out{};
    EXPECT_EQ(alivelist_getNextUnNatedNode(&out), -1);
}

// The un-NATed iteration hands out un-NATed regular nodes, then the servers, and then starts over;
// the NATed node is never handed out.
TEST(AliveList, UnNatedIterationHandsOutRegularNodesThenServers) {
    World w("<unNATedRNListSize>10</unNATedRNListSize>");
    sk_nodeid_t bs = make_node(BS, 60);
    sk_nodeid_t rn = make_node(RN, 61);
    sk_nodeid_t nated = make_node(RN, 62);
    nated.bytes[sk_nodeid_layout::kTypeAndFlags] |= 1;
    aliveList_update(&bs, 10);
    aliveList_update(&rn, 20);
    aliveList_update(&nated, 5);
    sk_nodeid_t out{};
    std::vector<sk_nodeid_t> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(alivelist_getNextUnNatedNode(&out), 0);
        seen.push_back(out);
    }
    EXPECT_EQ(seen, (std::vector<sk_nodeid_t>{rn, bs, sk_cc_test::super_server(), rn}));
}

TEST(AliveList, ExchangePartners) {
    // minExchange 1 lets the exchange query return a partner even when only one regular node is
    // good enough.
    World w("<minExchange>1</minExchange>");
    // Sweet spot 2, exchange number 3, up limit 4 (the test configuration).
    std::vector<sk_nodeid_t> n;
    for (int i = 0; i < 5; ++i) n.push_back(make_node(RN, 70 + i));
    aliveList_update(&n[0], 10);
    // Ping 500 gives closeness 350, so only n[0] is good enough: 1 is below the sweet spot of 2,
    // both regular nodes are returned, and `below` is set.
    aliveList_update(&n[1], 500);
    int below = -1;
    auto few = ids_of(aliveList_getExchangeNodes(&below));
    EXPECT_EQ(few, (std::vector<sk_nodeid_t>{n[0], n[1]}));
    EXPECT_EQ(below, 1);
    for (int i = 2; i < 5; ++i) aliveList_update(&n[i], 10 + i);
    // Five regular nodes, four good enough: one good part (limit 1) and the two oldest.
    auto many = ids_of(aliveList_getExchangeNodes(&below));
    EXPECT_EQ(below, 0);
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0], n[0]);
}

}  // namespace
