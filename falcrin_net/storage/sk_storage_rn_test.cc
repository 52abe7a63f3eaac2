/*
 * Drives the content store through its public calls against a throwaway root directory and checks
 * results, counters and on-disk bytes. FakeIo stands between the store and the disk, so a test can
 * set free space, make writes, flushes or directory reads fail, hold flushes, and fix the clock.
 * StoreTest installs FakeIo before each test and starts the store from an XML configuration. It
 * stops the store, detaches FakeIo and deletes the root after each test, so every test starts from
 * an empty disk and a fresh table. The name and space tests call the pure helpers and need no
 * store.
 */
#include "falcrin_net/storage/sk_storage_rn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_check.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "portability/pt_file.h"

namespace {

namespace fs = std::filesystem;

// Builds a distinct, well-formed CRID for each n, for example "c-000000001-a000001-movie" for n =
// 1, so tests can keep their contents apart.
std::string crid(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "c-%09d-a%06d-movie", n, n);
    return buf;
}

// The name is 13 base-32 digits of the key followed by 3 hex digits of the slice's low 12 bits. So
// key 1 with slice 10 gives twelve zeros, "1" and "00a", and slice -1 gives "fff".
TEST(StorageNames, FileNamesRoundTrip) {
    struct Case {
        uint64_t key;
        int slice;
        const char* name;
    };
    // Twelve low digits carry 60 bits, so the leading digit holds only the key's top 4 bits: ~0
    // begins with "f". Slices 2047/2048 straddle bit 11, and 4093 ("ffd") is the last number below
    // the two special names.
    const Case cases[] = {
        {.key = 1, .slice = 10, .name = "000000000000100a"},
        {.key = 1, .slice = -1, .name = "0000000000001fff"},
        {.key = 0, .slice = -2, .name = "0000000000000ffe"},
        {.key = ~0ULL, .slice = 0, .name = "fvvvvvvvvvvvv000"},
        {.key = 0x123456789abcdefULL, .slice = 2047, .name = "028q5cu4qnjff7ff"},
        // Numbered slices use all 12 bits but the two special names.
        {.key = 1, .slice = 2048, .name = "0000000000001800"},
        {.key = 1, .slice = 4093, .name = "0000000000001ffd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sk_storage_fileName(c.key, c.slice), c.name);
        auto parsed = sk_storage_parseFileName(c.name);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed->first, c.key) << c.name;
        EXPECT_EQ(parsed->second, c.slice) << c.name;
    }
    // Refused names are too short (15), too long (17), an upper-case digit, a non-hex slice digit,
    // and a leading "g". A leading "g" is 16·32^12 = 2^64, one bit past a 64-bit key.
    for (const char* bad :
         {"", "000000000000100", "000000000000100a0", "00000000000A100a", "g00000000000100a",
          "000000000000100g", "notes.txt", ".000000000001000"})
        EXPECT_FALSE(sk_storage_parseFileName(bad).has_value()) << bad;
}

// With only size/sizePUSH, 100 MiB at 0.5 splits into 50 MiB each, and at 0.3 into 30 MiB push and
// 70 MiB pull. Once storageSize and cacheSize are given they set push and pull directly and size
// is ignored. With storageSize 10 and size 1, the two results still add up to 1 MiB (688128 +
// 360448). With nothing configured they add up to 15 GiB.
TEST(StorageNames, ConfiguredSpace) {
    struct Case {
        std::optional<int64_t> storage, cache, size;
        std::optional<double> push;
        int64_t want_push, want_pull;
    };
    const Case cases[] = {
        {.storage = {},
         .cache = {},
         .size = 100,
         .push = 0.5,
         .want_push = 52428800,
         .want_pull = 52428800},
        {.storage = {},
         .cache = {},
         .size = 100,
         .push = 0.3,
         .want_push = 31457280,
         .want_pull = 73400320},
        {.storage = 10,
         .cache = 5,
         .size = 100,
         .push = 0.3,
         .want_push = 10485760,
         .want_pull = 5242880},
        {.storage = 10,
         .cache = {},
         .size = 1,
         .push = {},
         .want_push = 688128,
         .want_pull = 360448},
        {.storage = {},
         .cache = {},
         .size = {},
         .push = {},
         .want_push = 10630041600,
         .want_pull = 5476085760},
    };
    for (const Case& c : cases) {
        StorageSpace s = sk_storage_configuredSpace(c.storage, c.cache, c.size, c.push);
        EXPECT_EQ(s.push, c.want_push);
        EXPECT_EQ(s.pull, c.want_pull);
        // Whatever the inputs, the push space comes out as a whole number of 4096-byte blocks.
        EXPECT_EQ(s.push % 4096, 0);
    }
}

// A disk whose free space, write failures and clock the test sets.
struct FakeIo : StorageIo {
    // An empty optional means "ask the real disk". A set value, even 0, replaces the disk's
    // answer.
    std::optional<uint64_t> free_space(const std::string& path) override {
        return free ? free : StorageIo::free_space(path);
    }
    ssize_t pwrite(int fd, const void* d, size_t n, off_t off) override {
        if (fail_writes) {
            errno = ENOSPC;
            return -1;
        }
        return StorageIo::pwrite(fd, d, n, off);
    }
    // A clock of 0 means "use the real time", so tests reset it to 0 to give the real clock back.
    int64_t now() override { return clock != 0 ? clock : StorageIo::now(); }
    DIR* opendir(const char* path) override {
        if (!fail_opendir) return StorageIo::opendir(path);
        errno = EIO;
        return nullptr;
    }
    // With fail_flush, flushing a slice file fails (table files still flush); with hold_flush,
    // it waits until the test lets go.
    int fsync(int fd) override {
        // The descriptor's /proc link names the open file, and only paths under "/sk_storage/"
        // count as slice files. Flushes of the table's files are left alone, so the table stays
        // writable while slice data fails to flush.
        char link[512] = {};
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        const bool slice_file = std::strstr(link, "/sk_storage/") != nullptr;
        if (fail_flush && slice_file) return -1;
        // The ten-second deadline stops a test from hanging forever if it sets hold_flush and
        // never clears it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (slice_file && hold_flush && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return StorageIo::fsync(fd);
    }
    bool fail_flush = false;
    // Atomic because the store's flusher thread reads it while the test thread clears it.
    std::atomic<bool> hold_flush{false};
    // Set, it is the free space every free_space() call reports.
    std::optional<uint64_t> free;
    bool fail_writes = false;
    bool fail_opendir = false;
    int64_t clock = 0;
};

// Each test gets a fresh store in a per-process temp root; the store's disk access goes through
// io_.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test binaries apart. Removing the directory
        // first clears any leftovers from an earlier crashed run.
        root_ = fs::temp_directory_path() / ("sk_store_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The fake must be installed before start(), so that init and its start-up check already
        // go through it.
        storage_setIo(&io_);
        start("100", "0.5");
    }
    void TearDown() override {
        // The store is stopped before the fake is detached, so no flush it still runs reaches a
        // dangling io object.
        sk_storage_stop_function();
        storage_setIo(nullptr);
        configFile_reset();
        fs::remove_all(root_);
    }
    void start(const std::string& size, const std::string& push) {
        // Both the slice root and the database root lie under root_, so TearDown's remove_all
        // takes away everything the test made.
        const std::string doc =
            "<config><sk_storage><root final=\"0\">" + root_.string() +
            "</root><dbroot final=\"0\">" + root_.string() + "/db</dbroot><size final=\"0\">" +
            size + "</size><sizePUSH final=\"0\">" + push + "</sizePUSH></sk_storage></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        ASSERT_EQ(sk_storage_init_function(), 0);
    }
    // Stops and starts the store without deleting root_. A restart therefore reloads the table and
    // runs the start-up check on what is on disk.
    void restart(const std::string& size = "100", const std::string& push = "0.5") {
        sk_storage_stop_function();
        configFile_reset();
        start(size, push);
    }
    // Creates and fills a file; the bytes written.
    std::vector<uint8_t> put(const std::string& c, int slice, int cls, std::vector<uint8_t> bytes) {
        EXPECT_EQ(sk_storage_create(c.c_str(), slice, cls, static_cast<int>(bytes.size()), 0), 0);
        EXPECT_EQ(
            sk_storage_store(c.c_str(), slice, 0, static_cast<int>(bytes.size()), bytes.data()), 0);
        return bytes;
    }
    // Fills with i·31 + slice, so two slices of the same size get different bytes and a mix-up
    // would show.
    std::vector<uint8_t> put(const std::string& c, int slice, int cls, size_t size) {
        std::vector<uint8_t> b(size);
        for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + slice);
        return put(c, slice, cls, b);
    }
    // The on-disk path of a slice, made with the same key and name rules the store uses.
    static std::string path(const std::string& c, int slice) {
        return sk_storage_dir() + sk_storage_fileName(crid_contentKey(c)->value, slice);
    }

    fs::path root_;
    FakeIo io_;
};

// Checks that ranges stored out of order merge and that the gaps list reports only what is
// missing.
TEST_F(StoreTest, CreateStoreLoadWithSpansAndGaps) {
    const std::string c = crid(1);
    ASSERT_EQ(sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PULL, 10000, 0), 0);
    EXPECT_EQ(sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PULL, 10000, 0),
              SK_STORAGE_ERROR_INCOMPLETE);
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // The writes cover [5000,7000), [1000,2000) and [2000,3000). The last two touch and merge into
    // [1000,3000), which leaves the three gaps checked below.
    ASSERT_EQ(sk_storage_store(c.c_str(), 1, 5000, 2000, data.data() + 5000), 0);
    ASSERT_EQ(sk_storage_store(c.c_str(), 1, 1000, 1000, data.data() + 1000), 0);
    ASSERT_EQ(sk_storage_store(c.c_str(), 1, 2000, 1000, data.data() + 2000), 0);

    List<sFileSpan>* gaps = sk_storage_getGaps(c.c_str(), 1);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (auto* n = gaps->head; n != nullptr; n = n->next)
        got.emplace_back(n->item->start, n->item->end);
    list_destroy(gaps);
    EXPECT_EQ(got,
              (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}, {3000, 5000}, {7000, 10000}}));
    // [1500,3000) lies wholly inside the merged range. [2500,3500) runs 500 bytes into the gap at
    // 3000.
    EXPECT_EQ(sk_storage_spanExists(c.c_str(), 1, 1500, 1500), 1);
    EXPECT_EQ(sk_storage_spanExists(c.c_str(), 1, 2500, 1000), 0);
    std::vector<uint8_t> buf(10000);
    EXPECT_EQ(sk_storage_load(c.c_str(), 1, 2500, 1000, buf.data()), SK_STORAGE_ERROR_BADARG)
        << "a partly present range is refused";
    // 9000 + 1001 = 10001, one byte past the 10000-byte file.
    EXPECT_EQ(sk_storage_store(c.c_str(), 1, 9000, 1001, data.data()), SK_STORAGE_ERROR_BADARG);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 0);

    ASSERT_EQ(sk_storage_store(c.c_str(), 1, 0, 10000, data.data()), 0);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 1);
    // Once the file is complete, a second create reports -3 instead of the -4 it gave while the
    // file was incomplete.
    EXPECT_EQ(sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PULL, 10000, 0),
              SK_STORAGE_ERROR_COMPLETE);
    ASSERT_EQ(sk_storage_load(c.c_str(), 1, 0, 10000, buf.data()), 0);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(sk_storage_getSize(c.c_str(), 1), 10000);
    EXPECT_EQ(sk_storage_getSize(c.c_str(), 2), SK_STORAGE_ERROR_NOTFOUND);
    StorageCounters k = sk_storage_counters();
    // 10000 bytes take three 4096-byte blocks, so usage counts 12288 and not the byte size.
    EXPECT_EQ(k.pullUsage, 12288);
    EXPECT_EQ(k.pullFiles, 1);
}

// Checks create's argument rules, and that a reservation caps the push files made under it and
// expires.
TEST_F(StoreTest, ArgumentsAndReservations) {
    const std::string c = crid(2);
    struct Case {
        int slice, cls, size, reservation, want;
    };
    const Case cases[] = {
        {.slice = 1,
         .cls = SK_STORAGE_CLASS_PULL,
         .size = 100,
         .reservation = 1,
         .want = SK_STORAGE_ERROR_BADARG},
        {.slice = 1, .cls = 3, .size = 100, .reservation = 0, .want = SK_STORAGE_ERROR_BADARG},
        {.slice = -1,
         .cls = SK_STORAGE_CLASS_PULL,
         .size = 100,
         .reservation = 0,
         .want = SK_STORAGE_ERROR_BADARG},
        {.slice = 1,
         .cls = SK_STORAGE_CLASS_PUSH,
         .size = 100,
         .reservation = 1,
         .want = SK_STORAGE_ERROR_NORESERVATION},
        // Outside -2..4093 a name would be another slice's (4096 is slice 0's).
        {.slice = -3,
         .cls = SK_STORAGE_CLASS_PUSH,
         .size = 100,
         .reservation = 0,
         .want = SK_STORAGE_ERROR_BADARG},
        {.slice = 4094,
         .cls = SK_STORAGE_CLASS_PULL,
         .size = 100,
         .reservation = 0,
         .want = SK_STORAGE_ERROR_BADARG},
        {.slice = 4096,
         .cls = SK_STORAGE_CLASS_PUSH,
         .size = 100,
         .reservation = 0,
         .want = SK_STORAGE_ERROR_BADARG},
    };
    // In turn the cases are refused for: a reservation on a pull file, class 3, slice -1 as a pull
    // file, a push reservation that does not exist, and three slice numbers outside -2..4093.
    for (const Case& k : cases)
        EXPECT_EQ(sk_storage_create(c.c_str(), k.slice, k.cls, k.size, k.reservation), k.want)
            << k.slice << "/" << k.cls;
    EXPECT_EQ(sk_storage_create("not-a-crid", 1, SK_STORAGE_CLASS_PULL, 10, 0),
              SK_STORAGE_ERROR_BADARG);

    // A reservation needs at least one byte and from 1 to 4000 (kStorageMaxReservationSlices)
    // slices.
    EXPECT_EQ(sk_storage_reserve(c.c_str(), 10000, 0), SK_STORAGE_ERROR_BADARG);
    EXPECT_EQ(sk_storage_reserve(c.c_str(), 10000, 4001), SK_STORAGE_ERROR_BADARG);
    EXPECT_EQ(sk_storage_reserve(c.c_str(), 0, 3), SK_STORAGE_ERROR_BADARG);
    ASSERT_EQ(sk_storage_reserve(c.c_str(), 10000, 3), 0);
    // 10000 bytes over 3 slices reserve 28672 bytes, seven 4096-byte blocks.
    EXPECT_EQ(sk_storage_reservation_getSize(c.c_str()), 28672);
    EXPECT_EQ(sk_storage_counters().reserved, 28672);
    // 20000 bytes take five blocks (20480) of the reservation, which leaves 8192.
    ASSERT_EQ(sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PUSH, 20000, 1), 0);
    // 8193 bytes round up to three blocks (12288), more than the 8192 left.
    EXPECT_EQ(sk_storage_create(c.c_str(), 2, SK_STORAGE_CLASS_PUSH, 8193, 1),
              SK_STORAGE_ERROR_LIMIT);
    EXPECT_EQ(sk_storage_reserve(c.c_str(), 1, 1), SK_STORAGE_ERROR_LIMIT)
        << "below what the reservation already holds";
    // 2^40 bytes is far beyond the 50 MiB of push space, so this fails for room and not for the
    // limit.
    EXPECT_EQ(sk_storage_reserve(c.c_str(), int64_t{1} << 40, 3), SK_STORAGE_ERROR_NOROOM);

    // 3601 seconds on, the reservation counts as timed out: its size and the counters of reserved
    // and used bytes fall to 0.
    io_.clock = io_.now() + 3601;
    EXPECT_EQ(sk_storage_reservation_getSize(c.c_str()), 0) << "timed out";
    EXPECT_EQ(sk_storage_counters().reserved, 0);
    EXPECT_EQ(sk_storage_counters().reservedUsed, 0);
}

// Moving a complete pull file to push changes the push space and the file counters. An incomplete
// file, a special slice, or a missing reservation is refused.
TEST_F(StoreTest, PushifyPullifyAndAvailableSpace) {
    const std::string c = crid(3);
    put(c, 1, SK_STORAGE_CLASS_PULL, 5000);
    ASSERT_EQ(sk_storage_create(c.c_str(), 2, SK_STORAGE_CLASS_PULL, 5000, 0), 0);
    EXPECT_EQ(sk_storage_pushify(c.c_str(), 2, 0), SK_STORAGE_ERROR_INCOMPLETE);
    EXPECT_EQ(sk_storage_pushify(c.c_str(), -1, 0), SK_STORAGE_ERROR_BADARG);
    EXPECT_EQ(sk_storage_pushify(c.c_str(), 1, 1), SK_STORAGE_ERROR_NORESERVATION);
    const int64_t push_before = sk_storage_getAvailablePushSpace();
    ASSERT_EQ(sk_storage_pushify(c.c_str(), 1, 0), 0);
    // The 5000-byte file takes two blocks, so the push space left drops by 8192.
    EXPECT_EQ(sk_storage_getAvailablePushSpace(), push_before - 8192);
    StorageCounters k = sk_storage_counters();
    EXPECT_EQ(k.pushFiles, 1);
    EXPECT_EQ(k.pullFiles, 1);
    // Pull space left counts what eviction could free elsewhere, but not in the content asked for.
    const int64_t own = sk_storage_getAvailablePullSpace(c.c_str());
    // Slice 2, the content's remaining pull file (two blocks), counts only when no content is
    // named.
    EXPECT_EQ(sk_storage_getAvailablePullSpace(nullptr), own + 8192);
    ASSERT_EQ(sk_storage_pullify(c.c_str(), 1), 0);
    EXPECT_EQ(sk_storage_counters().pushFiles, 0);
}

// In this 1 MiB store the pull files of a1..a4 (100000 bytes, 25 blocks each) and the 600000-byte
// request cannot all fit, so create must evict.
TEST_F(StoreTest, RoomMakingEvictsLeastRecentlyUsedPullFiles) {
    restart("1", "0.5");  // 1 MiB in all
    const std::string a = crid(10), b = crid(11);
    // put() creates, so each later put counts as more recent; slice 1 is the least recently used.
    put(a, 0, SK_STORAGE_CLASS_PULL, 4096);  // info slices are never evicted
    put(a, 1, SK_STORAGE_CLASS_PULL, 100000);
    put(a, 2, SK_STORAGE_CLASS_PULL, 100000);
    put(b, 1, SK_STORAGE_CLASS_PUSH, 100000);
    put(a, 3, SK_STORAGE_CLASS_PULL, 100000);
    put(a, 4, SK_STORAGE_CLASS_PULL, 100000);
    // The range 2..3 is end-exclusive, so it keeps slice 2 only.
    ASSERT_EQ(sk_storage_keepAlive(a.c_str(), 2, 3, 10, nullptr), 0);  // keeps slice 2 (and 0)
    // Needs room: slice 1 (oldest) is evicted, slice 2 is kept, and the walk stops there.
    ASSERT_EQ(sk_storage_create(b.c_str(), 5, SK_STORAGE_CLASS_PULL, 600000, 0), 0);
    EXPECT_EQ(sk_storage_exists(a.c_str(), 0), 1);
    EXPECT_EQ(sk_storage_exists(a.c_str(), 1), 0);
    EXPECT_EQ(sk_storage_exists(a.c_str(), 2), 1);
    EXPECT_EQ(sk_storage_exists(a.c_str(), 3), 1);
    EXPECT_EQ(sk_storage_exists(b.c_str(), 1), 1);
    // Nothing left to evict but kept and info slices: no room.
    sk_storage_remove(b.c_str(), 5, 0);
    // 900000 bytes exceed what removing every evictable file could free, so the call fails up
    // front without evicting slices 3 or 4.
    EXPECT_EQ(sk_storage_create(b.c_str(), 6, SK_STORAGE_CLASS_PULL, 900000, 0),
              SK_STORAGE_ERROR_NOROOM);
    EXPECT_EQ(sk_storage_exists(a.c_str(), 3), 1) << "a failed attempt deletes nothing";
}

// A content limit below the content's usage makes the store evict that content's own oldest pull
// slices, but not its info slice.
TEST_F(StoreTest, ContentAllowedMakesRoomInsideTheContent) {
    const std::string c = crid(4);
    put(c, 0, SK_STORAGE_CLASS_PULL, 2000);
    // 2024 bytes each, so every numbered slice takes one block.
    for (int s = 1; s <= 4; ++s) put(c, s, SK_STORAGE_CLASS_PULL, 1024 + 1000);
    // Content size 4000, allowed 2500 bytes.
    ASSERT_EQ(sk_storage_setContentAllowed(c.c_str(), 4000, 2500), 0);
    sContentStat st{};
    ASSERT_EQ(sk_storage_statContent(c.c_str(), &st), 0);
    EXPECT_EQ(st.contentAllowed, 2500);
    EXPECT_LE(st.contentUsage, 2500);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 0), 1);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 4), 1) << "the most recent slices stay";
    EXPECT_EQ(sk_storage_exists(c.c_str(), 1), 0) << "the oldest slice went";
}

// The range and the map together decide which slices are kept; releasing makes them evictable
// again.
TEST_F(StoreTest, KeepAliveMap) {
    const std::string c = crid(5);
    // The range 2..4 is end-exclusive and keeps slices 2 and 3. Each '1' at map index i keeps
    // slice i, here 0 and 5.
    ASSERT_EQ(sk_storage_keepAlive(c.c_str(), 2, 4, 6, "100001"), 0);
    put(c, 1, SK_STORAGE_CLASS_PULL, 3000);
    put(c, 5, SK_STORAGE_CLASS_PULL, 3000);
    // Slices 0, 2, 3 and 5 are kept: only slice 1 counts as evictable.
    EXPECT_EQ(
        sk_storage_getAvailablePullSpace(nullptr) - sk_storage_getAvailablePullSpace(c.c_str()),
        4096);
    // Releasing a content that has no keep-alive reports -7 and leaves the others alone.
    EXPECT_EQ(sk_storage_releaseKeepalive(crid(99).c_str()), SK_STORAGE_ERROR_NOTFOUND);
    ASSERT_EQ(sk_storage_releaseKeepalive(c.c_str()), 0);
    // With the map gone, slices 1 and 5 (one block each) are both evictable: 8192.
    EXPECT_EQ(
        sk_storage_getAvailablePullSpace(nullptr) - sk_storage_getAvailablePullSpace(c.c_str()),
        8192);
}

// A failed write leaves the target incomplete and other files untouched, and the real disk's free
// space can refuse a file the configured space would allow.
TEST_F(StoreTest, FailedWritesKeepWhatWasStored) {
    const std::string c = crid(6);
    auto kept = put(c, 1, SK_STORAGE_CLASS_PULL, 9000);
    ASSERT_EQ(sk_storage_create(c.c_str(), 2, SK_STORAGE_CLASS_PULL, 9000, 0), 0);
    io_.fail_writes = true;
    std::vector<uint8_t> data(9000, 7);
    // pwrite fails with ENOSPC, and store reports it as -2.
    EXPECT_EQ(sk_storage_store(c.c_str(), 2, 0, 9000, data.data()), SK_STORAGE_ERROR);
    io_.fail_writes = false;
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 2), 0);
    std::vector<uint8_t> buf(9000);
    ASSERT_EQ(sk_storage_load(c.c_str(), 1, 0, 9000, buf.data()), 0);
    EXPECT_EQ(buf, kept);
    // A disk with no free space refuses new files even though the configured space is free.
    io_.free = 4096;
    EXPECT_EQ(sk_storage_create(c.c_str(), 3, SK_STORAGE_CLASS_PULL, 1 << 20, 0),
              SK_STORAGE_ERROR_NOROOM);
}

// A completion reaches the table file only after that file's data was flushed, and a row never
// claims a file that was removed and made again.
TEST_F(StoreTest, CompletedRowsReachTheDiskOnlyAfterTheirData) {
    const std::string c = crid(13);
    auto completed_on_disk = [&](int slice) {
        // The table file's rows: column 9 (completion time) of the row with this slice.
        auto bytes = sk::pt::read_file(root_.string() + "/db/sk_sdb/files");
        if (!bytes || bytes->size() < 79) return false;
        // As the lambda reads it, the table file is a 79-byte header followed by 200-byte rows,
        // each with the slice as an int32 at offset 8 and the completion time as an int64 at
        // offset 184. Only one content is stored in this test, so the slice alone picks the row.
        for (size_t at = 79; at + 200 <= bytes->size(); at += 200) {
            int32_t s;
            int64_t done;
            std::memcpy(&s, bytes->data() + at + 8, 4);
            std::memcpy(&done, bytes->data() + at + 184, 8);
            if (s == slice) return done != 0;
        }
        return false;
    };
    put(c, 1, SK_STORAGE_CLASS_PULL, 3000);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 1);
    EXPECT_FALSE(completed_on_disk(1)) << "committed in a group, not per file";
    restart();  // closing commits
    EXPECT_TRUE(completed_on_disk(1));
    // From here on every flush of a slice file fails.
    io_.fail_flush = true;
    put(c, 2, SK_STORAGE_CLASS_PULL, 3000);
    restart();  // slice 2's data cannot be flushed: its row stays incomplete
    io_.fail_flush = false;
    EXPECT_FALSE(completed_on_disk(2));
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 1);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 2), 0) << "a file whose data was not flushed is dropped";
    // Slices 3 to 34 are 32 completions.
    for (int s = 3; s < 3 + 32; ++s) put(c, s, SK_STORAGE_CLASS_PULL, 2000);
    // 32 completions commit without a further call (in the flusher thread).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!completed_on_disk(3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(completed_on_disk(3)) << "32 completions commit at once";
    // A caller that reports a file to a peer commits it at once.
    put(c, 40, SK_STORAGE_CLASS_PULL, 2000);
    EXPECT_FALSE(completed_on_disk(40));
    EXPECT_EQ(sk_storage_commit(), 0);
    EXPECT_TRUE(completed_on_disk(40));
    // A file removed and made again while its batch is being flushed: the batch must not mark
    // the row of the new, empty file complete.
    io_.hold_flush = true;
    // Slices 100..131 reach 32 completions, and their batch blocks in fsync while the test removes
    // and recreates slice 100.
    for (int s = 100; s < 100 + 32; ++s) put(c, s, SK_STORAGE_CLASS_PULL, 2000);
    ASSERT_EQ(sk_storage_remove(c.c_str(), 100, 0), 0);
    ASSERT_EQ(sk_storage_create(c.c_str(), 100, SK_STORAGE_CLASS_PULL, 2000, 0), 0);
    io_.hold_flush = false;
    EXPECT_EQ(sk_storage_commit(), 0);
    EXPECT_FALSE(completed_on_disk(100));
    // The rest of the held batch still commits.
    EXPECT_TRUE(completed_on_disk(101));
    restart();
    // The recreated slice 100 was never completed, and the restart drops it.
    EXPECT_EQ(sk_storage_exists(c.c_str(), 100), 0);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 131), 1);
}

// Builds slice files 1..slices, each with a payload of `payload` bytes of the slice number.
// Element 0 is the info slice listing each slice's header digest and payload size, so the vector's
// index is the slice number.
std::vector<std::vector<uint8_t>> packed(int slices, uint32_t payload) {
    InfoSliceInput in;
    std::vector<std::vector<uint8_t>> out(1);
    for (int s = 1; s <= slices; ++s) {
        std::vector<uint8_t> p(payload, static_cast<uint8_t>(s));
        out.push_back(sliceWriter_makeSlice(p));
        // The header digest is the MD5 of a slice file's first 1024 bytes.
        in.header_digests.push_back(sliceLayout_md5(std::span(out.back()).first(1024)));
        in.payload_sizes.push_back(payload);
    }
    out[0] = sliceWriter_makeInfoSlice(in);
    return out;
}

// Checks verification against the info slice, and the wire check request that answers for a slice
// and drops a corrupt one.
TEST_F(StoreTest, SliceChecksAndTheCheckRequest) {
    const std::string c = crid(7);
    auto files = packed(2, 3000);
    for (int s = 0; s <= 2; ++s) put(c, s, SK_STORAGE_CLASS_PUSH, files[s]);
    // The info slice itself verifies too (header and payload).
    EXPECT_EQ(sk_storage_verifyChecksum(c.c_str(), 1, 1, 1), 0);
    EXPECT_EQ(sk_storage_verifyChecksum(c.c_str(), 0, 1, 1), 0);
    uint8_t digest[16];
    ASSERT_EQ(sk_storage_getHeaderChecksum(c.c_str(), 2, digest), 0);
    EXPECT_EQ(std::memcmp(digest, sliceLayout_md5(std::span(files[2]).first(1024)).data(), 16), 0);

    // Request and answer carry the CRID in its whole field, NUL-padded.
    auto field = [](const std::string& cr) {
        // The CRID is padded with NULs to CRIDSIZE bytes.
        std::string f(CRIDSIZE, '\0');
        return f.replace(0, cr.size(), cr);
    };
    auto request_for = [&](const std::string& cr, int slice) {
        char num[8];
        // The request is the padded CRID followed by a five-digit slice number.
        std::snprintf(num, sizeof num, "%05d", slice);
        const std::string p = field(cr) + num;
        return sk_storage_checkSlice(
            std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    };
    auto request = [&](int slice) { return request_for(c, slice); };
    auto answer = [&](const std::string& cr, const char* tail) { return field(cr) + tail; };
    // The answer repeats the padded CRID and the five-digit slice ("00001"), followed by one
    // digit: 1 when the slice checks.
    EXPECT_EQ(request(1), answer(c, "000011"));
    // Corrupt slice 2's payload on disk: answered "0", and the slice is gone.
    auto corrupt = files[2];
    // Byte 2000 lies past the 1024-byte header, so only the payload digest changes.
    corrupt[2000] ^= 0xff;
    {
        sk_storage_remove(c.c_str(), 2, 0);
        put(c, 2, SK_STORAGE_CLASS_PUSH, corrupt);
    }
    // Header check off, payload check on, so the flipped byte is what fails.
    EXPECT_EQ(sk_storage_verifyChecksum(c.c_str(), 2, 0, 1), SK_STORAGE_ERROR_CHECKSUM);
    EXPECT_EQ(request(2), answer(c, "000020"));
    EXPECT_EQ(sk_storage_exists(c.c_str(), 2), 0);
    EXPECT_EQ(request(2), answer(c, "000020")) << "not held: nothing to vouch for";

    // Without the info slice (no header digest) the payload is still checked.
    const std::string bare = crid(17);
    put(bare, 1, SK_STORAGE_CLASS_PUSH, files[1]);
    put(bare, 2, SK_STORAGE_CLASS_PUSH, corrupt);
    EXPECT_EQ(request_for(bare, 1), answer(bare, "000011"));
    EXPECT_EQ(request_for(bare, 2), answer(bare, "000020"));
    EXPECT_EQ(sk_storage_exists(bare.c_str(), 2), 0);
    // 140 bytes is one short of a full request (136-byte CRID field plus five digits), so there is
    // no answer at all.
    std::string short_payload(140, 'x');
    EXPECT_FALSE(
        sk_storage_checkSlice(
            std::span(reinterpret_cast<const uint8_t*>(short_payload.data()), short_payload.size()))
            .has_value());
}

// Checks the class check on remove, -7 for missing slices, that nuke takes only pull files, and
// that removeContent takes the rest.
TEST_F(StoreTest, RemoveShredAndNuke) {
    const std::string c = crid(8);
    put(c, 0, SK_STORAGE_CLASS_PULL, 2000);
    put(c, 1, SK_STORAGE_CLASS_PULL, 2000);
    put(c, 2, SK_STORAGE_CLASS_PUSH, 2000);
    put(c, -1, SK_STORAGE_CLASS_PUSH, 500);
    // Slice 1 is a pull file; class 0, used elsewhere, matches either class.
    EXPECT_EQ(sk_storage_remove(c.c_str(), 1, SK_STORAGE_CLASS_PUSH), SK_STORAGE_ERROR_CLASS);
    EXPECT_EQ(sk_storage_remove(c.c_str(), 9, 0), SK_STORAGE_ERROR_NOTFOUND);
    EXPECT_EQ(sk_storage_shred(c.c_str(), 9), SK_STORAGE_ERROR_NOTFOUND);
    // Nuke removes the pull slices 0 and 1 but keeps push slice 2 and the special slice -1.
    ASSERT_EQ(sk_storage_nuke(), 0);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 0), 0);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 1), 0);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 2), 1);
    EXPECT_EQ(sk_storage_exists(c.c_str(), -1), 1);
    EXPECT_EQ(sk_storage_counters().pullFiles, 0);
    // The first call removes the remaining push and special files; the second call finds no
    // content.
    ASSERT_EQ(sk_storage_removeContent(c.c_str()), 0);
    EXPECT_EQ(sk_storage_removeContent(c.c_str()), SK_STORAGE_ERROR_NOTFOUND);
    EXPECT_EQ(sk_storage_counters().pushFiles, 0);
    EXPECT_EQ(sk_storage_counters().specialFiles, 0);
    EXPECT_TRUE(fs::is_empty(sk_storage_dir()));
}

// Stores and loads reuse a file's descriptor; a file that leaves the store and is made again
// under the same name must be written through a new one, or its bytes would go to the old,
// deleted file.
TEST_F(StoreTest, FileMadeAgainIsWrittenAfresh) {
    // Each case drops slice 1 by a different call before the slice is made again.
    struct Case {
        const char* name;
        int (*drop)(const char* crid);
    };
    const Case cases[] = {
        {.name = "removed", .drop = [](const char* c) { return sk_storage_remove(c, 1, 0); }},
        {.name = "shredded", .drop = [](const char* c) { return sk_storage_shred(c, 1); }},
        {.name = "content removed", .drop = sk_storage_removeContent},
    };
    int n = 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string c = crid(n++);
        std::vector<uint8_t> old(4000, 'o'), fresh(4000, 'f');
        ASSERT_EQ(sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PULL, 4000, 0), 0);
        ASSERT_EQ(sk_storage_store(c.c_str(), 1, 0, 2000, old.data()), 0);
        std::vector<uint8_t> got(2000);
        // This load makes the store open and keep a descriptor for the old file before it is
        // dropped.
        ASSERT_EQ(sk_storage_load(c.c_str(), 1, 0, 2000, got.data()), 0);
        ASSERT_EQ(k.drop(c.c_str()), 0);
        put(c, 1, SK_STORAGE_CLASS_PULL, fresh);
        got.assign(4000, 0);
        ASSERT_EQ(sk_storage_load(c.c_str(), 1, 0, 4000, got.data()), 0);
        EXPECT_EQ(got, fresh);
        // Reading the file by its path, outside the store, shows that the new bytes reached the
        // file that now has that name.
        std::ifstream disk(path(c, 1), std::ios::binary);
        const std::vector<uint8_t> on_disk((std::istreambuf_iterator<char>(disk)),
                                           std::istreambuf_iterator<char>());
        EXPECT_EQ(on_disk, fresh);
    }
}

// Checks that shred overwrites the file's bytes with a repeating pattern before unlinking it.
TEST_F(StoreTest, ShredOverwritesBeforeDeleting) {
    const std::string c = crid(9);
    put(c, 1, SK_STORAGE_CLASS_PULL, 40);
    const std::string file = path(c, 1);
    // Hold the inode open to see what the shredder left in it.
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sk_storage_shred(c.c_str(), 1), 0);
    char buf[40];
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 40);
    ::close(fd);
    // The pattern repeats in all 40 bytes, cut off where the file ends.
    EXPECT_EQ(std::string(buf, 40), "Zap'O-Killed! - Zap'O-Killed! - Zap'O-Ki");
    EXPECT_FALSE(fs::exists(file));
}

// Restart with a disk prepared to be out of step with the table: foreign files, orphan files, rows
// without files, incomplete files and corrupted files.
TEST_F(StoreTest, StartUpCheck) {
    const std::string c = crid(12);
    auto files = packed(3, 2000);
    for (int s = 0; s <= 3; ++s) put(c, s, SK_STORAGE_CLASS_PUSH, files[s]);
    ASSERT_EQ(sk_storage_create(c.c_str(), 4, SK_STORAGE_CLASS_PULL, 3000, 0), 0);  // incomplete
    const std::string dir = sk_storage_dir();
    // 5000 bytes of a name the store cannot parse: left on disk and counted as foreign usage.
    std::ofstream(dir + "notes.txt") << std::string(5000, 'n');   // foreign: kept
    // A valid slice file name (key 77) with no row in the table.
    std::ofstream(dir + sk_storage_fileName(77, 1)) << "orphan";  // no row: deleted
    const std::string s1 = path(c, 1), s2 = path(c, 2), s3 = path(c, 3);
    fs::remove(s3);  // row without file
    // Slices 1 and 2 get corrupted; their timestamps are set 10 and 11 seconds from the
    // recorded write time: only the second is checked (and dropped).
    auto corrupt = [](const std::string& p, int64_t mtime) {
        {
            std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(1500);
            f.put('!');
        }
        struct timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0},
                                    {.tv_sec = mtime, .tv_nsec = 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // With the fixed clock, the re-put slices 1 and 2 get rows recording this write time.
    io_.clock = 2000000000;  // recorded write times are this
    // Removing and putting again is what gives the two slices rows written under the fixed clock.
    sk_storage_remove(c.c_str(), 1, 0);
    sk_storage_remove(c.c_str(), 2, 0);
    put(c, 1, SK_STORAGE_CLASS_PUSH, files[1]);
    put(c, 2, SK_STORAGE_CLASS_PUSH, files[2]);
    corrupt(s1, io_.clock + 10);
    corrupt(s2, io_.clock - 11);
    io_.clock = 0;

    // The start-up check runs here under the real clock.
    restart();
    EXPECT_EQ(sk_storage_exists(c.c_str(), 0), 1);
    EXPECT_EQ(sk_storage_exists(c.c_str(), 1), 1) << "10 s apart: not checked";
    EXPECT_EQ(sk_storage_exists(c.c_str(), 2), 0) << "11 s apart: checked, corrupt";
    EXPECT_EQ(sk_storage_exists(c.c_str(), 3), 0) << "row without file";
    EXPECT_EQ(sk_storage_exists(c.c_str(), 4), 0) << "incomplete";
    EXPECT_FALSE(fs::exists(dir + sk_storage_fileName(77, 1)));
    EXPECT_FALSE(fs::exists(s2));
    EXPECT_TRUE(fs::exists(dir + "notes.txt"));
    StorageCounters k = sk_storage_counters();
    // The 5000-byte foreign file takes two blocks, 8192.
    EXPECT_EQ(k.foreignUsage, 8192);
    // The push space shrinks by exactly the foreign usage, 8192.
    EXPECT_EQ(k.pushSpace, 52428800 - 8192);
    EXPECT_EQ(k.totalSpace, k.pushSpace + 52428800);
    // Slice 2 was dropped as corrupt and slice 3 had no file, so push slices 0 and 1 remain.
    EXPECT_EQ(k.pushFiles, 2);  // slices 0 and 1
}

// A CRID may fill its field: the files table keeps all 136 characters, without a terminator.
TEST_F(StoreTest, AFullLengthCridIsKeptWhole) {
    // Pads the CRID with 'x' to exactly CRIDSIZE characters, leaving no room for a terminator.
    const std::string c = crid(15) + std::string(CRIDSIZE - crid(15).size(), 'x');
    put(c, 1, SK_STORAGE_CLASS_PUSH, 3000);
    ASSERT_EQ(sk_storage_commit(), 0);
    // The commit puts the row in the table file, so the restart reloads the CRID from the table
    // rather than from memory.
    restart();
    List<sContentInfo>* contents = sk_storage_getContents();
    ASSERT_NE(contents, nullptr);
    ASSERT_EQ(list_size(contents), 1u);
    // A cut or run-on CRID would fail this comparison.
    EXPECT_EQ(contents->head->item->crid, c);
    list_destroy(contents);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 1);
}

// A store that cannot read its directory does not start (as an empty store with no space it
// would report nothing held while its files are still on the disk).
TEST_F(StoreTest, UnreadableDirectoryFailsTheStart) {
    // The file is committed first, so the restart can show it was kept through the failed start.
    const std::string c = crid(14);
    put(c, 1, SK_STORAGE_CLASS_PUSH, 3000);
    ASSERT_EQ(sk_storage_commit(), 0);
    sk_storage_stop_function();
    io_.fail_opendir = true;
    // opendir fails with EIO, and init returns non-zero rather than starting empty.
    EXPECT_NE(sk_storage_init_function(), 0);
    io_.fail_opendir = false;
    ASSERT_EQ(sk_storage_init_function(), 0);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 1), 1) << "nothing was lost";
}

// A content of 4094 slices (the info slice and 1..4093): its high slices keep their names through
// restarts and still verify against the info slice.
TEST_F(StoreTest, HighSlicesSurviveRestarts) {
    // The info slice lists all 4093 numbered slices, but only 2047, 2048 and the last are stored.
    const std::string c = crid(13);
    constexpr int kLast = kStorageMaxSlice;
    std::map<int, std::vector<uint8_t>> held;
    InfoSliceInput in;
    for (int s = 1; s <= kLast; ++s) {
        // Each payload is 64 bytes of s & 0xff; these payloads repeat every 256 slices but the
        // files still differ.
        std::vector<uint8_t> file = sliceWriter_makeSlice(std::vector<uint8_t>(64, s & 0xff));
        in.header_digests.push_back(sliceLayout_md5(std::span(file).first(1024)));
        in.payload_sizes.push_back(64);
        // 2047 and 2048 sit either side of bit 11, and 4093 ("ffd") is the last number below the
        // two special names.
        if (s == 2047 || s == 2048 || s == kLast) held[s] = std::move(file);
    }
    put(c, 0, SK_STORAGE_CLASS_PUSH, sliceWriter_makeInfoSlice(in));
    for (const auto& [s, file] : held) put(c, s, SK_STORAGE_CLASS_PULL, file);
    ASSERT_EQ(sk_storage_commit(), 0);
    // Two restarts, so names written and parsed at the first start are read back again at the
    // second.
    for (int round = 0; round < 2; ++round) {
        restart();
        for (const auto& [s, file] : held) {
            SCOPED_TRACE(s);
            EXPECT_EQ(sk_storage_isComplete(c.c_str(), s), 1);
            EXPECT_EQ(sk_storage_verifyChecksum(c.c_str(), s, 1, 1), 0);
            std::vector<uint8_t> back(file.size());
            ASSERT_EQ(sk_storage_load(c.c_str(), s, 0, static_cast<int>(back.size()), back.data()),
                      0);
            EXPECT_EQ(back, file);
        }
    }
    // The three held slices are pull files; the info slice was stored as push and is not counted.
    EXPECT_EQ(sk_storage_counters().pullFiles, 3);
}

}  // namespace
