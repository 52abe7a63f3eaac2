/*
 * Exercises the table store end to end against real files in a per-process temporary directory.
 * The fixture sets up the databases and opens tables with the three-column kFormat. It reads and
 * writes table files directly, so tests can compare bytes and plant damaged or foreign files.
 * Tests cover key handling and column offsets, shared opens, the file layout and the rules for
 * recovering on load, byte-order conversion, copy-on-write of held rows, comparator order and
 * visiting. Failures are driven by StorageIo replacements installed with storage_setIo, which
 * TearDown always clears.
 */
#include "falcrin_net/storage/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/storage_io.h"
#include "portability/pt_file.h"

namespace {

namespace fs = std::filesystem;

// The key is the int column alone. Rows are 32 bytes: the int at 0, the 16-character text (17
// bytes) at 4 and the int64 at 24, as the byte-order test spells out.
constexpr const char* kFormat = "%d:%16s%lld";

class TableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent test runs apart; removing the directory first clears
        // what an earlier run with the same id left behind.
        root_ = fs::temp_directory_path() / ("sk_table_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        ASSERT_EQ(table_initDatabases(root_.string()), 0);
        // The directory of the first database, ending in '/', so file() can append a table name to
        // it.
        dir_ = table_databaseDir(sk_db());
    }
    void TearDown() override {
        // Clears any I/O replacement a test installed, even when that test stopped at a failed
        // assertion before its own reset.
        storage_setIo(nullptr);
        fs::remove_all(root_);
    }

    // Opening a name that is already open returns the same Table with one more reference, so each
    // open needs its own table_destroy.
    Table* open(const char* name = "t", int policy = TIMER_SAVE_ON_DEMAND,
                table_comparator_t cmp = nullptr) {
        return S_table_create(sk_db(), name, kFormat, policy, cmp);
    }
    static std::vector<int> keys(Table* t) {
        std::vector<int> out;
        // A null filter accepts every row, so this lists all keys in table order; list_destroy
        // releases the references the list took.
        List<TableRow>* rows = table_selectWhere(t, nullptr, nullptr);
        for (auto* n = rows->head; n != nullptr; n = n->next)
            out.push_back(tableRow_int(n->item, 0));
        list_destroy(rows);
        return out;
    }
    std::string file(const char* name = "t") const { return dir_ + name; }
    // A missing file reads as an empty string.
    static std::string read(const std::string& p) { return sk::pt::read_file(p).value_or(""); }
    static void write(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }

    fs::path root_;
    std::string dir_;
};

TEST_F(TableTest, FormatsAndTheFilesLayout) {
    Table* files = S_table_create(sk_sdb(), nullptr, kFilesTableFormat, TIMER_SAVE_NEVER, nullptr);
    ASSERT_NE(files, nullptr);
    char crid[136] = "crid";  // a %136b column takes 136 bytes
    ASSERT_EQ(table_insert(files, 7LL, 3, crid, 1, 2, 3, 4, 5LL, 6LL, 7LL, 8LL), 0);
    // The key is the first two columns, so selection takes just the int64 and the int.
    TableRow* row = table_selectPrimary(files, 7LL, 3);
    ASSERT_NE(row, nullptr);
    // In column order: the int64 at 0, the int at 8, the 136-byte column at 16 (not at 12, right
    // after the int), four ints from 152, and four int64s from 168 up to 192.
    const uint32_t want[] = {0, 8, 16, 152, 156, 160, 164, 168, 176, 184, 192};
    for (int c = 0; c < 11; ++c) EXPECT_EQ(row->offsets[c], want[c]) << c;
    EXPECT_EQ(tableRow_int64(row, 10), 8);
    EXPECT_STREQ(tableRow_text(row, 2), "crid");
    tableRow_destroy(row);
    EXPECT_EQ(table_save(files), -1) << "in-memory tables are not saved";
    table_destroy(files);

    // Several ':' marks: the key runs up to the last one.
    Table* multi = S_table_create(sk_db(), nullptr, "%8s:%d:%4b:%8s%d", TIMER_SAVE_NEVER, nullptr);
    ASSERT_NE(multi, nullptr);
    // The key is the text, the int and the 4 bytes. The second row differs only in the bytes
    // column, so it is new. The third repeats the first row's key and is refused whatever its
    // other columns hold.
    ASSERT_EQ(table_insert(multi, "a", 1, "kkkk", "x", 5), 0);
    ASSERT_EQ(table_insert(multi, "a", 1, "kkkj", "y", 6), 0);
    EXPECT_EQ(table_insert(multi, "a", 1, "kkkk", "z", 7), -1);
    EXPECT_EQ(table_rowCount(multi), 2);
    table_destroy(multi);

    // A leading ':' makes an empty key: one row at most.
    Table* keyless = S_table_create(sk_db(), nullptr, ":%d%d", TIMER_SAVE_NEVER, nullptr);
    ASSERT_NE(keyless, nullptr);
    // With no key columns every row has the same empty key: a second insert is refused,
    // insertOrReplace overwrites, and selectPrimary takes no key values.
    ASSERT_EQ(table_insert(keyless, 1, 2), 0);
    EXPECT_EQ(table_insert(keyless, 3, 4), -1);
    ASSERT_EQ(table_insertOrReplace(keyless, 3, 4), 0);
    TableRow* only = table_selectPrimary(keyless);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(tableRow_int(only, 0), 3);
    tableRow_destroy(only);
    table_destroy(keyless);

    // Each is refused with null: a size missing from %s or %b, or a zero size; an unknown
    // specifier; a trailing '%'; no specifier at all; or a doubled ':'.
    for (const char* bad : {"%s", "%x", "%b", "%d%", "", "d", "%0b", ":", "::%d"})
        EXPECT_EQ(S_table_create(sk_db(), "bad2", bad, TIMER_SAVE_NEVER, nullptr), nullptr) << bad;
}

TEST_F(TableTest, SaveLoadAndSharedOpen) {
    Table* a = open();
    // Because it is the same Table, rows added through a are seen through b.
    Table* b = open();
    EXPECT_EQ(a, b);
    ASSERT_EQ(table_insert(a, 1, "one", 10LL), 0);
    // The text column keeps 16 characters and drops the rest, as the reload below shows.
    ASSERT_EQ(table_insert(a, 2, "two-is-too-long-for-the-column", 20LL), 0);
    table_destroy(b);
    EXPECT_EQ(table_rowCount(a), 2) << "the first destroy only drops a reference";
    ASSERT_EQ(table_insert(a, 3, "three", 30LL), 0);
    // The last reference goes; under ON_DEMAND a modified table is still saved when it is
    // destroyed.
    table_destroy(a);
    std::string bytes = read(file());
    // The header, then one type letter and one 4-byte size per column (3 × 5 bytes), then three
    // 32-byte rows.
    ASSERT_EQ(bytes.size(), kTableHeaderSize + 3 * 5 + 3 * 32u);
    EXPECT_EQ(bytes.substr(0, 8), "Zirka-DB");
    // The type letters follow the 24-byte header: d, s and l for the int, text and int64 columns.
    EXPECT_EQ(bytes.substr(24, 3), "dsl");

    Table* c = open();
    // Newest row first at insert time; the file keeps that order and loading restores it.
    EXPECT_EQ(keys(c), (std::vector<int>{3, 2, 1})) << "file order is table order";
    TableRow* two = table_selectPrimary(c, 2);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(tableRow_text(two, 1), "two-is-too-long-");
    tableRow_destroy(two);
    table_destroy(c);
}

TEST_F(TableTest, LoadRecovery) {
    Table* t = open();
    table_insert(t, 1, "a", 1LL);
    table_insert(t, 2, "b", 2LL);
    table_destroy(t);
    // good holds keys 2 and 1; good3 adds key 3 in front of them.
    const std::string good = read(file());
    t = open();
    table_insert(t, 3, "c", 3LL);
    table_destroy(t);
    const std::string good3 = read(file());

    // One scenario: the main and temporary file contents to plant (absent when empty), the keys
    // expected after opening, and which files must still exist afterwards.
    struct Case {
        const char* name;
        std::optional<std::string> main, tmp;
        std::vector<int> want;
        bool main_after, tmp_after;
    };
    std::string wrong_magic = good;
    // Each variant changes one header byte of good: the first magic byte, byte 9, byte 23, the
    // second type letter from 's' to 'd', and the byte at 31, where the second column's size
    // starts.
    wrong_magic[0] = 'X';
    std::string newer = good;
    newer[9] = 2;
    std::string other_layout = good;
    other_layout[23] = 40;
    std::string other_types = good;
    other_types[25] = 'd';
    std::string other_sizes = good;
    other_sizes[27 + 4] = 18;
    // A file whose header does not match is removed, and the table starts empty. A cut-off header
    // or a cut-off last row keeps the file and loads only the complete rows. A temporary file is
    // used only when complete, and is removed either way.
    const Case cases[] = {
        {.name = "no file",
         .main = {},
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "complete tmp preferred",
         .main = good,
         .tmp = good3,
         .want = {3, 2, 1},
         .main_after = true,
         .tmp_after = false},
        {.name = "partial tmp discarded",
         .main = good,
         .tmp = good3.substr(0, good3.size() - 5),
         .want = {2, 1},
         .main_after = true,
         .tmp_after = false},
        {.name = "wrong magic",
         .main = wrong_magic,
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "newer version",
         .main = newer,
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "other row size",
         .main = other_layout,
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "other column types",
         .main = other_types,
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "other column sizes",
         .main = other_sizes,
         .tmp = {},
         .want = {},
         .main_after = false,
         .tmp_after = false},
        {.name = "short header",
         .main = good.substr(0, 20),
         .tmp = {},
         .want = {},
         .main_after = true,
         .tmp_after = false},
        {.name = "short last row",
         .main = good.substr(0, good.size() - 1),
         .tmp = {},
         .want = {2},
         .main_after = true,
         .tmp_after = false},
    };
    // Both files are cleared first, so each case sees only what it plants.
    for (const Case& c : cases) {
        fs::remove(file());
        fs::remove(file() + ".tmp");
        if (c.main) write(file(), *c.main);
        if (c.tmp) write(file() + ".tmp", *c.tmp);
        Table* loaded = open("t", TIMER_SAVE_NEVER);
        ASSERT_NE(loaded, nullptr) << c.name;
        EXPECT_EQ(keys(loaded), c.want) << c.name;
        // Which files remain is part of the contract, since a removed main file loses its rows for
        // good.
        EXPECT_EQ(fs::exists(file()), c.main_after) << c.name;
        EXPECT_EQ(fs::exists(file() + ".tmp"), c.tmp_after) << c.name;
        table_destroy(loaded);
    }
}

// A table written on a machine of the other byte order keeps its values: its numbers (column
// sizes in the header, integer and double columns in the rows) are turned round at load.
TEST_F(TableTest, FileInTheOtherByteOrderIsConverted) {
    Table* t = open();
    // 258 is 0x102, so its four bytes reversed read as a different key, and a missed conversion
    // would lose the row; the int64 likewise has eight distinct bytes.
    table_insert(t, 1, "first", 0x0102030405060708LL);
    table_insert(t, 258, "second", -2LL);
    table_destroy(t);
    std::string f = read(file());
    // "%d:%16s%lld": columns at 0 (4 bytes), 4 (17) and 24 (8); 32-byte rows after the header,
    // three type letters and three 4-byte sizes.
    constexpr size_t kRows = 24 + 3 + 3 * 4, kRowSize = 32;
    ASSERT_EQ(f.size(), kRows + 2 * kRowSize);
    // Toggles the low bit of the byte that the final check compares with this machine's order, so
    // the file claims the other order.
    f[kTableOffByteOrder + 1] ^= 1;
    // 27, 31 and 35 are the three 4-byte column sizes after the type letters.
    for (size_t at : {size_t{27}, size_t{31}, size_t{35}})
        std::reverse(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 4));
    // In each row only the int key and the int64 are reversed; text bytes have no byte order.
    for (size_t row = kRows; row < f.size(); row += kRowSize) {
        std::reverse(f.begin() + static_cast<long>(row), f.begin() + static_cast<long>(row + 4));
        std::reverse(f.begin() + static_cast<long>(row + 24),
                     f.begin() + static_cast<long>(row + 32));
    }
    write(file(), f);

    // Read back, then checked: a failed check leaves no table open for the next test.
    t = open("t", TIMER_SAVE_ON_DEMAND);
    const std::vector<int> order = keys(t);
    struct Back {
        std::string text;
        long long number = 0;
    } back[2];
    for (int i = 0; i < 2; ++i) {
        // A missing row leaves its Back entry empty, so the checks below fail without reading a
        // null row.
        if (TableRow* row = table_selectPrimary(t, i == 0 ? 1 : 258)) {
            back[i] = {tableRow_text(row, 1), static_cast<long long>(tableRow_int64(row, 2))};
            tableRow_destroy(row);
        }
    }
    // Saved again, the file is in this machine's order.
    table_insert(t, 3, "third", 3LL);
    const int saved = table_save(t);
    table_destroy(t);
    // 258 was inserted last and so leads.
    EXPECT_EQ(order, (std::vector<int>{258, 1}));
    EXPECT_EQ(back[0].text, "first");
    EXPECT_EQ(back[0].number, 0x0102030405060708LL);
    EXPECT_EQ(back[1].text, "second");
    EXPECT_EQ(back[1].number, -2LL);
    EXPECT_EQ(saved, 0);
    // That byte holds 1 exactly when this machine is little-endian.
    EXPECT_EQ(read(file())[kTableOffByteOrder + 1], std::endian::native == std::endian::little);
}

TEST_F(TableTest, InsertReplaceAndCopyOnWrite) {
    Table* t = open("t", TIMER_SAVE_NEVER);
    ASSERT_EQ(table_insert(t, 1, "a", 1LL), 0);
    ASSERT_EQ(table_insert(t, 2, "b", 2LL), 0);
    EXPECT_EQ(table_insert(t, 1, "x", 9LL), -1) << "Insert twice";
    EXPECT_EQ(keys(t), (std::vector<int>{2, 1}));
    uint64_t mods = table_modifications(t);
    ASSERT_EQ(table_insertOrReplace(t, 1, "a", 1LL), 0);
    // Even an unchanged replace counts as a write: the row moves to the front and one modification
    // is added.
    EXPECT_EQ(keys(t), (std::vector<int>{1, 2})) << "identical replace moves to the front";
    EXPECT_EQ(table_modifications(t), mods + 1);

    // held keeps a reference to key 2's row, so the replace builds a new row instead of writing
    // into this one.
    TableRow* held = table_selectPrimary(t, 2);
    ASSERT_EQ(table_insertOrReplace(t, 2, "new", 5LL), 0);
    EXPECT_STREQ(tableRow_text(held, 1), "b") << "the holder's row is unchanged";
    TableRow* fresh = table_selectPrimary(t, 2);
    EXPECT_NE(fresh, held);
    EXPECT_STREQ(tableRow_text(fresh, 1), "new");
    // The arguments are first column 2, one column, key 1, and the new value 77.
    EXPECT_EQ(table_updatePrimaryColumn(t, 2, 1, 1, 77LL), 1);
    EXPECT_EQ(table_updatePrimaryColumn(t, 2, 1, 1, 77LL), 0) << "same bytes: no change";
    // Column 0 is the key, so the call changes nothing and returns 0.
    EXPECT_EQ(table_updatePrimaryColumn(t, 0, 1, 1, 5), 0) << "key columns cannot be updated";
    // fresh is key 2's row, still holding the 5 it was replaced with; the updates touched key 1.
    EXPECT_EQ(tableRow_int64(fresh, 2), 5);
    tableRow_destroy(held);
    tableRow_destroy(fresh);
    EXPECT_EQ(table_deletePrimary(t, 1), 1);
    EXPECT_EQ(table_deletePrimary(t, 1), 0);
    table_destroy(t);
}

int by_value(const TableRow* a, const TableRow* b) {
    int64_t x = tableRow_int64(a, 2), y = tableRow_int64(b, 2);
    // A three-way compare without subtraction, which could overflow for extreme int64 values.
    return (x > y) - (x < y);
}

TEST_F(TableTest, ComparatorOrderAndVisit) {
    // ALWAYS saves after every change, so the modification count below stays 0.
    Table* t = open("sorted", TIMER_SAVE_ALWAYS, by_value);
    for (int k : {5, 1, 3, 4, 2}) table_insert(t, k, "", static_cast<long long>(k * 10));
    EXPECT_EQ(keys(t), (std::vector<int>{1, 2, 3, 4, 5}));
    table_insertOrReplace(t, 1, "", 45LL);
    // Key 1 now carries 45 and moves between the rows with 40 and 50.
    EXPECT_EQ(keys(t), (std::vector<int>{2, 3, 4, 1, 5}));
    EXPECT_EQ(table_modifications(t), 0u) << "TIMER_SAVE_ALWAYS saved at once";
    table_destroy(t);
    t = open("sorted", TIMER_SAVE_NEVER, by_value);
    // Reopened, the rows come back in the saved order, already sorted.
    EXPECT_EQ(keys(t), (std::vector<int>{2, 3, 4, 1, 5}));

    int calls = 0;
    // The first call deletes its row and, lacking kVisitContinue, ends the visit after one row.
    auto visitor = +[](TableRow*, void* arg) {
        return ++*static_cast<int*>(arg) == 1 ? kVisitDelete : kVisitContinue;
    };
    table_lock(t);
    EXPECT_EQ(table_visit(t, nullptr, nullptr, visitor, &calls, 0), 1);
    table_unlock(t);
    EXPECT_EQ(keys(t), (std::vector<int>{3, 4, 1, 5}));
    calls = 0;
    // Backwards from the last row: the first call deletes row 5 and continues, and the second
    // returns 0 and stops, so two rows are visited.
    auto second = +[](TableRow*, void* arg) {
        return ++*static_cast<int*>(arg) == 1 ? kVisitDelete | kVisitContinue : 0;
    };
    table_lock(t);
    EXPECT_EQ(table_visit(t, nullptr, nullptr, second, &calls, 1), 2);
    table_unlock(t);
    EXPECT_EQ(keys(t), (std::vector<int>{3, 4, 1})) << "backwards: the last row went";
    table_destroy(t);
}

struct FailingWrites : StorageIo {
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        // With writes capped at 10 bytes, the saver must loop over short writes.
        if (size > 10) size = 10;  // short writes are retried
        if (offset >= fail_at) {
            errno = ENOSPC;
            return -1;
        }
        return StorageIo::pwrite(fd, data, size, offset);
    }
    off_t fail_at = 1 << 30;
};

TEST_F(TableTest, FailedSaveKeepsTheOldFileAndTheChanges) {
    Table* t = open();
    table_insert(t, 1, "a", 1LL);
    ASSERT_EQ(table_save(t), 0);
    const std::string before = read(file());
    FailingWrites io;
    // Writes cover bytes 0–9, 10–19 and 20–29; the fourth, at 30, fails inside the 39-byte header
    // and column description.
    io.fail_at = 30;
    storage_setIo(&io);
    table_insert(t, 2, "b", 2LL);
    EXPECT_EQ(table_save(t), -1);
    // The failed save leaves the old file as it was, removes its temporary file and keeps the
    // change counted.
    EXPECT_EQ(read(file()), before);
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
    EXPECT_EQ(table_modifications(t), 1u);
    io.fail_at = 1 << 30;
    // Once writes succeed again, the same pending change is saved.
    EXPECT_EQ(table_save(t), 0);
    storage_setIo(nullptr);
    table_destroy(t);
    t = open();
    EXPECT_EQ(keys(t), (std::vector<int>{2, 1}));
    table_destroy(t);
}

// Opens fail with `error` (reads of a file that is there fail with EIO when `error` is EIO).
struct FailingReads : StorageIo {
    int open(const char* path, int flags, mode_t mode) override {
        if (error != EIO) {
            errno = error;
            return -1;
        }
        return StorageIo::open(path, flags, mode);
    }
    ssize_t pread(int, void*, size_t, off_t) override {
        errno = EIO;
        return -1;
    }
    int error = EMFILE;
};

TEST_F(TableTest, AFileThatCannotBeReadFailsTheOpeningAndStays) {
    // Each failure is tried on the table file and on a temporary file holding the table.
    for (const bool tmp : {false, true}) {
        for (const int error : {EMFILE, EIO}) {
            SCOPED_TRACE(std::string(tmp ? "temporary file, " : "table file, ") +
                         std::strerror(error));
            Table* t = open();
            table_insert(t, 1, "a", 1LL);
            table_destroy(t);
            if (tmp) fs::rename(file(), file() + ".tmp");
            FailingReads io;
            io.error = error;
            storage_setIo(&io);
            EXPECT_EQ(open(), nullptr) << "an empty table would drop what the file lists";
            storage_setIo(nullptr);
            t = open();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(keys(t), std::vector<int>{1});
            // Deleting key 1 makes the next round start from an empty table.
            table_deletePrimary(t, 1);
            table_destroy(t);
        }
    }
}

TEST_F(TableTest, ZombieTableLivesUntilItsLastRowIsReleased) {
    // REGULARLY is a saving policy, so the destroy below writes the modified table.
    Table* t = open("z", TIMER_SAVE_REGULARLY);
    table_insert(t, 1, "a", 1LL);
    TableRow* row = table_selectPrimary(t, 1);
    List<TableRow>* sorted = nullptr;
    {
        List<TableRow>* rows = table_selectWhere(t, nullptr, nullptr);
        // sortRows references each row once more, so sorted still holds the row after rows is
        // destroyed.
        sorted = table_sortRows(rows, by_value);
        list_destroy(rows);
    }
    // This drops the table's last reference while row and sorted still hold the row: the table
    // closes, but it stays allocated.
    table_destroy(t);
    EXPECT_TRUE(fs::exists(file("z")));
    EXPECT_STREQ(tableRow_text(row, 1), "a");
    // Releases sorted's reference, which leaves row's as the last one.
    list_destroy(sorted);
    tableRow_destroy(row);  // frees the table (checked by the sanitizer build)
}

}  // namespace
