/*
 * Tests cluster control on top of the World fixture from the test support. The tests cover: the
 * box id plausibility rule, the content and buddy server lookups of a regular node against a
 * server, refusal of the own node under another address, and how super server clock readings are
 * applied. One end-to-end test starts the timer, connection, message and cluster control modules
 * on loopback. It then has a fake peer answer an alive-list request with an empty "E1", to show
 * the sender still gets pinged.
 */
#include "falcrin_net/cc/sk_cc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "falcrin_net/cc/cc_test_support.h"
#include "falcrin_net/cc/rnServerManager.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/fake_peer_testing.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace {

using sk_cc_test::make_node;
using sk_cc_test::World;

// Only bytes 1..8 and 51..58 of an otherwise zero id are set. The expected results cover: a last
// range ending in 3; a zero last range with a zero 16-bit word at the start or at the end of the
// first range; and rejection when the first range has no zero word, is all zero, or the last range
// is not zero.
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
    // A null id is never plausible.
    EXPECT_FALSE(sk_cc_isPlausibleBoxId(nullptr));
}

// The World fixture begins with only the super server known, so both lookups report that nothing
// was found and leave `cs` null. After b1 (closeness 10) and b2 (closeness 5) enter the alive
// list, both count as content servers, closest first, and b2 is the buddy server. The caller frees
// the list and the returned id.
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

// For a node whose own type is buddy server, both lookups refuse with kServerManagerNotRegular and
// leave the output untouched.
TEST(ClusterControl, ServersGetNoContentServers) {
    World w("", NODEID_NODE_TYPE_BS);
    List<sk_nodeid_t>* cs = nullptr;
    sk_nodeid_t* bs = nullptr;
    EXPECT_EQ(sk_cc_rn_getCS(&cs), kServerManagerNotRegular);
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(sk_cc_getBS(&bs), kServerManagerNotRegular);
}

// A copy of the own id with a different global IP is still recognised as the own node: the update
// fails with -1 and nothing is stored.
TEST(ClusterControl, OwnNodeUnderAnotherAddressIsStillTheOwnNode) {
    World w;
    sk_nodeid_t moved = w.own();
    sk_nodeid_set_global_ip(&moved, 0x0b000001);
    EXPECT_EQ(aliveList_update(&moved, 10), -1);
    EXPECT_EQ(aliveList_exists(&moved), 0);
}

// A reading 2 ms ahead lies within the 50 ms latency and changes nothing. A reading 60 s ahead is
// taken. A later reading that matches the local clock again differs from the network clock by
// about 60 s, and it brings the offset back near zero. Values no clock could give, including the
// int64 extremes and about 200 years ahead, must leave the network clock within 1 s of local time.
TEST(ClusterControl, SuperServerClockIsTakenOnlyBeyondTheLatency) {
    World w;
    const int64_t now = skcTime_nowUsec();
    sk_cc_applySsClock(now + 2000, 50000);  // within the latency: ignored
    EXPECT_LT(sk_cc_networkTimeUsec() - skcTime_nowUsec(), 1000);
    sk_cc_applySsClock(now + 60'000'000, 50000);
    EXPECT_NEAR(static_cast<double>(sk_cc_networkTimeUsec() - skcTime_nowUsec()), 60e6, 1e6);
    sk_cc_applySsClock(skcTime_nowUsec(), 50000);  // differs by ~60 s again: reset
    EXPECT_LT(std::abs(sk_cc_networkTimeUsec() - skcTime_nowUsec()), 1'000'000);
    // Readings no clock gives (from a peer's bytes) are ignored, and nothing overflows.
    for (const int64_t absurd :
         {INT64_MAX, INT64_MIN, INT64_MIN / 2, now + int64_t{200} * 366 * 86400 * 1'000'000}) {
        SCOPED_TRACE(absurd);
        sk_cc_applySsClock(absurd, 50000);
        EXPECT_LT(std::abs(sk_cc_networkTimeUsec() - skcTime_nowUsec()), 1'000'000);
    }
}

// An alive-list answer that names nobody still counts as contact: its sender is pinged, as the
// sender of any answer is.
TEST(ClusterControl, AnEmptyAliveListAnswerStillPingsItsSender) {
    World w;
    // The module on the real framework, listening on loopback.
    std::string doc = sk_cc_test::config();
    const std::string conn = "<sk_conn><loglevel>ERR</loglevel></sk_conn>";
    doc.replace(doc.find(conn), conn.size(),
                "<sk_conn><loglevel>ERR</loglevel><bind_address>127.0.0.1</bind_address>"
                "<first_port_in_range>46760</first_port_in_range>"
                "<number_of_ports_in_range>10</number_of_ports_in_range>"
                "<frame_mask>5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f</frame_mask>"
                "</sk_conn>");
    configFile_reset();
    ASSERT_EQ(configFile_initFromStrings(doc, "<config></config>"), 0);
    // Starts the modules in dependency order: timer, connection, message, then cluster control.
    // Each ASSERT stops the test before a later module runs on a failed one.
    sk_fw_timer_init_function();
    ASSERT_EQ(sk_fw_connection_init_function(), 0);
    sk_fw_message_init_function();
    ASSERT_EQ(sk_cc_init_function(), 0);
    ASSERT_EQ(sk_cc_start_function(), 0);

    // Set inside the peer session and read by the test body, hence atomic.
    std::atomic<bool> asked{false};
    sk::fw::testing::FakePeer peer("127.0.0.1");
    const sk_nodeid_t peer_id = peer.node_id();
    // The peer script: handshake and login, expect an alive-list request "18", answer "E1" with an
    // empty payload, then wait for one more byte so the session stays open while the module
    // reacts.
    peer.run([&](sk::fw::testing::PeerSession& s) {
        if (!s.handshake() || !s.answer_login(peer.node_id())) return;
        const auto f = s.read_frame();
        if (!f || f->type != "18") return;
        asked = true;
        s.write_frame("E1", {});
        s.read_byte();
    });
    // Delay 0 and no payload: the request goes out on the next timer pass.
    ASSERT_EQ(sk_cc_sendAliveListRequest(&peer_id, nullptr, 0, 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Drives the timers and connections by hand until the peer shows up in the recently-pinged
    // list or 10 s have passed.
    while (!sk_cc_recentlyPinged(&peer_id) && std::chrono::steady_clock::now() < deadline) {
        sk_fw_timer_poll();
        sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(10));
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(sk_cc_recentlyPinged(&peer_id));

    // Stops cluster control before the modules it depends on.
    sk_cc_stop_function();
    sk_fw_connection_stop_function();
    sk_fw_message_stop_function();
    sk_fw_timer_stop_function();
}

}  // namespace
