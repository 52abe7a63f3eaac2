// Pulls in this process from scripted holders on loopback: the real connection layer, store and
// scheduler against holders that answer late, slowly, wrongly or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/pull/pull_peer_testing.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/timer/timer.h"
#include "portability/pt_file.h"

namespace {

using sk::balance_test::kCrid;
using sk::pull_testing::FeedAnswer;
using sk::pull_testing::FeedAsk;
using sk::pull_testing::HolderPeer;
using sk::pull_testing::SliceFiles;

std::vector<sk_nodeid_t> g_peers;
std::vector<sk_nodeid_t> g_servers;
std::vector<sk_nodeid_t> peers() { return g_peers; }
std::vector<sk_nodeid_t> servers() { return g_servers; }

// What the reader was told.
struct Reader {
    int init = -100;
    std::map<int, int> done;  // slice -> times reported done
    std::vector<int> failed;
    int numSlices = 0;
};
Reader g_reader;

void on_done(int slice, int, int64_t, int, int, void*) { ++g_reader.done[slice]; }
void on_failed(int slice, void*) { g_reader.failed.push_back(slice); }
void on_init(int result) {
    g_reader.init = result;
    if (result != 0) return;
    g_reader.numSlices = sk_pull_progress().numSlices;
    sk_pull_startPull(1, 0, g_reader.numSlices, 0, g_reader.numSlices, on_done, on_failed, nullptr);
}

class PullFromHolders : public sk::balance_test::StoreFixture {
  protected:
    std::string extra_config() override {
        return "<sk_conn><default_timeout>10000</default_timeout><user_defined_ports>1"
               "</user_defined_ports><first_port_in_range>46620</first_port_in_range>"
               "<number_of_ports_in_range>40</number_of_ports_in_range><bind_address>127.0.0.1"
               "</bind_address><frame_mask>5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f"
               "</frame_mask></sk_conn><log><filelevel>NOTICE</filelevel><consolelevel>EMERG"
               "</consolelevel><filepath>" +
               (root_ / "pull.log").string() +
               "</filepath></log><sk_pull><loglevel>NOTICE</loglevel></sk_pull>";
    }
    std::string log_text() { return sk::pt::read_file((root_ / "pull.log").string()).value_or(""); }
    void SetUp() override {
        // A holder may write to a connection the node has just closed.
        std::signal(SIGPIPE, SIG_IGN);
        StoreFixture::SetUp();
        sk_log_reset();
        S_log_init();
        sk_log_initLog(&sk_pull_log, "sk_pull");
        sk_nodeid_set_global_ip(&own_, INADDR_LOOPBACK);
        sk_nodeid_set_nodeid(&own_);
        sk_fw_timer_init_function();
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        sk_fw_message_init_function();
        sk_fw_bandwidth_init_function();
        sk_pull_setConfig(PullConfig{});
        g_peers.clear();
        g_servers.clear();
        sk_pull_setDirectory({peers, servers});
        g_reader = {};
    }
    void TearDown() override {
        for (auto& h : holders_) h->stop();
        holders_.clear();
        pull_stopChecker();
        if (pull_current() != nullptr) sk_pull_finalizePull();
        sk_fw_timer_poll();
        sk_fw_connection_stop_function();
        sk_fw_message_stop_function();
        sk_fw_bandwidth_stop_function();
        sk_fw_timer_stop_function();
        sk_pull_setDirectory({nullptr, nullptr});
        sk_log_reset();
        StoreFixture::TearDown();
    }

    // A holder of `held` (see HolderPeer), listed among the regular nodes the pull asks first
    // (`listed`), or as a content server.
    enum class Role { kRegular, kServer, kUnlisted };
    HolderPeer& holder(const std::string& held, Role role = Role::kRegular) {
        holders_.push_back(std::make_unique<HolderPeer>(kCrid, &files_, held));
        HolderPeer& h = *holders_.back();
        if (role == Role::kRegular) g_peers.push_back(h.node_id());
        if (role == Role::kServer) g_servers.push_back(h.node_id());
        return h;
    }
    void start_holders() {
        for (auto& h : holders_) h->start();
    }

    // Runs the loop until `done` holds; false after `seconds`.
    bool turn_until(const std::function<bool()>& done, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            sk_fw_timer_poll();
            sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(10));
        }
        return true;
    }
    static bool all_done() {
        if (g_reader.numSlices == 0) return false;
        for (int s = 1; s < g_reader.numSlices; ++s)
            if (g_reader.done.count(s) == 0) return false;
        return true;
    }
    // Pulls the whole content; true when every slice was reported done.
    bool pull_all(int seconds = 20) {
        start_holders();
        if (sk_pull_initPull(kCrid, on_init) != 0) return false;
        return turn_until(all_done, seconds);
    }
    // Every slice in the store equals its file, and none was reported done twice.
    void expect_content_intact() {
        for (std::size_t s = 0; s < files_.size(); ++s) {
            SCOPED_TRACE(s);
            const auto& want = files_[s];
            std::vector<uint8_t> got(want.size());
            ASSERT_EQ(sk_storage_isComplete(kCrid, static_cast<int>(s)), 1);
            ASSERT_EQ(sk_storage_load(kCrid, static_cast<int>(s), 0, static_cast<int>(got.size()),
                                      got.data()),
                      0);
            EXPECT_TRUE(got == want);
        }
        for (const auto& [slice, times] : g_reader.done) EXPECT_EQ(times, 1) << slice;
        EXPECT_TRUE(g_reader.failed.empty());
    }
    // The pull's view of the node `nid`, if the pull knows it.
    static std::optional<PullNodeView> view_of(const sk_nodeid_t& nid) {
        for (const auto& n : sk_pull_view().nodes)
            if (std::memcmp(n.nid.bytes, nid.bytes, NODEID_SIZE) == 0) return n;
        return std::nullopt;
    }
    // A new node, store and holders for the next case of a table.
    void next_case() {
        TearDown();
        SetUp();
    }

    // Four slices of 120,000 bytes: three chunks each.
    SliceFiles files_ = sk::pull_testing::make_content(4, 120000);
    std::vector<std::unique_ptr<HolderPeer>> holders_;
};

// An index answer is used only when its CRID field names the pulled content: the nodes of
// another content's index are never contacted. Index texts pad the field with blanks.
TEST_F(PullFromHolders, IndexAnswerForAnotherContentIsNotUsed) {
    HolderPeer& decoy = holder("11111", Role::kUnlisted);
    HolderPeer& liar = holder("00000");
    liar.set_index_answer(
        sk::pull_testing::index_text("c-000004712-b000043-other", {decoy.node_id()}));
    holder("11111");
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    EXPECT_FALSE(view_of(decoy.node_id()));
    EXPECT_EQ(decoy.connections(), 0);
}

// The only holder of the slices is busy (its window full) and another node holding nothing is
// free: the slices wait for the holder instead of failing.
TEST_F(PullFromHolders, BusyOnlyHolderIsWaitedFor) {
    HolderPeer& only = holder("11111");
    only.set_delay_ms(20);
    holder("00000");
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    EXPECT_GT(only.max_outstanding(), 1);
    EXPECT_LE(only.max_outstanding(), kMaxWindow);
}

// The only regular node has every slice stored incomplete; a content server, which the alive
// list knows, has them all and answers after the regular node, so its availability is taken for
// all '1' before it could answer a file check. It is asked for one when the info slice's size is
// wanted, and feeds the content.
TEST_F(PullFromHolders, ContentServerFeedsWhatTheRegularNodeHasIncomplete) {
    holder("iiiii");
    HolderPeer& server = holder("11111", Role::kServer);
    server.set_delay_ms(300);
    g_peers.push_back(server.node_id());
    ASSERT_TRUE(pull_all(30));
    expect_content_intact();
    EXPECT_GE(server.requests(kPullFileCheckRequest), 1);
}

// The index and the tracking file stored on this node name the holders: the index is deemed
// enough and the pull asks at once. The stored tracking file names a regular holder of slices
// 1-2 and a content server, which holds everything; a regular node that only the index names
// holds slices 1-2 too. The nodes of the stored tracking file are asked for a file check before
// any answer has told the slice count; their answers are not taken for wrong ones, and the
// content server feeds slices 3-4.
TEST_F(PullFromHolders, NodesOfAStoredTrackingFileStayUsable) {
    HolderPeer& tracked = holder("11100");
    HolderPeer& indexed = holder("11100");
    HolderPeer& server = holder("11111", Role::kServer);
    // The server's answers come first.
    tracked.set_delay_ms(200);
    indexed.set_delay_ms(200);
    IndexFilePtr index(indexfile_create(kCrid));
    for (const HolderPeer* h : {&tracked, &indexed})
        indexfile_add(&h->node_id(), index.get(), skcTime_nowSec());
    ASSERT_EQ(indexfile_save(index.get()), 0);
    TrackingFilePtr tracking(trackingFile_create(kCrid, 5, nullptr, nullptr));
    trackingFile_setNode(tracking.get(), &tracked.node_id(), "11100", skcTime_nowSec());
    trackingFile_setNode(tracking.get(), &server.node_id(), "11111", skcTime_nowSec());
    ASSERT_EQ(trackingFile_save(tracking.get()), 0);
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    EXPECT_GT(server.requests(kPullFileFeedRequest), 0);
}

// The only holder of slice 1 has a bad header in its copy: the copy is refused on its first chunk,
// the holder is asked to check its copy, and the slice fails (nobody else has it) long before the
// rest of the slice would have been fetched.
TEST_F(PullFromHolders, BadHeaderIsRefusedOnTheFirstChunk) {
    files_ = sk::pull_testing::make_content(4, 1 << 20);  // 21 chunks per slice
    constexpr int kChunksPerSlice = 21;
    HolderPeer& bad = holder("11000");
    bad.on_feed([](const FeedAsk& ask, int) {
        return ask.offset == 0 ? FeedAnswer::kCorrupt : FeedAnswer::kData;
    });
    holder("10111");
    start_holders();
    ASSERT_EQ(sk_pull_initPull(kCrid, on_init), 0);
    ASSERT_TRUE(turn_until([] { return !g_reader.failed.empty(); }));
    EXPECT_EQ(g_reader.failed, std::vector<int>{1});
    int asked = 0;
    for (const FeedAsk& f : bad.feeds()) asked += f.slice == 1 ? 1 : 0;
    EXPECT_LT(asked, kChunksPerSlice / 2);
    ASSERT_TRUE(turn_until([&] { return bad.requests(kPullCheckSliceRequest) == 1; }));
}

// The only data file of the content is refused: the store deletes a content's info slice with
// its last other file, and the pull stores it again.
TEST_F(PullFromHolders, RefusedCopyLeavesTheInfoSlice) {
    files_ = sk::pull_testing::make_content(1, 120000);
    HolderPeer& bad = holder("11");
    bad.on_feed([](const FeedAsk& ask, int) {
        return ask.slice == 1 ? FeedAnswer::kCorrupt : FeedAnswer::kData;
    });
    holder("10");
    start_holders();
    ASSERT_EQ(sk_pull_initPull(kCrid, on_init), 0);
    ASSERT_TRUE(turn_until([] { return !g_reader.failed.empty(); }));
    EXPECT_EQ(sk_storage_exists(kCrid, 1), 0);
    EXPECT_EQ(sk_storage_isComplete(kCrid, 0), 1);
}

// A check slice answer is taken (logged) only when it is whole and the pull runs.
TEST_F(PullFromHolders, CheckSliceAnswerIsTakenWholeAndWhileRunning) {
    holder("11111");
    ASSERT_TRUE(pull_all());
    nodeData* node = nullptr;
    for (const auto& n : pull_current()->nodes) {
        if (sk_fw_connection_isValid(n->conn)) node = n.get();
    }
    ASSERT_NE(node, nullptr);
    struct Case {
        const char* name;
        int size;
        bool stopped;
        bool taken;
    } cases[] = {
        {.name = "whole", .size = kCheckSliceResponseSize, .stopped = false, .taken = true},
        {.name = "no answer byte",
         .size = kCheckSliceResponseSize - 1,
         .stopped = false,
         .taken = false},
        {.name = "seven bytes", .size = 7, .stopped = false, .taken = false},
        {.name = "pull stopped", .size = kCheckSliceResponseSize, .stopped = true, .taken = false},
    };
    const std::string received = "Received a check slice response";
    auto count = [&] {
        const std::string log = log_text();
        int n = 0;
        for (std::size_t at = 0; (at = log.find(received, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopped) {
            ASSERT_EQ(sk_pull_stopPull(), 0);
        }
        std::vector<uint8_t> payload(kPullCridField, 0);
        std::memcpy(payload.data(), kCrid, std::strlen(kCrid));
        for (char ch : std::string("00001") + "1") payload.push_back(static_cast<uint8_t>(ch));
        payload.resize(static_cast<std::size_t>(c.size));
        const int before = count();
        const sk_handle_t msg =
            sk_fw_message_create(kPullCheckSliceResponse, payload.data(), c.size, nullptr, nullptr);
        sk_pull_handleCheckSliceResponse(msg, node->conn);
        sk_fw_message_destroy(msg);
        EXPECT_EQ(count() - before, c.taken ? 1 : 0);
    }
}

// A holder is asked its index, its tracking file, its file check and the chunks on one
// connection: each new connection would cost several round trips.
TEST_F(PullFromHolders, DiscoveryKeepsTheConnection) {
    HolderPeer& only = holder("11111");
    only.set_delay_ms(10);
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    EXPECT_EQ(only.connections(), 1);
}

// --- Several requests in flight per holder

// Slices of 1 MiB: 21 chunks each.
constexpr uint32_t kBigSlice = 1 << 20;

// The first wanted slice is fetched from every holder at once; each holder has more than one
// request in flight.
TEST_F(PullFromHolders, FirstWantedSliceComesFromEveryHolder) {
    files_ = sk::pull_testing::make_content(4, kBigSlice);
    for (int i = 0; i < 3; ++i) holder("11111").set_delay_ms(20);
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    for (const auto& h : holders_) {
        int first = 0;
        for (const FeedAsk& f : h->feeds()) first += f.slice == 1 ? 1 : 0;
        EXPECT_GT(first, 0);
        EXPECT_GT(h->max_outstanding(), 1);
    }
}

// Holders that stop answering part-way: one dies with requests in flight, one answers a request
// with another chunk's echo (out of range). Their requests go back to the others; every slice
// arrives once and whole.
TEST_F(PullFromHolders, FailingHolderGivesItsRequestsBack) {
    struct Case {
        const char* name;
        FeedAnswer failure;
        const char* status;  // the failed holder's status at the end
    } cases[] = {
        {.name = "dies", .failure = FeedAnswer::kDie, .status = "UNKNOWN"},
        {.name = "answers out of range", .failure = FeedAnswer::kWrongOffset, .status = "ERROR"},
    };
    files_ = sk::pull_testing::make_content(6, kBigSlice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        HolderPeer& failing = holder("1111111");
        failing.set_delay_ms(20);
        const FeedAnswer failure = c.failure;
        failing.on_feed(
            [failure](const FeedAsk&, int n) { return n == 12 ? failure : FeedAnswer::kData; });
        for (int i = 0; i < 2; ++i) holder("1111111").set_delay_ms(20);
        ASSERT_TRUE(pull_all());
        expect_content_intact();
        EXPECT_GT(failing.max_outstanding(), 1);
        const auto view = view_of(failing.node_id());
        ASSERT_TRUE(view);
        EXPECT_STREQ(view->status, c.status);
    }
}

// A holder answers every third request after the requests that follow it. Each answer is taken
// for the request its echo names, not for the oldest one in flight: the holder stays in good
// standing on its one connection, and no chunk is asked twice.
TEST_F(PullFromHolders, AnswersOutOfOrderAreMatchedToTheirRequests) {
    HolderPeer& h = holder("11111");
    h.on_feed(
        [](const FeedAsk&, int n) { return n % 3 == 1 ? FeedAnswer::kLate : FeedAnswer::kData; });
    ASSERT_TRUE(pull_all());
    expect_content_intact();
    EXPECT_GT(h.max_outstanding(), 1);
    EXPECT_EQ(h.connections(), 1);
    std::set<std::pair<int, int64_t>> asked;
    for (const FeedAsk& f : h.feeds()) EXPECT_TRUE(asked.insert({f.slice, f.offset}).second);
    const auto view = view_of(h.node_id());
    ASSERT_TRUE(view);
    EXPECT_STREQ(view->status, "ALIVE");
    EXPECT_EQ(view->errors, 0);
}

// A seek while requests are in flight: the slices left behind stop, their answers are dropped,
// and the new wanted slice is fetched at once. Read from the start again, every slice arrives
// once and whole.
TEST_F(PullFromHolders, SeekCancelsRequestsInFlight) {
    files_ = sk::pull_testing::make_content(8, kBigSlice);
    for (int i = 0; i < 2; ++i) {
        HolderPeer& h = holder("111111111");
        h.set_delay_ms(20);
        h.set_rate(4e6);
    }
    start_holders();
    ASSERT_EQ(sk_pull_initPull(kCrid, on_init), 0);
    // The reader is at slice 1 and reads ahead to the end.
    ASSERT_TRUE(turn_until([] { return g_reader.numSlices > 0; }));
    ASSERT_EQ(sk_pull_startPull(1, 0, 2, 0, 9, on_done, on_failed, nullptr), 0);
    auto asked_for = [&](int slice) {
        for (const auto& h : holders_)
            for (const FeedAsk& f : h->feeds())
                if (f.slice == slice) return true;
        return false;
    };
    ASSERT_TRUE(turn_until([&] { return asked_for(3); }));
    // Seek to slice 7 (to its end): slices 2..6, read ahead until now, stop.
    std::vector<int> pending;
    for (int s = 2; s <= 6; ++s)
        if (g_reader.done.count(s) == 0) pending.push_back(s);
    ASSERT_FALSE(pending.empty());
    ASSERT_EQ(sk_pull_startPull(7, 0, 8, 0, 8, on_done, on_failed, nullptr), 0);
    ASSERT_TRUE(turn_until([] { return g_reader.done.count(7) == 1; }));
    for (int s : pending) EXPECT_EQ(g_reader.done.count(s), 0u) << s;
    // Reading from the start again, the reader is told of every slice once more.
    g_reader.done.clear();
    ASSERT_EQ(sk_pull_startPull(1, 0, 9, 0, 9, on_done, on_failed, nullptr), 0);
    ASSERT_TRUE(turn_until(all_done));
    expect_content_intact();
}

// A slow holder beside fast ones gets fewer chunks, and the pull does not wait for it: neither
// for one that feeds at a crawl nor for one that stops answering with requests in flight.
TEST_F(PullFromHolders, SlowHolderIsNotWaitedFor) {
    struct Case {
        const char* name;
        double rate;  // bytes per second, 0: unlimited
        int answers;  // answers before it stalls for good, -1: never
    } cases[] = {
        {.name = "crawls", .rate = 100e3, .answers = -1},
        {.name = "stalls", .rate = 0, .answers = 2},
    };
    files_ = sk::pull_testing::make_content(6, kBigSlice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        HolderPeer& slow = holder("1111111");
        slow.set_rate(c.rate);
        const int answers = c.answers;
        slow.on_feed([answers](const FeedAsk&, int n) {
            return answers >= 0 && n >= answers ? FeedAnswer::kIgnore : FeedAnswer::kData;
        });
        for (int i = 0; i < 2; ++i) holder("1111111").set_delay_ms(5);
        ASSERT_TRUE(pull_all());
        expect_content_intact();
        const auto slowView = view_of(slow.node_id());
        ASSERT_TRUE(slowView);
        for (std::size_t i = 1; i < holders_.size(); ++i)
            EXPECT_LT(slowView->bytesFed * 4, view_of(holders_[i]->node_id())->bytesFed);
        slow.stop();  // its stalled answers never come
    }
}

std::vector<int> g_done_order;
void on_done_in_order(int slice, int, int64_t, int, int, void*) { g_done_order.push_back(slice); }

// The reader wants slice 1 and reads ahead; one holder of three takes its part of slice 1 and
// never answers. Slice 1 is not left waiting until the read-ahead is done: its late chunks are
// asked of the other holders.
TEST_F(PullFromHolders, WantedSliceDoesNotWaitForAStalledHolder) {
    files_ = sk::pull_testing::make_content(8, kBigSlice);
    HolderPeer& stalled = holder("111111111");
    stalled.on_feed([](const FeedAsk&, int) { return FeedAnswer::kIgnore; });
    for (int i = 0; i < 2; ++i) holder("111111111").set_rate(4e6);
    start_holders();
    g_done_order.clear();
    ASSERT_EQ(sk_pull_initPull(kCrid, nullptr), 0);
    ASSERT_TRUE(turn_until([] { return sk_pull_progress().initStatus == kPullInitialized; }));
    ASSERT_EQ(sk_pull_startPull(1, 0, 2, 0, 9, on_done_in_order, on_failed, nullptr), 0);
    ASSERT_TRUE(turn_until([] { return g_done_order.size() == 8; }));
    bool stalledAsked = false;
    for (const FeedAsk& f : stalled.feeds()) stalledAsked = stalledAsked || f.slice == 1;
    EXPECT_TRUE(stalledAsked);
    // Slice 1 is done while most of the read-ahead is still to come.
    const auto at = std::find(g_done_order.begin(), g_done_order.end(), 1);
    EXPECT_LT(at - g_done_order.begin(), 4);
    stalled.stop();
}

// The first wanted slice is late at regular holders on slow uplinks. With fewer than four regular
// holders of it a content server is asked for its late chunks too, as it would feed the slice
// anyway once those holders were busy; with four, no chunk a regular holder has is asked of the
// server, as ever.
TEST_F(PullFromHolders, ContentServerHelpsWithALateFirstSliceThatFewHold) {
    struct Case {
        const char* name;
        int regular;
        bool serverHelps;
    } cases[] = {
        {.name = "one regular holder", .regular = 1, .serverHelps = true},
        {.name = "four regular holders", .regular = 4, .serverHelps = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        files_ = sk::pull_testing::make_content(3, kBigSlice);
        for (int i = 0; i < c.regular; ++i) holder("1111").set_rate(100e3);
        // Far away: its answers come after the regular holders' first ones.
        HolderPeer& server = holder("1111", Role::kServer);
        server.set_delay_ms(300);
        g_peers.push_back(server.node_id());
        ASSERT_TRUE(pull_all(60));
        expect_content_intact();
        // Chunks of slice 1 asked of the server that a regular holder was asked for as well.
        int both = 0;
        for (const FeedAsk& f : server.feeds()) {
            if (f.slice != 1) continue;
            for (const auto& h : holders_)
                for (const FeedAsk& g : h->feeds())
                    both += h.get() != &server && g.slice == 1 && g.offset == f.offset ? 1 : 0;
        }
        EXPECT_EQ(both > 0, c.serverHelps) << both;
    }
}

// The first node to answer is the only one known to hold slice 1, and its copy fails the check;
// the other holders are still to answer their index and tracking requests. The slice is not
// given up as unavailable while they may yet hold it: they answer, and it comes from them.
TEST_F(PullFromHolders, SliceIsNotGivenUpWhileOtherNodesMayHoldIt) {
    files_ = sk::pull_testing::make_content(3, kBigSlice);
    HolderPeer& bad = holder("1111");
    bad.on_feed([](const FeedAsk& ask, int) {
        return ask.slice == 0 ? FeedAnswer::kData : FeedAnswer::kCorrupt;
    });
    for (int i = 0; i < 2; ++i) holder("1111").set_delay_ms(400);
    ASSERT_TRUE(pull_all(30));
    expect_content_intact();
}

// One holder of three corrupts every chunk it sends: its copies are refused (by the header check
// or, for copies assembled from several holders, by fetching again from one holder at a time),
// it alone is marked, and the content arrives whole.
TEST_F(PullFromHolders, CorruptingHolderCannotHideAmongHonestOnes) {
    files_ = sk::pull_testing::make_content(6, kBigSlice);
    HolderPeer& bad = holder("1111111");
    bad.on_feed([](const FeedAsk& ask, int) {
        return ask.slice == 0 ? FeedAnswer::kData : FeedAnswer::kCorrupt;
    });
    for (int i = 0; i < 2; ++i) holder("1111111");
    ASSERT_TRUE(pull_all(30));
    expect_content_intact();
    EXPECT_GE(bad.requests(kPullCheckSliceRequest), 1);
    for (const auto& h : holders_) {
        const std::string map = view_of(h->node_id())->requestMap;
        EXPECT_EQ(map.find('F') != std::string::npos, h.get() == &bad) << map;
    }
}

}  // namespace
