// Disk full: stores into a 4 MB tmpfs fail with the store's codes once the file system is full,
// and everything stored before is still there, whole, after a restart.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "tests/storage/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace sk::storage_test;

// Each test gets its own 4 MB tmpfs over a temporary directory named after the process id, so
// stores run into a file system that is really full.
class DiskFullTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sk_full_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Mounting needs privilege. On failure the empty directory is removed and the test is
        // skipped; mounted_ then stays false, so TearDown only removes the directory.
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            fs::remove(dir_);
            GTEST_SKIP() << "no tmpfs mount (needs root); the failing-write seam covers this in "
                            "the unit tests";
        }
        mounted_ = true;
    }
    // The store is stopped and its configuration reset before the mount is taken away, so it no
    // longer works on files beneath it.
    void TearDown() override {
        sk_storage_stop_function();
        configFile_reset();
        if (mounted_) ::umount(dir_.c_str());
        fs::remove_all(dir_);
    }
    // Root and dbroot both sit on the mount, so slice files and database files compete for the
    // same 4 MB.
    void open_store() {
        // The configured push space (100 MB) is far above the disk: the disk is what runs out.
        const std::string doc = "<config><sk_storage><root final=\"0\">" + dir_.string() +
                                "</root><dbroot final=\"0\">" + dir_.string() +
                                "/db</dbroot><storageSize final=\"0\">100</storageSize>"
                                "<cacheSize final=\"0\">1</cacheSize></sk_storage></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        ASSERT_EQ(sk_storage_init_function(), 0);
    }

    fs::path dir_;
    bool mounted_ = false;
};

// Contents 1..40 with two slices each are stored until the first non-zero code. Each payload is at
// least 60000 bytes, so all 80 slices would need over 4.8 MB, and a failure is certain.
TEST_F(DiskFullTest, StoresFailCleanlyAndNothingStoredIsLost) {
    open_store();
    std::vector<std::pair<int, int>> stored;  // (content, slice) completed
    int failure = 0;
    for (int n = 1; n <= 40 && failure == 0; ++n) {
        const std::string c = crid(n);
        for (int slice = 1; slice <= 2 && failure == 0; ++slice) {
            std::vector<uint8_t> file = slice_file(n, slice);
            int rc = sk_storage_create(c.c_str(), slice, SK_STORAGE_CLASS_PUSH,
                                       static_cast<int>(file.size()), 0);
            // Slices go in 51200-byte chunks. For example, 160000 bytes go in as 51200, 51200,
            // 51200 and 6400; the first failing chunk ends the loop.
            for (size_t at = 0; rc == 0 && at < file.size(); at += 51200) {
                int len = static_cast<int>(std::min<size_t>(51200, file.size() - at));
                rc =
                    sk_storage_store(c.c_str(), slice, static_cast<int>(at), len, file.data() + at);
            }
            // A slice is recorded only when its create and every store returned 0. The one that
            // failed is not expected to survive.
            if (rc == 0) stored.emplace_back(n, slice);
            failure = rc;
        }
    }
    ASSERT_TRUE(failure == SK_STORAGE_ERROR_NOROOM || failure == SK_STORAGE_ERROR) << failure;
    // At least one whole slice must fit before the disk fills, or the restart check would prove
    // nothing.
    ASSERT_FALSE(stored.empty());

    // The store is restarted so the checks below run against what it recovers from disk.
    sk_storage_stop_function();
    configFile_reset();
    open_store();
    for (auto [n, slice] : stored) {
        const std::string c = crid(n);
        ASSERT_EQ(sk_storage_isComplete(c.c_str(), slice), 1) << n << "/" << slice;
        EXPECT_EQ(sk_storage_verifyChecksum(c.c_str(), slice, 1, 1), 0) << n << "/" << slice;
        EXPECT_EQ(load_all(c, slice, sk_storage_getSize(c.c_str(), slice)), slice_file(n, slice));
    }
}

TEST_F(DiskFullTest, WriteIntoAFullDiskFailsAndTheFileIsDroppedAtRestart) {
    open_store();
    const std::string c = crid(7);
    std::vector<uint8_t> whole = slice_file(7, 1), partial = slice_file(7, 2);
    ASSERT_EQ(
        sk_storage_create(c.c_str(), 1, SK_STORAGE_CLASS_PUSH, static_cast<int>(whole.size()), 0),
        0);
    // Slice 1 is complete before the disk fills, so it must come back intact after the restart.
    ASSERT_EQ(sk_storage_store(c.c_str(), 1, 0, static_cast<int>(whole.size()), whole.data()), 0);
    ASSERT_EQ(
        sk_storage_create(c.c_str(), 2, SK_STORAGE_CLASS_PUSH, static_cast<int>(partial.size()), 0),
        0);
    {
        // Something else fills the disk after the (sparse) file was made.
        std::FILE* filler = std::fopen((dir_ / "filler").c_str(), "wb");
        // The filler is written in 64 KB blocks until a short write shows the tmpfs is full.
        std::vector<char> block(65536, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }
    // Writing into the already created slice 2 now fails with SK_STORAGE_ERROR rather than
    // SK_STORAGE_ERROR_NOROOM, and the slice stays incomplete.
    EXPECT_EQ(sk_storage_store(c.c_str(), 2, 0, static_cast<int>(partial.size()), partial.data()),
              SK_STORAGE_ERROR);
    EXPECT_EQ(sk_storage_isComplete(c.c_str(), 2), 0);
    // The filler is removed first so the reopened store has room to start.
    fs::remove(dir_ / "filler");
    sk_storage_stop_function();
    configFile_reset();
    open_store();
    // After the restart the incomplete slice 2 no longer exists, while slice 1 still reads back
    // whole.
    EXPECT_EQ(sk_storage_exists(c.c_str(), 2), 0);
    EXPECT_EQ(load_all(c, 1, static_cast<int64_t>(whole.size())), whole);
}

}  // namespace
