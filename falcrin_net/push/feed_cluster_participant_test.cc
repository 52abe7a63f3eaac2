// The push participant against a publish manager played by the test on the same node: the node
// talks to itself over loopback (its own id is a buddy server, so it counts as a server peer),
// with a real content store and real tables in a temporary directory and a clock the test moves.
#include "falcrin_net/push/feed_cluster_participant.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/push/block_window.h"
#include "falcrin_net/push/feed_cluster_participant_internal.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/connection/server_proof_testing.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/timer/timer.h"

namespace {

constexpr const char* kCrid = "c-000004711-b000042-movie";

// --- The clock the timers run on: real time plus what the test adds.
std::atomic<int64_t> g_skew_us{0};
int64_t test_clock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           g_skew_us.load();
}

std::string field(const std::string& crid) {
    std::string f(CRIDSIZE, '\0');
    std::memcpy(f.data(), crid.data(), crid.size());
    return f;
}
std::string num(long long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "%0*lld", width, v);
    return b;
}

// --- The publish manager played by the test
enum class Answer { kNormal, kSilent, kShort, kGarbled, kWrongOffset, kZeroData };

struct FakePuma {
    std::vector<std::vector<uint8_t>> slices;  // slice files, slice 0 the info slice
    struct Feed {
        int slice;
        long long offset;
        int length;
    };
    std::vector<Feed> feeds;
    std::vector<std::pair<int, int>> updates;  // slice, status
    std::vector<int> checks;                   // slices whose size was asked
    int checkCount = 0;
    Answer checkAnswer = Answer::kNormal;
    Answer feedAnswer = Answer::kNormal;
    // The PuMa hangs, answering nothing more (a connection answers in order), once it is asked
    // for a block of `hangSlice` past its first, or once it has answered `hangAfterFeeds` blocks.
    int hangSlice = -1;
    int hangAfterFeeds = -1;
    int feedsAnswered = 0;
    bool hung = false;
    // Feeds are held until this many wait; then they are answered, the last asked first.
    size_t holdFeeds = 0;
    std::vector<std::pair<sk_handle_t, std::string>> held;  // connection, answer
};
FakePuma g_puma;

int slice_of(const uint8_t* p) {
    return std::atoi(std::string(reinterpret_cast<const char*>(p) + CRIDSIZE, SLICEIDSIZE).c_str());
}

void reply(sk_handle_t conn, const char* type, const std::string& payload) {
    sk_fw_connection_sendMessage(
        conn, sk_fw_message_create(type, payload.data(), static_cast<int>(payload.size()), nullptr,
                                   nullptr));
}

void puma_check(sk_handle_t msg, sk_handle_t conn) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const int slice = slice_of(p);
    ++g_puma.checkCount;
    g_puma.checks.push_back(slice);
    if (g_puma.hung) return;
    const std::string head(reinterpret_cast<const char*>(p), CRIDSIZE + SLICEIDSIZE);
    const long long size = slice < static_cast<int>(g_puma.slices.size())
                               ? static_cast<long long>(g_puma.slices[slice].size())
                               : 0;
    switch (g_puma.checkAnswer) {
        case Answer::kSilent:
            return;
        case Answer::kShort:
            reply(conn, "78", head);
            return;
        case Answer::kGarbled:
            reply(conn, "78", head + "12x4567890");
            return;
        default:
            reply(conn, "78", head + num(size, SLICESIZESIZE));
            return;
    }
}

void puma_feed(sk_handle_t msg, sk_handle_t conn) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const int slice = slice_of(p);
    const std::string rest(reinterpret_cast<const char*>(p) + CRIDSIZE + SLICEIDSIZE,
                           OFFSETSIZE + DATASIZESIZE);
    long long offset = std::atoll(rest.substr(0, OFFSETSIZE).c_str());
    const int length = std::atoi(rest.substr(OFFSETSIZE).c_str());
    g_puma.feeds.push_back({slice, offset, length});
    g_puma.hung = g_puma.hung || (slice == g_puma.hangSlice && offset > 0) ||
                  g_puma.feedsAnswered == g_puma.hangAfterFeeds;
    if (g_puma.hung) return;
    ++g_puma.feedsAnswered;
    const std::string head(reinterpret_cast<const char*>(p), CRIDSIZE + SLICEIDSIZE);
    const std::vector<uint8_t>& file = g_puma.slices.at(static_cast<size_t>(slice));
    std::string data(reinterpret_cast<const char*>(file.data()) + offset,
                     static_cast<size_t>(length));
    switch (g_puma.feedAnswer) {
        case Answer::kSilent:
            return;
        case Answer::kShort:
            reply(conn, "69", head + "000");
            return;
        case Answer::kWrongOffset:
            offset += 1;
            break;
        case Answer::kZeroData:
            reply(conn, "69", head + num(offset, OFFSETSIZE) + num(0, DATASIZESIZE));
            return;
        case Answer::kGarbled:
            // Claims more data than it carries.
            reply(conn, "69", head + num(offset, OFFSETSIZE) + num(length, DATASIZESIZE) + "ab");
            return;
        default:
            break;
    }
    const std::string answer = head + num(offset, OFFSETSIZE) + num(length, DATASIZESIZE) + data;
    if (g_puma.holdFeeds == 0) {
        reply(conn, "69", answer);
        return;
    }
    g_puma.held.emplace_back(conn, answer);
    if (g_puma.held.size() < g_puma.holdFeeds) return;
    for (auto it = g_puma.held.rbegin(); it != g_puma.held.rend(); ++it)
        reply(it->first, "69", it->second);
    g_puma.held.clear();
    g_puma.holdFeeds = 0;
}

void puma_update(sk_handle_t msg, sk_handle_t conn) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const std::string status(
        reinterpret_cast<const char*>(p) + CRIDSIZE + SLICEIDSIZE,
        static_cast<size_t>(sk_fw_message_getPayloadSize(msg)) - CRIDSIZE - SLICEIDSIZE);
    if (g_puma.hung) return;
    g_puma.updates.emplace_back(slice_of(p), std::atoi(status.c_str()));
    reply(conn, "82", std::string(reinterpret_cast<const char*>(p), CRIDSIZE + SLICEIDSIZE));
}

// Answers to the test's own "17" and "DC".
std::vector<std::string> g_answers;
void on_answer(sk_handle_t resp, sk_handle_t) {
    g_answers.emplace_back(reinterpret_cast<const char*>(sk_fw_message_getPayload(resp)),
                           static_cast<size_t>(sk_fw_message_getPayloadSize(resp)));
}
void on_error(sk_handle_t, sk_handle_t, int) { g_answers.emplace_back("error"); }

void echo(sk_handle_t, sk_handle_t conn) { reply(conn, "T2", "marker"); }

std::vector<sk_nodeid_t> nobody() { return {}; }
bool never(const sk_nodeid_t*) { return false; }

// Content: an info slice and slices of the given payload sizes, with real checksums.
std::vector<std::vector<uint8_t>> make_content(const std::vector<uint32_t>& payloads) {
    std::vector<std::vector<uint8_t>> files(1);
    InfoSliceInput in;
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::vector<uint8_t> payload(payloads[i]);
        for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 7 + i);
        files.push_back(sliceWriter_makeSlice(payload));
        in.header_digests.push_back(
            sliceLayout_md5(std::span(files.back().data(), kSliceHeaderSize)));
        in.payload_sizes.push_back(payloads[i]);
    }
    files[0] = sliceWriter_makeInfoSlice(in);
    return files;
}

class PushParticipantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            std::filesystem::temp_directory_path() / ("sk_push_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::string doc = configFile_builtinDocument();
        auto set = [&doc](const std::string& key, const std::string& value) {
            const size_t a = doc.find("<" + key + " ");
            const size_t b = doc.find("</" + key + ">", a);
            ASSERT_NE(a, std::string::npos) << key;
            doc.replace(a, b - a, "<" + key + " final=\"0\">" + value);
        };
        set("participateInPushJob", participate_ ? "1" : "0");
        set("storageSize", storage_mb_);
        set("cacheSize", "100");
        set("root", root_.string());
        set("dbroot", root_.string() + "/db");
        set("bind_address", "127.0.0.1");
        set("first_port_in_range", "46400");
        set("number_of_ports_in_range", "40");
        // Connections are never idle long enough to be closed while the test moves the clock.
        set("default_timeout", "2000000000");
        // The node sends its requests to itself: it proves its buddy-server role to itself.
        set("operator_keys", operator_.public_hex());
        ASSERT_EQ(configFile_initFromStrings(doc, "<config></config>"), 0);
        g_skew_us = 0;
        sk_fw_timer_setClockForTest(test_clock);
        sk_fw_timer_init_function();
        ASSERT_EQ(sk_storage_init_function(), 0);
        sk_nodeid_t own{};
        sk_nodeid_create(&own, NODEID_NODE_TYPE_BS, 17);
        sk_boxid_t box{};
        sk_boxid_createIntermediate(&box);
        sk_nodeid_set_boxid(&own, &box);
        sk_nodeid_set_global_ip(&own, INADDR_LOOPBACK);
        sk_nodeid_set_nodeid(&own);
        operator_.enroll(root_.string() + "/db", own);
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        sk_fw_message_init_function();
        sk_fw_bandwidth_init_function();
        sk_nodeid_get_nodeid(&own_);
        sk::balance::setDirectory({never, never, nobody, nobody});
        sk_fw_setRequestHandler("02", puma_check);
        sk_fw_setRequestHandler("75", puma_feed);
        sk_fw_setRequestHandler("BE", puma_update);
        sk_fw_setRequestHandler("T1", echo);
        g_puma = FakePuma{};
        g_answers.clear();
        ASSERT_EQ(sk_push_initParticipant(), 0);
        ASSERT_EQ(sk_push_startParticipant(), 0);
    }
    void TearDown() override {
        sk_push_stopParticipant();
        sk_fw_connection_stop_function();
        sk_fw_message_stop_function();
        sk_fw_bandwidth_stop_function();
        sk_storage_stop_function();
        sk_fw_timer_stop_function();
        sk_fw_timer_setClockForTest({});
        sk::balance::setDirectory({nullptr, nullptr, nullptr, nullptr});
        sk_nodeid_forget();
        configFile_reset();
        std::filesystem::remove_all(root_);
    }

    // Turns the loop until `done` holds (false after 30 s of real time: the ASan build on a
    // loaded machine once took more than 10 s to answer the node's first request to itself).
    bool turn_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            sk_fw_timer_poll();
            sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(5));
        }
        return true;
    }
    // Moves the clock on and runs what becomes due.
    void advance_ms(int64_t ms) {
        g_skew_us += ms * 1000;
        turn_until([] { return sk_fw_timer_nextExpiryMs(1) > 0; });
    }

    sk_handle_t to_self() {
        if (conn_ == kInvalidHandle || sk_fw_connection_isValid(conn_) != 1)
            conn_ = sk_fw_connection_create(&own_, nullptr);
        return conn_;
    }
    // Sends a request to the node itself and returns its answer ("" when none came).
    std::string ask(const char* type, const std::string& payload, bool expect_answer = true) {
        const size_t before = g_answers.size();
        sk_fw_connection_sendMessage(
            to_self(), sk_fw_message_create(type, payload.data(), static_cast<int>(payload.size()),
                                            on_answer, on_error));
        if (!expect_answer) {
            // A marker request behind it: once it is answered, the first one has been served.
            sk_fw_connection_sendMessage(conn_,
                                         sk_fw_message_create("T1", "m", 1, on_answer, on_error));
            return turn_until([&] { return g_answers.size() > before; }) ? "" : "no answer";
        }
        EXPECT_TRUE(turn_until([&] { return g_answers.size() > before; }));
        return g_answers.size() > before ? g_answers.back() : "";
    }
    std::string feed_cluster(int slices, int mb, const sk_nodeid_t* puma = nullptr) {
        return ask("17", field(kCrid) +
                             std::string(reinterpret_cast<const char*>((puma ? *puma : own_).bytes),
                                         NODEID_SIZE) +
                             num(slices, 5) + num(mb, 6));
    }
    // Takes the job and starts it: "17", "DC", then the start timer's tick.
    void start_job(int mb = 2) {
        ASSERT_EQ(feed_cluster(static_cast<int>(g_puma.slices.size()), mb)[0], '1');
        ASSERT_EQ(ask("DC", field(kCrid)), field(kCrid));
        EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventAskedToDl);
        advance_ms(kPushStartTimerMs);
    }
    bool done() { return sk_push_getEventState(kCrid) == kPushEventDlDone; }
    // The stored slice holds the PuMa's bytes.
    static bool stored_as_sent(int slice) {
        const std::vector<uint8_t>& want = g_puma.slices.at(static_cast<size_t>(slice));
        std::vector<uint8_t> got(want.size());
        return sk_storage_getSize(kCrid, slice) == static_cast<int64_t>(want.size()) &&
               sk_storage_load(kCrid, slice, 0, static_cast<int>(got.size()), got.data()) == 0 &&
               got == want;
    }

    sk::fw::testing::TestOperator operator_;
    std::filesystem::path root_;
    sk_nodeid_t own_{};
    sk_handle_t conn_ = kInvalidHandle;
    bool participate_ = true;
    // Push space in MB.
    std::string storage_mb_ = "200";
};

TEST_F(PushParticipantTest, EventTransitions) {
    using Fn = int (*)(const char*);
    const int all[] = {kPushEventCreated,   kPushEventStorageReserved,  kPushEventReadyForDl,
                       kPushEventAskedToDl, kPushEventSliceDownloading, kPushEventDlDone,
                       kPushEventNotExist};
    struct Case {
        const char* name;
        Fn to;
        int target;
        std::vector<int> allowed;
    };
    const Case cases[] = {
        {"STORAGE_RESERVED",
         S_dbEventToStorageReserved,
         kPushEventStorageReserved,
         {kPushEventCreated}},
        {"READY_FOR_DL",
         S_dbEventToReadyForDl,
         kPushEventReadyForDl,
         {kPushEventStorageReserved, kPushEventAskedToDl, kPushEventSliceDownloading}},
        {"ASKED_TO_DL", S_dbEventToAskedToDl, kPushEventAskedToDl, {kPushEventReadyForDl}},
        {"SLICE_DOWNLOADING",
         S_dbEventToSliceDownloading,
         kPushEventSliceDownloading,
         {kPushEventAskedToDl, kPushEventSliceDownloading}},
        {"DL_DONE", S_dbEventToDlDone, kPushEventDlDone, {kPushEventSliceDownloading}},
    };
    const std::string puma(ASCII_NODEID_SIZE, 'a');
    for (const Case& c : cases) {
        for (int from : all) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(from));
            if (from != kPushEventNotExist) {
                ASSERT_EQ(S_dbEventToCreated(kCrid, puma.c_str()), 0);
                ASSERT_TRUE(
                    push_participant::event_setInt(kCrid, push_participant::kEvState, from));
            }
            const bool ok = std::find(c.allowed.begin(), c.allowed.end(), from) != c.allowed.end();
            EXPECT_EQ(c.to(kCrid), ok ? 0 : -1);
            EXPECT_EQ(sk_push_getEventState(kCrid), ok ? c.target : from);
            if (from != kPushEventNotExist) {
                EXPECT_EQ(S_dbEventDelete(kCrid, false), 0);
            }
        }
    }
    // Created only where there is no row.
    ASSERT_EQ(S_dbEventToCreated(kCrid, puma.c_str()), 0);
    EXPECT_EQ(S_dbEventToCreated(kCrid, puma.c_str()), -1);
    EXPECT_EQ(S_dbEventDelete(kCrid, false), 0);
    EXPECT_EQ(S_dbEventDelete(kCrid, false), -1);
}

TEST_F(PushParticipantTest, SliceTransitions) {
    using Fn = int (*)(const char*, const char*);
    const int all[] = {kPushSliceSizeUnknown, kPushSliceCheckRequestSent,
                       kPushSliceReadyForDl,  kPushSliceFeedRequestSent,
                       kPushSliceDownloaded,  kPushSliceUpdateRequestSent,
                       kPushSliceDone,        kPushSliceFail};
    struct Case {
        const char* name;
        Fn to;
        int target;
        std::vector<int> allowed;  // besides the target itself, which changes nothing
    };
    const Case cases[] = {
        {"SIZE_UNKNOWN",
         S_dbSliceToSizeUnknown,
         kPushSliceSizeUnknown,
         {kPushSliceCheckRequestSent}},
        {"CHECK_REQUEST_SENT",
         S_dbSliceToCheckRequestSent,
         kPushSliceCheckRequestSent,
         {kPushSliceSizeUnknown}},
        {"READY_FOR_DL",
         S_dbSliceToReadyForDl,
         kPushSliceReadyForDl,
         {kPushSliceCheckRequestSent, kPushSliceFeedRequestSent}},
        {"FEED_REQUEST_SENT",
         S_dbSliceToFeedRequestSent,
         kPushSliceFeedRequestSent,
         {kPushSliceReadyForDl}},
        {"SLICE_DOWNLOADED",
         S_dbSliceToSliceDownloaded,
         kPushSliceDownloaded,
         {kPushSliceReadyForDl, kPushSliceUpdateRequestSent}},
        {"UPDATE_REQUEST_SENT",
         S_dbSliceToUpdateRequestSent,
         kPushSliceUpdateRequestSent,
         {kPushSliceDownloaded}},
        {"SLICE_DONE", S_dbSliceToSliceDone, kPushSliceDone, {kPushSliceUpdateRequestSent}},
        {"FAIL",
         S_dbSliceToFail,
         kPushSliceFail,
         {kPushSliceSizeUnknown, kPushSliceCheckRequestSent, kPushSliceReadyForDl,
          kPushSliceFeedRequestSent, kPushSliceDownloaded, kPushSliceUpdateRequestSent,
          kPushSliceDone}},
    };
    for (const Case& c : cases) {
        for (int from : all) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(from));
            ASSERT_EQ(S_dbSliceToSizeUnknown(kCrid, "00003"), 0);
            ASSERT_TRUE(push_participant::slice_setStateRaw(kCrid, 3, from));
            const bool ok = from == c.target ||
                            std::find(c.allowed.begin(), c.allowed.end(), from) != c.allowed.end();
            EXPECT_EQ(c.to(kCrid, "00003"), ok ? 0 : -1);
            EXPECT_EQ(sk_push_getSliceState(kCrid, 3), ok ? c.target : from);
            push_participant::slice_deleteAll(kCrid);
            // A missing slice is refused (SIZE_UNKNOWN creates it instead).
            if (c.target != kPushSliceSizeUnknown) {
                EXPECT_EQ(c.to(kCrid, "00003"), -1);
            }
            push_participant::slice_deleteAll(kCrid);
        }
    }
    // A stored value out of range reads as 108; SIZE_UNKNOWN shreds a stored file of the slice.
    ASSERT_EQ(S_dbSliceToSizeUnknown(kCrid, "00003"), 0);
    ASSERT_TRUE(push_participant::slice_setStateRaw(kCrid, 3, 42));
    EXPECT_EQ(sk_push_getSliceState(kCrid, 3), kPushSliceIllegal);
    EXPECT_EQ(sk_push_getSliceState(kCrid, 4), kPushSliceIllegal);
    ASSERT_EQ(sk_storage_reserve(kCrid, 1 << 20, 4), 0);
    ASSERT_EQ(sk_storage_create(kCrid, 2, SK_STORAGE_CLASS_PUSH, 100, 1), 0);
    ASSERT_EQ(S_dbSliceToSizeUnknown(kCrid, "00002"), 0);
    EXPECT_EQ(sk_storage_exists(kCrid, 2), 0);
}

TEST_F(PushParticipantTest, WholePushInBlocksThenAnnounced) {
    // Slice 1 is a 120000-byte file: three blocks of 52224, 52224 and 15552 bytes.
    g_puma.slices = make_content({120000 - 1024, 3000});
    const std::string answer = feed_cluster(3, 2);
    EXPECT_EQ(answer, "1" + field(kCrid) + "     2");
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventReadyForDl);
    EXPECT_GT(sk_storage_reservation_getSize(kCrid), 2 * 1048576 - 1);

    ASSERT_EQ(ask("DC", field(kCrid)), field(kCrid));
    advance_ms(kPushStartTimerMs);
    ASSERT_TRUE(turn_until([&] { return done(); }));

    std::vector<std::tuple<int, long long, int>> slice1;
    for (const auto& f : g_puma.feeds)
        if (f.slice == 1) slice1.emplace_back(f.slice, f.offset, f.length);
    EXPECT_EQ(slice1, (std::vector<std::tuple<int, long long, int>>{
                          {1, 0, 52224}, {1, 52224, 52224}, {1, 104448, 15552}}));
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}}));
    for (int s = 0; s < 3; ++s) {
        sFileStat stat{};
        ASSERT_EQ(sk_storage_stat(kCrid, s, &stat), 0) << s;
        EXPECT_EQ(stat.complete, 1);
        EXPECT_EQ(stat.fileClass, SK_STORAGE_CLASS_PUSH);
        EXPECT_EQ(stat.size, static_cast<int64_t>(g_puma.slices[s].size()));
    }
    // Finished: no slice rows, no reservation, no connection; the content is announced.
    EXPECT_EQ(sk_push_sliceRowCount(kCrid), 0);
    EXPECT_EQ(sk_storage_reservation_getSize(kCrid), 0);
    PushEventRow ev{};
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    EXPECT_EQ(ev.connection, -1);
    TrackingFilePtr tf(trackingFile_load(kCrid, nullptr, nullptr));
    ASSERT_TRUE(tf);
    ASSERT_NE(trackingFile_getNode(tf.get(), &own_), nullptr);
    EXPECT_EQ(trackingFile_getNode(tf.get(), &own_)->availability, "111");
    IndexFilePtr index(indexfile_load(kCrid));
    ASSERT_TRUE(index);
    EXPECT_TRUE(indexfile_containsNode(index.get(), &own_));
}

TEST_F(PushParticipantTest, SeveralBlocksInFlightAnsweredInAnyOrder) {
    // Slice 1 is six blocks long. The PuMa holds block requests until four wait, then answers
    // them last first: one request at a time would wait for ever.
    g_puma.slices = make_content({6 * kPushBlockSize - 1024});
    g_puma.holdFeeds = BlockWindow::kMinBlocks;
    start_job();
    ASSERT_TRUE(turn_until([&] { return done(); }));
    EXPECT_EQ(g_puma.holdFeeds, 0u);
    // Every block asked for once, every slice reported once, the bytes as sent.
    std::set<std::pair<int, long long>> blocks;
    for (const auto& f : g_puma.feeds) blocks.emplace(f.slice, f.offset);
    EXPECT_EQ(blocks.size(), g_puma.feeds.size());
    EXPECT_EQ(blocks.size(), 7u);
    std::sort(g_puma.updates.begin(), g_puma.updates.end());
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
    EXPECT_TRUE(stored_as_sent(0));
    EXPECT_TRUE(stored_as_sent(1));
}

TEST_F(PushParticipantTest, SourceLostWithBlocksInFlight) {
    // Slice 1 is six blocks long. The PuMa answers three blocks and hangs with the rest of the
    // window and the report of slice 0 asked; then its connection is lost.
    constexpr long long B = kPushBlockSize;
    g_puma.slices = make_content({6 * B - 1024});
    g_puma.hangAfterFeeds = 3;
    start_job();
    ASSERT_TRUE(turn_until([] { return g_puma.feeds.size() == 7; }));
    PushSliceRow row{};
    ASSERT_TRUE(sk_push_getSlice(kCrid, 1, &row));
    EXPECT_EQ(row.state, kPushSliceFeedRequestSent);
    EXPECT_EQ(row.downloaded, 2 * B);
    PushEventRow ev{};
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    sk_fw_connection_destroy(static_cast<sk_handle_t>(ev.connection));

    // Five requests failed with it: one error. Nothing written is lost, nothing waits.
    ASSERT_TRUE(turn_until([&] {
        return sk_push_getEvent(kCrid, &ev) && ev.connection == -1 &&
               sk_push_getSliceState(kCrid, 1) == kPushSliceReadyForDl;
    }));
    EXPECT_EQ(ev.errors, 1);
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceDownloaded);
    ASSERT_TRUE(sk_push_getSlice(kCrid, 1, &row));
    EXPECT_EQ(row.downloaded, 2 * B);

    // The retry asks for the four lost blocks only and reports each slice once.
    g_puma.hangAfterFeeds = -1;
    g_puma.hung = false;
    g_puma.feeds.clear();
    advance_ms(kPushRetryShortMs);
    ASSERT_TRUE(turn_until([&] { return done(); }));
    std::vector<long long> again;
    for (const auto& f : g_puma.feeds) {
        EXPECT_EQ(f.slice, 1);
        again.push_back(f.offset);
    }
    EXPECT_EQ(again, (std::vector<long long>{2 * B, 3 * B, 4 * B, 5 * B}));
    std::sort(g_puma.updates.begin(), g_puma.updates.end());
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
    EXPECT_TRUE(stored_as_sent(0));
    EXPECT_TRUE(stored_as_sent(1));
}

TEST_F(PushParticipantTest, SecondRequestFromTheSamePumaStartsOverFromAnotherIsRefused) {
    g_puma.slices = make_content({2000, 2000});
    start_job();
    ASSERT_TRUE(turn_until([&] { return done(); }));

    // The same publish manager: the old job is dropped, the own tracking line cleared.
    EXPECT_EQ(feed_cluster(3, 3), "1" + field(kCrid) + "     3");
    PushEventRow ev{};
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    EXPECT_EQ(ev.state, kPushEventReadyForDl);
    EXPECT_EQ(ev.reservedMb, 3);
    TrackingFilePtr tf(trackingFile_load(kCrid, nullptr, nullptr));
    ASSERT_TRUE(tf);
    EXPECT_EQ(trackingFile_getNode(tf.get(), &own_)->availability, "000");

    // A job of another publish manager is left alone.
    ASSERT_EQ(S_dbEventDelete(kCrid, false), 0);
    sk_nodeid_t other = own_;
    other.bytes[sk_nodeid_layout::kBoxIdFirst + 2] ^= 0x55;
    char other_text[ASCII_NODEID_SIZE + 1];
    ASSERT_EQ(sk_nodeid_b2a(&other, other_text), NODEID_SUCCESS);
    ASSERT_EQ(S_dbEventToCreated(kCrid, other_text), 0);
    EXPECT_EQ(feed_cluster(3, 3)[0], '0');
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    EXPECT_STREQ(ev.pumaNodeId, other_text);
    EXPECT_EQ(ev.state, kPushEventCreated);
    // Its download cannot be started by another node either.
    EXPECT_EQ(ask("DC", field(kCrid), false), "");
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventCreated);
}

class NonParticipatingTest : public PushParticipantTest {
  protected:
    void SetUp() override {
        participate_ = false;
        PushParticipantTest::SetUp();
    }
};

TEST_F(NonParticipatingTest, EveryJobIsRefused) {
    EXPECT_EQ(feed_cluster(3, 2), "0" + field(kCrid) + "     0");
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventNotExist);
    EXPECT_EQ(sk_storage_reservation_getSize(kCrid), 0);
}

// Three MB of push space, of which an older push content holds more than a third.
class SmallPushSpaceTest : public PushParticipantTest {
  protected:
    void SetUp() override {
        storage_mb_ = "3";
        PushParticipantTest::SetUp();
        const auto files = make_content({600000, 600000});
        for (int s = 0; s < static_cast<int>(files.size()); ++s) {
            const int size = static_cast<int>(files[s].size());
            ASSERT_EQ(sk_storage_create(kOlder, s, SK_STORAGE_CLASS_PUSH, size, 0), 0);
            ASSERT_EQ(sk_storage_store(kOlder, s, 0, size, files[s].data()), 0);
        }
    }
    static bool older_held() {
        return sk_storage_exists(kOlder, 1) == 1 && sk_storage_exists(kOlder, 2) == 1;
    }
    static constexpr const char* kOlder = "c-000000777-b000777-older";
};

TEST_F(SmallPushSpaceTest, SpaceIsFreedOnlyForAJobThatFits) {
    const int64_t push_mb = sk_storage_counters().pushSpace / kPushBytesPerMb;
    ASSERT_EQ(push_mb, 3);
    ASSERT_TRUE(older_held());
    // More than the whole push space: refused before anything is deleted or reserved.
    for (const int mb : {999999, 4}) {
        SCOPED_TRACE(mb);
        EXPECT_EQ(feed_cluster(3, mb), "0" + field(kCrid) + "     0");
        EXPECT_TRUE(older_held());
        EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventNotExist);
        EXPECT_EQ(sk_storage_reservation_getSize(kCrid), 0);
    }
    // A job that fits once the older content goes: accepted, and only then room is made.
    EXPECT_EQ(feed_cluster(3, 2), "1" + field(kCrid) + "     2");
    EXPECT_FALSE(older_held());
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventReadyForDl);
}

TEST_F(PushParticipantTest, MalformedRequestsChangeNothing) {
    const std::string id(reinterpret_cast<const char*>(own_.bytes), NODEID_SIZE);
    struct Case {
        const char* name;
        const char* type;
        std::string payload;
        char answer;  // 0: none
    };
    const Case cases[] = {
        {"empty 17", "17", "", 0},
        {"17 without node id", "17", field(kCrid) + "12345", 0},
        {"17 without numbers", "17", field(kCrid) + id, 0},
        {"17 with letters", "17", field(kCrid) + id + "0000x000002", '0'},
        {"17 for no slices", "17", field(kCrid) + id + "00000000002", '0'},
        {"17 for a CRID without numbers", "17", field("c-abc") + id + "00003000002", '0'},
        {"17 for an empty CRID", "17", field("") + id + "00003000002", '0'},
        {"short DC", "DC", std::string(kCrid), 0},
        {"DC for no job", "DC", field(kCrid), 'c'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = ask(c.type, c.payload, c.answer != 0);
        if (c.answer != 0) {
            ASSERT_FALSE(a.empty());
            EXPECT_EQ(a[0], c.answer);
        }
        EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventNotExist);
        EXPECT_TRUE(push_participant::event_crids().empty());
    }
    // A request naming a publish manager other than the node that sent it is refused.
    sk_nodeid_t other = own_;
    other.bytes[sk_nodeid_layout::kBoxIdFirst + 2] ^= 0x55;
    EXPECT_EQ(feed_cluster(3, 2, &other)[0], '0');
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventNotExist);
}

TEST_F(PushParticipantTest, BadAnswersCountAsErrorsAndAreRetried) {
    g_puma.slices = make_content({70000});
    struct Case {
        const char* name;
        Answer check;
        Answer feed;
        int slice_state;  // where the slice waits for its retry
    };
    const Case cases[] = {
        {"short 78", Answer::kShort, Answer::kNormal, kPushSliceSizeUnknown},
        {"garbled 78", Answer::kGarbled, Answer::kNormal, kPushSliceSizeUnknown},
        {"short 69", Answer::kNormal, Answer::kShort, kPushSliceReadyForDl},
        {"69 with less data than announced", Answer::kNormal, Answer::kGarbled,
         kPushSliceReadyForDl},
        {"69 at another offset", Answer::kNormal, Answer::kWrongOffset, kPushSliceReadyForDl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_puma.checkAnswer = c.check;
        g_puma.feedAnswer = c.feed;
        start_job();
        // Every bad answer of the round is taken in before the clock moves: a block answer still
        // arriving across the jump would be a frame stalled for the whole retry wait, which
        // closes its connection. The later bad answers of the round count nothing more.
        ASSERT_TRUE(turn_until([&] {
            PushEventRow ev{};
            return sk_push_getEvent(kCrid, &ev) && ev.errors >= 1 &&
                   sk_push_getSliceState(kCrid, 0) == c.slice_state &&
                   sk_push_getSliceState(kCrid, 1) == c.slice_state;
        }));
        PushEventRow ev{};
        ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
        EXPECT_EQ(ev.errors, 1);
        PushSliceRow row{};
        ASSERT_TRUE(sk_push_getSlice(kCrid, 0, &row));
        EXPECT_EQ(row.downloaded, 0);
        // Fixed answers: the retry timer finishes the job.
        g_puma.checkAnswer = g_puma.feedAnswer = Answer::kNormal;
        advance_ms(kPushRetryShortMs);
        ASSERT_TRUE(turn_until([&] { return done(); }));
        ASSERT_EQ(S_dbEventDelete(kCrid, false), 0);
        sk_storage_removeContent(kCrid);
    }
}

TEST_F(PushParticipantTest, LostConnectionIsRetriedOnANewOne) {
    g_puma.slices = make_content({5000});
    g_puma.checkAnswer = Answer::kSilent;
    start_job();
    ASSERT_TRUE(turn_until([] { return g_puma.checkCount >= 1; }));
    PushEventRow ev{};
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    ASSERT_GE(ev.connection, 0);
    sk_fw_connection_destroy(static_cast<sk_handle_t>(ev.connection));
    ASSERT_TRUE(turn_until(
        [&] { return sk_push_getEvent(kCrid, &ev) && ev.errors == 1 && ev.connection == -1; }));
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceSizeUnknown);
    g_puma.checkAnswer = Answer::kNormal;
    advance_ms(kPushRetryShortMs);
    ASSERT_TRUE(turn_until([&] { return done(); }));
}

TEST_F(PushParticipantTest, LostConnectionCountsInTheRoundOfItsNewestRequest) {
    // Three blocks asked; the first is answered at a wrong offset (one error), then the PuMa
    // answers nothing more, so two blocks of that round are still in flight when the retry
    // asks for the failed one again.
    g_puma.slices = make_content({70000});
    g_puma.feedAnswer = Answer::kWrongOffset;
    g_puma.hangAfterFeeds = 1;
    start_job();
    ASSERT_TRUE(turn_until([] {
        PushEventRow ev{};
        return sk_push_getEvent(kCrid, &ev) && ev.errors == 1 && g_puma.feeds.size() == 3;
    }));
    advance_ms(kPushRetryShortMs);
    ASSERT_TRUE(turn_until([] { return g_puma.feeds.size() == 4; }));
    // The connection goes down under the old requests and the retry's: the first to report is
    // an old one, but the retry's request is lost too and counts.
    PushEventRow ev{};
    ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
    ASSERT_GE(ev.connection, 0);
    sk_fw_connection_destroy(static_cast<sk_handle_t>(ev.connection));
    ASSERT_TRUE(turn_until(
        [&] { return sk_push_getEvent(kCrid, &ev) && ev.errors == 2 && ev.connection == -1; }));
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceReadyForDl);
    EXPECT_EQ(sk_push_getSliceState(kCrid, 1), kPushSliceReadyForDl);
    g_puma.feedAnswer = Answer::kNormal;
    g_puma.hung = false;
    g_puma.hangAfterFeeds = -1;
    advance_ms(kPushRetryShortMs);
    ASSERT_TRUE(turn_until([&] { return done(); }));
}

TEST_F(PushParticipantTest, ErrorsBackOffThenRemoveTheJob) {
    g_puma.slices = make_content({5000});
    g_puma.checkAnswer = Answer::kGarbled;
    start_job();
    for (int errors = 1; errors < kPushMaxErrors; ++errors) {
        SCOPED_TRACE(errors);
        ASSERT_TRUE(turn_until([&] {
            PushEventRow ev{};
            return sk_push_getEvent(kCrid, &ev) && ev.errors == errors;
        }));
        if (errors >= kPushShortRetries) {
            // A short wait is no longer enough.
            advance_ms(kPushRetryShortMs);
            EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceSizeUnknown);
            advance_ms(kPushRetryLongMs - kPushRetryShortMs);
        } else {
            advance_ms(kPushRetryShortMs);
        }
    }
    ASSERT_TRUE(turn_until([] { return sk_push_getEventState(kCrid) == kPushEventNotExist; }));
    EXPECT_EQ(sk_push_sliceRowCount(kCrid), 0);
    EXPECT_EQ(sk_storage_reservation_getSize(kCrid), 0);
}

TEST_F(PushParticipantTest, MissingSliceFailsAndSliceZeroEndsTheJob) {
    // The PuMa has no slice 2: reported failed, the others finish the job.
    g_puma.slices = make_content({3000, 3000});
    g_puma.feedAnswer = Answer::kNormal;
    ASSERT_EQ(feed_cluster(4, 2)[0], '1');
    ASSERT_EQ(ask("DC", field(kCrid)), field(kCrid));
    advance_ms(kPushStartTimerMs);
    ASSERT_TRUE(turn_until([&] { return done(); }));
    // The last report still leaves on the connection that closes behind it.
    ASSERT_TRUE(turn_until([] { return g_puma.updates.size() == 4; }));
    std::sort(g_puma.updates.begin(), g_puma.updates.end());
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, -1}}));

    // A data size of 0 for the info slice ends the whole job with its files.
    ASSERT_EQ(S_dbEventDelete(kCrid, false), 0);
    sk_storage_removeContent(kCrid);
    g_puma.updates.clear();
    g_puma.feedAnswer = Answer::kZeroData;
    start_job();
    ASSERT_TRUE(turn_until([] { return sk_push_getEventState(kCrid) == kPushEventNotExist; }));
    ASSERT_TRUE(turn_until([] { return !g_puma.updates.empty(); }));
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, -1}}));
    EXPECT_EQ(sk_storage_exists(kCrid, 0), 0);
    EXPECT_EQ(sk_storage_reservation_getSize(kCrid), 0);
}

TEST_F(PushParticipantTest, SliceRowsAreMadeFiftyPerTick) {
    g_puma.slices = make_content({1000});
    g_puma.checkAnswer = Answer::kSilent;
    ASSERT_EQ(feed_cluster(120, 2)[0], '1');
    ASSERT_EQ(ask("DC", field(kCrid)), field(kCrid));
    for (int rows : {50, 100}) {
        advance_ms(kPushStartTimerMs);
        EXPECT_EQ(sk_push_sliceRowCount(kCrid), rows);
        EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventAskedToDl);
    }
    advance_ms(kPushStartTimerMs);
    EXPECT_EQ(sk_push_sliceRowCount(kCrid), 120);
    EXPECT_EQ(sk_push_getEventState(kCrid), kPushEventSliceDownloading);
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceCheckRequestSent);
}

TEST_F(PushParticipantTest, WaitsWhilePullRuns) {
    g_puma.slices = make_content({4000});
    sk_pull_setDirectory({nobody, nobody});
    ASSERT_EQ(sk_pull_initPull("c-000004712-b000042-other", nullptr), 0);
    start_job();
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceSizeUnknown);
    sk_pull_finalizePull();
    sk_fw_timer_poll();  // the finalize timer frees the pull
    // Nothing is asked before the wait is over.
    advance_ms(kPushPullWaitMs / 2);
    EXPECT_EQ(sk_push_getSliceState(kCrid, 0), kPushSliceSizeUnknown);
    // The reservation may have run out meanwhile: it is made again when the wait ends, or
    // the slice files could not be made in it.
    ASSERT_EQ(sk_storage_removeReservation(kCrid), 0);
    advance_ms(kPushPullWaitMs / 2);
    ASSERT_TRUE(turn_until([&] { return done(); }));
    EXPECT_EQ(g_puma.updates, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
    sk_pull_setDirectory({nullptr, nullptr});
}

TEST_F(PushParticipantTest, RestartInTheMiddleOfSliceSevenKeepsTheSlicesBefore) {
    // Slice 7 is four blocks long; only its first block is answered.
    std::vector<uint32_t> sizes(8, 2000);
    sizes[6] = 3 * kPushBlockSize;
    g_puma.slices = make_content(sizes);
    struct Case {
        const char* name;
        bool restart_store;
        long long resume_offset;  // where slice 7 is asked for again
    };
    const Case cases[] = {
        {"participant only", false, kPushBlockSize},
        // The store drops incomplete files when it starts: slice 7 starts over, size first.
        {"participant and store", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_puma.hangSlice = 7;
        g_puma.hung = false;
        start_job(4);
        ASSERT_TRUE(turn_until([] {
            PushSliceRow row{};
            return sk_push_getSlice(kCrid, 7, &row) && row.downloaded == kPushBlockSize;
        }));
        // The slices before it are complete (some reports may wait for their answers).
        for (int s = 0; s < 7; ++s) EXPECT_EQ(sk_storage_isComplete(kCrid, s), 1) << s;

        // Stop: the participant, then its connections (the unanswered requests' errors come
        // after the participant has gone and change nothing).
        PushEventRow ev{};
        ASSERT_TRUE(sk_push_getEvent(kCrid, &ev));
        sk_push_stopParticipant();
        const auto puma_conn = static_cast<sk_handle_t>(ev.connection);
        sk_fw_connection_destroy(puma_conn);
        sk_fw_connection_destroy(conn_);
        ASSERT_TRUE(turn_until([&] {
            return sk_fw_connection_isValid(puma_conn) == 0 && sk_fw_connection_isValid(conn_) == 0;
        }));
        if (c.restart_store) {
            sk_storage_stop_function();
            ASSERT_EQ(sk_storage_init_function(), 0);
        }
        g_puma.hangSlice = -1;
        g_puma.hung = false;
        g_puma.feeds.clear();
        g_puma.checks.clear();
        ASSERT_EQ(sk_push_initParticipant(), 0);
        ASSERT_EQ(sk_push_startParticipant(), 0);
        EXPECT_EQ(sk_storage_reservation_getSize(kCrid) > 0, true);
        ASSERT_TRUE(turn_until([&] { return done(); }));

        // Only slice 7, from where it stood, and slice 8 after it were fetched.
        const auto first7 = std::find_if(g_puma.feeds.begin(), g_puma.feeds.end(),
                                         [](const FakePuma::Feed& f) { return f.slice == 7; });
        ASSERT_NE(first7, g_puma.feeds.end());
        EXPECT_EQ(first7->offset, c.resume_offset);
        for (const auto& f : g_puma.feeds) EXPECT_GE(f.slice, 7);
        for (int s : g_puma.checks) EXPECT_GE(s, 7);
        EXPECT_EQ(std::count(g_puma.checks.begin(), g_puma.checks.end(), 7),
                  c.restart_store ? 1 : 0);
        for (int s = 0; s < 9; ++s) EXPECT_EQ(sk_storage_isComplete(kCrid, s), 1) << s;
        ASSERT_EQ(sk_push_removePushJob(kCrid), 0);
        sk_storage_removeContent(kCrid);
    }
}

}  // namespace
