// The content store's records, shared by the store operations (sk_storage_rn.cc) and the
// maintenance (sk_storage_maint.cc). Everything here REQUIRES the storage lock unless stated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/storage/table.h"
#include "portability/pt_thread.h"

namespace sk::storage {

inline int64_t disk_usage(int64_t size) {
    return (size + kStorageBlock - 1) / kStorageBlock * kStorageBlock;
}
inline int64_t slice_data_size(int slice, int64_t size) { return slice >= 1 ? size - 1024 : 0; }

struct FileEntry {
    int slice = 0;
    int file_class = SK_STORAGE_CLASS_PULL;
    int64_t size = 0;
    bool complete = false;
    bool marked = false;           // on the deletion list
    std::vector<sFileSpan> spans;  // present ranges of an incomplete file, ordered, disjoint
    bool in_reservation = false;

    int64_t usage() const { return disk_usage(size); }
    int64_t data_size() const { return slice_data_size(slice, size); }
};

struct Reservation {
    int64_t requested = 0;
    int64_t reserved = 0;
    int64_t used = 0;
    int64_t expiry = 0;
    int slices = 0;
};

struct Content {
    uint64_t key = 0;
    std::string crid;
    std::map<int, FileEntry> files;
    int64_t content_size = -1;     // unknown
    int64_t content_allowed = -1;  // no limit
    int64_t content_usage = 0;     // slice data bytes of its pull files
    int64_t content_complete = 0;  // slice data bytes of its complete files
    int slices = 0;
    int64_t last_use = 0;
    std::optional<Reservation> reservation;
    std::optional<std::string> keep_alive;  // '1' kept, '0' not, one per slice

    bool kept(int slice) const {
        return keep_alive && slice >= 0 && static_cast<size_t>(slice) < keep_alive->size() &&
               (*keep_alive)[slice] == '1';
    }
};

// A file that is complete in memory but whose row on disk does not say so yet (see S_commit).
struct PendingCommit {
    uint64_t key;
    int slice;
    int64_t completed_at;
    int64_t size;
    int64_t completed_tick_ms;
    bool dropped = false;  // left the store while its batch was being flushed
};

// A descriptor of a stored file kept open between operations (see Store::open_files).
struct KeptFd {
    uint64_t key;
    int slice;
    bool writable;
    std::shared_ptr<IoFd> fd;
};
inline constexpr size_t kKeptFds = 32;

inline constexpr size_t kCommitFiles = 32;
inline constexpr int64_t kCommitBytes = int64_t{32} << 20;
inline constexpr int64_t kCommitDelayMs = 1000;

// The store's state. The fields marked GUARDED_BY are the ones the loop, the HTTP workers, the
// pull's checker thread and the flusher thread share; the others are set by init and stop on the
// loop, before any other thread uses the store and after the last has stopped.
struct Store {
    sk::pt::Mutex lock;
    bool initialised = false;
    std::string dir;         // slice files, trailing '/'
    Table* files = nullptr;  // has a lock of its own, taken under `lock`
    std::unordered_map<uint64_t, Content> contents GUARDED_BY(lock);
    int64_t reservation_timeout_s = 3600;

    StorageCounters c GUARDED_BY(lock){};
    std::vector<std::pair<uint64_t, int>> to_delete GUARDED_BY(lock);  // marked files
    std::vector<PendingCommit> pending GUARDED_BY(lock);               // oldest completion first
    int64_t pending_bytes GUARDED_BY(lock) = 0;
    // The batch the flusher thread is flushing (see S_commit). The thread marks its rows itself,
    // under the storage lock, and then clears `flush_running`.
    std::vector<PendingCommit> flushing GUARDED_BY(lock);
    bool flush_running GUARDED_BY(lock) = false;
    // Rows marked complete whose save failed; files that could not be committed, counted.
    bool rows_unsaved GUARDED_BY(lock) = false;
    uint64_t commit_errors GUARDED_BY(lock) = 0;
    // Started and moved out under the lock; joined outside it by whoever moved it out, except at
    // process exit (the destructor) and in S_commit once `flush_running` is clear.
    std::thread flusher GUARDED_BY(lock);
    // Descriptors of the files stored to or loaded last, least recently used first: a slice is
    // written and served in dozens of chunks, and opening and closing its file for each chunk
    // would cost two more system calls per chunk. An entry leaves with its file (remove_entry);
    // a caller that reads or hashes outside the lock holds its own reference meanwhile, so a
    // descriptor is closed only after its last use.
    std::vector<KeptFd> kept_fds GUARDED_BY(lock);
    uint64_t commit_timer = ~0ULL;
    int64_t free_disk_logged GUARDED_BY(lock) = -1;
    int64_t expected_logged GUARDED_BY(lock) = -1;

    // A process that ends without stopping the store still lets a running flush finish (a
    // joinable thread would otherwise end the process at exit). Not under the lock: the flusher
    // takes it to finish.
    ~Store() {
        if (flusher.joinable()) flusher.join();
    }

    std::string path(uint64_t key, int slice) const {
        return dir + sk_storage_fileName(key, slice);
    }
    Content* find(uint64_t key) REQUIRES(lock) {
        auto it = contents.find(key);
        return it == contents.end() ? nullptr : &it->second;
    }
    FileEntry* find(uint64_t key, int slice) REQUIRES(lock) {
        Content* c = find(key);
        if (c == nullptr) return nullptr;
        auto it = c->files.find(slice);
        return it == c->files.end() ? nullptr : &it->second;
    }
};

Store& store();
sk_log_info* log();

// Usage counters for one file entering (+1) or leaving (-1) the store.
void count_file(Content& c, const FileEntry& f, int sign) REQUIRES(store().lock);
// Adds a file entry to its content and the counters. False when the content limit is exceeded.
bool add_entry(Content& c, FileEntry f) REQUIRES(store().lock);
// Takes an entry out of its content and the counters.
void remove_entry(Content& c, int slice) REQUIRES(store().lock);
// Drops an expired reservation; the live reservation or null.
Reservation* valid_reservation(Content& c) REQUIRES(store().lock);

// --- Maintenance (sk_storage_maint.cc)
// Start-up check. 0, or -1 (the rows cannot be read or sorted, or the storage directory cannot
// be read).
int S_fsck(int64_t push_space, int64_t pull_space) REQUIRES(store().lock);
// Marks LRU pull files until `needed` bytes are freed (inside `inside` only, by slice data size,
// when given). 0 or -5.
int S_selectPullFilesToMakeRoom(int64_t needed, const Content* inside) REQUIRES(store().lock);
int S_makeRoomInsideContent(Content& c, int64_t needed) REQUIRES(store().lock);
// Deletes the marked files (shredding them when asked); contents left with only their info slice
// go too, except `keep`. The first error, or 0.
int S_deleteMarkedFiles(bool shred, uint64_t keep) REQUIRES(store().lock);
void S_markFileToDelete(uint64_t key, int slice) REQUIRES(store().lock);
// Clears the deletion list without deleting.
void S_unmarkAll() REQUIRES(store().lock);
int S_garbage_write(const std::string& path, int64_t size);
int64_t S_freeForNewFile() REQUIRES(store().lock);

// The storage lock around `body` (-2 / -666 on lock failures), the content key of a CRID, and
// the fatal check of an uninitialised store (sk_storage_rn.cc).
int locked_call(const std::function<int()>& body) EXCLUDES(store().lock);
std::optional<uint64_t> crid_key(const char* crid);
void require_initialised(const char* file, int line, const char* func);

// Flushes the data of the files completed since the last commit, then marks their rows complete
// and saves the table: a row on disk never says complete before its data is on the disk.
// `force` commits whatever is pending at once, in the caller's thread. Otherwise a batch is due
// when enough is pending or the oldest completion is kCommitDelayMs old, and it goes to a
// flusher thread, so that the caller goes on storing while the disk flushes; while that thread
// is busy the batch waits, unless twice the limits are pending, which are then committed in
// the caller's thread.
void S_commit(bool force) REQUIRES(store().lock);
// Waits until no flusher thread runs, then runs `body` under the storage lock (-2 / -666 as
// locked_call). REQUIRES: the storage lock not held (the flusher takes it to mark its rows).
int S_afterFlusher(const std::function<int()>& body) EXCLUDES(store().lock);

// Row helpers over the "files" table.
int64_t now();
void touch_row(uint64_t key, int slice);
void set_row_class(uint64_t key, int slice, int file_class);
int save_files();

}  // namespace sk::storage
