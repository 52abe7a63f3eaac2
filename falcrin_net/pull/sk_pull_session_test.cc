// The pull session without a network: a pull whose info slice is handed over directly, the
// wanted-range marking, the byte-range mapping and finalization.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_io.h"
#include "framework/timer/timer.h"

namespace {

using sk::balance_test::kCrid;

std::vector<sk_nodeid_t> nobody() { return {}; }

int g_init_result = -100;
void on_init(int result) { g_init_result = result; }

// An info slice for `slices` content slices of `payload` bytes each.
std::vector<uint8_t> info_slice(int slices, uint32_t payload, uint32_t ratio) {
    InfoSliceInput in;
    for (int i = 0; i < slices; ++i) {
        in.header_digests.push_back(Md5Digest{});
        in.payload_sizes.push_back(payload);
    }
    in.ratio = ratio;
    return sliceWriter_makeInfoSlice(in);
}

class PullSessionTest : public sk::balance_test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        sk_fw_timer_init_function();
        sk_pull_setDirectory({nobody, nobody});
        sk_pull_setConfig(PullConfig{});
        g_init_result = -100;
        ASSERT_EQ(sk_pull_initPull(kCrid, on_init), 0);
    }
    void TearDown() override {
        pull_stopChecker();
        sk_pull_finalizePull();
        sk_fw_timer_poll();  // the finalize timer frees the pull
        sk_fw_timer_stop_function();
        sk_pull_setDirectory({nullptr, nullptr});
        StoreFixture::TearDown();
    }
    // Hands the info slice over as if it had just been fetched; the init status after it.
    int give_info_slice(const std::vector<uint8_t>& info) {
        const int size = static_cast<int>(info.size());
        // A later pull of the same content finds the info slice stored.
        const int created = sk_storage_create(kCrid, 0, SK_STORAGE_CLASS_PULL, size, 0);
        if (created == 0)
            EXPECT_EQ(sk_storage_store(kCrid, 0, 0, size, info.data()), 0);
        else
            EXPECT_EQ(created, SK_STORAGE_ERROR_COMPLETE);
        pullData* pull = pull_current();
        std::unique_lock lock(pull->mutex);
        pull_ensureSlices(pull, 1);
        pull->slices[0].fileSize = static_cast<int>(info.size());
        pull_setSliceDone(pull, 0, info.data(), static_cast<int>(info.size()));
        pull_flushCallbacks(pull, lock);
        return pull->initStatus;
    }
};

TEST_F(PullSessionTest, InfoSliceSetsTheLayoutAndContentAllowed) {
    // A ratio of 10 is out of range and taken as 100.
    ASSERT_EQ(give_info_slice(info_slice(4, 1000, 10)), kPullInitialized);
    EXPECT_EQ(g_init_result, 0);
    const PullProgress p = sk_pull_progress();
    EXPECT_EQ(p.numSlices, 5);
    EXPECT_EQ(p.contentSize, 4000);
    EXPECT_EQ(p.contentAllowed, 4000);

    // Content bytes 1500..3499 lie in slices 2..4; positions are in the slice files.
    int first = 0, pos = 0, last = 0, end = 0;
    ASSERT_EQ(sk_pull_getWantedSliceList(1500, 2000, &first, &pos, &last, &end), 0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(pos, 1024 + 500);
    EXPECT_EQ(last, 4);
    EXPECT_EQ(end, 1024 + 500);
    EXPECT_EQ(sk_pull_getWantedSliceList(5000, 10, &first, &pos, &last, &end), -1);
}

TEST_F(PullSessionTest, BrokenInfoSliceKeepsThePullInitializing) {
    std::vector<uint8_t> info = info_slice(4, 1000, 100);
    // Content size field says 4001: the payload sizes no longer add up.
    info[kFieldContentSize * 16 + 7] = static_cast<uint8_t>(info[kFieldContentSize * 16 + 7] + 1);
    EXPECT_EQ(give_info_slice(info), kPullInitializing);
    EXPECT_EQ(g_init_result, -100);
    EXPECT_EQ(sk_pull_startPull(1, 0, 2, 0, 2, nullptr, nullptr, nullptr), -1);
}

TEST_F(PullSessionTest, StartMarksWantedAndAheadSlices) {
    ASSERT_EQ(give_info_slice(info_slice(10, 1000, 100)), kPullInitialized);
    // Wanted: slice 3 from position 1100 to slice 5 ending at 1500 (inclusive); ahead up to 8.
    ASSERT_EQ(sk_pull_startPull(3, 1100, 5, 1500, 8, nullptr, nullptr, nullptr), 0);
    pullData* pull = pull_current();
    {
        std::lock_guard lock(pull->mutex);
        EXPECT_EQ(pull->firstWanted, 3);
        EXPECT_EQ(pull->endSlice, 6);
        EXPECT_EQ(pull->aheadSlice, 8);
        for (int s = 1; s < 11; ++s) {
            const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
            const bool wanted = s >= 3 && s < 6, ahead = s >= 6 && s < 8;
            EXPECT_EQ(sd.command, wanted || ahead ? kSliceCmdGet : kSliceCmdNone) << s;
            if (wanted || ahead) {
                EXPECT_EQ(sd.priority, wanted ? kPrioWanted : kPrioAhead) << s;
            }
        }
    }
    // Moving on: the old wanted slices lose their command; the read-ahead is raised to the end.
    ASSERT_EQ(sk_pull_startPull(7, 0, 9, 0, 2, nullptr, nullptr, nullptr), 0);
    std::lock_guard lock(pull->mutex);
    EXPECT_EQ(pull->slices[3].command, kSliceCmdNone);
    EXPECT_EQ(pull->slices[8].command, kSliceCmdGet);
    EXPECT_EQ(pull->aheadSlice, 9);
    EXPECT_EQ(pull->endOffset, pull->slices[8].fileSize);
}

TEST_F(PullSessionTest, WithoutAnyNodeSlicesWait) {
    ASSERT_EQ(give_info_slice(info_slice(3, 1000, 100)), kPullInitialized);
    ASSERT_EQ(sk_pull_startPull(1, 0, 3, 0, 3, nullptr, nullptr, nullptr), 0);
    // No node at all: every pass ends at once ("No unused nodes") and the slices wait.
    const PullProgress p = sk_pull_progress();
    EXPECT_EQ(p.runState, kPullRunning);
    EXPECT_EQ(std::string(p.sliceMap.begin(), p.sliceMap.end()), "dww.");  // end slice 3 exclusive
    EXPECT_EQ(sk_pull_getMaxAhead(1, nullptr), 4);
}

std::vector<int> g_announced;
void on_done(int slice, int kind, int64_t, int, int, void*) {
    if (kind == kPullSliceAhead) g_announced.push_back(slice);
}

// A reader that moves on through stored content is told once that a read-ahead slice is done,
// not again on each read; another reader, or a jump back, is told again.
TEST_F(PullSessionTest, StoredReadAheadSlicesAreAnnouncedOncePerReader) {
    ASSERT_EQ(give_info_slice(info_slice(8, 1000, 100)), kPullInitialized);
    pullData* pull = pull_current();
    const std::vector<uint8_t> file(2024, 0x22);
    {
        std::unique_lock lock(pull->mutex);
        for (int i = 1; i <= 8; ++i) {
            ASSERT_EQ(sk_storage_create(kCrid, i, SK_STORAGE_CLASS_PULL, 2024, 0), 0);
            ASSERT_EQ(sk_storage_store(kCrid, i, 0, 2024, file.data()), 0);
            pull_setSliceDone(pull, i, nullptr, 0);
        }
    }
    // Everything is stored: read-ahead may reach the end from anywhere.
    EXPECT_EQ(sk_pull_getMaxAhead(1, nullptr), 9);
    EXPECT_EQ(sk_pull_getMaxAhead(6, nullptr), 9);
    int readerA = 0, readerB = 0;
    struct Step {
        int first;
        void* reader;
        std::vector<int> announced;  // ahead slices [first, 7) told done by this start
    } steps[] = {
        {.first = 1, .reader = &readerA, .announced = {1, 2, 3, 4, 5, 6}},
        {.first = 2, .reader = &readerA, .announced = {}},
        {.first = 4, .reader = &readerA, .announced = {}},
        {.first = 4, .reader = &readerB, .announced = {4, 5, 6}},
        {.first = 2, .reader = &readerB, .announced = {2, 3, 4, 5, 6}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.first);
        g_announced.clear();
        ASSERT_EQ(sk_pull_startPull(step.first, 0, step.first, 0, 7, on_done, nullptr, step.reader),
                  0);
        std::unique_lock lock(pull->mutex);
        pull_flushCallbacks(pull, lock);
        EXPECT_EQ(g_announced, step.announced);
    }
}

// The node stops with a stream open: the work loop has ended, no finalize timer will run, and the
// stop releases the pull itself.
TEST_F(PullSessionTest, StopReleasesAnOpenPullWithoutTheLoop) {
    ASSERT_EQ(give_info_slice(info_slice(3, 1000, 100)), kPullInitialized);
    ASSERT_EQ(sk_pull_startPull(1, 0, 3, 0, 3, nullptr, nullptr, nullptr), 0);
    const pullData* open = pull_current();
    ASSERT_NE(open, nullptr);
    const PullId id = open->id;
    EXPECT_EQ(sk_pull_stop_function(), 0);
    EXPECT_EQ(pull_current(), nullptr);
    EXPECT_EQ(pull_pullById(id), nullptr);
}

// A node record is freed while its safety timer is due, and a new record takes its address. The
// timer names the freed record, not the address: it finds nothing and leaves the new record's
// request alone (it would give back a request on a connection that is gone).
TEST_F(PullSessionTest, TimerOfAFreedNodeMissesTheRecordAtItsAddress) {
    ASSERT_EQ(give_info_slice(info_slice(3, 1000, 100)), kPullInitialized);
    pullData* pull = pull_current();
    alignas(nodeData) std::byte storage[sizeof(nodeData)];
    auto place = [&] {
        auto* n = new (storage) nodeData();
        n->pull = pull;
        FeedInFlight request;
        request.slice = 1;
        request.length = 1000;
        n->feeds.push_back(request);
        return n;
    };
    std::unique_lock lock(pull->mutex);
    nodeData* old = place();
    pull_armSafetyTimer(old);
    const sk_handle_t timer = old->safetyTimer;
    ASSERT_NE(timer, kInvalidHandle);
    ASSERT_EQ(sk_fw_timer_setTime(timer, 0), kTimerOk);
    const NodeRecordId oldId = old->id;
    old->~nodeData();
    nodeData* fresh = place();
    ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(storage));
    EXPECT_EQ(pull_nodeById(oldId), nullptr);
    EXPECT_EQ(pull_nodeById(fresh->id), fresh);
    lock.unlock();

    sk_fw_timer_poll();
    lock.lock();
    EXPECT_EQ(fresh->feeds.size(), 1u);
    sk_fw_timer_destroy(timer);
    fresh->~nodeData();
}

TEST_F(PullSessionTest, ResultsForBalancing) {
    ASSERT_EQ(give_info_slice(info_slice(3, 1000, 100)), kPullInitialized);
    const sk_nodeid_t holder = sk::balance_test::node(1), refused = sk::balance_test::node(2),
                      server = sk::balance_test::node(3), stale = sk::balance_test::node(4);
    {
        pullData* pull = pull_current();
        std::lock_guard lock(pull->mutex);
        indexfile_add(&holder, pull->index.get(), 100);
        indexfile_add(&refused, pull->index.get(), 100);
        nodeData* h = pull_getNode(pull, holder, false);
        h->trackingState = kReqAnswered;
        h->trackingAnswerTime = 500;
        h->fileCheckState = kReqAnswered;
        h->checked = "1011";
        h->fileCheckAnswerTime = 600;
        pull_getNode(pull, refused, false)->trackingState = kReqNegative;
        nodeData* cs = pull_getNode(pull, server, true);
        cs->fileCheckState = kReqAnswered;
        cs->checked = "1111";
        nodeData* old = pull_getNode(pull, stale, false);
        old->fileCheckState = kReqAnswered;
        old->checked = "11";  // answered before the slice count was known
    }
    IndexFilePtr index(sk_pull_getIndexFile());
    ASSERT_TRUE(index);
    EXPECT_TRUE(indexfile_containsNode(index.get(), &holder));
    EXPECT_FALSE(indexfile_containsNode(index.get(), &refused));
    EXPECT_EQ(indexfile_getEntry(index.get(), &holder)->timestamp, 500);

    TrackingFilePtr updates(sk_pull_getTrackingUpdates());
    ASSERT_TRUE(updates);
    ASSERT_EQ(updates->nodes.size(), 1u);  // neither the server nor the stale check
    EXPECT_EQ(trackingFile_getNode(updates.get(), &holder)->availability, "1011");
    EXPECT_EQ(trackingFile_getNode(updates.get(), &holder)->timestamp, 600);

    TrackingFilePtr tracking(sk_pull_getTrackingFile());
    ASSERT_TRUE(tracking);
    EXPECT_NE(trackingFile_getNode(tracking.get(), &holder), nullptr);
}

// Node lines of index and tracking texts can name any address: connections to such nodes are
// bounded per pull and per address; nodes of the alive list and content servers are not.
TEST_F(PullSessionTest, ConnectionsToNodesKnownOnlyFromTextsAreBounded) {
    pullData* pull = pull_current();
    std::lock_guard lock(pull->mutex);
    // A node numbered `n` at `address` (its mediator's, when `mediated`).
    auto learned = [&](int n, uint32_t address, bool mediated = false) {
        sk_nodeid_t id = sk::balance_test::node(n);
        sk_nodeid_set_global_ip(&id, mediated ? 0x0b000001u : address);
        if (mediated) {
            uint8_t& flags = id.bytes[sk_nodeid_layout::kTypeAndFlags];
            flags = static_cast<uint8_t>((flags & 0xF0) | 2);
            sk_nodeid_set_mediator_ip(&id, address);
        }
        return pull_getNode(pull, id, false);
    };
    const uint32_t victim = 0xc0000201u;  // 192.0.2.1
    int allowed = 0;
    for (int n = 1; n <= 6; ++n)
        allowed += pull_mayConnectLearned(pull, learned(n, victim)) ? 1 : 0;
    EXPECT_EQ(allowed, 4);
    // Through a mediator: the address contacted is the mediator's, already used up.
    EXPECT_FALSE(pull_mayConnectLearned(pull, learned(7, victim, true)));
    EXPECT_TRUE(pull_mayConnectLearned(pull, learned(8, 0xc0000202u, true)));
    // A content server and a node the alive list knows are not counted.
    nodeData* server = pull_getNode(pull, sk::balance_test::node(9), true);
    nodeData* listed = learned(10, victim);
    listed->listed = true;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(pull_mayConnectLearned(pull, server));
        EXPECT_TRUE(pull_mayConnectLearned(pull, listed));
    }
    // 5 counted so far; distinct addresses until 64 in all.
    allowed = 0;
    for (int n = 100; n < 200; ++n)
        allowed += pull_mayConnectLearned(pull, learned(n, 0x0a100000u + n)) ? 1 : 0;
    EXPECT_EQ(allowed, 64 - 5);
}

// --- Checks of completed slices

// Slice files of a content: the info slice, then `slices` slices of `payload` bytes.
std::vector<std::vector<uint8_t>> packed(int slices, uint32_t payload) {
    InfoSliceInput in;
    std::vector<std::vector<uint8_t>> files(1);
    for (int s = 1; s <= slices; ++s) {
        std::vector<uint8_t> p(payload);
        for (uint32_t i = 0; i < payload; ++i) p[i] = static_cast<uint8_t>(i * 7 + s);
        files.push_back(sliceWriter_makeSlice(p));
        in.header_digests.push_back(sliceLayout_md5(std::span(files.back()).first(1024)));
        in.payload_sizes.push_back(payload);
    }
    files[0] = sliceWriter_makeInfoSlice(in);
    return files;
}

// Store reads wait while the gate is shut (10 s at most, so that a read on the test's own thread
// fails the test instead of hanging it): a check can be held in flight.
class GatedIo : public StorageIo {
  public:
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
        lock.unlock();
        return StorageIo::pread(fd, data, size, offset);
    }
    void shut() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
};

std::vector<int> g_checked;
void on_checked(int slice, int, int64_t, int, int, void*) { g_checked.push_back(slice); }

// True once `pred` holds, false after 10 s.
template <class Pred>
bool wait_for(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PullSliceCheckTest : public PullSessionTest {
  protected:
    void SetUp() override {
        PullSessionTest::SetUp();
        storage_setIo(&io_);
        g_checked.clear();
        files_ = packed(3, 120000);
        ASSERT_EQ(give_info_slice(files_[0]), kPullInitialized);
        ASSERT_EQ(sk_pull_startPull(1, 0, 3, 0, 3, on_checked, nullptr, nullptr), 0);
    }
    void TearDown() override {
        io_.open();  // a check held at the gate must end for the checker to stop
        PullSessionTest::TearDown();
        storage_setIo(nullptr);
    }

    // A regular node asked for slice `s`, which it claims to hold. It sits behind a NAT, so the
    // check request that a failed check sends it cannot go out.
    nodeData* asked_node(int s) {
        pullData* pull = pull_current();
        std::lock_guard lock(pull->mutex);
        sk_nodeid_t nid = sk::balance_test::node(1);
        nid.bytes[sk_nodeid_layout::kTypeAndFlags] |= 1;
        nodeData* n = pull_getNode(pull, nid, false);
        n->checked = "1111";
        n->tracking = n->checked;
        n->requestMap = "1111";
        n->requestMap[static_cast<std::size_t>(s)] = 'c';
        return n;
    }

    // Stores slice `s` whole, all of it fed by `node`, and hands it over as the feed response
    // handler does when its last chunk is in.
    void complete(int s, std::vector<uint8_t> file, nodeData* node) {
        const int size = static_cast<int>(file.size());
        ASSERT_EQ(sk_storage_create(kCrid, s, SK_STORAGE_CLASS_PULL, size, 0), 0);
        ASSERT_EQ(sk_storage_store(kCrid, s, 0, size, file.data()), 0);
        pullData* pull = pull_current();
        std::unique_lock lock(pull->mutex);
        sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        sd.state = kSliceInProgress;
        sd.hasGaps = true;
        sd.gaps.clear();
        sd.command = kSliceCmdNone;
        if (node != nullptr) sd.suppliers = {node};
        pull_checkStoredSlice(pull, node, s, nullptr, 0);
        pull_flushCallbacks(pull, lock);
    }

    // Runs the loop's timers until the check of slice `s` has been applied.
    bool check_applied(int s) {
        pullData* pull = pull_current();
        return wait_for([&] {
            sk_fw_timer_poll();
            std::lock_guard lock(pull->mutex);
            return pull->slices[static_cast<std::size_t>(s)].checkId == 0;
        });
    }

    GatedIo io_;
    std::vector<std::vector<uint8_t>> files_;
};

TEST_F(PullSliceCheckTest, SliceIsDoneOnlyAfterItsCheckPassed) {
    struct Case {
        const char* name;
        bool corrupt;
    };
    const Case cases[] = {{.name = "good copy", .corrupt = false},
                          {.name = "payload altered", .corrupt = true}};
    int s = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_checked.clear();
        nodeData* node = asked_node(s);
        std::vector<uint8_t> file = files_[static_cast<std::size_t>(s)];
        if (c.corrupt) file[file.size() - 10] ^= 0x5a;
        io_.shut();
        complete(s, file, node);
        pullData* pull = pull_current();
        {
            std::lock_guard lock(pull->mutex);
            // Held at the gate: still in progress, and the scheduler leaves it alone.
            EXPECT_EQ(pull->slices[static_cast<std::size_t>(s)].state, kSliceInProgress);
            EXPECT_EQ(pull_sendFileFeedRequest(pull, s, true, nullptr), kFeedNoGap);
        }
        sk_fw_timer_poll();
        EXPECT_TRUE(g_checked.empty());
        // The store already calls the file complete: a reader asking the pull must wait.
        sFileStat st{};
        ASSERT_EQ(sk_storage_stat(kCrid, s, &st), 0);
        EXPECT_EQ(st.complete, 1);
        EXPECT_FALSE(sk_pull_slicesSettled(s - 1, s + 1));
        io_.open();
        ASSERT_TRUE(check_applied(s));
        EXPECT_TRUE(sk_pull_slicesSettled(s, s));
        std::lock_guard lock(pull->mutex);
        const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (!c.corrupt) {
            EXPECT_EQ(sd.state, kSliceDone);
            EXPECT_EQ(g_checked, std::vector<int>{s});
            EXPECT_EQ(node->slicesFed, 1);
        } else {
            // Fetched again; the node that sent it is marked and no longer believed to hold it.
            EXPECT_EQ(sd.state, kSliceNotStarted);
            EXPECT_EQ(sd.command, kSliceCmdGet);
            EXPECT_EQ(sk_storage_exists(kCrid, s), 0);
            EXPECT_EQ(node->requestMap[static_cast<std::size_t>(s)], 'F');
            EXPECT_NE(nodeData_availability(node, s), '1');
            EXPECT_TRUE(g_checked.empty());
        }
        ++s;
    }
}

// The pull is finalized and freed while its check is in flight, and a new pull of the same
// content starts: the late result touches neither.
TEST_F(PullSliceCheckTest, ResultOfAFreedPullIsDropped) {
    io_.shut();
    complete(1, files_[1], nullptr);
    const PullId old = pull_current()->id;
    ASSERT_EQ(sk_pull_finalizePull(), 0);
    sk_fw_timer_poll();
    ASSERT_EQ(pull_pullById(old), nullptr);

    ASSERT_EQ(sk_pull_initPull(kCrid, on_init), 0);
    ASSERT_EQ(give_info_slice(files_[0]), kPullInitialized);
    io_.open();
    ASSERT_TRUE(wait_for([] { return pull_checkResultsWaiting() > 0; }));
    sk_fw_timer_poll();
    EXPECT_EQ(pull_checkResultsWaiting(), 0);
    pullData* pull = pull_current();
    std::lock_guard lock(pull->mutex);
    EXPECT_EQ(pull->slices[1].state, kSliceNotStarted);
    EXPECT_EQ(pull->slices[1].checkId, 0u);
    EXPECT_EQ(sk_storage_isComplete(kCrid, 1), 1);
}

}  // namespace
