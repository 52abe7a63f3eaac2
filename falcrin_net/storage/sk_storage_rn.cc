/*
 * Keeps a disk store of files, each named by a 64-bit content key (derived from a crid) and a
 * slice number, and tracks their usage in per-content and store-wide counters, in-memory entries
 * and rows of a files table. Each public entry point checks initialisation, turns the crid into a
 * key and does its work under the single storage lock through with_lock. Loads and checksum checks
 * take a kept descriptor under the lock and read after releasing it. Writes record the byte spans
 * present; once a file is fully covered it becomes complete and is queued for S_commit. S_commit
 * flushes batches inline or on a flusher thread, then marks their rows complete and saves the
 * table.
 */
#include "falcrin_net/storage/sk_storage_rn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/file.h"
#include "falcrin_net/storage/sk_storage_check.h"
#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/timer/timer.h"
#include "portability/pt_file.h"

namespace sk::storage {

namespace {
// Process-wide state shared by every function here and by the maintenance code; each access goes
// through store(), and all mutation happens under store().lock.
Store the_store;
sk_log_info log_handle;
}  // namespace

Store& store() { return the_store; }
sk_log_info* log() { return &log_handle; }
int64_t now() { return storage_io().now(); }

// Adds (sign +1) or subtracts (sign -1) one file's figures. A file lands in exactly one bucket:
// special when its slice is negative, else push or pull by class. Only pull files add data_size to
// content_usage, while complete files of any class add to content_complete. Callers change a
// file's class, completeness or in_reservation only between a -1 and a +1 call, so the totals stay
// balanced.
void count_file(Content& c, const FileEntry& f, int sign) {
    const int64_t u = f.usage() * sign;
    if (f.slice < 0) {
        store().c.specialUsage += u;
        store().c.specialFiles += sign;
    } else if (f.file_class == SK_STORAGE_CLASS_PUSH) {
        store().c.pushUsage += u;
        store().c.pushFiles += sign;
    } else {
        store().c.pullUsage += u;
        store().c.pullFiles += sign;
        c.content_usage += f.data_size() * sign;
    }
    if (f.complete) c.content_complete += f.data_size() * sign;
    // Charged only while the content still holds a reservation; valid_reservation clears
    // in_reservation on expiry, so the later -1 call of an expired file subtracts nothing from the
    // gone reservation.
    if (f.in_reservation && c.reservation) {
        c.reservation->used += u;
        store().c.reservedUsed += u;
    }
}

// Refuses a numbered pull file that would push content_usage past content_allowed; a negative
// content_allowed means no limit. An entry already at the same slice would be overwritten without
// being uncounted, so create_locked checks find() before calling this.
bool add_entry(Content& c, FileEntry f) {
    if (f.file_class == SK_STORAGE_CLASS_PULL && f.slice >= 0 && c.content_allowed >= 0 &&
        c.content_usage + f.data_size() > c.content_allowed) {
        SK_LOG(&log_handle, kLogErr, "Unable to add file. Content is full");
        return false;
    }
    count_file(c, f, +1);
    c.files[f.slice] = std::move(f);
    return true;
}

// Undoes everything one file contributes: its pending commit and its bytes, its rows in a running
// flush batch, its kept descriptor, its share of pendingDelete and its counters. A slice the
// content lacks is a no-op.
void remove_entry(Content& c, int slice) REQUIRES(store().lock) {
    auto it = c.files.find(slice);
    if (it == c.files.end()) return;
    std::erase_if(store().pending, [&](const PendingCommit& p) REQUIRES(store().lock) {
        if (p.key != c.key || p.slice != slice) return false;
        store().pending_bytes -= p.size;
        return true;
    });
    // A file of the same name made later must not have its row marked by this batch.
    for (PendingCommit& p : store().flushing)
        if (p.key == c.key && p.slice == slice) p.dropped = true;
    // Only the store's reference is dropped here; a load still holding its own copy of the shared
    // descriptor keeps reading from it.
    std::erase_if(store().kept_fds,
                  [&](const KeptFd& k) { return k.key == c.key && k.slice == slice; });
    // A marked file is one selected for deletion, whose usage pendingDelete counts as
    // soon-to-be-free space.
    if (it->second.marked) store().c.pendingDelete -= it->second.usage();
    count_file(c, it->second, -1);
    c.files.erase(it);
}

// Expires reservations lazily: the first lookup after expiry gives back the reservation's reserved
// and used amounts to the store totals, clears every file's in_reservation flag and returns null.
// An expiry equal to now() still counts as valid.
Reservation* valid_reservation(Content& c) {
    if (!c.reservation) return nullptr;
    if (c.reservation->expiry < now()) {
        SK_LOG(&log_handle, kLogDebug, "Reservation has timed out");
        store().c.reserved -= c.reservation->reserved;
        store().c.reservedUsed -= c.reservation->used;
        for (auto& [slice, f] : c.files) f.in_reservation = false;
        c.reservation.reset();
        return nullptr;
    }
    return &*c.reservation;
}

// The count argument of table_updatePrimaryColumn matches the number of values that follow the key
// and slice; here one value, the current time.
void touch_row(uint64_t key, int slice) {
    table_updatePrimaryColumn(store().files, kFilesColLastUse, 1, static_cast<long long>(key),
                              slice, static_cast<long long>(now()));
}

// Writes the new class and the current time into the file's row; the table is not saved here, so
// callers follow with save_files().
void set_row_class(uint64_t key, int slice, int file_class) {
    table_updatePrimaryColumn(store().files, kFilesColClass, 2, static_cast<long long>(key), slice,
                              file_class, static_cast<long long>(now()));
}

// Non-zero on failure, which the commit path records in rows_unsaved and commit_errors.
int save_files() { return table_save(store().files); }

namespace {

// Flushes every file of a batch (opened by the caller, closed here), then the directory that
// holds them: a file made since the directory's last flush may otherwise lose its name in a power
// cut, data and all. `dir_entry` names any file in that directory. True where both succeeded.
std::vector<bool> flush_files(std::vector<IoFd>& fds, const std::string& dir_entry) {
    // ok[i] answers for fds[i]; a descriptor that failed to open counts as not flushed.
    std::vector<bool> ok;
    for (IoFd& fd : fds) {
        ok.push_back(fd && storage_io().fsync(fd.get()) == 0);
        // Closes the descriptor as soon as its flush is done, so a large batch never holds more
        // open than it started with.
        fd.reset();
    }
    // A failed directory flush fails the whole batch, since any of its names could still be lost.
    if (storage_io().sync_dir(dir_entry) != 0) ok.assign(ok.size(), false);
    return ok;
}

// Marks the rows of the flushed files complete and saves the table. A file that could not be
// flushed keeps its incomplete row, so the next start drops it: a flush that failed is not tried
// again, as a second one may report success for data that never reached the disk. Rows whose
// save failed are saved by the next forced commit (or any save before it).
void mark_committed(const std::vector<PendingCommit>& batch, const std::vector<bool>& ok)
    REQUIRES(store().lock) {
    // batch and ok must have the same length and order, which flush_files guarantees for the
    // descriptors opened for this batch.
    for (size_t i = 0; i < batch.size(); ++i) {
        const PendingCommit& p = batch[i];
        // Set by remove_entry while the flush ran: the row may now belong to a new file of the
        // same name.
        if (p.dropped) continue;
        if (!ok[i]) {
            SK_LOG(&log_handle, kLogErr,
                   "Error storing to file. Return value was %d, resetting to %d (INTERNAL)", -1,
                   SK_STORAGE_ERROR);
            ++store().commit_errors;
            continue;
        }
        table_updatePrimaryColumn(store().files, kFilesColCompleted, 1,
                                  static_cast<long long>(p.key), p.slice,
                                  static_cast<long long>(p.completed_at));
    }
    // Saved once for the whole batch rather than per row; a failed save leaves rows_unsaved set,
    // and the next forced commit retries it first.
    store().rows_unsaved = save_files() != 0;
    if (store().rows_unsaved) ++store().commit_errors;
}

}  // namespace

// Commits pending completed files. Without force it waits until the batch is full (kCommitFiles
// files or kCommitBytes bytes) or the oldest entry is kCommitDelayMs old. For example, one small
// file completed a moment ago returns here, and the timer or a later store picks it up. With force
// it also retries an unsaved table and always flushes inline.
void S_commit(bool force) REQUIRES(store().lock) {
    if (force && store().rows_unsaved) {
        store().rows_unsaved = save_files() != 0;
        if (store().rows_unsaved) ++store().commit_errors;
    }
    if (store().pending.empty()) return;
    const bool full =
        store().pending.size() >= kCommitFiles || store().pending_bytes >= kCommitBytes;
    if (!force && !full &&
        storage_io().tick_ms() - store().pending.front().completed_tick_ms < kCommitDelayMs)
        return;
    // A flusher that has marked its rows only has to return.
    if (!store().flush_running && store().flusher.joinable()) store().flusher.join();
    // While a flusher runs, non-forced commits let the queue grow to twice the thresholds and only
    // then flush inline, so the queue stays bounded.
    const bool overfull =
        store().pending.size() >= 2 * kCommitFiles || store().pending_bytes >= 2 * kCommitBytes;
    if (!force && store().flush_running && !overfull) return;
    // The moved-from vector is cleared explicitly, since a moved-from vector's state is only
    // valid, not specified empty.
    std::vector<PendingCommit> batch = std::move(store().pending);
    store().pending.clear();
    store().pending_bytes = 0;
    // Opened here, while the names surely are the batch's files. A file that cannot be opened
    // now (no descriptor left) waits for the next commit.
    std::vector<IoFd> fds;
    // Files that cannot be opened go back to pending with their bytes, so they are retried rather
    // than lost.
    std::erase_if(batch, [&](const PendingCommit& p) REQUIRES(store().lock) {
        const std::string path = store().path(p.key, p.slice);
        IoFd fd(storage_io().open(path.c_str(), O_RDONLY, 0));
        if (fd) {
            fds.push_back(std::move(fd));
            return false;
        }
        SK_LOG(&log_handle, kLogErr, "Unable to open file, for real! (%s) %s, %d", path.c_str(),
               std::strerror(errno), errno);
        ++store().commit_errors;
        store().pending.push_back(p);
        store().pending_bytes += p.size;
        return true;
    });
    if (batch.empty()) return;
    // One directory flush covers the batch, through the path of its first file.
    const std::string dir_entry = store().path(batch.front().key, batch.front().slice);
    // With a flusher already busy, store().flushing is taken, so the batch is flushed on this
    // thread from its local vector.
    if (force || store().flush_running) {
        mark_committed(batch, flush_files(fds, dir_entry));
        return;
    }
    // Each file's writeback was started when it completed; the flushes wait for the rest of it,
    // which the disk does while the caller goes on.
    auto owned = std::make_shared<std::vector<IoFd>>(std::move(fds));
    // Published so remove_entry can set dropped on rows of this batch while the flusher works
    // without the lock.
    store().flushing = std::move(batch);
    try {
        // The flush runs without the lock; only marking the rows takes it again, through
        // locked_call.
        store().flusher = std::thread([owned, dir_entry] {
            const std::vector<bool> ok = flush_files(*owned, dir_entry);
            locked_call([&]() REQUIRES(store().lock) {
                mark_committed(store().flushing, ok);
                store().flushing.clear();
                store().flush_running = false;
                return SK_STORAGE_OK;
            });
        });
        // Set after the thread starts; the thread cannot clear it first because it needs the lock
        // this function already holds.
        store().flush_running = true;
    } catch (const std::system_error&) {
        mark_committed(store().flushing, flush_files(*owned, dir_entry));
        store().flushing.clear();
    }
}

// Runs body under the lock only when no flusher thread exists. Otherwise it moves the thread out,
// releases the lock, joins it and tries again. It returns body's result, or the lock error when
// the lock itself fails.
int S_afterFlusher(const std::function<int()>& body) {
    for (;;) {
        // The flusher is joined outside the lock, which it needs to finish.
        std::thread flusher;
        const int rc = locked_call([&]() REQUIRES(store().lock) {
            if (store().flusher.joinable()) {
                flusher = std::move(store().flusher);
                return SK_STORAGE_OK;
            }
            return body();
        });
        if (!flusher.joinable()) return rc;
        flusher.join();
    }
}

// Space a new file may take. For example, with totalSpace 100, margin 10, push 50 and pull 30, the
// first figure is 10. If the disk reports 5 free, free becomes 5, and with pendingDelete 4 the
// result is 9. A negative disk figure means the check failed and is ignored.
int64_t S_freeForNewFile() {
    int64_t free =
        store().c.totalSpace - kStorageMargin - store().c.pushUsage - store().c.pullUsage;
    int64_t disk = sk_dir_getFreeDiskSpace(store().dir.c_str());
    if (disk < 0) {
        SK_LOG(&log_handle, kLogWarning, "Unable to check free disk space");
    } else if (disk < free) {
        SK_LOG(&log_handle, kLogWarning, "Disk space exceeded!");
        free = disk;
    }
    // Marked files about to be deleted count as free, and the floor at 0 is applied before they
    // are added.
    return std::max<int64_t>(free, 0) + store().c.pendingDelete;
}

}  // namespace sk::storage

using namespace sk::storage;

namespace {

constexpr const char* kModule = "sk_storage";
constexpr const char* kBase32 = "0123456789abcdefghijklmnopqrstuv";
// open_for_write makes kOpenRetries + 1 attempts with kOpenRetryDelay between them: 11 opens and
// up to 10 sleeps of 50 ms.
constexpr int kOpenRetries = 10;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(50);

#define REQUIRE_INIT() require_init(__FILE__, __LINE__, __func__)

// Reached through REQUIRE_INIT at the top of each public entry point; it aborts the process, so no
// entry point runs on an uninitialised store.
void require_init(const char* file, int line, const char* func) {
    if (store().initialised) return;
    std::fprintf(stderr,
                 "(%s,%d): %s(), Call to sk_storage function without having initialized "
                 "sk_storage!Next, we will try to force a seg-fault, to enable us to see where we "
                 "crashed...\n",
                 file, line, func);
    std::abort();
}

// Runs `body` under the storage lock: -2 when the lock cannot be taken, -666 when it cannot be
// released (the body's effects stand).
template <class F>
int with_lock(F&& body) {
    // The body's return value passes through unchanged unless the unlock fails, which overrides
    // it.
    int err = store().lock.lock_checked();
    if (err != 0) {
        SK_LOG(log(), kLogEmerg, "LOCK(): pthread_mutex_lock() failed: %s", std::strerror(err));
        return SK_STORAGE_ERROR;
    }
    int rc = body();
    err = store().lock.unlock_checked();
    if (err != 0) {
        SK_LOG(log(), kLogEmerg, "UNLOCK(): pthread_mutex_unlock() failed: %s", std::strerror(err));
        return SK_STORAGE_ERROR_UNLOCK;
    }
    return rc;
}

// Appends a heap copy of `value`; the copy is freed again when the list cannot take it.
template <class T>
void push_new(List<T>* list, T value) {
    auto item = std::make_unique<T>(std::move(value));
    // On success the list owns the item; otherwise the unique_ptr frees it on return.
    if (list_pushBack(list, item.get()) == kListOk) item.release();
}

// Reads at most CRIDSIZE bytes, so a crid field that fills its buffer without a terminator still
// parses. A null crid or one that does not parse yields nullopt, which callers turn into a
// bad-argument or not-found result.
std::optional<uint64_t> key_of(const char* crid) {
    if (crid == nullptr) return std::nullopt;
    std::optional<ContentKey> k = crid_contentKey(std::string_view(crid, strnlen(crid, CRIDSIZE)));
    if (!k) return std::nullopt;
    return k->value;
}

Content& find_or_make(uint64_t key, const char* crid) REQUIRES(store().lock) {
    // operator[] creates a default Content for a new key; the crid is recorded only the first
    // time, so later calls keep the first one.
    Content& c = store().contents[key];
    c.key = key;
    if (c.crid.empty()) c.crid = crid_fromField(crid);
    return c;
}

// Adds [start, end) to the present ranges; true when no gap remains.
bool insert_span(FileEntry& f, int64_t start, int64_t end) {
    if (f.complete) {
        SK_LOG(log(), kLogWarning, "Attempt to insert filespan into completed file");
        return true;
    }
    // Spans are kept sorted and non-overlapping. Example: spans [0,10) and [20,30) with [10,20)
    // inserted. The search stops at [0,10), since its end is not below 10. The loop then merges
    // both spans, because start <= end joins adjacent ones, and [0,30) replaces them.
    auto& v = f.spans;
    auto it = std::lower_bound(v.begin(), v.end(), start,
                               [](const sFileSpan& s, int64_t x) { return s.end < x; });
    // `it` is the first span that ends at or after `start`: merge every span it touches.
    int64_t lo = start, hi = end;
    auto last = it;
    while (last != v.end() && last->start <= end) {
        lo = std::min(lo, last->start);
        hi = std::max(hi, last->end);
        ++last;
    }
    if (it != last) {
        SK_LOG(log(), kLogDebug, "extending span %d-%d forwards to %d-%d",
               static_cast<int>(it->start), static_cast<int>(it->end), static_cast<int>(lo),
               static_cast<int>(hi));
        it = v.erase(it, last);
    } else {
        SK_LOG(log(), kLogDebug, "inserting span %d-%d", static_cast<int>(start),
               static_cast<int>(end));
    }
    v.insert(it, sFileSpan{lo, hi});
    // Complete only when one span starts at 0 and reaches the file size.
    return v.size() == 1 && v[0].start == 0 && v[0].end >= f.size;
}

bool span_present(const FileEntry& f, int64_t start, int64_t end) {
    if (f.complete) return true;
    // One span must cover the whole range; since insert_span merges touching spans, any present
    // contiguous range lies within a single span.
    for (const sFileSpan& s : f.spans)
        if (s.start <= start && end <= s.end) return true;
    return false;
}

std::vector<sFileSpan> gaps_of(const FileEntry& f) {
    std::vector<sFileSpan> out;
    if (f.complete) return out;
    int64_t at = 0;
    // Example: spans [5,10) and [20,30) in a file of size 40 give gaps [0,5), [10,20) and [30,40).
    for (const sFileSpan& s : f.spans) {
        if (s.start > at) out.push_back({at, s.start});
        at = std::max(at, s.end);
    }
    if (at < f.size) out.push_back({at, f.size});
    return out;
}

std::optional<int64_t> config_int(const char* module, const char* key) {
    int64_t v;
    // Any non-zero result from the config reader means the key is absent or unreadable.
    if (configFile_getInt64(module, key, &v) != 0) return std::nullopt;
    return v;
}

IoFd open_for_write(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        // Read and write: the descriptor is kept for the loads of the file too.
        IoFd fd(storage_io().open(path.c_str(), O_RDWR, 0));
        // Gives up after the last attempt and returns the null descriptor, logging errno from that
        // attempt.
        if (fd || attempt == kOpenRetries) {
            if (!fd)
                SK_LOG(log(), kLogErr, "Unable to open file, for real! (%s) %s, %d", path.c_str(),
                       std::strerror(errno), errno);
            return fd;
        }
        std::this_thread::sleep_for(kOpenRetryDelay);
    }
}

// Keeps `fd` as the descriptor of the file; the kept reference.
std::shared_ptr<IoFd> keep_fd(uint64_t key, int slice, bool writable, IoFd fd)
    REQUIRES(store().lock) {
    // Kept in least-recently-used order, oldest first. An existing entry for the same file is
    // replaced, and when the list is full the oldest entry is evicted.
    auto& kept = store().kept_fds;
    std::erase_if(kept, [&](const KeptFd& k) { return k.key == key && k.slice == slice; });
    if (kept.size() >= kKeptFds) kept.erase(kept.begin());
    kept.push_back({key, slice, writable, std::make_shared<IoFd>(std::move(fd))});
    return kept.back().fd;
}

// The kept descriptor of a stored file, writable when `write` is set, opened (and kept) when
// there is none; null when the file cannot be opened. A file opened for writing is retried as
// open_for_write says; one opened for reading is not. REQUIRES: the storage lock.
std::shared_ptr<IoFd> kept_fd(uint64_t key, int slice, bool write) REQUIRES(store().lock) {
    auto& kept = store().kept_fds;
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const KeptFd& k) { return k.key == key && k.slice == slice; });
    // A read-only entry cannot serve a write, so a writable descriptor is opened and replaces it.
    if (it != kept.end() && (it->writable || !write)) {
        // Moves the hit to the back, marking it most recently used.
        std::rotate(it, it + 1, kept.end());
        return kept.back().fd;
    }
    const std::string path = store().path(key, slice);
    IoFd fd = write ? open_for_write(path) : IoFd(storage_io().open(path.c_str(), O_RDONLY, 0));
    if (!fd) return nullptr;
    return keep_fd(key, slice, write, std::move(fd));
}

// A complete stored file, opened under the storage lock and read after it has been released.
struct OpenedFile {
    std::shared_ptr<IoFd> fd;
    int64_t size = 0;
};

// Opens the complete file `slice` of `key` for reading; nullopt when the store holds no such
// complete file. A file that cannot be opened comes back without a descriptor, so that its read
// fails. REQUIRES: the storage lock.
std::optional<OpenedFile> open_complete_locked(uint64_t key, int slice) REQUIRES(store().lock) {
    FileEntry* f = store().find(key, slice);
    if (f == nullptr || !f->complete) return std::nullopt;
    // A descriptor that failed to open is left null inside the result, so read_whole reports the
    // failure after the lock is released.
    return OpenedFile{kept_fd(key, slice, false), f->size};
}

// Reads a whole stored file (used for checksums of slices, at most 16 MiB) into `buf`, which
// only ever grows; the bytes read, valid until `buf` is used again.
std::optional<std::span<const uint8_t>> read_whole(const OpenedFile& file,
                                                   std::vector<uint8_t>& buf) {
    if (!file.fd) return std::nullopt;
    // Grows the per-thread buffer only when needed, so checking many slices of similar size reuses
    // one allocation.
    if (buf.size() < static_cast<size_t>(file.size)) buf.resize(static_cast<size_t>(file.size));
    std::span<uint8_t> bytes = std::span(buf).first(static_cast<size_t>(file.size));
    // A short read of any length counts as a failure.
    if (storage_preadFull(file.fd->get(), bytes, 0) != static_cast<ssize_t>(file.size))
        return std::nullopt;
    return bytes;
}

// Buffers of the checks, one pair per thread: checks run on the loop and on the pull's checker
// thread at once, and checking slice after slice should not allocate and fault in a fresh buffer
// for every one.
thread_local std::vector<uint8_t> t_slice_buf, t_info_buf;

// Slice `slice`'s entry of the header checksum list of the opened info slice, or nullopt when
// it cannot be read or carries no usable list.
std::optional<Md5Digest> listed_header_digest(const OpenedFile& info_file, int slice) {
    auto bytes = read_whole(info_file, t_info_buf);
    if (!bytes) return std::nullopt;
    const std::span<const uint8_t> info = *bytes;
    // Too short to hold a header, so there is nothing to read a layout number from.
    if (info.size() < kSliceHeaderSize) return std::nullopt;
    // Only layouts numbered above kLayoutWithChecksumList carry the list.
    if (get_uint64_FromHeaderField(info.data(), kFieldLayoutNumber) <= kLayoutWithChecksumList)
        return std::nullopt;
    auto list = sliceLayout_readChecksumList(info);
    // A negative slice or one past the list's end has no entry.
    if (!list || slice < 0 || static_cast<size_t>(slice) >= list->size()) return std::nullopt;
    return (*list)[slice];
}

// The list of header digests lives in slice 0, which must be complete. It is opened under the lock
// and read after the lock is released.
int header_checksum(uint64_t key, int slice, Md5Digest* out) {
    std::optional<OpenedFile> info;
    const int rc = with_lock([&]() REQUIRES(store().lock) {
        info = open_complete_locked(key, 0);
        return info ? SK_STORAGE_OK : SK_STORAGE_ERROR_NOTFOUND;
    });
    if (rc != SK_STORAGE_OK) return rc;
    const std::optional<Md5Digest> d = listed_header_digest(*info, slice);
    if (!d) return SK_STORAGE_ERROR_NOTFOUND;
    *out = *d;
    return SK_STORAGE_OK;
}

// The files are opened under the lock and read and hashed without it, as loads are: hashing a
// slice takes milliseconds, and the store must go on serving stores and loads meanwhile. A file
// removed after it was opened is still read whole through its descriptor.
int verify(uint64_t key, int slice, bool header, bool payload) {
    std::optional<OpenedFile> file, info;
    const int rc = with_lock([&]() REQUIRES(store().lock) {
        file = open_complete_locked(key, slice);
        if (!file) return SK_STORAGE_ERROR_NOTFOUND;
        // The list is read only for numbered slices above 0 when a header check is asked for.
        if (header && slice > 0) info = open_complete_locked(key, 0);
        return SK_STORAGE_OK;
    });
    if (rc != SK_STORAGE_OK) return rc;
    auto bytes = read_whole(*file, t_slice_buf);
    if (!bytes) return SK_STORAGE_ERROR_CHECKSUM;
    // Slice 0's own entry cannot hold its own digest and is not checked.
    if (info) {
        const std::optional<Md5Digest> want = listed_header_digest(*info, slice);
        // When slice 0 is not complete or its list has no usable entry, want is empty and the
        // header passes without a comparison.
        if (want && !sliceLayout_verifyHeader(*bytes, *want)) return SK_STORAGE_ERROR_CHECKSUM;
    }
    if (payload && !sliceLayout_verifyPayload(*bytes)) return SK_STORAGE_ERROR_CHECKSUM;
    return SK_STORAGE_OK;
}

// Example: pushSpace 60, pushUsage 20 and an outstanding reservation of 15 with 5 used give 30.
// With totalSpace 100 and 50 free on disk, the disk leaves 50 - 40 = 10 after the pull share, so
// 10 is returned.
int64_t available_push_locked() REQUIRES(store().lock) {
    int64_t avail =
        store().c.pushSpace - store().c.pushUsage - (store().c.reserved - store().c.reservedUsed);
    avail = std::max<int64_t>(avail, 0);
    int64_t disk = sk_dir_getFreeDiskSpace(store().dir.c_str());
    if (disk >= 0)
        avail = std::min(avail,
                         std::max<int64_t>(disk - (store().c.totalSpace - store().c.pushSpace), 0));
    return avail;
}

// Creates an empty file entry, its row and a file of the full size. The order of checks is:
// duplicate, push room or reservation room, the content's pull limit, then free space. Every
// failure after the file is opened undoes the file and the entry.
int create_locked(uint64_t key, const char* crid, int slice, int file_class, int size,
                  bool with_reservation) REQUIRES(store().lock) {
    if (FileEntry* f = store().find(key, slice)) {
        SK_LOG(log(), kLogDebug, "File already exists. Exiting with error code.");
        // An existing file is never replaced; the code tells the caller whether it already holds
        // all of its data.
        return f->complete ? SK_STORAGE_ERROR_COMPLETE : SK_STORAGE_ERROR_INCOMPLETE;
    }
    Content& c = find_or_make(key, crid);
    FileEntry f;
    f.slice = slice;
    f.file_class = file_class;
    f.size = size;
    const int64_t usage = f.usage();
    if (slice >= 0) {
        if (file_class == SK_STORAGE_CLASS_PUSH && !with_reservation &&
            available_push_locked() < usage)
            return SK_STORAGE_ERROR_NOROOM;
        // Only push files reach here with a reservation, since sk_storage_create rejects pull
        // files that ask for one.
        if (with_reservation) {
            Reservation* r = valid_reservation(c);
            if (r == nullptr) return SK_STORAGE_ERROR_NORESERVATION;
            if (r->reserved - r->used < usage) {
                SK_LOG(log(), kLogErr, "File usage=%d > free space in reservation=%lld",
                       static_cast<int>(usage), static_cast<long long>(r->reserved - r->used));
                return SK_STORAGE_ERROR_LIMIT;
            }
            f.in_reservation = true;
        }
        if (file_class == SK_STORAGE_CLASS_PULL && c.content_allowed >= 0 &&
            c.content_allowed - c.content_usage < f.data_size()) {
            // Asks for exactly the shortfall. Example: allowed 100, usage 90 and a data size of 25
            // need 15 freed.
            int rc =
                S_makeRoomInsideContent(c, f.data_size() - (c.content_allowed - c.content_usage));
            if (rc == 0) {
                rc = S_deleteMarkedFiles(false, key);
            } else {
                // Files marked by a failed attempt must not stay selected for deletion.
                S_unmarkAll();
            }
            if (rc != 0 || c.content_allowed - c.content_usage < f.data_size()) {
                SK_LOG(log(), kLogErr,
                       "Unable to create file. Content limit reached and not possible to make "
                       "room. file size=%d, slice's content size=%d, total content size=%lld, "
                       "content allowed=%lld, content usage=%lld, content complete=%lld",
                       size, static_cast<int>(f.data_size()),
                       static_cast<long long>(c.content_size),
                       static_cast<long long>(c.content_allowed),
                       static_cast<long long>(c.content_usage),
                       static_cast<long long>(c.content_complete));
                return SK_STORAGE_ERROR_LIMIT;
            }
        }
    }
    // Special files skip the content checks above but still need room on the store.
    int64_t free = S_freeForNewFile();
    if (free < usage) {
        int rc = S_selectPullFilesToMakeRoom(usage - free, nullptr);
        if (rc != 0) {
            SK_LOG(log(), kLogCrit, "Not able to make room: %d", rc);
            S_unmarkAll();
            return SK_STORAGE_ERROR_NOROOM;
        }
        rc = S_deleteMarkedFiles(false, key);
        if (rc != 0) SK_LOG(log(), kLogCrit, "Error deleting files to make room: %d", rc);
    }
    const std::string path = store().path(key, slice);
    SK_LOG(log(), kLogDebug, "filename = %s", path.c_str());
    // O_TRUNC drops any data left in a file of the same name that no entry accounts for.
    IoFd fd(storage_io().open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (!fd) {
        SK_LOG(log(), kLogCrit, "Unable to create file %s", path.c_str());
        return SK_STORAGE_ERROR;
    }
    // add_entry can still refuse when the content limit holds no room; the file just made is
    // removed.
    if (!add_entry(c, f)) {
        fd.reset();
        storage_io().unlink(path.c_str());
        return SK_STORAGE_ERROR_LIMIT;
    }
    const long long t = now();
    char crid_col[CRIDSIZE];
    wireField_putCrid(std::span(crid_col), c.crid);
    if (table_insert(store().files, static_cast<long long>(key), slice, crid_col, size, size,
                     static_cast<int>(f.data_size()), file_class, t, 0LL, 0LL, t) != 0 ||
        storage_io().ftruncate(fd.get(), size) != 0) {
        table_deletePrimary(store().files, static_cast<long long>(key), slice);
        remove_entry(c, slice);
        fd.reset();
        storage_io().unlink(path.c_str());
        return SK_STORAGE_ERROR;
    }
    c.last_use = t;
    // Kept for the chunks that are stored into the file next.
    keep_fd(key, slice, true, std::move(fd));
    // No save here: a row of an incomplete file is deleted at start anyway, and a file without a
    // row too, so saving now would only cost a flush per file. The row reaches the disk with the
    // next save (completion, removal or the periodic one).
    return SK_STORAGE_OK;
}

// Fires every kCommitDelayMs, so completed files are committed even when no further store arrives;
// a lock failure is ignored until the next tick.
void commit_timer_handler(uint64_t, void*) {
    with_lock([]() REQUIRES(store().lock) {
        S_commit(false);
        return SK_STORAGE_OK;
    });
}

int store_locked(uint64_t key, int slice, int offset, int length, const void* data)
    REQUIRES(store().lock) {
    // Both the content and the file entry must exist; sk_storage_create makes them.
    Content* c = store().find(key);
    FileEntry* f = store().find(key, slice);
    if (c == nullptr || f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
    // A write to a complete numbered file still goes ahead, but adds no span, since its spans were
    // dropped on completion.
    if (f->complete && slice >= 0)
        SK_LOG(log(), kLogWarning, "Write to file that was already complete");
    // Summed in 64 bits, so an offset near INT_MAX plus a length cannot wrap into a passing value.
    if (offset < 0 || static_cast<int64_t>(offset) + length > f->size) {
        SK_LOG(log(), kLogWarning, "Attempt to write past end of file");
        return SK_STORAGE_ERROR_BADARG;
    }
    std::shared_ptr<IoFd> fd = kept_fd(key, slice, true);
    if (!fd) return SK_STORAGE_ERROR;
    if (!storage_pwriteAll(
            fd->get(), std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(length)),
            offset)) {
        SK_LOG(log(), kLogErr, "Unable to write entire requested span (%d+%d) to file", offset,
               length);
        return SK_STORAGE_ERROR;
    }
    bool now_complete = false;
    if (!f->complete && insert_span(*f, offset, static_cast<int64_t>(offset) + length)) {
        SK_LOG(log(), kLogDebug, "File was deemed complete");
        // Completion changes content_complete, so the file is uncounted before the change and
        // counted again after it.
        count_file(*c, *f, -1);
        f->complete = true;
        // A complete file needs no spans; span_present and gaps_of answer from the complete flag.
        f->spans.clear();
        f->spans.shrink_to_fit();
        count_file(*c, *f, +1);
        now_complete = true;
        // Start writing the whole file back now, so that the commit's flush finds little to do.
        storage_io().start_writeback(fd->get(), 0, f->size);
    }
    const long long t = now();
    c->last_use = t;
    // Two values here, as the count says: the current time for the last-use column and the one
    // after it.
    table_updatePrimaryColumn(store().files, kFilesColLastUse, 2, static_cast<long long>(key),
                              slice, t, t);
    if (now_complete) {
        store().pending.push_back({.key = key,
                                   .slice = slice,
                                   .completed_at = t,
                                   .size = f->size,
                                   .completed_tick_ms = storage_io().tick_ms()});
        store().pending_bytes += f->size;
    }
    // May flush right away if this completion filled the batch or the oldest entry has waited long
    // enough.
    S_commit(false);
    return SK_STORAGE_OK;
}

}  // namespace

// --- Names and figures

std::string sk_storage_fileName(uint64_t key, int slice) {
    // The name is 13 base-32 digits of the key followed by 3 hex digits of the slice. Masking to
    // 12 bits wraps negative slices, so -1 becomes fff, and sk_storage_parseFileName maps it back.
    std::string name(16, '0');
    for (int i = 12; i >= 0; --i, key >>= 5) name[i] = kBase32[key & 31];
    wireField_putHexNumber(std::span(name).subspan(13), static_cast<unsigned>(slice) & 0xfff);
    return name;
}

std::optional<std::pair<uint64_t, int>> sk_storage_parseFileName(const std::string& name) {
    if (name.size() != 16) return std::nullopt;
    uint64_t key = 0;
    for (int i = 0; i < 13; ++i) {
        const char* p = std::strchr(kBase32, name[i]);
        // strchr also finds the terminating NUL, so a NUL character would otherwise parse as the
        // digit 32.
        if (name[i] == '\0' || p == nullptr) return std::nullopt;
        key = (key << 5) | static_cast<uint64_t>(p - kBase32);
    }
    // 13 digits carry 65 bits; a key has 64, so the first digit is at most 15.
    if (std::strchr(kBase32, name[0]) - kBase32 > 15) return std::nullopt;
    int slice = 0;
    for (int i = 13; i < 16; ++i) {
        char ch = name[i];
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        slice = slice * 16 + v;
    }
    // Only the two special files are negative: numbered slices go up to 0xffd.
    if (slice > kStorageMaxSlice) slice -= 0x1000;
    return std::pair{key, slice};
}

StorageSpace sk_storage_configuredSpace(std::optional<int64_t> storageSize,
                                        std::optional<int64_t> cacheSize,
                                        std::optional<int64_t> size,
                                        std::optional<double> sizePush) {
    constexpr int64_t kMB = 1048576;
    // Explicit push and pull sizes in MB take precedence over size and sizePUSH.
    if (storageSize && cacheSize) {
        SK_LOG(log(), kLogDebug, "Setting size to Push: %lld MB, Pull: %lld MB via config file",
               static_cast<long long>(*storageSize), static_cast<long long>(*cacheSize));
        return {*storageSize * kMB, *cacheSize * kMB};
    }
    if (size)
        SK_LOG(log(), kLogDebug, "setting size to %lld MB via config file",
               static_cast<long long>(*size));
    // The total defaults to 15360 MB when size is not configured.
    const int64_t total = size.value_or(15360) * kMB;
    if (!sizePush)
        SK_LOG(log(), kLogDebug,
               "Couldnt read fraction of storage to use for Push from config.xml, %f", 0.66);
    int64_t push = static_cast<int64_t>(static_cast<double>(total) * sizePush.value_or(0.66));
    // Push is rounded down to a whole number of kStorageBlock blocks, and pull takes the rest, so
    // the two always add up to total.
    push = push / kStorageBlock * kStorageBlock;
    return {push, total - push};
}

std::string sk_storage_dir() { return store().dir; }

StorageCounters sk_storage_counters() {
    // Copied under the lock, so the caller gets one consistent snapshot of all counters.
    sk::pt::MutexLock g(store().lock);
    return store().c;
}

// --- Set-up

int sk_storage_init_function() {
    // Setup runs in this order: logs, directories, databases, configuration, the files table, the
    // check of the stored files, the check handler and the commit timer. The initialised flag is
    // set last, so entry points abort until setup has fully succeeded.
    sk_log_initLog(&log_handle, kModule);
    sliceLayout_initLog();
    std::string dbroot, root;
    const std::string exe_dir = sk::pt::executable_dir();
    // Both directories come from the configuration; dbroot defaults to the executable's directory
    // and root to an empty prefix.
    if (sk_dir_createFromConfigFile(kModule, "dbroot", exe_dir.c_str(), &dbroot) != 0 ||
        sk_dir_createFromConfigFile(kModule, "root", "", &root) != 0)
        return -1;
    store().dir = root + "sk_storage/";
    if (sk_dir_createRecursive(store().dir.c_str()) != 0) return -1;
    if (table_initDatabases(dbroot) != 0) return -1;

    double fraction;
    std::optional<double> size_push;
    if (configFile_getDouble(kModule, "sizePUSH", &fraction) == 0) size_push = fraction;
    StorageSpace space = sk_storage_configuredSpace(config_int(kModule, "storageSize"),
                                                    config_int(kModule, "cacheSize"),
                                                    config_int(kModule, "size"), size_push);
    int32_t node_type = 0;
    if (configFile_getInt("sk_nodeid", "nodeType", &node_type) != 0)
        SK_LOG(&log_handle, kLogNotice,
               "Node type configuration not found in config file. Using default: %d", 0);
    if (auto minutes = config_int(kModule, "reservationTimeout")) {
        // Configured in minutes and stored in seconds, as added to now() for a reservation's
        // expiry; the default is 60 minutes.
        store().reservation_timeout_s = *minutes * 60;
    } else {
        SK_LOG(&log_handle, kLogDebug,
               "Couldn't read reservationTimeout from config.xml, using default");
        store().reservation_timeout_s = int64_t{60} * 60;
    }

    store().files =
        S_table_create(sk_sdb(), kFilesTableName, kFilesTableFormat, TIMER_SAVE_REGULARLY, nullptr);
    if (store().files == nullptr) {
        SK_LOG(&log_handle, kLogCrit, "Unable to create table for files");
        SK_LOG(&log_handle, kLogCrit, "failure to initialize tables");
        return -1;
    }
    // No other thread uses the store yet; the lock is taken for the order of the table locks the
    // check takes under it.
    if (with_lock([&]() REQUIRES(store().lock) { return S_fsck(space.push, space.pull); }) != 0) {
        SK_LOG(&log_handle, kLogCrit, "failure to fsck()");
        table_destroy(store().files);
        store().files = nullptr;
        return -1;
    }
    sk_storage_registerCheckHandler();
    // Completed files reach their rows on disk within kCommitDelayMs even when no store follows.
    store().commit_timer =
        sk_fw_timer_create(static_cast<int32_t>(kCommitDelayMs), commit_timer_handler, nullptr, 1);
    // A timer that could not be created leaves commits to stores and explicit commits only.
    if (store().commit_timer != kInvalidHandle) sk_fw_timer_start(store().commit_timer);
    store().initialised = true;
    SK_LOG(&log_handle, kLogDebug, "Finished. return code = %d", 0);
    return 0;
}

// Stopping an uninitialised store does nothing. The timer is destroyed first so that no periodic
// commit runs during teardown. The state is then dropped only after any flusher thread has been
// joined.
int sk_storage_stop_function() {
    if (!store().initialised) return 0;
    if (store().commit_timer != kInvalidHandle) sk_fw_timer_destroy(store().commit_timer);
    store().commit_timer = kInvalidHandle;
    S_afterFlusher([&]() REQUIRES(store().lock) {
        // A last forced commit before the table is destroyed, so completed files get their rows
        // saved where possible.
        S_commit(true);
        store().kept_fds.clear();
        store().contents.clear();
        table_destroy(store().files);
        store().files = nullptr;
        store().c = {};
        store().to_delete.clear();
        // What could not be committed is dropped at the next start.
        store().pending.clear();
        store().pending_bytes = 0;
        store().rows_unsaved = false;
        store().initialised = false;
        return SK_STORAGE_OK;
    });
    SK_LOG(&log_handle, kLogInfo, "Storage has been closed");
    return 0;
}

// --- Files

int sk_storage_create(const char* crid, int slice, int fileClass, int size, int withReservation) {
    REQUIRE_INIT();
    // Pull files cannot use a reservation or a negative slice, push files may use either, and
    // every slice must lie within the store's slice range.
    if (!(fileClass == SK_STORAGE_CLASS_PUSH ||
          (fileClass == SK_STORAGE_CLASS_PULL && withReservation == 0 && slice >= 0)) ||
        slice < kStorageMinSlice || slice > kStorageMaxSlice || size < 0)
        return SK_STORAGE_ERROR_BADARG;
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        return create_locked(*key, crid, slice, fileClass, size, withReservation != 0);
    });
}

int sk_storage_store(const char* crid, int slice, int offset, int length, const void* data) {
    REQUIRE_INIT();
    // A zero length, null crid or null data returns success without touching the store.
    if (length == 0 || crid == nullptr || data == nullptr) return SK_STORAGE_OK;
    if (length < 0) return SK_STORAGE_ERROR_BADARG;
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return with_lock(
        [&]() REQUIRES(store().lock) { return store_locked(*key, slice, offset, length, data); });
}

int sk_storage_commit() {
    REQUIRE_INIT();
    // commit_errors is snapshotted first, so the result reports only errors from this commit and
    // from any flush it waited for.
    uint64_t errors = 0;
    with_lock([&]() REQUIRES(store().lock) {
        errors = store().commit_errors;
        return SK_STORAGE_OK;
    });
    // After the flusher: the files it holds are made durable before this returns too.
    return S_afterFlusher([&]() REQUIRES(store().lock) {
        S_commit(true);
        return store().commit_errors == errors ? SK_STORAGE_OK : SK_STORAGE_ERROR;
    });
}

int sk_storage_load(const char* crid, int slice, int offset, int length, void* buffer) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key || buffer == nullptr || length < 0 || offset < 0) return SK_STORAGE_ERROR_BADARG;
    std::shared_ptr<IoFd> fd;
    int rc = with_lock([&]() REQUIRES(store().lock) {
        FileEntry* f = store().find(*key, slice);
        if (f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        // Summed in 64 bits so offset + length cannot wrap past the size check.
        const int64_t end = static_cast<int64_t>(offset) + length;
        if (end > f->size) return SK_STORAGE_ERROR_BADARG;
        if (!span_present(*f, offset, end)) {
            SK_LOG(log(), kLogWarning, "Attempt to read from incomplete span");
            return SK_STORAGE_ERROR_BADARG;
        }
        // A shared copy of the descriptor is held, so the read below still works if the file is
        // removed meanwhile.
        fd = kept_fd(*key, slice, false);
        if (!fd) {
            SK_LOG(log(), kLogCrit, "Unable to open file %s", store().path(*key, slice).c_str());
            return SK_STORAGE_ERROR;
        }
        touch_row(*key, slice);
        // The content must exist, since the file entry was found under it a few lines above.
        store().find(*key)->last_use = now();
        return SK_STORAGE_OK;
    });
    if (rc != SK_STORAGE_OK) return rc;
    // Outside the lock: a long read does not hold up the store.
    std::span<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<size_t>(length));
    if (storage_preadFull(fd->get(), out, offset) != length) {
        SK_LOG(log(), kLogErr, "Read error");
        return SK_STORAGE_ERROR;
    }
    return SK_STORAGE_OK;
}

// --- Queries

List<sFileSpan>* sk_storage_getGaps(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return nullptr;
    List<sFileSpan>* out = nullptr;
    with_lock([&]() REQUIRES(store().lock) {
        FileEntry* f = store().find(*key, slice);
        if (f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        out = list_create<sFileSpan>(&list_deleteItem<sFileSpan>);
        if (out == nullptr) return SK_STORAGE_ERROR;
        for (const sFileSpan& g : gaps_of(*f)) push_new(out, g);
        return SK_STORAGE_OK;
    });
    return out;
}

int sk_storage_spanExists(const char* crid, int slice, int offset, int length) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return 0;
    int rc = with_lock([&]() REQUIRES(store().lock) {
        if (store().find(*key) == nullptr) {
            SK_LOG(log(), kLogDebug, "Null content!");
            return 0;
        }
        FileEntry* f = store().find(*key, slice);
        int64_t end = static_cast<int64_t>(offset) + length;
        return f != nullptr && offset >= 0 && end <= f->size && span_present(*f, offset, end) ? 1
                                                                                              : 0;
    });
    // Lock failures return negative codes, which this collapses to 0 just like an absent span.
    return rc == 1 ? 1 : 0;
}

int sk_storage_isComplete(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_NOTFOUND;
    return with_lock([&]() REQUIRES(store().lock) {
        FileEntry* f = store().find(*key, slice);
        // Returns 1 or 0 for a known file and a negative code for an unknown one or a lock
        // failure.
        return f == nullptr ? SK_STORAGE_ERROR_NOTFOUND : f->complete ? 1 : 0;
    });
}

int sk_storage_exists(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return 0;
    return with_lock([&]() REQUIRES(store().lock) {
               return store().find(*key, slice) != nullptr ? 1 : 0;
           }) == 1
               ? 1
               : 0;
}

// The size on success; otherwise a negative error code in the same return value.
int64_t sk_storage_getSize(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_NOTFOUND;
    int64_t size = SK_STORAGE_ERROR_NOTFOUND;
    int rc = with_lock([&]() REQUIRES(store().lock) {
        if (FileEntry* f = store().find(*key, slice)) size = f->size;
        return SK_STORAGE_OK;
    });
    return rc == SK_STORAGE_OK ? size : rc;
}

int sk_storage_stat(const char* crid, int slice, sFileStat* out) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key || out == nullptr) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        FileEntry* f = store().find(*key, slice);
        if (f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        *out = {.size = f->size, .fileClass = f->file_class, .complete = f->complete ? 1 : 0};
        // A stat counts as use, so it moves the file's last-use time.
        touch_row(*key, slice);
        return SK_STORAGE_OK;
    });
}

int sk_storage_statContent(const char* crid, sContentStat* out) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key || out == nullptr) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        if (c == nullptr) {
            SK_LOG(log(), kLogDebug, "Could not find content");
            return SK_STORAGE_ERROR_NOTFOUND;
        }
        *out = {.contentSize = c->content_size,
                .contentAllowed = c->content_allowed,
                .contentUsage = c->content_usage,
                .contentComplete = c->content_complete,
                .slices = c->slices,
                .files = static_cast<int>(c->files.size())};
        return SK_STORAGE_OK;
    });
}

// A new list owned by the caller, with one entry per content that has a crid; contents without one
// are logged and skipped.
List<sContentInfo>* sk_storage_getContents() {
    REQUIRE_INIT();
    List<sContentInfo>* out = list_create<sContentInfo>(&list_deleteItem<sContentInfo>);
    if (out == nullptr) return nullptr;
    with_lock([&]() REQUIRES(store().lock) {
        for (auto& [key, c] : store().contents) {
            if (c.crid.empty()) {
                SK_LOG(log(), kLogErr, "Found a content with ZERO crid!!");
                continue;
            }
            push_new(out, sContentInfo{c.crid});
        }
        return SK_STORAGE_OK;
    });
    return out;
}

List<sFileInfo>* sk_storage_getDir(const char* crid) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return nullptr;
    List<sFileInfo>* out = nullptr;
    with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        if (c == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        out = list_create<sFileInfo>(&list_deleteItem<sFileInfo>);
        if (out == nullptr) {
            SK_LOG(log(), kLogErr, "Unable to allocate sFileInfo for dir");
            return SK_STORAGE_ERROR;
        }
        for (auto& [slice, f] : c->files)
            push_new(out, sFileInfo{slice, f.size, f.file_class, f.complete ? 1 : 0});
        return SK_STORAGE_OK;
    });
    return out;
}

int sk_storage_getHeaderChecksum(const char* crid, int slice, uint8_t* target16) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key || target16 == nullptr) return SK_STORAGE_ERROR_BADARG;
    Md5Digest d;
    const int rc = header_checksum(*key, slice, &d);
    // Copies the full digest, so target16 must hold 16 bytes.
    if (rc == SK_STORAGE_OK) std::memcpy(target16, d.data(), d.size());
    return rc;
}

int sk_storage_verifyChecksum(const char* crid, int slice, int header, int payload) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return verify(*key, slice, header != 0, payload != 0);
}

// --- Space

int sk_storage_setContentAllowed(const char* crid, int64_t contentSize, int64_t allowed) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    // A negative or too large allowance becomes the whole content; for example, size 100 with
    // allowed -1 gives 100.
    if (allowed < 0 || allowed > contentSize) allowed = contentSize;
    return with_lock([&]() REQUIRES(store().lock) {
        Content& c = find_or_make(*key, crid);
        // Applies only when the content size is still unknown (negative) or unchanged and the
        // current usage fits the size; otherwise it returns success without changes.
        if ((c.content_size < 0 || c.content_size == contentSize) &&
            c.content_usage <= contentSize) {
            c.content_size = contentSize;
            c.content_allowed = allowed;
            if (c.content_usage > allowed) {
                int rc = S_makeRoomInsideContent(c, c.content_usage - allowed);
                // Deletion runs even when making room failed, so whatever was marked is removed;
                // the first error is returned.
                int del = S_deleteMarkedFiles(false, *key);
                return rc != 0 ? rc : del;
            }
        }
        return SK_STORAGE_OK;
    });
}

int64_t sk_storage_getAvailablePushSpace() {
    REQUIRE_INIT();
    int64_t avail = 0;
    int rc = with_lock([&]() REQUIRES(store().lock) {
        avail = available_push_locked();
        return SK_STORAGE_OK;
    });
    return rc == SK_STORAGE_OK ? avail : 0;
}

// Pull space is free space after push and pull usage, capped by the disk and reduced by unused
// reservations. Space held by pull files of other contents that keep-alive does not protect is
// added back. Example: 100 total, 60 used, 5 reserved but unused and 10 of evictable files give
// 45.
int64_t sk_storage_getAvailablePullSpace(const char* crid) {
    REQUIRE_INIT();
    std::optional<uint64_t> except = crid != nullptr ? key_of(crid) : std::nullopt;
    int64_t avail = 0;
    with_lock([&]() REQUIRES(store().lock) {
        int64_t v = store().c.totalSpace - store().c.pushUsage - store().c.pullUsage;
        int64_t disk = sk_dir_getFreeDiskSpace(store().dir.c_str());
        if (disk >= 0 && disk < v) {
            // Logs only when either figure changes, so repeated calls with the same numbers do not
            // flood the log.
            if (disk != store().free_disk_logged || v != store().expected_logged) {
                SK_LOG(log(), kLogWarning, "Free disk space %lld < Expected free space %lld",
                       static_cast<long long>(disk), static_cast<long long>(v));
                store().free_disk_logged = disk;
                store().expected_logged = v;
            }
            v = disk;
        }
        v -= store().c.reserved - store().c.reservedUsed;
        for (auto& [key, c] : store().contents) {
            // The calling content's own files are not counted as space it could free.
            if (except && key == *except) continue;
            for (auto& [slice, f] : c.files) {
                if (f.file_class != SK_STORAGE_CLASS_PULL || slice < 0) continue;
                if (!c.keep_alive || !c.kept(slice)) v += f.usage();
            }
        }
        avail = v;
        return SK_STORAGE_OK;
    });
    return avail;
}

int sk_storage_pushify(const char* crid, int slice, int withReservation) {
    REQUIRE_INIT();
    if (slice < 0) return SK_STORAGE_ERROR_BADARG;
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        FileEntry* f = store().find(*key, slice);
        if (c == nullptr || f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        // A file already in push succeeds at once; only a complete pull file can be moved.
        if (f->file_class == SK_STORAGE_CLASS_PUSH) return SK_STORAGE_OK;
        if (!f->complete) return SK_STORAGE_ERROR_INCOMPLETE;
        if (withReservation != 0) {
            Reservation* r = valid_reservation(*c);
            if (r == nullptr) return SK_STORAGE_ERROR_NORESERVATION;
            if (r->reserved - r->used < f->usage()) return SK_STORAGE_ERROR_LIMIT;
        } else if (available_push_locked() < f->usage()) {
            SK_LOG(log(), kLogDebug,
                   "Usage = %d, available push space = %lld, pushSpace = %lld, pushUsage=%lld",
                   static_cast<int>(f->usage()), static_cast<long long>(available_push_locked()),
                   static_cast<long long>(store().c.pushSpace),
                   static_cast<long long>(store().c.pushUsage));
            return SK_STORAGE_ERROR_NOROOM;
        }
        // Uncounted and recounted around the class change, so usage moves from the pull totals to
        // the push totals.
        count_file(*c, *f, -1);
        f->file_class = SK_STORAGE_CLASS_PUSH;
        f->in_reservation = withReservation != 0;
        count_file(*c, *f, +1);
        set_row_class(*key, slice, SK_STORAGE_CLASS_PUSH);
        save_files();
        return SK_STORAGE_OK;
    });
}

int sk_storage_pullify(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key || slice < 0) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        FileEntry* f = store().find(*key, slice);
        if (c == nullptr || f == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        // Unlike pushify, an incomplete push file may move to pull; it also leaves any
        // reservation.
        if (f->file_class == SK_STORAGE_CLASS_PULL) return SK_STORAGE_OK;
        count_file(*c, *f, -1);
        f->file_class = SK_STORAGE_CLASS_PULL;
        f->in_reservation = false;
        count_file(*c, *f, +1);
        set_row_class(*key, slice, SK_STORAGE_CLASS_PULL);
        save_files();
        return SK_STORAGE_OK;
    });
}

int sk_storage_reserve(const char* crid, int64_t size, int slices) {
    REQUIRE_INIT();
    if (slices < 1 || slices > kStorageMaxReservationSlices || size <= 0)
        return SK_STORAGE_ERROR_BADARG;
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        Content& c = find_or_make(*key, crid);
        Reservation* r = valid_reservation(c);
        // The reservation covers the data's disk usage plus one kStorageBlock per slice and one
        // more.
        const int64_t amount = disk_usage(size) + kStorageBlock * (slices + 1);
        const int64_t used = r != nullptr ? r->used : 0;
        const int64_t old = r != nullptr ? r->reserved : 0;
        // A reservation can shrink, but never below what its files already use.
        if (amount < used) {
            SK_LOG(log(), kLogErr, "New reservation size is smaller than previous usage!");
            return SK_STORAGE_ERROR_LIMIT;
        }
        // Only the growth over the old reservation must fit. Example: an old reservation of 100
        // with 40 used, asked to become 80, needs nothing more.
        if (amount - old > available_push_locked()) return SK_STORAGE_ERROR_NOROOM;
        if (r == nullptr) r = &c.reservation.emplace();
        r->requested = size;
        r->reserved = amount;
        r->slices = slices;
        // Each call renews the expiry, whether it grows, shrinks or creates the reservation.
        r->expiry = now() + store().reservation_timeout_s;
        store().c.reserved += amount - old;
        return SK_STORAGE_OK;
    });
}

int64_t sk_storage_reservation_getSize(const char* crid) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return 0;
    int64_t size = 0;
    with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        Reservation* r = c != nullptr ? valid_reservation(*c) : nullptr;
        size = r != nullptr ? r->reserved : 0;
        return SK_STORAGE_OK;
    });
    return size;
}

int sk_storage_removeReservation(const char* crid) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        // An expired reservation has already been released by valid_reservation and reports no
        // reservation here.
        if (c == nullptr || valid_reservation(*c) == nullptr) return SK_STORAGE_ERROR_NORESERVATION;
        store().c.reserved -= c->reservation->reserved;
        store().c.reservedUsed -= c->reservation->used;
        for (auto& [slice, f] : c->files) f.in_reservation = false;
        c->reservation.reset();
        return SK_STORAGE_OK;
    });
}

int sk_storage_keepAlive(const char* crid, int first, int end, int sliceCount, const char* map) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR;
    return with_lock([&]() REQUIRES(store().lock) {
        Content& c = find_or_make(*key, crid);
        // A higher slice count discards the old map, which was sized for fewer slices.
        if (sliceCount > c.slices) {
            c.keep_alive.reset();
            c.slices = sliceCount;
        }
        const int n = std::max(c.slices, 0);
        std::string m(static_cast<size_t>(n), '0');
        // Copies at most n characters of map; the rest stay '0'.
        if (map != nullptr) m.replace(0, strnlen(map, n), map, strnlen(map, n));
        for (int i = std::clamp(first, 0, n); i < std::clamp(end, 0, n); ++i) m[i] = '1';
        // Any kept slice past 0 keeps slice 0 too. Example: n 5, map "01" and the range 3 to 10
        // give "01011", and then "11011".
        if (n > 0 && m.find('1', 1) != std::string::npos) m[0] = '1';
        c.keep_alive = std::move(m);
        return SK_STORAGE_OK;
    });
}

int sk_storage_releaseKeepalive(const char* crid) {
    REQUIRE_INIT();
    auto key = key_of(crid);
    if (!key) return SK_STORAGE_ERROR_NOTFOUND;
    return with_lock([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        if (c == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        c->keep_alive.reset();
        return SK_STORAGE_OK;
    });
}

void sk_storage_releaseAllKeepalive() {
    REQUIRE_INIT();
    with_lock([&]() REQUIRES(store().lock) {
        for (auto& [key, c] : store().contents) c.keep_alive.reset();
        return SK_STORAGE_OK;
    });
}

// Shared with the maintenance file: the lock wrapper and key derivation.
namespace sk::storage {
// with_lock and key_of for other files of the store, through names outside this file's anonymous
// namespace.
int locked_call(const std::function<int()>& body) { return with_lock(body); }
std::optional<uint64_t> crid_key(const char* crid) { return key_of(crid); }
void require_initialised(const char* file, int line, const char* func) {
    require_init(file, line, func);
}
}  // namespace sk::storage
