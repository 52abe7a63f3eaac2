/*
 * Keeps tables of fixed-size rows whose layout is parsed from a printf-like format, indexes each
 * row by the bytes of its leading key columns in a hash table whose list order serves every scan,
 * and persists each named table to one file. S_table_create parses the format, loads the file
 * (preferring a complete temporary file left by an interrupted save) and registers the table in
 * its database; a later create of the same name shares it through a reference count. Writes pack
 * variadic arguments into a zeroed row image, compare it bytewise, put changed rows at the front
 * or at the comparator's position, and count a modification that the save policy turns into an
 * immediate, timed or explicit save. Readers get rows with an extra reference; a row still held is
 * copied before it changes, and a table dropped while rows are out stays a zombie until
 * tableRow_destroy releases the last one.
 */
#include "falcrin_net/storage/table.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/util/hash.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/timer/timer.h"
#include "portability/pt_file.h"
#include "portability/pt_thread.h"

// One directory of table files; table_path joins dir, prefix, table name and suffix, and a save
// writes that path plus tmp_suffix first. `lock` guards `tables`, the list S_table_create searches
// by name.
struct sk_database {
    std::string name;
    std::string dir;  // with trailing '/'
    std::string prefix;
    std::string suffix;
    std::string tmp_suffix = ".tmp";
    sk::pt::Mutex lock;
    std::vector<Table*> tables;
};

namespace {

sk_log_info log_handle;
// The two databases handed out by sk_db() and sk_sdb(); table_initDatabases fills in their names
// and directories.
sk_database db_main;
sk_database db_storage;
// Lets only one table_sortRows run at a time.
sk::pt::Mutex sort_lock;

// Sizes per type: 'd' 4 bytes aligned to 4, 'l' (from %lld) and 'f' 8 bytes aligned to 8, 's'
// width + 1 bytes for the terminator, 'b' width raw bytes aligned to 8.
struct Column {
    char type;  // 'd' 'l' 'f' 's' 'b'
    uint32_t size;
    uint32_t offset;
};

// The key is a prefix of the row: key_size is the end of the last key column, so hashing and
// comparing key_size bytes covers every key column and the padding between them. `offsets` repeats
// the column offsets in one array that each TableRow points at.
struct Schema {
    std::vector<Column> columns;
    std::vector<uint32_t> offsets;
    uint32_t row_size = 0;
    int key_columns = 0;
    uint32_t key_size = 0;

    uint32_t end_of(int c) const { return columns[c].offset + columns[c].size; }
};

// Rounds up to a multiple of `a`: align_up(4, 8) = 8, align_up(13, 1) = 13.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Example: "%d%lld:%16s" gives 'd' at 0 (4 bytes), 'l' aligned up to 8 (row_size 16), then ':'
// sets key_columns 2 and key_size 16, then 's' of 17 bytes at 16, so row_size 33. The row's end is
// not padded.
std::optional<Schema> parse_format(const char* format) {
    Schema s;
    const char* p = format;
    // A ':' before the first column: the key is empty (every row has the same key).
    const bool empty_key = *p == ':';
    if (empty_key) ++p;
    while (*p != '\0') {
        const char* column = p;
        auto fail = [&] {
            SK_LOG(&log_handle, kLogErr, "Error in format: %s", column);
            return std::nullopt;
        };
        if (*p != '%') return fail();
        ++p;
        uint32_t width = 0;
        bool has_width = false;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + static_cast<uint32_t>(*p++ - '0');
            has_width = true;
            // Checked after each digit, so width stays below 2^28 and cannot wrap before the
            // check.
            if (width > (1u << 24)) return fail();
        }
        Column c{};
        uint32_t align = 1;
        if (*p == 'd') {
            c = {.type = 'd', .size = 4, .offset = 0};
            align = 4;
            ++p;
        } else if (std::strncmp(p, "lld", 3) == 0) {
            c = {.type = 'l', .size = 8, .offset = 0};
            align = 8;
            p += 3;
        } else if (*p == 'f') {
            c = {.type = 'f', .size = 8, .offset = 0};
            align = 8;
            ++p;
        } else if (*p == 's' && has_width) {
            c = {.type = 's', .size = width + 1, .offset = 0};
            ++p;
        } else if (*p == 'b' && has_width && width > 0) {
            c = {.type = 'b', .size = width, .offset = 0};
            align = 8;
            ++p;
        } else {
            return fail();
        }
        c.offset = align_up(s.row_size, align);
        s.row_size = c.offset + c.size;
        s.columns.push_back(c);
        s.offsets.push_back(c.offset);
        // The last ':' ends the key: a key may span several columns marked one by one.
        if (*p == ':') {
            s.key_columns = static_cast<int>(s.columns.size());
            s.key_size = s.row_size;
            ++p;
        }
    }
    // An empty format, or one that is only ":", has no columns and fails.
    if (s.columns.empty()) {
        SK_LOG(&log_handle, kLogErr, "Error in format: %s", format);
        return std::nullopt;
    }
    // With a leading ':' and no later one the key stays 0 bytes: key_hash is the same for every
    // row and the zero-length memcmp in find_key matches any row, so insert finds any existing row
    // as the duplicate.
    if (s.key_columns == 0 && !empty_key) {  // no ':' : the whole row is the key
        s.key_columns = static_cast<int>(s.columns.size());
        s.key_size = s.row_size;
    }
    return s;
}

// Copies the values of columns first..last from `ap` into `image`, zeroing their bytes (padding
// between them included) first.
void pack_columns(const Schema& s, int first, int last, uint8_t* image, va_list ap) {
    // Arguments are read in column order, one per column: int for 'd', long long for 'l', double
    // for 'f', const char* for 's' and a pointer to the column's size bytes for 'b'. The memset
    // makes padding and unset bytes zero, which key_hash and the bytewise compares rely on; a text
    // is cut at size - 1 bytes so the last zero byte stays its terminator (a "%8s" column of 9
    // bytes keeps 8 characters of "abcdefghij"), and a null pointer leaves the column zeroed.
    if (last < first) return;  // an empty key
    uint32_t begin = s.columns[first].offset;
    std::memset(image + begin, 0, s.end_of(last) - begin);
    for (int i = first; i <= last; ++i) {
        const Column& c = s.columns[i];
        uint8_t* dst = image + c.offset;
        switch (c.type) {
            case 'd': {
                int32_t v = va_arg(ap, int);
                std::memcpy(dst, &v, 4);
                break;
            }
            case 'l': {
                int64_t v = va_arg(ap, long long);
                std::memcpy(dst, &v, 8);
                break;
            }
            case 'f': {
                double v = va_arg(ap, double);
                std::memcpy(dst, &v, 8);
                break;
            }
            case 's': {
                const char* v = va_arg(ap, const char*);
                if (v != nullptr) std::memcpy(dst, v, strnlen(v, c.size - 1));
                break;
            }
            default: {
                const void* v = va_arg(ap, const void*);
                if (v != nullptr) std::memcpy(dst, v, c.size);
                break;
            }
        }
    }
}

}  // namespace

// refCount counts holders from S_table_create; outstanding counts row references handed out by
// reference(); modified counts changes since the last successful save; zombie marks a table whose
// last holder left while rows were still out, which tableRow_destroy then frees. The order of
// `rows`' list is the order every scan walks and every save writes.
struct Table {
    std::string name;
    bool anonymous = false;
    sk_database* db = nullptr;
    int policy = TIMER_SAVE_NEVER;
    sk_handle_t timer = kInvalidHandle;
    sk::pt::Mutex lock;
    HashTable<TableRow>* rows = nullptr;
    table_comparator_t comparator = nullptr;
    int refCount = 1;
    int outstanding = 0;
    uint64_t modified = 0;
    bool zombie = false;
    Schema schema;
};

namespace {

using Entry = sHashTableNode<TableRow>;

// Header and data in one allocation, the data right after the TableRow. refCount 1 is the table's
// own reference; `offsets` points into the table's schema.
TableRow* make_row(Table* t, const uint8_t* image) {
    void* mem = std::malloc(sizeof(TableRow) + t->schema.row_size);
    if (mem == nullptr) return nullptr;
    auto* row = static_cast<TableRow*>(mem);
    row->refCount = 1;
    row->offsets = t->schema.offsets.data();
    row->table = t;
    row->data = reinterpret_cast<uint8_t*>(row + 1);
    std::memcpy(row->data, image, t->schema.row_size);
    return row;
}

void free_row(TableRow* row) { std::free(row); }

// REQUIRES: the table's lock.
void unref_row(TableRow* row) {
    if (--row->refCount == 0) free_row(row);
}

// Drops the table's reference on each row before destroying the hash table and the Table itself.
void free_table(Table* t) {
    if (t->rows != nullptr) {
        for (Entry* e = t->rows->head; e != nullptr; e = e->next) unref_row(e->item);
        hashTable_destroy(t->rows);
    }
    delete t;
}

uint32_t key_hash(const Table* t, const uint8_t* image) {
    return hash_string(reinterpret_cast<const char*>(image), t->schema.key_size);
}

// hashTable_find with a previous entry continues among the entries of the same hash; the hash and
// key bytes are compared again to skip collisions.
Entry* find_key(const Table* t, const uint8_t* image) {
    uint32_t h = key_hash(t, image);
    for (Entry* e = hashTable_find(t->rows, nullptr, h); e != nullptr;
         e = hashTable_find(t->rows, e, h)) {
        if (e->hash == h && std::memcmp(e->item->data, image, t->schema.key_size) == 0) return e;
    }
    return nullptr;
}

int sign(int v) { return (v > 0) - (v < 0); }

// The first row (other than `skip`) at which `probe` belongs by the comparator: the comparator
// gives 0 there, or its sign changes from the row before (the sign before the first row counts
// as negative). Null: the end.
Entry* comparator_point(Table* t, const TableRow* probe, const Entry* skip) {
    int prev = -1;
    for (Entry* e = t->rows->head; e != nullptr; e = e->next) {
        if (e == skip) continue;
        int s = sign(t->comparator(e->item, probe));
        if (s == 0 || s != prev) return e;
        prev = s;
    }
    return nullptr;
}

// Holds a table's lock; ok() is false when it could not be taken. The lock analysis takes it as
// held from construction on: every caller checks ok() first.
class SCOPED_CAPABILITY TableLock {
  public:
    // On failure t_ becomes null so the destructor does not unlock a mutex it never took.
    explicit TableLock(Table* t) ACQUIRE(t->lock) NO_THREAD_SAFETY_ANALYSIS : t_(t) {
        int err = t_->lock.lock_checked();
        if (err != 0) {
            SK_LOG(&log_handle, kLogEmerg, "LOCK(): pthread_mutex_lock() failed: %s",
                   std::strerror(err));
            t_ = nullptr;
        }
    }
    ~TableLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (t_ != nullptr) {
            int err = t_->lock.unlock_checked();
            if (err != 0)
                SK_LOG(&log_handle, kLogEmerg, "UNLOCK(): pthread_mutex_unlock() failed: %s",
                       std::strerror(err));
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool ok() const { return t_ != nullptr; }

  private:
    Table* t_;
};

// A big-endian number of the file's header, or 0 past the end of `f` (callers check the size).
uint32_t header_number(std::span<const uint8_t> f, std::size_t at, std::size_t width) {
    return static_cast<uint32_t>(wireField_getUint(f, at, width).value_or(0));
}

// Written into the header as 1 on a little-endian machine and 0 otherwise; the load compares it
// with its own value to see whether the sizes and rows need their bytes reversed.
constexpr uint16_t kThisByteOrder = std::endian::native == std::endian::little ? 1 : 0;

// Turns the numbers of a row written in the other byte order into this machine's; texts and byte
// columns are the same in both.
void swap_row_numbers(const Schema& s, uint8_t* row) {
    for (const Column& c : s.columns) {
        if (c.type == 'd') std::reverse(row + c.offset, row + c.offset + 4);
        if (c.type == 'l' || c.type == 'f') std::reverse(row + c.offset, row + c.offset + 8);
    }
}

// Layout: the header with numbers written by wireField_put, one type byte per column,
// kTableColumnSizeBytes of each column size, then every row in list order as raw bytes, padding
// included. Column sizes and rows are in this machine's byte order, which the header records.
// Example: 3 columns and 2 rows of 33 bytes take kTableHeaderSize + 3 * (1 +
// kTableColumnSizeBytes) + 66 bytes.
std::vector<uint8_t> file_image(const Table* t) {
    const Schema& s = t->schema;
    const size_t ncols = s.columns.size();
    std::vector<uint8_t> out(kTableHeaderSize + ncols * (1 + kTableColumnSizeBytes) +
                             static_cast<size_t>(t->rows->count) * s.row_size);
    uint8_t* p = out.data();
    std::memcpy(p + kTableOffMagic, kTableMagic.data(), kTableMagic.size());
    wireField_putU16(out, kTableOffVersion, kTableVersion);
    wireField_putU16(out, kTableOffByteOrder, kThisByteOrder);
    wireField_putU16(out, kTableOffColumns, static_cast<uint16_t>(ncols));
    wireField_putU16(out, kTableOffKeyColumns, static_cast<uint16_t>(s.key_columns));
    wireField_putU32(out, kTableOffRows, static_cast<uint32_t>(t->rows->count));
    wireField_putU32(out, kTableOffRowSize, s.row_size);
    p += kTableHeaderSize;
    for (const Column& c : s.columns) *p++ = static_cast<uint8_t>(c.type);
    for (const Column& c : s.columns) {
        std::memcpy(p, &c.size, kTableColumnSizeBytes);
        p += kTableColumnSizeBytes;
    }
    for (const Entry* e = t->rows->head; e != nullptr; e = e->next) {
        std::memcpy(p, e->item->data, s.row_size);
        p += s.row_size;
    }
    return out;
}

// Temporary file, fsync, rename over the table file, fsync of the directory. A failed write
// removes the temporary file so that a later load never prefers a partial one.
// REQUIRES: the table's lock.
int S_table_save(Table* t) {
    const std::string path = table_path(t);
    const std::string tmp = path + t->db->tmp_suffix;
    StorageIo& io = storage_io();
    IoFd fd(io.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd) {
        SK_LOG(&log_handle, kLogErr, "%s: Unable to open file %s for writing", t->name.c_str(),
               tmp.c_str());
        return -1;
    }
    std::vector<uint8_t> image = file_image(t);
    if (!storage_pwriteAll(fd.get(), image, 0) || io.fsync(fd.get()) != 0 || fd.reset() != 0) {
        SK_LOG(&log_handle, kLogErr, "%s: Write error", t->name.c_str());
        fd.reset();
        io.unlink(tmp.c_str());
        return -1;
    }
    if (io.rename(tmp.c_str(), path.c_str()) != 0) {
        SK_LOG(&log_handle, kLogEmerg, "%s --> %s: file-swap failed, we are screwed", tmp.c_str(),
               path.c_str());
        return -1;
    }
    io.sync_dir(path);
    t->modified = 0;
    SK_LOG(&log_handle, kLogDebug, "%s, saved %d rows", t->name.c_str(), t->rows->count);
    return 0;
}

// The whole file, or nullopt when there is none. `*error` takes the errno when it is there but
// cannot be read (no descriptor left, an I/O error), which the caller must not take for an empty
// table.
std::optional<std::vector<uint8_t>> read_whole(const std::string& path, int* error) {
    IoFd fd(storage_io().open(path.c_str(), O_RDONLY, 0));
    if (!fd) {
        if (errno != ENOENT) *error = errno;
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = storage_preadFull(fd.get(), buf, static_cast<off_t>(out.size()));
        if (n < 0) *error = errno;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    return out;
}

// True when `f` holds a header of this schema and exactly the rows it announces.
bool complete_file(const Table* t, const std::vector<uint8_t>& f) {
    const Schema& s = t->schema;
    if (f.size() < kTableHeaderSize ||
        std::memcmp(f.data(), kTableMagic.data(), kTableMagic.size()) != 0)
        return false;
    if (header_number(f, kTableOffColumns, 2) != s.columns.size() ||
        header_number(f, kTableOffRowSize, 4) != s.row_size)
        return false;
    uint64_t want = kTableHeaderSize + s.columns.size() * (1 + kTableColumnSizeBytes) +
                    uint64_t{header_number(f, kTableOffRows, 4)} * s.row_size;
    return f.size() == want;
}

enum class LoadResult { kOk, kFailed };

// REQUIRES: the database lock; the table is not yet visible to others.
LoadResult S_table_load(Table* t) {
    const std::string path = table_path(t);
    const std::string tmp = path + t->db->tmp_suffix;
    StorageIo& io = storage_io();
    // A file that is there but cannot be read fails the load: starting empty would have the
    // table's owner drop what the file lists.
    int error = 0;
    std::optional<std::vector<uint8_t>> file = read_whole(tmp, &error);
    // A temporary file that could not be opened or read sets `error` and skips straight to the
    // failure below, so the table file is not read in its place.
    if (file && error == 0) {
        if (complete_file(t, *file)) {
            SK_LOG(&log_handle, kLogWarning, "%s: Loading old file", t->name.c_str());
            // The complete temporary file replaces the table file in one step.
            if (io.rename(tmp.c_str(), path.c_str()) == 0) io.sync_dir(path);
        } else {
            // A crash while it was written: the table file is the last complete save.
            SK_LOG(&log_handle, kLogWarning, "%s: Discarding incomplete file %s", t->name.c_str(),
                   tmp.c_str());
            io.unlink(tmp.c_str());
            file = read_whole(path, &error);
        }
    } else if (error == 0) {
        file = read_whole(path, &error);
    }
    if (error != 0) {
        SK_LOG(&log_handle, kLogErr, "%s: Unable to read the table file: %s", t->name.c_str(),
               std::strerror(error));
        return LoadResult::kFailed;
    }
    // No file at all: a new, empty table.
    if (!file) return LoadResult::kOk;
    const std::vector<uint8_t>& f = *file;
    const Schema& s = t->schema;
    auto drop_files = [&] {
        io.unlink(path.c_str());
        io.unlink(tmp.c_str());
        return LoadResult::kOk;
    };
    // Too short for a header: the table starts empty but the file is left where it is.
    if (f.size() < kTableHeaderSize) {
        SK_LOG(&log_handle, kLogErr, "%s: Read error (header)", t->name.c_str());
        return LoadResult::kOk;
    }
    if (std::memcmp(f.data(), kTableMagic.data(), kTableMagic.size()) != 0 ||
        header_number(f, kTableOffVersion, 2) > kTableVersion) {
        SK_LOG(&log_handle, kLogErr, "%s: File was not a table file that we can understand",
               t->name.c_str());
        return drop_files();
    }
    const size_t ncols = s.columns.size();
    if (header_number(f, kTableOffColumns, 2) != ncols ||
        static_cast<int>(header_number(f, kTableOffKeyColumns, 2)) != s.key_columns ||
        header_number(f, kTableOffRowSize, 4) != s.row_size) {
        SK_LOG(&log_handle, kLogErr, "%s: Table format does not match file header",
               t->name.c_str());
        return drop_files();
    }
    // A file of the other byte order is read with its numbers turned round, not misread; the
    // next save writes it in this machine's order.
    const bool swapped = header_number(f, kTableOffByteOrder, 2) != kThisByteOrder;
    if (swapped)
        SK_LOG(&log_handle, kLogErr, "%s: File format is in an unsupported byte order",
               t->name.c_str());
    size_t pos = kTableHeaderSize;
    // Room for one type byte and one size per column before they are compared.
    if (f.size() < pos + ncols * (1 + kTableColumnSizeBytes)) {
        SK_LOG(&log_handle, kLogErr, "%s: Read error (format)", t->name.c_str());
        return drop_files();
    }
    for (size_t i = 0; i < ncols; ++i) {
        if (f[pos + i] != static_cast<uint8_t>(s.columns[i].type)) {
            SK_LOG(&log_handle, kLogErr, "%s: Table format does not match file (%s)",
                   t->name.c_str(), "column types");
            return drop_files();
        }
    }
    pos += ncols;
    for (size_t i = 0; i < ncols; ++i) {
        uint32_t size;
        std::memcpy(&size, f.data() + pos + i * kTableColumnSizeBytes, kTableColumnSizeBytes);
        // Sizes are written in the writer's byte order, so a swapped file's are reversed before
        // the compare.
        if (swapped) size = __builtin_bswap32(size);
        if (size != s.columns[i].size) {
            SK_LOG(&log_handle, kLogErr, "%s: Table format does not match file (%s)",
                   t->name.c_str(), "column sizes");
            return drop_files();
        }
    }
    pos += ncols * kTableColumnSizeBytes;
    const uint32_t nrows = header_number(f, kTableOffRows, 4);
    std::vector<uint8_t> image(s.row_size);
    for (uint32_t r = 0; r < nrows; ++r, pos += s.row_size) {
        // Cannot wrap: pos is advanced only after a whole row fitted, so it never passes the
        // file's end. A truncated file keeps the rows read before it.
        if (f.size() - pos < s.row_size) {
            SK_LOG(&log_handle, kLogErr, "%s: Read error (row %d)", t->name.c_str(),
                   static_cast<int>(r));
            break;
        }
        std::memcpy(image.data(), f.data() + pos, s.row_size);
        if (swapped) swap_row_numbers(s, image.data());
        TableRow* row = make_row(t, image.data());
        // A null position puts each row at the end, so the list keeps the file's order, which is
        // the order of the last save.
        if (row == nullptr || hashTable_insert(t->rows, static_cast<Entry*>(nullptr), row,
                                               key_hash(t, row->data)) != kHashOk) {
            if (row != nullptr) free_row(row);
            SK_LOG(&log_handle, kLogErr, "%s: Loading failed, internal error", t->name.c_str());
            return LoadResult::kFailed;
        }
    }
    // stable_sort keeps the file's order among rows the comparator calls equal; moving each entry
    // to the end in sorted order rebuilds the list in that order.
    if (t->comparator != nullptr && t->rows->count > 1) {
        std::vector<Entry*> order;
        for (Entry* e = t->rows->head; e != nullptr; e = e->next) order.push_back(e);
        std::stable_sort(order.begin(), order.end(), [t](const Entry* a, const Entry* b) {
            return t->comparator(a->item, b->item) < 0;
        });
        for (Entry* e : order) hashTable_moveBefore(t->rows, e, static_cast<Entry*>(nullptr));
    }
    SK_LOG(&log_handle, kLogDebug, "%s, Loaded %d rows, %d columns, %d bytes per row",
           t->name.c_str(), t->rows->count, static_cast<int>(ncols), static_cast<int>(s.row_size));
    return LoadResult::kOk;
}

// Saves only when something changed since the last save, under the table's lock like every other
// writer.
void save_timer_handler(uint64_t, void* arg) {
    auto* t = static_cast<Table*>(arg);
    TableLock lock(t);
    if (lock.ok() && t->modified != 0) S_table_save(t);
}

// Only a named table under TIMER_SAVE_REGULARLY gets a timer; when it cannot be created or
// started, the table saves after each change instead.
void start_policy(Table* t, int policy) {
    t->policy = policy;
    if (policy != TIMER_SAVE_REGULARLY || t->anonymous) return;
    t->timer = sk_fw_timer_create(kTableSaveIntervalMs, save_timer_handler, t, 1);
    if (t->timer == kInvalidHandle || sk_fw_timer_start(t->timer) != kTimerOk) {
        SK_LOG(&log_handle, kLogEmerg,
               "Error in creating timer for TIMER_SAVE_REGULARLY, using TIMER_SAVE_ALWAYS");
        t->timer = kInvalidHandle;
        t->policy = TIMER_SAVE_ALWAYS;
    }
}

void stop_timer(Table* t) {
    if (t->timer != kInvalidHandle) sk_fw_timer_destroy(t->timer);
    t->timer = kInvalidHandle;
}

// REQUIRES: the table's lock. Saves at once under TIMER_SAVE_ALWAYS.
void after_change(Table* t) {
    if (t->policy == TIMER_SAVE_ALWAYS && t->modified != 0 && !t->anonymous) S_table_save(t);
}

// Every row handed to a caller counts on the row and on the table; tableRow_destroy undoes both.
void reference(Table* t, TableRow* row) {
    ++row->refCount;
    ++t->outstanding;
}

// Writes `image`'s bytes [begin, end) into the row of `e` (on a copy when someone holds it).
void write_row(Table* t, Entry* e, const uint8_t* image, uint32_t begin, uint32_t end) {
    TableRow* row = e->item;
    if (row->refCount < 2) {
        std::memcpy(row->data + begin, image + begin, end - begin);
        return;
    }
    SK_LOG(&log_handle, kLogDebug, "copy-on-write");
    std::vector<uint8_t> merged(row->data, row->data + t->schema.row_size);
    std::memcpy(merged.data() + begin, image + begin, end - begin);
    TableRow* copy = make_row(t, merged.data());
    if (copy == nullptr) return;
    unref_row(row);
    e->item = copy;
}

// All columns are packed before the lock is taken. Without a comparator a new or changed row goes
// to the front of the list; with one, to comparator_point. Returns 0, or -1 when the lock or an
// allocation fails, or the key exists and `replace` is false.
int insert_or_replace(Table* t, bool replace, va_list ap) {
    std::vector<uint8_t> image(t->schema.row_size, 0);
    pack_columns(t->schema, 0, static_cast<int>(t->schema.columns.size()) - 1, image.data(), ap);
    TableLock lock(t);
    if (!lock.ok()) return -1;
    Entry* same = find_key(t, image.data());
    Entry* point = t->rows->head;
    if (t->comparator != nullptr) {
        TableRow probe{
            .refCount = 1, .offsets = t->schema.offsets.data(), .table = t, .data = image.data()};
        point = comparator_point(t, &probe, nullptr);
    }
    if (same == nullptr) {
        TableRow* row = make_row(t, image.data());
        if (row == nullptr) return -1;
        SK_LOG(&log_handle, kLogDebug, "Inserting row...");
        if (hashTable_insert(t->rows, point, row, key_hash(t, image.data())) != kHashOk) {
            free_row(row);
            return -1;
        }
        ++t->modified;
        after_change(t);
        return 0;
    }
    if (!replace) {
        SK_LOG(&log_handle, kLogErr, "Insert twice");
        return -1;
    }
    SK_LOG(&log_handle, kLogDebug, "Replacing row...");
    const uint32_t key = t->schema.key_size, size = t->schema.row_size;
    // Compares only the bytes after the key: with key_size 16 and row_size 33 that is bytes 16 to
    // 32. An identical row is moved to the front and counted as a change without a comparator, and
    // left untouched with one.
    if (std::memcmp(same->item->data + key, image.data() + key, size - key) == 0) {
        if (t->comparator != nullptr) return 0;
        hashTable_moveBefore(t->rows, same, t->rows->head);
        ++t->modified;
        after_change(t);
        return 0;
    }
    write_row(t, same, image.data(), key, size);
    // The row is placed against the others without itself, since its own old position would stop
    // the comparator walk.
    if (t->comparator != nullptr) point = comparator_point(t, same->item, same);
    hashTable_moveBefore(t->rows, same, point);
    ++t->modified;
    after_change(t);
    return 0;
}

// Sets columns first..last of one row from `image`. 1 when it changed, else 0.
int update_one(Table* t, Entry* e, const uint8_t* image, int first, int last) {
    // Unlike a replace, an unchanged row returns 0 even when it is moved to the front.
    const uint32_t begin = t->schema.columns[first].offset, end = t->schema.end_of(last);
    if (std::memcmp(e->item->data + begin, image + begin, end - begin) == 0) {
        if (t->comparator == nullptr) hashTable_moveBefore(t->rows, e, t->rows->head);
        return 0;
    }
    write_row(t, e, image, begin, end);
    Entry* point = t->comparator != nullptr ? comparator_point(t, e->item, e) : t->rows->head;
    hashTable_moveBefore(t->rows, e, point);
    return 1;
}

// Only non-key columns may be updated: write_row does not rehash, so changed key bytes would leave
// the entry under its old hash.
bool valid_update(const Table* t, int first, int last) {
    return first >= t->schema.key_columns && last >= first &&
           last < static_cast<int>(t->schema.columns.size());
}

// Takes no lock; its callers hold the table's lock. An invalid range returns -1 before any
// argument is read. Matches are collected before any update because update_one moves entries,
// which would disturb a forward walk.
int update_columns(Table* t, table_filter_t filter, void* arg, int first, int last, va_list ap) {
    if (!valid_update(t, first, last)) return -1;
    std::vector<uint8_t> image(t->schema.row_size, 0);
    pack_columns(t->schema, first, last, image.data(), ap);
    std::vector<Entry*> accepted;
    for (Entry* e = t->rows->head; e != nullptr; e = e->next)
        if (filter == nullptr || filter(e->item, arg) != 0) accepted.push_back(e);
    int changed = 0;
    // Walking backwards keeps the accepted rows' relative order when each moves to the front.
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
        changed += update_one(t, *it, image.data(), first, last);
    SK_LOG(&log_handle, kLogDebug, "%s: %d affected rows, %d modified rows, %d bytes per row",
           t->name.c_str(), static_cast<int>(accepted.size()), changed,
           static_cast<int>(t->schema.row_size));
    t->modified += static_cast<uint64_t>(changed);
    if (changed != 0) after_change(t);
    return changed;
}

// Drops only the table's reference; a reader holding the row keeps it.
void remove_entry(Table* t, Entry* e) {
    unref_row(e->item);
    hashTable_removeEntry(t->rows, e);
}

// Reads only the key columns' arguments; the rest of the image stays zeroed, so a caller can pack
// other columns into it from the same list.
Entry* find_by_key_args(Table* t, va_list ap, std::vector<uint8_t>* image) {
    image->assign(t->schema.row_size, 0);
    pack_columns(t->schema, 0, t->schema.key_columns - 1, image->data(), ap);
    return find_key(t, image->data());
}

}  // namespace

// --- Databases

int table_initDatabases(const std::string& dbroot) {
    sk_log_initLog(&log_handle, "sk_table");
    std::string root = dbroot;
    if (!root.empty() && root.back() != '/') root += '/';
    int rc = 0;
    for (auto [db, name] : {std::pair{&db_main, "sk_db"}, std::pair{&db_storage, "sk_sdb"}}) {
        db->name = name;
        db->dir = root + name + "/";
        if (!sk::pt::make_dirs(root + name)) rc = -1;
    }
    return rc;
}

sk_database* sk_db() { return &db_main; }
sk_database* sk_sdb() { return &db_storage; }
const std::string& table_databaseDir(const sk_database* db) { return db->dir; }

// Example with empty prefix and suffix: dir "/data/sk_db/" and name "foo" give "/data/sk_db/foo".
std::string table_path(const Table* t) {
    return t->db->dir + t->db->prefix + t->name + t->db->suffix;
}

// --- Life cycle

Table* S_table_create(sk_database* db, const char* name, const char* format, int save_policy,
                      table_comparator_t comparator) {
    // An existing table of the same name is shared: its format and comparator stay, and the policy
    // changes only to a larger value, after pending changes are saved under the old one. A null
    // name makes an anonymous table that is never loaded, saved or timed.
    std::lock_guard db_lock(db->lock);
    if (name != nullptr) {
        for (Table* t : db->tables) {
            if (t->name != name) continue;
            TableLock lock(t);
            if (!lock.ok()) return nullptr;
            ++t->refCount;
            if (save_policy > t->policy) {
                if (t->modified != 0 && t->policy != TIMER_SAVE_NEVER) S_table_save(t);
                stop_timer(t);
                start_policy(t, save_policy);
            }
            return t;
        }
    }
    // A null format parses as empty, which fails.
    std::optional<Schema> schema = parse_format(format != nullptr ? format : "");
    if (!schema) return nullptr;
    auto t = std::make_unique<Table>();
    t->anonymous = name == nullptr;
    t->name = name != nullptr ? name : "anonymous";
    t->db = db;
    t->comparator = comparator;
    t->schema = std::move(*schema);
    t->rows = hashTable_create<TableRow>(nullptr);
    if (t->rows == nullptr) return nullptr;
    // A failed load frees the table along with any rows already inserted; the table joins the
    // database only after its load succeeded.
    if (!t->anonymous && S_table_load(t.get()) != LoadResult::kOk) {
        free_table(t.release());
        return nullptr;
    }
    start_policy(t.get(), t->anonymous ? TIMER_SAVE_NEVER : save_policy);
    SK_LOG(&log_handle, kLogDebug,
           "Table created: \"%s\", %d columns, %d bytes per row, primary key: %d fields, %d bytes",
           t->name.c_str(), static_cast<int>(t->schema.columns.size()),
           static_cast<int>(t->schema.row_size), t->schema.key_columns,
           static_cast<int>(t->schema.key_size));
    db->tables.push_back(t.get());
    return t.release();
}

// Saves pending changes on every call, even while other holders remain. The last holder stops the
// timer before the table can be freed, since the timer's handler uses the table, and removes it
// from its database; when readers still hold rows the table becomes a zombie and tableRow_destroy
// frees it.
void table_destroy(Table* t) {
    if (t == nullptr) return;
    int refs;
    {
        TableLock lock(t);
        if (!lock.ok()) return;
        SK_LOG(&log_handle, kLogDebug, "%s, refCount=%d, rowCount=%d", t->name.c_str(), t->refCount,
               t->rows->count);
        if (t->modified != 0 && t->policy != TIMER_SAVE_NEVER && !t->anonymous) S_table_save(t);
        refs = --t->refCount;
    }
    if (refs > 0) return;
    stop_timer(t);
    {
        std::lock_guard db_lock(t->db->lock);
        std::erase(t->db->tables, t);
    }
    bool free_now;
    {
        TableLock lock(t);
        free_now = t->outstanding <= 0;
        t->zombie = !free_now;
    }
    if (free_now) free_table(t);
}

// Returns -1 for a table that is in-memory or never saves, when the lock fails or the write fails,
// and 0 when nothing changed since the last save.
int table_save(Table* t) {
    if (t->policy == TIMER_SAVE_NEVER || t->anonymous) {
        SK_LOG(&log_handle, kLogWarning, "Table was created in-memory. Not saving.");
        return -1;
    }
    TableLock lock(t);
    if (!lock.ok()) return -1;
    if (t->timer != kInvalidHandle) sk_fw_timer_stop(t->timer);
    int rc = t->modified != 0 ? S_table_save(t) : 0;
    if (t->timer != kInvalidHandle) sk_fw_timer_start(t->timer);
    return rc;
}

// --- Rows

int table_insert(Table* t, ...) {
    va_list ap;
    va_start(ap, t);
    int rc = insert_or_replace(t, false, ap);
    va_end(ap);
    return rc;
}

int table_insertOrReplace(Table* t, ...) {
    va_list ap;
    va_start(ap, t);
    int rc = insert_or_replace(t, true, ap);
    va_end(ap);
    return rc;
}

// Takes only the key columns' values. A row found is returned with a reference that the caller
// must give back with tableRow_destroy.
TableRow* table_selectPrimary(Table* t, ...) {
    va_list ap;
    va_start(ap, t);
    std::vector<uint8_t> image;
    TableLock lock(t);
    Entry* e = lock.ok() ? find_by_key_args(t, ap, &image) : nullptr;
    va_end(ap);
    if (e == nullptr) return nullptr;
    reference(t, e->item);
    return e->item;
}

// The first match in list order: the most recently changed row without a comparator, else
// comparator order.
TableRow* table_selectFirst(Table* t, table_filter_t filter, void* arg) {
    TableLock lock(t);
    if (!lock.ok()) return nullptr;
    for (Entry* e = t->rows->head; e != nullptr; e = e->next) {
        if (filter == nullptr || filter(e->item, arg) != 0) {
            reference(t, e->item);
            return e->item;
        }
    }
    return nullptr;
}

List<TableRow>* table_selectWhere(Table* t, table_filter_t filter, void* arg) {
    // Destroying the list calls tableRow_destroy on each item, giving back the references taken
    // below; a row that could not be added is not referenced.
    List<TableRow>* out = list_create<TableRow>(&tableRow_destroy);
    if (out == nullptr) return nullptr;
    TableLock lock(t);
    if (!lock.ok()) {
        list_destroy(out);
        return nullptr;
    }
    for (Entry* e = t->rows->head; e != nullptr; e = e->next) {
        if (filter != nullptr && filter(e->item, arg) == 0) continue;
        if (list_pushBack(out, e->item) != kListOk) continue;
        reference(t, e->item);
    }
    SK_LOG(&log_handle, kLogDebug, "%d rows, refCount=%d, rowCount=%d",
           static_cast<int>(out->count), t->refCount, t->rows->count);
    return out;
}

// Returns a new list holding its own references; the input list is left as it is. Rows may come
// from different tables, so each is referenced under its own table's lock; a row whose lock fails
// or that cannot be added is left out.
List<TableRow>* table_sortRows(const List<TableRow>* rows, table_comparator_t comparator) {
    if (rows == nullptr) return nullptr;
    std::lock_guard sort_guard(sort_lock);
    std::vector<TableRow*> v;
    for (const ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next) v.push_back(n->item);
    if (comparator != nullptr && v.size() >= 2)
        std::stable_sort(v.begin(), v.end(), [comparator](const TableRow* a, const TableRow* b) {
            return comparator(a, b) < 0;
        });
    List<TableRow>* out = list_create<TableRow>(&tableRow_destroy);
    if (out == nullptr) return nullptr;
    for (TableRow* row : v) {
        TableLock lock(row->table);
        if (!lock.ok() || list_pushBack(out, row) != kListOk) continue;
        reference(row->table, row);
    }
    return out;
}

// Gives back one reference from a select. The zombie table is freed only after its lock is
// released, because freeing the table destroys that lock. Example: a table destroyed with two rows
// out frees itself when the second row is released.
void tableRow_destroy(TableRow* row) {
    if (row == nullptr) return;
    Table* t = row->table;
    bool kill_table = false;
    {
        TableLock lock(t);
        unref_row(row);
        --t->outstanding;
        if (t->outstanding < 0)
            SK_LOG(&log_handle, kLogWarning, "%s: rowCount == %d!", t->name.c_str(),
                   t->outstanding);
        kill_table = t->zombie && t->outstanding <= 0;
    }
    if (kill_table) {
        SK_LOG(&log_handle, kLogCrit, "Killing %s from tableRow_destroy(): Stopped! Zombie table",
               t->name.c_str());
        free_table(t);
    }
}

// Arguments: the key columns' values, then `count` values for columns first..first + count - 1;
// both are packed into the same image, and update_one copies only the updated columns. Returns 0
// for an invalid range (before reading arguments) or a missing key, -1 when the lock fails, else 1
// or 0 for changed or unchanged.
int table_updatePrimaryColumn(Table* t, int first, int count, ...) {
    if (count < 1 || !valid_update(t, first, first + count - 1)) return 0;
    va_list ap;
    va_start(ap, count);
    TableLock lock(t);
    if (!lock.ok()) {
        va_end(ap);
        return -1;
    }
    std::vector<uint8_t> image;
    Entry* e = find_by_key_args(t, ap, &image);
    pack_columns(t->schema, first, first + count - 1, image.data(), ap);
    va_end(ap);
    if (e == nullptr) return 0;
    int changed = update_one(t, e, image.data(), first, first + count - 1);
    t->modified += static_cast<uint64_t>(changed);
    if (changed != 0) after_change(t);
    return changed;
}

// Takes no lock: for callers that already hold the table's lock, unlike table_updateColumnsWhere.
int S_table_updateColumns(Table* t, table_filter_t filter, void* arg, int first, int last, ...) {
    va_list ap;
    va_start(ap, last);
    int rc = update_columns(t, filter, arg, first, last, ap);
    va_end(ap);
    return rc;
}

int table_updateColumnsWhere(Table* t, table_filter_t filter, void* arg, int first, int last, ...) {
    va_list ap;
    va_start(ap, last);
    TableLock lock(t);
    int rc = lock.ok() ? update_columns(t, filter, arg, first, last, ap) : -1;
    va_end(ap);
    return rc;
}

// Returns the number of rows deleted, 0 or 1; a failed lock also returns 0.
int table_deletePrimary(Table* t, ...) {
    va_list ap;
    va_start(ap, t);
    TableLock lock(t);
    if (!lock.ok()) {
        va_end(ap);
        return 0;
    }
    std::vector<uint8_t> image;
    Entry* e = find_by_key_args(t, ap, &image);
    va_end(ap);
    int n = 0;
    if (e != nullptr) {
        remove_entry(t, e);
        ++t->modified;
        n = 1;
    }
    SK_LOG(&log_handle, kLogDebug, "%s: deleted %d rows, modified=%d", t->name.c_str(), n,
           static_cast<int>(t->modified));
    after_change(t);
    return n;
}

// A null filter deletes every row. `next` is read before the removal because the entry goes with
// it.
int table_deleteWhere(Table* t, table_filter_t filter, void* arg) {
    TableLock lock(t);
    if (!lock.ok()) return 0;
    int n = 0;
    for (Entry* e = t->rows->head; e != nullptr;) {
        Entry* next = e->next;
        if (filter == nullptr || filter(e->item, arg) != 0) {
            remove_entry(t, e);
            ++t->modified;
            ++n;
        }
        e = next;
    }
    SK_LOG(&log_handle, kLogDebug, "%s: deleted %d rows", t->name.c_str(), n);
    return n;
}

// Takes no lock. backwards == 1 walks from the tail. Rows the visitor marks with kVisitDelete are
// removed only after the walk so the list is not changed under it; a row marked for deletion
// without kVisitContinue is still removed. Returns how many rows reached the visitor.
int table_visit(Table* t, table_filter_t filter, void* filter_arg, table_visitor_t visitor,
                void* visitor_arg, int backwards) {
    std::vector<Entry*> doomed;
    int visited = 0;
    for (Entry* e = backwards == 1 ? t->rows->tail : t->rows->head; e != nullptr;
         e = backwards == 1 ? e->previous : e->next) {
        if (filter != nullptr && filter(e->item, filter_arg) == 0) continue;
        ++visited;
        int flags = visitor(e->item, visitor_arg);
        if ((flags & kVisitDelete) != 0) doomed.push_back(e);
        if ((flags & kVisitContinue) == 0) break;
    }
    for (Entry* e : doomed) {
        remove_entry(t, e);
        ++t->modified;
    }
    return visited;
}

// --- Queries

// The caller holds the lock across calls of its own, which the lock analysis cannot follow.
int table_lock(Table* t) NO_THREAD_SAFETY_ANALYSIS { return t->lock.lock_checked() == 0 ? 0 : -1; }
int table_unlock(Table* t) NO_THREAD_SAFETY_ANALYSIS {
    return t->lock.unlock_checked() == 0 ? 0 : -1;
}
// These read without taking the lock.
int table_rowCount(Table* t) { return t->rows->count; }
uint64_t table_modifications(Table* t) { return t->modified; }
int table_savePolicy(Table* t) { return t->policy; }
