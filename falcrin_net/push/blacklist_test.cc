/*
 * Exercises the blacklist through the test World's network and storage. Each fixture sets the
 * node's own type, swaps the push-job remover for one that records CRIDs, and starts the module;
 * TearDown stops it again. Requests are handed straight to the handlers with deliver, and what the
 * module sends or answers is read back from net().sent and net().answers.
 */
#include "falcrin_net/push/blacklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_test_support.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"

namespace {

using namespace sk::push_test;

// A CRID field of bytes that are no text, terminated within the field.
std::vector<uint8_t> binary_crid() {
    // One 136-byte field: non-text bytes followed by NULs, so it terminates inside the field yet
    // never parses as a CRID.
    std::vector<uint8_t> field(136, 0);
    for (int i = 0; i < 100; ++i) field[static_cast<size_t>(i)] = static_cast<uint8_t>(0x80 + i);
    return field;
}

// Every CRID whose push job the module removed, in call order; cleared in SetUp.
std::vector<std::string> g_removed_jobs;
int record_removal(const char* crid) {
    g_removed_jobs.emplace_back(crid);
    return 0;
}

// One fixture per node type: kType becomes the node's own type, which decides whether DO requests
// are stored and whether the timer polls.
template <int kType>
class BlacklistWorld : public World {
  protected:
    int own_type() override { return kType; }
    void SetUp() override {
        World::SetUp();
        g_removed_jobs.clear();
        blacklist_setRemovePushJobForTest(record_removal);
        ASSERT_EQ(sk_push_initBlacklist(), 0);
        ASSERT_EQ(sk_push_startBlacklist(), 0);
    }
    void TearDown() override {
        sk_push_stopBlacklist();
        // Passing nullptr restores sk_push_removePushJob for whatever runs after this test.
        blacklist_setRemovePushJobForTest(nullptr);
        World::TearDown();
    }
};

using BuddyServerBlacklist = BlacklistWorld<NODEID_NODE_TYPE_BS>;
using RegularNodeBlacklist = BlacklistWorld<NODEID_NODE_TYPE_RN>;

TEST_F(BuddyServerBlacklist, RecordsWithdrawalsFromServersAndServesThem) {
    // Two valid withdrawals are each answered with an empty DO response and listed.
    deliver(blacklist_handleDoRequest, kMsgDoBlacklistRequest, crid_payload(kCrid));
    deliver(blacklist_handleDoRequest, kMsgDoBlacklistRequest,
            crid_payload("c-000000002-b000001-b"));
    ASSERT_EQ(net().answers.size(), 2u);
    EXPECT_EQ(net().answers[0].type, kMsgDoBlacklistResponse);
    EXPECT_TRUE(net().answers[0].payload.empty());

    // Refused without an answer and not listed: what is no CRID that parses, and the wrong
    // type. (Who may send it, and how short, is the message table's business.)
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
    } refused[] = {
        {"no CRID", {}},
        {"field cut short", bytes("c-000000004-b000001-d")},
        {"letters where the content key's numbers are", crid_payload("c-00000000x-b000001-c")},
        {"a control character", crid_payload("c-000000003-b000001-\x01")},
        {"a space", crid_payload("c-000000003-b000001 c")},
        {"binary", binary_crid()},
    };
    // Each refused payload leaves the answer count at 2, because no response goes out for any of
    // them.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        deliver(blacklist_handleDoRequest, kMsgDoBlacklistRequest, r.payload);
    }
    // A valid CRID delivered under the GET type fails the type check in blacklist_handleDoRequest
    // and is neither answered nor listed.
    deliver(blacklist_handleDoRequest, kMsgGetBlacklistRequest,
            crid_payload("c-000000005-b000001-e"));
    EXPECT_EQ(net().answers.size(), 2u);
    EXPECT_EQ(blacklist_crids().size(), 2u);

    deliver(blacklist_handleGetRequest, kMsgGetBlacklistRequest, {});
    ASSERT_EQ(net().answers.size(), 3u);
    const Answer& list = net().answers.back();
    EXPECT_EQ(list.type, kMsgGetBlacklistResponse);
    // Two listed CRIDs give exactly two 136-byte fields. They are sorted before comparing because
    // blacklist_crids follows the table selection's order.
    ASSERT_EQ(list.payload.size(), 2u * 136);
    std::vector<std::string> got = {*pushWire_getCrid(list.payload),
                                    *pushWire_getCrid(std::span(list.payload).subspan(136))};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"c-000000002-b000001-b", kCrid}));

    // A buddy server does not poll for the list.
    net().buddies = {node(1, NODEID_NODE_TYPE_BS)};
    blacklist_requestList();
    EXPECT_TRUE(net().sent.empty());
}

// On a regular node the response is sent before the node-type check, so the answer arrives but
// nothing is listed.
TEST_F(RegularNodeBlacklist, DoRequestIsAnsweredButNotStored) {
    deliver(blacklist_handleDoRequest, kMsgDoBlacklistRequest, crid_payload(kCrid));
    ASSERT_EQ(net().answers.size(), 1u);
    EXPECT_EQ(net().answers[0].type, kMsgDoBlacklistResponse);
    EXPECT_TRUE(blacklist_crids().empty());
}

TEST_F(RegularNodeBlacklist, ListDeletesHeldContentAndPushJobs) {
    const std::string other = "c-000000002-b000001-b";
    store_content(kCrid, 3, 100);
    store_content(other, 2, 100);

    // An empty payload holds no whole field, so nothing is removed.
    blacklist_applyList({});
    EXPECT_TRUE(g_removed_jobs.empty());
    EXPECT_EQ(sk_storage_exists(kCrid, 1), 1);

    // kCrid is held, the second one is not, then an empty field and a partial one.
    std::vector<uint8_t> list = crid_payload(kCrid);
    const auto not_held = crid_payload("c-000000009-b000001-z");
    list.insert(list.end(), not_held.begin(), not_held.end());
    list.insert(list.end(), 136, 0);
    const auto binary = binary_crid();  // does not parse: ignored
    list.insert(list.end(), binary.begin(), binary.end());
    list.insert(list.end(), other.begin(), other.end());  // partial: ignored
    blacklist_applyList(list);
    // Push jobs are removed for both CRIDs that parse, held or not. The NUL field, the binary
    // field and the partial tail add nothing.
    EXPECT_EQ(g_removed_jobs, (std::vector<std::string>{kCrid, "c-000000009-b000001-z"}));
    EXPECT_NE(sk_storage_exists(kCrid, 0), 1);
    EXPECT_NE(sk_storage_exists(kCrid, 1), 1);
    // `other` appears only as a partial trailing field, so its content stays stored.
    EXPECT_EQ(sk_storage_exists(other.c_str(), 1), 1);
}

// With no buddy server nothing is sent; with two, only the first is asked. Four errors are fed to
// the latest request each time: the first three produce resends with tries 1, 2 and 3, and the
// fourth, at the limit, sends nothing, so four requests leave in all.
TEST_F(RegularNodeBlacklist, TimerAsksTheFirstBuddyServerWithRetries) {
    blacklist_requestList();  // no buddy server: nothing sent
    EXPECT_TRUE(net().sent.empty());
    net().buddies = {node(1, NODEID_NODE_TYPE_BS), node(2, NODEID_NODE_TYPE_BS)};
    blacklist_requestList();
    ASSERT_EQ(net().sent.size(), 1u);
    EXPECT_EQ(net().sent[0].type, kMsgGetBlacklistRequest);
    EXPECT_EQ(net().sent[0].to, net().buddies[0]);
    EXPECT_TRUE(net().sent[0].payload.empty());
    // Unanswered: resent three times, then left until the next tick.
    for (int i = 0; i < 4; ++i) {
        // Copied, since a resend appends to net().sent.
        const Sent last = net().sent.back();
        last.onError(last.handle, kInvalidHandle, kCloseReadError);
    }
    EXPECT_EQ(net().sent.size(), 4u);
}

// The list deletes content: the answer of a node not known as a proven server is not applied.
TEST_F(RegularNodeBlacklist, OnlyTheListOfAProvenBuddyServerIsApplied) {
    store_content(kCrid, 3, 100);
    net().buddies = {node(1, NODEID_NODE_TYPE_BS)};
    const std::vector<uint8_t> list = crid_payload(kCrid);
    // Each case polls once and feeds a GET response to that poll's onResponse. With peerIsServer
    // false the content must remain; with true it is deleted.
    for (const bool proven : {false, true}) {
        SCOPED_TRACE(proven);
        blacklist_requestList();
        const Sent poll = net().sent.back();
        net().peerIsServer = proven;
        // The answer is a real message carrying the list and is destroyed after the handler has
        // run.
        const sk_handle_t answer = sk_fw_message_create(
            kMsgGetBlacklistResponse, list.data(), static_cast<int>(list.size()), nullptr, nullptr);
        poll.onResponse(answer, kInvalidHandle);
        sk_fw_message_destroy(answer);
        EXPECT_EQ(sk_storage_exists(kCrid, 1) == 1, !proven);
    }
}

TEST_F(RegularNodeBlacklist, WithdrawSendsToEveryBuddyServer) {
    // Returns -1 with no alive buddy server, otherwise one count per queued request. Invalid CRIDs
    // (empty, 200 characters, no content key) return -1.
    EXPECT_EQ(sk_push_withdraw(kCrid), -1);  // nobody to tell
    net().buddies = {node(1, NODEID_NODE_TYPE_BS), node(2, NODEID_NODE_TYPE_BS)};
    EXPECT_EQ(sk_push_withdraw(kCrid), 2);
    ASSERT_EQ(net().sent.size(), 2u);
    for (const Sent& s : net().sent) {
        EXPECT_EQ(s.type, kMsgDoBlacklistRequest);
        EXPECT_EQ(s.payload, crid_payload(kCrid));
    }
    EXPECT_EQ(sk_push_withdraw(""), -1);
    EXPECT_EQ(sk_push_withdraw(std::string(200, 'c').c_str()), -1);
    EXPECT_EQ(sk_push_withdraw("c-00000x711-b000042-movie"), -1) << "no content key";
    // A CRID may fill its field: it goes out whole, without a terminator.
    const std::string full = std::string(kCrid) + std::string(136 - strlen(kCrid), 'z');
    net().sent.clear();
    EXPECT_EQ(sk_push_withdraw(full.c_str()), 2);
    ASSERT_EQ(net().sent.size(), 2u);
    EXPECT_EQ(net().sent[0].payload, bytes(full));
}

}  // namespace
