#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_test_support.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"

namespace {

using namespace sk::push_test;

// --- Pure parts

TEST(PublishManagerCopies, PlanTable) {
    using S = CopyPlan::Status;
    struct Case {
        int regular, nodesToUse, allowed, k, maxCopies;
        S status;
        int outK, nodes, copies;
    } cases[] = {
        {100, 50, 33, 3, 20, S::kOk, 3, 50, 16},
        {100, 50, 100, 3, 20, S::kOk, 3, 50, 16},
        {100, 50, 25, 3, 20, S::kOk, 4, 50, 12},  // 100/3 > 25: four nodes share a copy
        {100, 50, 20, 3, 20, S::kOk, 5, 50, 10},
        {100, 100, 100, 3, 20, S::kOk, 3, 100, 20},  // capped by maxCopiesCount
        {2, 100, 100, 3, 20, S::kTooFewNodes, 3, 0, 0},
        {5, 40, 100, 3, 20, S::kNoCopies, 3, 2, 0},
        {6, 100, 100, 3, 20, S::kOk, 3, 6, 2},
        {7, 33, 100, 1, 20, S::kOk, 1, 2, 2},  // trunc(7 * 0.33)
    };
    for (const Case& c : cases) {
        const CopyPlan p = puma_planCopies(c.regular, c.nodesToUse, c.allowed, c.k, c.maxCopies);
        SCOPED_TRACE(testing::Message() << c.regular << "/" << c.nodesToUse << "/" << c.allowed);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.nodesPerCopy, c.outK);
        if (c.status != S::kTooFewNodes) {
            EXPECT_EQ(p.nodeCount, c.nodes);
        }
        EXPECT_EQ(p.copies, c.copies);
    }
}

TEST(PublishManagerCopies, FeedRequestSizes) {
    // Local: the whole content and a margin for headers.
    EXPECT_EQ(puma_feedRequestSize(true, 10 * kMiB, 11, 2).slices, 11);
    EXPECT_EQ(puma_feedRequestSize(true, 10 * kMiB, 11, 2).megabytes, 14);
    // Remote: every slice (the checks tell which are kept), one k-th of the content plus a
    // margin.
    EXPECT_EQ(puma_feedRequestSize(false, 30 * kMiB, 31, 3).slices, 31);
    EXPECT_EQ(puma_feedRequestSize(false, 30 * kMiB, 31, 3).megabytes, 22);
    // Six digits on the wire at most.
    EXPECT_EQ(puma_feedRequestSize(true, int64_t{1} << 42, 5, 1).megabytes, 999999);
}

TEST(PublishManagerWire, CridAndNumbers) {
    EXPECT_EQ(pushWire_getCrid(crid_payload("abc", "x")), "abc");
    EXPECT_FALSE(pushWire_getCrid(std::vector<uint8_t>(135, 'a')));                      // short
    EXPECT_EQ(pushWire_getCrid(std::vector<uint8_t>(136, 'a')), std::string(136, 'a'));  // full
    EXPECT_FALSE(pushWire_getCrid(std::vector<uint8_t>(136, 0)));                        // empty
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},           {"-1", -1},          {"  42", 42},         {"17\0\0", 17},
        {"", std::nullopt}, {"-", std::nullopt}, {"1x", std::nullopt}, {"4 2", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(pushWire_parseNumber(c.text), c.value) << c.text;
}

TEST(PublishManagerRights, CridCheck) {
    EXPECT_TRUE(puma_cridSafeForCommand("c-000004711-b000042-movie"));
    EXPECT_FALSE(puma_cridSafeForCommand(""));
    EXPECT_FALSE(puma_cridSafeForCommand("-rf"));
    EXPECT_FALSE(puma_cridSafeForCommand("a b"));
    EXPECT_FALSE(puma_cridSafeForCommand("a\nb"));
}

TEST(PublishManagerRights, ReportRunsWithoutShell) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("sk_push_rights_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The CRID is one argument of touch: it names one odd file; no second command runs.
    const std::string crid = dir.string() + "/c-1;touch${IFS}pwned&&touch${IFS}pwned2";
    const int pid = puma_spawnReport("/usr/bin/touch", crid);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(std::filesystem::exists(crid));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // Refused before anything runs.
    EXPECT_EQ(puma_spawnReport("/usr/bin/touch", "-r" + dir.string()), -1);
    EXPECT_EQ(puma_spawnReport("/usr/bin/touch", dir.string() + "/a b"), -1);
    EXPECT_EQ(puma_spawnReport("", "c-1"), -1);
    std::filesystem::remove_all(dir);
}

// --- The state machine on real tables

class PublishManagerTest : public World {
  protected:
    void SetUp() override {
        World::SetUp();
        ASSERT_EQ(sk_push_initPublishManager(), 0);
        ASSERT_EQ(sk_push_startPublishManager(), 0);
    }
    void TearDown() override {
        sk_push_stopPublishManager();
        World::TearDown();
    }

    int state_of(const std::string& crid) {
        auto row = puma_cridRow(crid);
        return row ? row->state : -1;
    }

    // Sends PUSH_START_REQUEST on connection 1; the status of the "91" answer.
    int push_start(const std::string& crid, const std::string& nodes) {
        const std::size_t before = net().answers.size();
        deliver(puma_handlePushStartRequest, kMsgPushStartRequest, crid_payload(crid, nodes));
        if (net().answers.size() != before + 1) return 999;
        const Answer& a = net().answers.back();
        EXPECT_EQ(a.type, kMsgPushStartResponse);
        EXPECT_EQ(pushWire_getCrid(a.payload), crid);
        return static_cast<int>(*pushWire_parseNumber(std::string_view(
            reinterpret_cast<const char*>(a.payload.data()) + 136, a.payload.size() - 136)));
    }

    // Answers every FEED_CLUSTER_REQUEST not yet answered with `answer` and `mb`.
    void answer_feeds(char answer, int mb) {
        for (const Sent& s : sent_of(kMsgFeedClusterRequest)) {
            if (answered_.count(s.handle)) continue;
            answered_.insert(s.handle);
            char tail[8];
            std::snprintf(tail, sizeof tail, "%6d", mb);
            std::string text(1, answer);
            text += std::string(reinterpret_cast<const char*>(s.payload.data()), 136);
            text += tail;
            puma_onFeedClusterAnswer(s.handle, bytes(text));
        }
        run();
    }

    void answer_starts() {
        for (const Sent& s : sent_of(kMsgClusterDownloadStartRequest)) {
            if (answered_.count(s.handle)) continue;
            answered_.insert(s.handle);
            puma_onDownloadStartAnswer(s.handle, s.payload);
        }
        run();
    }

    // BE from `peer` on its own connection.
    void update(const std::string& crid, const sk_nodeid_t& peer, int slice,
                const std::string& status) {
        const sk_handle_t conn = 5000 + static_cast<sk_handle_t>(net().peers.size());
        net().peers[conn] = peer;
        char id[8];
        std::snprintf(id, sizeof id, "%05d", slice);
        deliver(puma_handleUpdateRequest, kMsgClusterDownloadUpdateRequest,
                crid_payload(crid, id + status), conn);
        run();
    }

    std::vector<std::pair<int, NodeKey>> allocations(const std::string& crid) {
        std::vector<std::pair<int, NodeKey>> out;
        List<TableRow>* rows = table_selectWhere(puma_tables().nodeSlice, nullptr, nullptr);
        for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next) {
            if (crid != tableRow_text(n->item, 0)) continue;
            NodeKey k{};
            std::memcpy(k.data(), tableRow_bytes(n->item, 2), 16);
            out.emplace_back(tableRow_int(n->item, 1), k);
        }
        list_destroy(rows);
        return out;
    }

    std::set<sk_handle_t> answered_;
};

TEST_F(PublishManagerTest, RemotePushRunsToCompletion) {
    store_content(kCrid, 10, 1000);  // slices 0..9
    for (int i = 1; i <= 7; ++i) net().regular.push_back(node(i));

    ASSERT_EQ(push_start(kCrid, "100"), 0);
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
    run();
    // Seven nodes, three per copy: two copies, six requests of 207 bytes.
    ASSERT_EQ(puma_copyRows(kCrid).size(), 2u);
    const auto feeds = sent_of(kMsgFeedClusterRequest);
    ASSERT_EQ(feeds.size(), 6u);
    EXPECT_EQ(feeds[0].payload.size(), 207u);
    EXPECT_EQ(std::memcmp(feeds[0].payload.data() + 136, own_.bytes, 60), 0);
    EXPECT_EQ(std::string(feeds[0].payload.begin() + 196, feeds[0].payload.end()), "00010000012");

    // One refusal: the seventh node is asked in its place.
    puma_onFeedClusterAnswer(feeds[0].handle, bytes("0" + std::string(kCrid) + "     0"));
    answered_.insert(feeds[0].handle);
    run();
    ASSERT_EQ(sent_of(kMsgFeedClusterRequest).size(), 7u);
    answer_feeds('1', 50);
    EXPECT_EQ(net().noted.size(), 6u);
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST);

    // Slices 0-3 to all three of a copy, 4-9 to one each: 2 * (4 * 3 + 6) rows.
    const auto rows = allocations(kCrid);
    EXPECT_EQ(rows.size(), 36u);
    for (int s = 0; s < 10; ++s) {
        const auto n =
            std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == s; });
        EXPECT_EQ(n, s < 4 ? 6 : 2) << s;
    }
    ASSERT_EQ(sent_of(kMsgClusterDownloadStartRequest).size(), 6u);
    answer_starts();
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);

    // Slice checks tell a participant which slices are its own: the others have size 0.
    const sk_nodeid_t first = sent_of(kMsgClusterDownloadStartRequest)[0].to;
    net().peers[4000] = first;
    const auto mine = allocations(kCrid);
    int own = 0;
    for (int s : {0, 4, 5, 6}) {
        const bool allocated = std::any_of(mine.begin(), mine.end(), [&](const auto& r) {
            return r.first == s && r.second == puma_nodeKey(first);
        });
        own += allocated;
        char id[8];
        std::snprintf(id, sizeof id, "%05d", s);
        deliver(puma_handleCheckRequest, kMsgFilePushingCheckRequest, crid_payload(kCrid, id),
                4000);
        const auto& p = net().answers.back().payload;
        EXPECT_EQ(std::string(p.begin() + 141, p.end()) != "0000000000", allocated) << s;
    }
    EXPECT_EQ(own, 2);  // slice 0, and one of three rotated slices

    // Every participant reports its slices; the push ends and its rows go.
    for (const Sent& s : sent_of(kMsgClusterDownloadStartRequest))
        for (const auto& [slice, key] : allocations(kCrid))
            if (key == puma_nodeKey(s.to)) update(kCrid, s.to, slice, "0");
    EXPECT_EQ(state_of(kCrid), -1);
    EXPECT_TRUE(puma_nodeRows(kCrid).empty());
    EXPECT_TRUE(allocations(kCrid).empty());
    EXPECT_EQ(puma_ongoing(), 0);
    EXPECT_EQ(net().answers.back().type, kMsgClusterDownloadUpdateResponse);
    // A remote-initiated push starts nobody else.
    EXPECT_TRUE(sent_of(kMsgPushStartRequest).empty());
}

TEST_F(PublishManagerTest, LocalPushFollowsUpdatesAndStartsBuddyServers) {
    store_content(kCrid, 6, 500);
    const sk_nodeid_t a = node(1, NODEID_NODE_TYPE_BS), b = node(2, NODEID_NODE_TYPE_BS),
                      c = node(3, NODEID_NODE_TYPE_BS);
    net().buddies = {a, b, c};
    ASSERT_EQ(sk_push_startLocalPush(kCrid, 40), 0);
    run();
    answer_feeds('1', 20);
    // Every buddy server gets every slice.
    EXPECT_EQ(allocations(kCrid).size(), 18u);
    answer_starts();
    ASSERT_EQ(state_of(kCrid), PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);

    const std::size_t answers = net().answers.size();
    update(kCrid, a, 0, "-1");  // a leaves its copy
    EXPECT_FALSE(puma_nodeRow(kCrid, puma_nodeKey(a)));
    EXPECT_EQ(allocations(kCrid).size(), 12u);
    update(kCrid, b, 3, "7");  // strange status: answered, nothing changes
    EXPECT_EQ(net().answers.size(), answers + 2);
    EXPECT_EQ(puma_countSliceRows(kCrid, nullptr, kPumaSliceToDo), 12);
    update(kCrid, b, 3, "-1");  // b loses one slice
    EXPECT_EQ(allocations(kCrid).size(), 11u);

    for (int s = 0; s < 6; ++s) update(kCrid, c, s, "0");
    // c holds all of its slices: PUSH_START_REQUEST with the nodes-to-use value.
    auto starts = sent_of(kMsgPushStartRequest);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].to, c);
    EXPECT_EQ(starts[0].payload, crid_payload(kCrid, "40"));
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);

    // b is done with what it kept, but without slice 3 it does not push into its cluster.
    for (int s : {0, 1, 2, 4, 5}) update(kCrid, b, s, "0");
    EXPECT_EQ(sent_of(kMsgPushStartRequest).size(), 1u);
    EXPECT_EQ(state_of(kCrid), -1);  // completed and finished
    // A failed PUSH_START_REQUEST is resent twice, then given up.
    starts[0].onError(starts[0].handle, kInvalidHandle, kCloseConnectFailed);
    auto again = sent_of(kMsgPushStartRequest);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].to, c);
    again[1].onError(again[1].handle, kInvalidHandle, kCloseConnectFailed);
    again = sent_of(kMsgPushStartRequest);
    ASSERT_EQ(again.size(), 3u);
    again[2].onError(again[2].handle, kInvalidHandle, kCloseConnectFailed);
    EXPECT_EQ(sent_of(kMsgPushStartRequest).size(), 3u);
}

TEST_F(PublishManagerTest, StartRefusals) {
    // Bad requests: no state is made.
    EXPECT_EQ(push_start(kCrid, "0"), PUMA_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(push_start(kCrid, "abc"), PUMA_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(push_start(kCrid, "12345"), PUMA_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(push_start(kCrid, ""), PUMA_RESULT_BAD_ARGUMENT);
    deliver(puma_handlePushStartRequest, kMsgPushStartRequest, bytes("short"));
    EXPECT_EQ(state_of(kCrid), -1);

    // A completed or failed push on record refuses a new start.
    const struct {
        int state, result;
    } cases[] = {{PUMA_CRID_STATE_COMPLETED, PUMA_RESULT_COMPLETED},
                 {PUMA_CRID_STATE_FAILED, PUMA_RESULT_FAILED_BEFORE}};
    for (const auto& c : cases) {
        ASSERT_EQ(table_insertOrReplace(puma_tables().crid, kCrid, c.state, 1, 0, 50, 7LL), 0);
        EXPECT_EQ(push_start(kCrid, "50"), c.result);
        EXPECT_EQ(state_of(kCrid), c.state);
    }
    // The local entry: bad arguments and content that is not held.
    EXPECT_EQ(sk_push_startLocalPush("not a crid", 50), PUMA_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(sk_push_startLocalPush(kCrid, 0), PUMA_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(sk_push_startLocalPush("c-000000001-b000001-x", 50), PUMA_RESULT_NOT_HELD);
}

TEST_F(PublishManagerTest, QueueBeyondMaxOngoingAndSlotsGivenBack) {
    const std::string crids[] = {"c-000000001-b000001-a", "c-000000002-b000001-b",
                                 "c-000000003-b000001-c"};
    for (const auto& c : crids) ASSERT_EQ(push_start(c, "50"), 0);
    EXPECT_EQ(puma_ongoing(), 2);
    EXPECT_EQ(puma_queueLength(), 1u);
    EXPECT_EQ(state_of(crids[2]), PUMA_CRID_STATE_WAITING);
    // None of them is held: each fails at setup, gives its slot back and the queued one runs.
    run();
    for (const auto& c : crids) EXPECT_EQ(state_of(c), -1) << c;
    EXPECT_EQ(puma_ongoing(), 0);
    EXPECT_EQ(puma_queueLength(), 0u);
}

TEST_F(PublishManagerTest, StateChanges) {
    ASSERT_EQ(push_start(kCrid, "50"), 0);
    PushJob* job = puma_job(kCrid);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(puma_changeState(job, PUMA_CRID_STATE_SETUP_FEED_CLUSTER), -1);  // present state
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
    // A job whose row went away ends.
    table_deletePrimary(puma_tables().crid, kCrid);
    EXPECT_EQ(puma_changeState(job, PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST), -1);
    EXPECT_EQ(puma_job(kCrid), nullptr);
    EXPECT_EQ(puma_ongoing(), 0);
    run();
}

TEST_F(PublishManagerTest, RecruitingRetriesAndRemovesCopies) {
    store_content(kCrid, 6, 500);
    for (int i = 1; i <= 3; ++i) net().regular.push_back(node(i));
    ASSERT_EQ(push_start(kCrid, "100"), 0);
    run();
    auto feeds = sent_of(kMsgFeedClusterRequest);
    ASSERT_EQ(feeds.size(), 3u);
    // No answer: resent twice, then the node counts as refusing; no candidate is left.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Sent last = sent_of(kMsgFeedClusterRequest).back();
        EXPECT_EQ(last.to, feeds[2].to);
        last.onError(last.handle, kInvalidHandle, kCloseConnectFailed);
        run();
    }
    EXPECT_EQ(sent_of(kMsgFeedClusterRequest).size(), 5u);
    EXPECT_EQ(state_of(kCrid), -1);  // the only copy was removed: failed
    EXPECT_EQ(puma_ongoing(), 0);
}

TEST_F(PublishManagerTest, PushTimerAndStartFailures) {
    store_content(kCrid, 6, 500);
    for (int i = 1; i <= 3; ++i) net().regular.push_back(node(i));
    ASSERT_EQ(push_start(kCrid, "100"), 0);
    run();
    answer_feeds('1', 20);
    auto starts = sent_of(kMsgClusterDownloadStartRequest);
    ASSERT_EQ(starts.size(), 3u);
    // An "M1" for another CRID is ignored.
    puma_onDownloadStartAnswer(starts[0].handle, crid_payload("c-000000009-b000001-z"));
    run();
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST);
    // A node that never answers "DC" is dropped after two resends; the others go on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Sent last = sent_of(kMsgClusterDownloadStartRequest).back();
        last.onError(last.handle, kInvalidHandle, kCloseReadError);
    }
    EXPECT_EQ(puma_nodeRows(kCrid).size(), 2u);
    answer_starts();
    EXPECT_EQ(state_of(kCrid), PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);
    // The push timer fails the push.
    PushJob* job = puma_job(kCrid);
    ASSERT_NE(job, nullptr);
    sk_fw_timer_setTime(job->pushTimer, 0);
    run();
    EXPECT_EQ(state_of(kCrid), -1);
    EXPECT_EQ(puma_ongoing(), 0);
}

TEST_F(PublishManagerTest, ServesChecksAndFeedsFromTheStore) {
    store_content(kCrid, 3, 70000);
    deliver(puma_handleCheckRequest, kMsgFilePushingCheckRequest, crid_payload(kCrid, "00001"));
    ASSERT_EQ(net().answers.size(), 1u);
    EXPECT_EQ(net().answers[0].type, kMsgFilePushingCheckResponse);
    EXPECT_EQ(net().answers[0].payload, crid_payload(kCrid, "000010000071024"));
    deliver(puma_handleCheckRequest, kMsgFilePushingCheckRequest, crid_payload(kCrid, "00009"));
    EXPECT_EQ(net().answers[1].payload, crid_payload(kCrid, "000090000000000"));

    struct Case {
        const char* request;
        const char* echo;
        int size;
    } cases[] = {
        {"00001000000000000100", "00001000000000000100", 100},
        {"00001000000102499999", "00001000000102452224", 52224},  // one block at most
        {"00001000007000099999", "00001000007000001024", 1024},   // up to the slice's end
        {"00001000009999900010", "00001000009999900000", 0},      // past the end
        {"00007000000000000010", "00007000000000000000", 0},      // no such slice
    };
    for (const Case& c : cases) {
        net().answers.clear();
        deliver(puma_handleFeedRequest, kMsgFilePushingFeedRequest, crid_payload(kCrid, c.request));
        ASSERT_EQ(net().answers.size(), 1u) << c.request;
        const auto& p = net().answers[0].payload;
        EXPECT_EQ(net().answers[0].type, kMsgFilePushingFeedResponse);
        ASSERT_EQ(p.size(), 156u + static_cast<std::size_t>(c.size)) << c.request;
        EXPECT_EQ(std::string(p.begin() + 136, p.begin() + 156), c.echo);
        if (c.size > 0) {
            std::vector<uint8_t> stored(static_cast<std::size_t>(c.size));
            const int offset = std::atoi(std::string(c.request + 5, 10).c_str());
            ASSERT_EQ(sk_storage_load(kCrid, 1, offset, c.size, stored.data()), 0);
            EXPECT_TRUE(std::equal(stored.begin(), stored.end(), p.begin() + 156));
        }
    }
}

TEST_F(PublishManagerTest, MalformedRequestsAreDropped) {
    store_content(kCrid, 3, 100);
    const struct {
        void (*handler)(sk_handle_t, sk_handle_t);
        const char* type;
        std::vector<uint8_t> payload;
    } cases[] = {
        {puma_handleCheckRequest, "02", bytes("")},
        {puma_handleCheckRequest, "02", crid_payload(kCrid, "0001")},
        {puma_handleCheckRequest, "02", crid_payload(kCrid, "0x001")},
        {puma_handleCheckRequest, "02", std::vector<uint8_t>(200, 'a')},
        {puma_handleFeedRequest, "75", crid_payload(kCrid, "0000100000000000010")},
        {puma_handleFeedRequest, "75", crid_payload(kCrid, "00001-000000000000010")},
        {puma_handleUpdateRequest, "BE", crid_payload(kCrid, "00001")},
        {puma_handleUpdateRequest, "BE", crid_payload(kCrid, "0000x0")},
        {puma_handleUpdateRequest, "BE", crid_payload(kCrid, "00001zz")},
        {puma_handleUpdateRequest, "BE", crid_payload("", "000010")},
        {puma_handleCheckRequest, "75", crid_payload(kCrid, "00001")},  // wrong type
    };
    for (const auto& c : cases) deliver(c.handler, c.type, c.payload);
    EXPECT_TRUE(net().answers.empty());
    // An update from a node that takes no part changes nothing but is answered.
    deliver(puma_handleUpdateRequest, "BE", crid_payload(kCrid, "000010"), 77);
    EXPECT_EQ(net().answers.size(), 1u);
}

TEST_F(PublishManagerTest, RecoveryByState) {
    const std::string c0 = "c-000000010-b000001-a", c1 = "c-000000011-b000001-b",
                      c2 = "c-000000012-b000001-c", c4 = "c-000000014-b000001-d",
                      c5 = "c-000000015-b000001-e", c6 = "c-000000016-b000001-f";
    const NodeKey key = puma_nodeKey(node(1));
    char text[ASCII_NODEID_SIZE + 1];
    const sk_nodeid_t n1 = node(1);
    sk_nodeid_b2a(&n1, text);
    const std::pair<std::string, int> rows[] = {{c0, 0}, {c1, 1}, {c2, 2},
                                                {c4, 4}, {c5, 5}, {c6, 6}};
    for (const auto& [crid, state] : rows) {
        ASSERT_EQ(table_insert(puma_tables().crid, crid.c_str(), state, 1, 0, 50, 1LL), 0);
        ASSERT_EQ(table_insert(puma_tables().node, crid.c_str(), key.data(), text, 0, 10,
                               kPumaAnswerParticipating),
                  0);
        ASSERT_EQ(table_insert(puma_tables().nodeSlice, crid.c_str(), 0, key.data(), text, 0), 0);
    }
    sk_push_stopPublishManager();
    ASSERT_EQ(sk_push_initPublishManager(), 0);
    ASSERT_EQ(sk_push_startPublishManager(), 0);

    // In progress: written back with a new timer that runs; its participants stay.
    ASSERT_NE(puma_job(c4), nullptr);
    EXPECT_EQ(state_of(c4), PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS);
    EXPECT_EQ(puma_cridRow(c4)->timer, static_cast<int64_t>(puma_job(c4)->pushTimer));
    EXPECT_EQ(puma_nodeRows(c4).size(), 1u);
    // Setting up: starts over without its old participants.
    EXPECT_EQ(state_of(c2), PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
    EXPECT_TRUE(puma_nodeRows(c2).empty());
    // Waiting and unknown: both wait for a slot (two are taken).
    EXPECT_EQ(state_of(c1), PUMA_CRID_STATE_WAITING);
    EXPECT_EQ(state_of(c0), PUMA_CRID_STATE_WAITING);
    EXPECT_EQ(puma_ongoing(), 2);
    EXPECT_EQ(puma_queueLength(), 2u);
    // Completed and failed: kept, no job, a new start refused.
    EXPECT_EQ(puma_job(c5), nullptr);
    EXPECT_EQ(state_of(c5), PUMA_CRID_STATE_COMPLETED);
    EXPECT_EQ(push_start(c5, "50"), PUMA_RESULT_COMPLETED);
    EXPECT_EQ(push_start(c6, "50"), PUMA_RESULT_FAILED_BEFORE);

    // The in-progress push completes on its last update.
    update(c4, node(1), 0, "0");
    EXPECT_EQ(state_of(c4), -1);
}

TEST(PublishManagerLifecycle, StartBeforeInitIsRefused) {
    EXPECT_EQ(sk_push_startPublishManager(), -1);
    EXPECT_EQ(sk_push_startLocalPush(kCrid, 50), PUMA_RESULT_NOT_STARTED);
}

}  // namespace
