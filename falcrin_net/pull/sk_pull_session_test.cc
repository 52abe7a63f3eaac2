// The pull session without a network: a pull whose info slice is handed over directly, the
// wanted-range marking, the byte-range mapping and finalization.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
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
        sk_pull_finalizePull();
        sk_fw_timer_poll();  // the finalize timer frees the pull
        sk_fw_timer_stop_function();
        sk_pull_setDirectory({nullptr, nullptr});
        StoreFixture::TearDown();
    }
    // Hands the info slice over as if it had just been fetched; the init status after it.
    int give_info_slice(const std::vector<uint8_t>& info) {
        const int size = static_cast<int>(info.size());
        EXPECT_EQ(sk_storage_create(kCrid, 0, SK_STORAGE_CLASS_PULL, size, 0), 0);
        EXPECT_EQ(sk_storage_store(kCrid, 0, 0, size, info.data()), 0);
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
    EXPECT_EQ(sk_pull_stop_function(), 0);
    EXPECT_EQ(pull_current(), nullptr);
    EXPECT_FALSE(pull_isLivePull(open));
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

}  // namespace
