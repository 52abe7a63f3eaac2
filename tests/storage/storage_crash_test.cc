// Crash safety: a writer process is killed with SIGKILL at many points while it stores slices
// and saves the "files" table; after each kill the store is opened again and must hold only
// complete files that verify, with no file on disk left without its row and no half-written
// table file.
#include <gtest/gtest.h>

#include <filesystem>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"
#include "tests/storage/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace sk::storage_test;

// The table file is either absent or exactly a header and the rows it announces.
void expect_whole_table_file(const std::string& path) {
    auto bytes = sk::pt::read_file(path);
    if (!bytes) return;
    ASSERT_GE(bytes->size(), kTableHeaderSize) << path;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
    const uint32_t rows =
        (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
    EXPECT_EQ(bytes->size(), kTableHeaderSize + 11 * 5 + rows * kFilesRowSize) << path;
}

TEST(StorageCrash, KilledWriterLeavesAConsistentStore) {
    const fs::path root = fs::temp_directory_path() / ("sk_crash_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string writer = std::string(SK_BINARY_DIR) + "/sk_store_writer";
    ASSERT_TRUE(fs::exists(writer)) << writer;
    int checked_files = 0;
    for (int round = 0; round < 16; ++round) {
        {
            Child child({writer, root.string(), std::to_string(round * 50 + 1)});
            ASSERT_TRUE(child.started());
            // A different point in the write pattern each round.
            const int lines = 1 + (round * 131) % 700;
            ASSERT_GE(child.wait_lines(lines, std::chrono::seconds(60)), lines) << child.text();
            child.kill_now();
        }
        expect_whole_table_file(root.string() + "/db/sk_sdb/files");
        ASSERT_EQ(configFile_initFromStrings(config(root.string(), 64), ""), 0);
        ASSERT_EQ(sk_storage_init_function(), 0) << "round " << round;
        std::vector<StoredFile> files = all_files();
        for (const StoredFile& f : files) {
            const int n = std::atoi(f.crid.c_str() + 2);
            EXPECT_EQ(f.info.complete, 1) << f.crid << " " << f.info.slice;
            EXPECT_EQ(sk_storage_verifyChecksum(f.crid.c_str(), f.info.slice, 1, 1), 0)
                << f.crid << " " << f.info.slice;
            EXPECT_EQ(load_all(f.crid, f.info.slice, f.info.size), slice_file(n, f.info.slice))
                << f.crid << " " << f.info.slice;
        }
        size_t on_disk = 0;
        for (const auto& e : fs::directory_iterator(root / "sk_storage"))
            on_disk += e.is_regular_file();
        EXPECT_EQ(on_disk, files.size()) << "every file on disk has its row, round " << round;
        checked_files += static_cast<int>(files.size());
        sk_storage_stop_function();
        configFile_reset();
    }
    EXPECT_GT(checked_files, 0);
    fs::remove_all(root);
}

}  // namespace
