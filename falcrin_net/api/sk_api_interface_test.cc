#include "falcrin_net/api/sk_api_interface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "falcrin_net/balance/balance_test_support.h"
#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/timer/timer.h"

namespace {

TEST(ApiReadAhead, UsesThreeQuartersOfTheSpareRoomUnlessTheBoundReachesTheEnd) {
    struct Case {
        int last, bound, slices, expected;
    } cases[] = {
        {.last = 10, .bound = 30, .slices = 100, .expected = 25},
        {.last = 10, .bound = 12, .slices = 100, .expected = 11},
        {.last = 10, .bound = 11, .slices = 100, .expected = 11},
        {.last = 10, .bound = 100, .slices = 100, .expected = 100},
        {.last = 1, .bound = 50, .slices = 40, .expected = 50},
        {.last = 0, .bound = 5, .slices = 6, .expected = 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sk_api_readAhead(c.last, c.bound, c.slices), c.expected)
            << c.last << " " << c.bound << " " << c.slices;
}

TEST(ApiArithmetic, MissingSpaceAndPullSpeed) {
    EXPECT_EQ(sk_api_missingSpace(1000, 200, 300), 500);
    EXPECT_EQ(sk_api_missingSpace(1000, 200, 900), 0);
    EXPECT_EQ(sk_api_missingSpace(1000, 1000, 0), 0);
    // 50 MiB in 100 s is 4 Mbit/s; 40 MiB is 3.2.
    EXPECT_DOUBLE_EQ(sk_api_pullSpeed(50ull << 20, 100), 4.0);
    EXPECT_DOUBLE_EQ(sk_api_pullSpeed(40ull << 20, 100), 3.2);
    EXPECT_DOUBLE_EQ(sk_api_pullSpeed(123, 0), 0.0);
}

int g_probe_result = 0;
int probe() { return g_probe_result; }

class ApiStream : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            std::filesystem::temp_directory_path() / ("sk_api_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        configFile_initFromStrings(configFile_builtinDocument(),
                                   "<config><sk_storage><root>" + root_.string() +
                                       "</root><dbroot>" + root_.string() +
                                       "/db</dbroot></sk_storage></config>");
        sk_fw_timer_init_function();
        ASSERT_EQ(sk_storage_init_function(), 0);
        sk_api_setConnectivityProbe(probe);
    }
    void TearDown() override {
        sk_close();
        sk_pull_finalizePull();
        // A finalized pull is freed by a timer of the work loop.
        sk_fw_timer_poll();
        sk_api_setConnectivityProbe(nullptr);
        sk_storage_stop_function();
        sk_fw_timer_stop_function();
        configFile_reset();
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(ApiStream, OpenRejectsANullCridAndASecondOpen) {
    EXPECT_EQ(sk_open(nullptr, 0), kApiInvalid);
    EXPECT_EQ(sk_open("no numbers", 0), kApiInvalid);
    EXPECT_EQ(sk_open(std::string(CRIDSIZE + 1, '1').c_str(), 0), kApiInvalid);
    ASSERT_EQ(sk_open("c-000000001-b000001-apitest", 0), kApiOk);
    EXPECT_EQ(sk_isOpen(), 1);
    EXPECT_EQ(sk_openStatus(), kApiOpenPending);
    EXPECT_EQ(sk_open("c-000000001-b000001-apitest", 0), kApiBusy);
    // The pull has not initialized: a read is refused at once, the size unknown.
    char buf[16];
    EXPECT_EQ(sk_read(0, 16, buf), kApiBusy);
    EXPECT_EQ(sk_contentSize(), -1);
}

TEST_F(ApiStream, PullFailuresBecomeOpenStatuses) {
    struct Case {
        int pullResult;
        int probe;
        int expected;
    } cases[] = {
        {.pullResult = kPullErrorTrackingTries, .probe = 0, .expected = kApiNoNodes},
        {.pullResult = kPullErrorIndexTries, .probe = 0, .expected = kApiNoNodes},
        {.pullResult = kPullErrorNoCs, .probe = 0, .expected = kApiNoNodes},
        {.pullResult = kPullErrorDiskSpace, .probe = 0, .expected = kApiNoDiskSpace},
        {.pullResult = kPullErrorGeneric, .probe = 0, .expected = kApiError},
        // Without Internet the cause is the connection, whatever the pull said.
        {.pullResult = kPullErrorTrackingTries, .probe = -1, .expected = kApiNoInternet},
        {.pullResult = kPullErrorDiskSpace, .probe = -1, .expected = kApiNoInternet},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sk_open("c-000000001-b000001-apitest", 0), kApiOk);
        g_probe_result = c.probe;
        sk_api_initCallbackForTest(c.pullResult);
        EXPECT_EQ(sk_openStatus(), c.expected) << c.pullResult << " probe " << c.probe;
        EXPECT_EQ(sk_isOpen(), 0);
        // The failure is what a read reports until the next open.
        char buf[4];
        EXPECT_EQ(sk_read(0, 4, buf), c.expected);
        sk_fw_timer_poll();
    }
    g_probe_result = 0;
}

TEST_F(ApiStream, CloseWithoutAStreamChangesNothing) {
    sk_close();
    EXPECT_EQ(sk_isClosed(), 1);
    EXPECT_EQ(sk_openStatus(), 0);
}

TEST(ApiBandwidthTest, PollBeforeAnyTestIsMinusOne) {
    EXPECT_EQ(sk_api_pollBandwidthTest().progress, -1);
}

// A node not OK 90 s after its start is firewalled, unless discovery has answered that others
// can reach it (access flags 0): a public node whose clusters are still filling is not.
TEST(ApiStartupTimer, NotOkAfterNinetySecondsIsFirewalledUnlessReachable) {
    configFile_initFromStrings(configFile_builtinDocument(), "<config></config>");
    int64_t now = 1'000'000;
    sk_fw_timer_init_function();
    sk_fw_timer_setClockForTest([&] { return now; });
    struct Case {
        int status;
        int flags;  // the own node id's access flags
        int expected;
    } cases[] = {
        {SKYREL_STATUS_SWEET_SPOT, 1, SKYREL_STATUS_ERROR_FIREWALLED},
        {SKYREL_STATUS_OK, 1, SKYREL_STATUS_OK},
        {SKYREL_STATUS_SWEET_SPOT, 0, SKYREL_STATUS_SWEET_SPOT},
        {SKYREL_STATUS_SS_CONTACT, 0, SKYREL_STATUS_SS_CONTACT},
        {SKYREL_STATUS_DISCOVERY_STARTED, 0, SKYREL_STATUS_ERROR_FIREWALLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " flags " << c.flags);
        sk_nodeid_t own{};
        sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
        sk_nodeid_set_global_ip_flags(&own, c.flags);
        sk_nodeid_set_nodeid(&own);
        sk_setSkyrelStatus(c.status);
        sk_api_startStartupTimerForTest();
        now += 89'000'000;
        sk_fw_timer_poll();
        EXPECT_EQ(sk_getSkyrelStatus(), c.status);
        now += 2'000'000;
        sk_fw_timer_poll();
        EXPECT_EQ(sk_getSkyrelStatus(), c.expected);
        EXPECT_EQ(sk_fw_timer_count(), 0);
    }
    sk_fw_timer_setClockForTest({});
    sk_fw_timer_stop_function();
    configFile_reset();
}

// --- Balancing when a stream closes

std::vector<sk_nodeid_t> nobody() { return {}; }
bool nobody_known(const sk_nodeid_t*) { return false; }

class ApiBalance : public sk::balance_test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        sk_fw_timer_init_function();
        sk_pull_setDirectory({nobody, nobody});
        sk::balance::setDirectory({nobody_known, nobody_known, nobody, nobody});
        sk::balance::setSettings({.pushifyRatio = 2, .minPushifyRatio = 3});
        sk_api_setConnectivityProbe(probe);
    }
    void TearDown() override {
        sk_close();
        sk_pull_finalizePull();
        sk_fw_timer_poll();
        sk_api_setConnectivityProbe(nullptr);
        sk::balance::dropPending();
        sk::balance::setDirectory({});
        sk_pull_setDirectory({nullptr, nullptr});
        sk_fw_timer_stop_function();
        StoreFixture::TearDown();
    }
    // Stores the info slice and the complete slices of `n` - 1 slices of 1000 bytes, then hands
    // the info slice to the pull as if it had just been fetched. With `distinct`, every content
    // byte is content_byte() of its offset; else all are 0x11.
    void pull_content(int n, bool distinct = false) {
        InfoSliceInput in;
        for (int i = 1; i < n; ++i) {
            in.header_digests.push_back(Md5Digest{});
            in.payload_sizes.push_back(1000);
        }
        const std::vector<uint8_t> info = sliceWriter_makeInfoSlice(in);
        const int size = static_cast<int>(info.size());
        ASSERT_EQ(sk_storage_create(kCrid, 0, SK_STORAGE_CLASS_PULL, size, 0), 0);
        ASSERT_EQ(sk_storage_store(kCrid, 0, 0, size, info.data()), 0);
        const std::vector<uint8_t> slice(2024, 0x11);
        pullData* pull = pull_current();
        std::unique_lock lock(pull->mutex);
        pull_ensureSlices(pull, 1);
        pull->slices[0].fileSize = size;
        pull_setSliceDone(pull, 0, info.data(), size);
        lock.unlock();
        // The content size is known from here on: the slices fit the content's limit.
        for (int i = 1; i < n; ++i) store_slice(i, distinct ? slice_file(i) : slice);
        lock.lock();
        for (int i = 1; i < n; ++i) pull_setSliceDone(pull, i, nullptr, 0);
        pull_flushCallbacks(pull, lock);
    }
    static uint8_t content_byte(int64_t offset) {
        return static_cast<uint8_t>(offset * 7 + offset / 251);
    }
    // Slice `i`'s file: a header and the 1000 content bytes from (i - 1) * 1000 on.
    static std::vector<uint8_t> slice_file(int i) {
        std::vector<uint8_t> file(2024, 0x11);
        for (int k = 0; k < 1000; ++k) file[1024 + k] = content_byte((i - 1) * 1000 + k);
        return file;
    }
    void store_slice(int i, const std::vector<uint8_t>& file) {
        ASSERT_EQ(sk_storage_create(kCrid, i, SK_STORAGE_CLASS_PULL, 2024, 0), 0);
        ASSERT_EQ(sk_storage_store(kCrid, i, 0, 2024, file.data()), 0);
    }
    std::string classes(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            sFileStat st{};
            out += sk_storage_stat(kCrid, i, &st) != 0     ? '-'
                   : st.fileClass == SK_STORAGE_CLASS_PUSH ? '1'
                                                           : '0';
        }
        return out;
    }
    const char* const kCrid = sk::balance_test::kCrid;
};

TEST_F(ApiBalance, CloseKeepsTheStoredSlicesBalancingChose) {
    struct Case {
        const char* name;
        int slices;
        const char* kept;  // slice classes after the close; nullptr: no tracking file written
    } cases[] = {
        // Equally available slices are kept in bit-reversed order below half the content:
        // 8, 4 and 2 (slice 6 would reach it), with the info slice.
        {"nine slices", 9, "101010001"},
        // The first slice in the order already reaches half of two slices: less than the third
        // worth keeping would be kept.
        {"three slices", 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
        pull_content(c.slices);
        ASSERT_EQ(sk_openStatus(), kApiOpenInitialized);
        sk_close();
        TrackingFilePtr tracking(trackingFile_load(kCrid, nullptr, nullptr));
        if (c.kept == nullptr) {
            EXPECT_EQ(classes(c.slices), std::string(static_cast<std::size_t>(c.slices), '0'));
            EXPECT_FALSE(tracking);
        } else {
            EXPECT_EQ(classes(c.slices), c.kept);
            ASSERT_TRUE(tracking);
            ASSERT_NE(trackingFile_getNode(tracking.get(), &own_), nullptr);
            EXPECT_EQ(trackingFile_getNode(tracking.get(), &own_)->availability, c.kept);
        }
        sk_pull_finalizePull();
        sk_fw_timer_poll();
        sk_storage_removeContent(kCrid);
    }
}

TEST_F(ApiBalance, BalancingStartsOnceEveryWantedSliceIsThere) {
    ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
    pull_content(9);
    ASSERT_EQ(sk_openStatus(), kApiOpenInitialized);
    // Every slice is stored already: the read's callbacks find enough content to choose the
    // slices to keep, all of them present, and balancing runs before the stream is closed.
    std::vector<char> buffer(8000);
    ASSERT_EQ(sk_read(0, 8000, buffer.data(), nullptr), kApiOk);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (classes(9) != "101010001" && std::chrono::steady_clock::now() < deadline)
        sk_fw_timer_poll();
    EXPECT_EQ(classes(9), "101010001");
    EXPECT_EQ(sk_readStatus(nullptr), kApiReadComplete);
}

// A stored range is read on the caller's thread: the read has settled when the call returns,
// without a turn of the work loop, and the loop delivers nothing into it afterwards.
TEST_F(ApiBalance, StoredNowCopiesAStoredRangeBeforeTheReadReturns) {
    ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
    pull_content(9, true);
    ASSERT_EQ(sk_openStatus(), kApiOpenInitialized);
    struct Case {
        int64_t offset, length;
    } cases[] = {
        {.offset = 0, .length = 1000},     // one whole slice
        {.offset = 500, .length = 1000},   // the end of one slice and the start of the next
        {.offset = 1500, .length = 4000},  // across several slices
        {.offset = 2999, .length = 2},     // the last byte of a slice and the first of the next
        {.offset = 7000, .length = 1000},  // the last slice, up to the end of the content
        {.offset = 3100, .length = 10},    // inside a slice
        {.offset = 0, .length = 8000},     // the whole content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        std::vector<char> buffer(static_cast<std::size_t>(c.length) + 2, 'x');
        int progress = -1;
        ASSERT_EQ(
            sk_read(c.offset, c.length, buffer.data() + 1, &progress, ApiReadMode::kStoredNow),
            kApiOk);
        int64_t length = 0;
        EXPECT_EQ(sk_readStatus(&length), kApiReadComplete);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(progress, 100);
        std::vector<char> expected(buffer.size(), 'x');
        for (int64_t k = 0; k < c.length; ++k)
            expected[static_cast<std::size_t>(k) + 1] =
                static_cast<char>(content_byte(c.offset + k));
        EXPECT_EQ(buffer, expected);
        // The loop's turns (read-ahead events, balancing) leave the settled read alone.
        for (int i = 0; i < 3; ++i) sk_fw_timer_poll();
        EXPECT_EQ(sk_readStatus(nullptr), kApiReadComplete);
        EXPECT_EQ(buffer, expected);
    }
}

// A range with a slice the store lacks is left to the pull, which delivers it once it is there.
TEST_F(ApiBalance, StoredNowLeavesARangeWithAMissingSliceToThePull) {
    ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
    pull_content(9, true);
    ASSERT_EQ(sk_storage_remove(kCrid, 3, SK_STORAGE_CLASS_PULL), 0);
    std::vector<char> buffer(2000, 'x');
    ASSERT_EQ(sk_read(1500, 2000, buffer.data(), nullptr, ApiReadMode::kStoredNow), kApiOk);
    EXPECT_EQ(sk_readStatus(nullptr), kApiReadPending);
    store_slice(3, slice_file(3));
    pullData* pull = pull_current();
    {
        std::unique_lock lock(pull->mutex);
        pull_setSliceDone(pull, 3, nullptr, 0);
        pull_flushCallbacks(pull, lock);
    }
    EXPECT_EQ(sk_readStatus(nullptr), kApiReadComplete);
    for (int k = 0; k < 2000; ++k)
        ASSERT_EQ(static_cast<uint8_t>(buffer[static_cast<std::size_t>(k)]), content_byte(1500 + k))
            << k;
}

// Waiters on the stream: each is let go by the event it waits for, not by its time-out.
TEST_F(ApiBalance, WaitersWakeWhenTheOpenOrTheReadCompletesOrTheStreamCloses) {
    using namespace std::chrono_literals;
    auto done = [](std::future<int>& f) { return f.wait_for(10s) == std::future_status::ready; };
    // The event comes only once the waiter waits, or the test would not see it woken.
    auto waiting = [] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sk_api_waitersForTest() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return sk_api_waitersForTest() == 1;
    };
    ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
    EXPECT_EQ(sk_openWait(0), kApiOpenPending);
    auto opened = std::async(std::launch::async, [] { return sk_openWait(60000); });
    ASSERT_TRUE(waiting());
    pull_content(9);
    ASSERT_TRUE(done(opened));
    EXPECT_EQ(opened.get(), kApiOpenInitialized);

    std::vector<char> buffer(8000);
    ASSERT_EQ(sk_read(0, 8000, buffer.data(), nullptr), kApiOk);
    EXPECT_EQ(sk_readWait(0), kApiReadPending);
    auto read = std::async(std::launch::async, [] { return sk_readWait(60000); });
    ASSERT_TRUE(waiting());
    // This thread is the work loop that delivers the slices.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        sk_fw_timer_poll();
    ASSERT_TRUE(done(read));
    EXPECT_EQ(read.get(), kApiReadComplete);

    // A read that the loop never gets to: closing the stream lets its reader go.
    ASSERT_EQ(sk_read(0, 8000, buffer.data(), nullptr), kApiOk);
    auto closed = std::async(std::launch::async, [] { return sk_readWait(60000); });
    ASSERT_TRUE(waiting());
    sk_close();
    ASSERT_TRUE(done(closed));
    EXPECT_EQ(sk_isOpen(), 0);
}

// Holds the first read of the store after it is armed until released: a slice-done callback
// loading a slice then keeps the API mutex for as long as the test wants.
class HeldLoad : public StorageIo {
  public:
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        if (armed.exchange(false)) {
            std::unique_lock lock(mutex_);
            entered = true;
            released_.wait(lock, [this] { return free_; });
        }
        return StorageIo::pread(fd, data, size, offset);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
};

TEST_F(ApiBalance, AReaderTurnedAwayWhileACallbackHoldsTheApiMutexWaitsItOut) {
    ASSERT_EQ(sk_open(kCrid, 0), kApiOk);
    pull_content(9);
    HeldLoad io;
    storage_setIo(&io);
    std::vector<char> buffer(8000);
    ASSERT_EQ(sk_read(0, 1000, buffer.data(), nullptr), kApiOk);
    io.armed = true;
    std::thread loop([&io] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!io.entered && std::chrono::steady_clock::now() < deadline) sk_fw_timer_poll();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!io.entered) {
        loop.join();
        storage_setIo(nullptr);
        FAIL() << "no slice was loaded";
    }
    EXPECT_EQ(sk_read(1000, 1000, buffer.data() + 1000, nullptr), kApiBusy);
    EXPECT_FALSE(sk_api_waitUnlocked(20));
    auto waiter = std::async(std::launch::async, [] { return sk_api_waitUnlocked(60000); });
    io.release();
    EXPECT_TRUE(waiter.get());
    loop.join();
    storage_setIo(nullptr);
    EXPECT_EQ(sk_readStatus(nullptr), kApiReadComplete);
}

}  // namespace
