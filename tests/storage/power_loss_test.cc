// Power cuts and I/O faults under the content store. The drill runs every crash point of a few
// seeded runs, four damage draws each, and the same runs with faults (the long mode and the
// replay of a single scenario are the program sk_power_loss). Then the cuts the drill found
// faults with, each as a scripted case, and the I/O faults one by one: what the store reports,
// that it keeps what it had, and that it recovers when the fault goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "tests/storage/power_loss_driver.h"
#include "tests/storage/power_loss_io.h"
#include "tests/storage/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace sk::storage_test;

// On tmpfs where there is one: each scenario and each cut writes a disk image.
fs::path drill_root(const char* tag) {
    const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    return base / (std::string(tag) + "_" + std::to_string(::getpid()));
}

std::string failures(const DrillResult& r) {
    std::string text;
    for (size_t i = 0; i < r.failures.size() && i < 10; ++i) text += r.failures[i] + "\n";
    return text;
}

class PowerLossTest : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(root_); }
    const fs::path root_ = drill_root("sk_power_loss");
    PowerLossDrill drill_{root_, std::string(SK_BINARY_DIR) + "/sk_power_loss"};
};

TEST_F(PowerLossTest, EveryCrashPointLeavesAStoreThatKeepsItsPromises) {
    DrillResult r;
    uint64_t seed = 1;
    for (; r.scenarios < 2000; ++seed) drill_.run_seed(seed, 4, r);
    std::printf("power loss: seeds 1..%llu, %llu scenarios, %llu invariants held, %zu failed\n",
                static_cast<unsigned long long>(seed - 1),
                static_cast<unsigned long long>(r.scenarios),
                static_cast<unsigned long long>(r.checks), r.failures.size());
    EXPECT_TRUE(r.failures.empty()) << failures(r);
}

TEST_F(PowerLossTest, FaultsLoseNothingStoredAndTheStoreRecoversWhenTheyGo) {
    using Kind = IoFault::Kind;
    DrillResult r;
    for (Kind kind : {Kind::kFsyncEio, Kind::kWriteEio, Kind::kTableWriteEnospc, Kind::kOpenEmfile})
        for (uint64_t seed = 1; seed <= 6; ++seed)
            for (int first : {1, 2, 4, 8, 16, 32, 64})
                drill_.run_with_fault(seed, {.kind = kind, .first = first, .count = 1 + first % 5},
                                      4, r);
    std::printf(
        "I/O faults: %llu runs met their fault, %llu scenarios, %llu invariants held, "
        "%zu failed\n",
        static_cast<unsigned long long>(r.faulted), static_cast<unsigned long long>(r.scenarios),
        static_cast<unsigned long long>(r.checks), r.failures.size());
    EXPECT_TRUE(r.failures.empty()) << failures(r);
}

// A store of its own on a PowerLossIo, which the test cuts and starts again.
class PowerCutTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    // An empty store on a disk of its own.
    void fresh() {
        stop();
        fs::remove_all(root_);
        io_ = std::make_unique<PowerLossIo>();
        storage_setIo(io_.get());
        ASSERT_EQ(start(), 0);
    }
    void TearDown() override {
        sk_storage_stop_function();
        configFile_reset();
        sk_log_reset();
        storage_setIo(nullptr);
        fs::remove_all(root_);
    }
    // The store's lines at INFO and above go to standard error, where a test can read them.
    int start() {
        const std::string doc =
            "<config><log><consolelevel>INFO</consolelevel><globallevel>INFO</globallevel></log>"
            "<sk_table><loglevel>INFO</loglevel></sk_table><sk_storage><loglevel>INFO</loglevel>"
            "<root>" +
            root_.string() + "</root><dbroot>" + root_.string() +
            "/db</dbroot><size>64</size></sk_storage></config>";
        if (configFile_initFromStrings(doc, "<config/>") != 0) return -1;
        sk_log_reset();
        S_log_init();
        return sk_storage_init_function();
    }
    void stop() {
        sk_storage_stop_function();
        configFile_reset();
    }
    int restart() {
        stop();
        return start();
    }
    // Makes `slice` and stores its bytes (only the first `part` of them when given).
    int put(int slice, const std::vector<uint8_t>& bytes, size_t part = SIZE_MAX) {
        const int rc = sk_storage_create(crid_.c_str(), slice, SK_STORAGE_CLASS_PUSH,
                                         static_cast<int>(bytes.size()), 0);
        if (rc != SK_STORAGE_OK) return rc;
        return sk_storage_store(crid_.c_str(), slice, 0,
                                static_cast<int>(std::min(part, bytes.size())), bytes.data());
    }
    std::string name(int slice) const {
        return sk_storage_fileName(crid_contentKey(crid_)->value, slice);
    }
    std::vector<uint8_t> held(int slice) const {
        if (sk_storage_isComplete(crid_.c_str(), slice) != 1) return {};
        return load_all(crid_, slice, sk_storage_getSize(crid_.c_str(), slice));
    }
    // The power goes now (unless it went already); the store starts again on what the disk
    // holds after the cut.
    void cut(const PowerLossIo::Damage& damage) {
        io_->crash_now();
        stop();
        PowerLossIo::write_image({(root_ / "sk_storage").string(), (root_ / "db/sk_sdb").string()},
                                 io_->image(damage));
        io_ = std::make_unique<PowerLossIo>();
        io_->advance(1000000);
        storage_setIo(io_.get());
        ASSERT_EQ(start(), 0);
    }
    static constexpr PowerLossIo::Damage kNothingUnflushed{
        .seed = 0, .keep = 0.0, .mtime_shift = 0};

    const fs::path root_ = drill_root("sk_power_cut");
    const std::string crid_ = crid(4711);
    std::unique_ptr<PowerLossIo> io_;
};

// An info slice listing the header digests of `slices` slices of `payload` bytes each; [0] is the
// info slice.
std::vector<std::vector<uint8_t>> content(int slices, size_t payload) {
    InfoSliceInput in;
    std::vector<std::vector<uint8_t>> out(1);
    for (int s = 1; s <= slices; ++s) {
        out.push_back(
            sliceWriter_makeSlice(std::vector<uint8_t>(payload, static_cast<uint8_t>(s))));
        in.header_digests.push_back(sliceLayout_md5(std::span(out.back()).first(kSliceHeaderSize)));
        in.payload_sizes.push_back(static_cast<uint32_t>(payload));
    }
    out[0] = sliceWriter_makeInfoSlice(in);
    return out;
}

TEST_F(PowerCutTest, ACommittedFileKeepsItsNameThoughNothingElseReachesTheDisk) {
    const auto files = content(1, 5000);
    ASSERT_EQ(put(1, files[1]), 0);
    ASSERT_EQ(sk_storage_commit(), 0);
    cut(kNothingUnflushed);
    EXPECT_EQ(held(1), files[1]) << "a commit flushes the directory that names the file";
}

TEST_F(PowerCutTest, AShreddedFileIsNeverServedAfterACut) {
    const auto files = content(1, 5000);
    ASSERT_EQ(put(1, files[1]), 0);
    ASSERT_EQ(sk_storage_commit(), 0);
    // The power goes as the shredded file is unlinked: its garbage is on the disk by then.
    io_->crash_when([&](std::string_view what, const std::string& file) {
        return what == "unlink" && file == name(1);
    });
    ASSERT_EQ(sk_storage_shred(crid_.c_str(), 1), 0);
    cut(kNothingUnflushed);
    EXPECT_EQ(sk_storage_exists(crid_.c_str(), 1), 0) << "its row left the disk before the shred";
}

TEST_F(PowerCutTest, TimesOffMakeTheCheckReadFilesOnlyAgainstACompleteInfoSlice) {
    const auto files = content(2, 5000);
    const std::vector<uint8_t> index(300, 'i');
    ASSERT_EQ(put(0, files[0]), 0);
    ASSERT_EQ(put(1, files[1]), 0);
    ASSERT_EQ(put(-1, index), 0);
    ASSERT_EQ(sk_storage_commit(), 0);
    // The info slice is fetched again and cut short: its header is there, its list is not.
    // (A push info slice leaves push space first, then the store.)
    ASSERT_EQ(sk_storage_remove(crid_.c_str(), 0, 0), 0);
    ASSERT_EQ(sk_storage_remove(crid_.c_str(), 0, 0), 0);
    ASSERT_EQ(put(0, files[0], kSliceHeaderSize), 0);
    // Another commit flushes the directory: the short info slice's name reaches the disk.
    ASSERT_EQ(put(2, files[2]), 0);
    ASSERT_EQ(sk_storage_commit(), 0);
    // Every unflushed change survives, and the files' times differ from their rows': the check
    // reads every file.
    cut({.seed = 0, .keep = 1.0, .mtime_shift = 20});
    EXPECT_EQ(sk_storage_exists(crid_.c_str(), 0), 0) << "the short info slice is dropped";
    EXPECT_EQ(held(1), files[1]) << "checked against an info slice without its list";
    EXPECT_EQ(held(2), files[2]);
    EXPECT_EQ(held(-1), index) << "an index file has no checksums to fail";
}

TEST_F(PowerCutTest, IoFaultsAreReportedLoseNothingStoredAndPassWithTheFault) {
    using Kind = IoFault::Kind;
    const auto files = content(3, 5000);
    const std::vector<uint8_t> small(1500, 's');
    auto and_commit = [](int rc) { return rc != 0 ? rc : sk_storage_commit(); };
    auto commit = [] { return sk_storage_commit(); };
    auto commit_new = [&] { return and_commit(put(3, files[3])); };
    auto put_2 = [&] { return put(2, files[2]); };
    auto make_2 = [&] { put(2, files[2], 0); };
    auto store_2 = [&] {
        return sk_storage_store(crid_.c_str(), 2, 0, static_cast<int>(files[2].size()),
                                files[2].data());
    };
    auto pullify_1 = [&] { return sk_storage_pullify(crid_.c_str(), 1); };
    // Each fault meets `act`, which answers `answer` and logs `logged`; once the fault is gone
    // `retry` succeeds and `recovered` is complete, before and after a power cut.
    struct Row {
        const char* name;
        Kind kind;
        int count;
        std::function<void()> before;
        std::function<int()> act;
        int answer;
        std::string logged;
        std::function<int()> retry;
        int recovered;
    };
    const std::vector<Row> rows = {
        {.name = "fsync EIO flushing a completed slice",
         .kind = Kind::kFsyncEio,
         .count = 1,
         .before = put_2,
         .act = commit,
         .answer = SK_STORAGE_ERROR,
         .logged = "Error storing to file. Return value was -1, resetting to -2 (INTERNAL)",
         .retry = commit_new,
         .recovered = 3},
        {.name = "fsync EIO saving the files table",
         .kind = Kind::kFsyncEio,
         .count = 1,
         .before = [] {},
         .act = pullify_1,
         .answer = SK_STORAGE_OK,
         .logged = "files: Write error",
         .retry = commit_new,
         .recovered = 3},
        {.name = "write EIO storing a chunk",
         .kind = Kind::kWriteEio,
         .count = 1,
         .before = make_2,
         .act = store_2,
         .answer = SK_STORAGE_ERROR,
         .logged = "Unable to write entire requested span (0+" + std::to_string(files[2].size()) +
                   ") to file",
         .retry = [&] { return and_commit(store_2()); },
         .recovered = 2},
        {.name = "ENOSPC in the middle of a table save",
         .kind = Kind::kTableWriteEnospc,
         .count = 1,
         .before = put_2,
         .act = commit,
         .answer = SK_STORAGE_ERROR,
         .logged = "files: Write error",
         .retry = commit,
         .recovered = 2},
        {.name = "EMFILE making a file",
         .kind = Kind::kOpenEmfile,
         .count = 1,
         .before = [] {},
         .act = put_2,
         .answer = SK_STORAGE_ERROR,
         .logged = "Unable to create file",
         .retry = [&] { return and_commit(put_2()); },
         .recovered = 2},
        {.name = "EMFILE opening a file to store into",
         .kind = Kind::kOpenEmfile,
         .count = 11,
         .before =
             [&] {
                 // Files made later take the kept descriptors: the store has to open slice 2 again.
                 make_2();
                 for (int s = 10; s < 10 + 32; ++s) put(s, small);
             },
         .act = store_2,
         .answer = SK_STORAGE_ERROR,
         .logged = "Unable to open file, for real!",
         .retry = [&] { return and_commit(store_2()); },
         .recovered = 2},
        {.name = "EMFILE opening the table file to save it",
         .kind = Kind::kOpenEmfile,
         .count = 1,
         .before = [] {},
         .act = pullify_1,
         .answer = SK_STORAGE_OK,
         .logged = "files: Unable to open file",
         .retry = commit_new,
         .recovered = 3},
        {.name = "EMFILE opening completed files to flush them",
         .kind = Kind::kOpenEmfile,
         .count = 1,
         .before = put_2,
         .act = commit,
         .answer = SK_STORAGE_ERROR,
         .logged = "Unable to open file, for real!",
         .retry = commit,
         .recovered = 2},
        {.name = "EMFILE reading the files table at start",
         .kind = Kind::kOpenEmfile,
         .count = 1,
         .before = [] {},
         .act = [&] { return restart(); },
         .answer = -1,
         .logged = "files: Unable to read the table file: Too many open files",
         .retry = [&] { return restart(); },
         .recovered = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        ASSERT_EQ(put(1, files[1]), 0);
        ASSERT_EQ(sk_storage_commit(), 0);
        row.before();
        io_->fail_next(row.kind, row.count);
        ::testing::internal::CaptureStderr();
        const int answer = row.act();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        io_->end_fault();
        EXPECT_EQ(answer, row.answer);
        EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
        EXPECT_EQ(row.retry(), 0);
        EXPECT_EQ(held(1), files[1]) << "what was stored before the fault";
        EXPECT_EQ(held(row.recovered), files[row.recovered]) << "stored after the fault went";
        cut(kNothingUnflushed);
        EXPECT_EQ(held(1), files[1]);
        EXPECT_EQ(held(row.recovered), files[row.recovered]);
        for (int s = 0; s <= 3; ++s) {
            if (sk_storage_exists(crid_.c_str(), s) == 1) {
                EXPECT_EQ(held(s), files[s]) << "slice " << s;
            }
        }
    }
}

}  // namespace
