// Store maintenance: the start-up check, room making, deletion and shredding, and the removal
// operations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/util/crid_util.h"

namespace sk::storage {

namespace {

// A row's last write of 0 never triggers the check, and since the test is ">=", a difference of
// exactly 11 seconds already does.
constexpr int64_t kTimestampSlack = 11;  // seconds; a larger difference triggers the checksum
// One buffer-sized pattern of overwrite bytes, built once and reused for every shredded file.
constexpr size_t kShredBufferSize = 1048576;
// The most bytes one shredding write takes. Each write draws on the pattern from offset 4 on, so a
// chunk is the buffer less those 4 bytes (1048572).
constexpr size_t kShredChunk = kShredBufferSize - 4;
constexpr std::string_view kShredText = "Zap'O-Killed! - ";

// What stat reported for a slice file: its byte size and modification time in seconds.
struct DiskEntry {
    int64_t size;
    int64_t mtime;
};
using FileId = std::pair<uint64_t, int>;

// Lets a unique_ptr close the directory, so every return from the directory walk closes it.
struct DirDeleter {
    void operator()(DIR* d) const { closedir(d); }
};

// The storage directory's slice files by key and slice; nullopt when it cannot be read.
std::optional<std::map<FileId, DiskEntry>> S_fsck_readDir(int64_t* foreign) {
    // Names starting with '.' are skipped without counting. Entries that cannot be stat'ed are
    // skipped and are not counted as foreign either. Unparsable names and non-regular files count
    // as foreign by their rounded disk usage and stay out of the map. S_fsck therefore never
    // unlinks them, but their space is taken from push space.
    const std::string& dir = store().dir;
    std::unique_ptr<DIR, DirDeleter> d(storage_io().opendir(dir.c_str()));
    if (!d) {
        SK_LOG(log(), kLogWarning, "Unable to read dir %s", dir.c_str());
        return std::nullopt;
    }
    std::map<FileId, DiskEntry> out;
    while (dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (stat((dir + e->d_name).c_str(), &st) != 0) {
            SK_LOG(log(), kLogWarning, "Unable to stat file \"%s\"", e->d_name);
            continue;
        }
        auto id = sk_storage_parseFileName(e->d_name);
        if (!id || !S_ISREG(st.st_mode)) {
            SK_LOG(log(), kLogWarning, "Invalid filename: \"%s\"", e->d_name);
            *foreign += disk_usage(st.st_size);
            continue;
        }
        out[*id] = {.size = st.st_size, .mtime = st.st_mtime};
    }
    return out;
}

// The sort rank of a slice: 0 for the info slice, 1 for the special (negative) slices, 2 for data
// slices.
int slice_kind(int slice) { return slice == 0 ? 0 : slice < 0 ? 1 : 2; }

// Ascending order by: incomplete rows before complete ones (false < true), then class, then slice
// rank, then oldest last use. Within a class, info slices are offered to add_entry before special
// and data slices, so a content limit rejects data slices first.
int fsck_order(const TableRow* a, const TableRow* b) {
    auto key = [](const TableRow* r) {
        return std::tuple(
            tableRow_int64(r, kFilesColCompleted) != 0, tableRow_int(r, kFilesColClass),
            slice_kind(tableRow_int(r, kFilesColSlice)), tableRow_int64(r, kFilesColLastUse));
    };
    auto x = key(a), y = key(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Reads exactly `size` bytes from the start of the file. A failed open, a negative size or a short
// read gives nullopt. S_fsck only calls this after checking that the file on disk is at least the
// row's size.
std::optional<std::vector<uint8_t>> read_path(const std::string& path, int64_t size) {
    IoFd fd(storage_io().open(path.c_str(), O_RDONLY, 0));
    if (!fd || size < 0) return std::nullopt;
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    if (storage_preadFull(fd.get(), buf, 0) != static_cast<ssize_t>(size)) return std::nullopt;
    return buf;
}

// Header (from the content's info slice when it carries a list) and payload checksums of a file.
// `info_sizes`: the size of each content's info slice whose row says complete; an info slice
// that is not (a download cut short) holds no list to check against.
bool verify_on_disk(uint64_t key, int slice, int64_t size,
                    const std::map<uint64_t, int64_t>& info_sizes) {
    // Index and tracking files are text, not slice files: they carry no checksums to check.
    if (slice < 0) return true;
    // The payload check always applies. Slice 0, and contents without a complete info slice, stop
    // after it.
    auto bytes = read_path(store().path(key, slice), size);
    if (!bytes || !sliceLayout_verifyPayload(*bytes)) return false;
    auto info_it = info_sizes.find(key);
    if (slice <= 0 || info_it == info_sizes.end()) return true;
    auto info = read_path(store().path(key, 0), info_it->second);
    // An info slice too short for a header, or with a layout number at or below
    // kLayoutWithChecksumList, carries no list, so the file is accepted on its payload alone.
    if (!info || info->size() < kSliceHeaderSize ||
        get_uint64_FromHeaderField(info->data(), kFieldLayoutNumber) <= kLayoutWithChecksumList)
        return true;
    auto list = sliceLayout_readChecksumList(*info);
    // An unreadable list, or a slice number past the list's end, also accepts the file, so only a
    // header that disagrees with its list entry rejects it.
    if (!list || static_cast<size_t>(slice) >= list->size()) return true;
    return sliceLayout_verifyHeader(*bytes, (*list)[slice]);
}

// Returns the table's count of deleted rows; callers treat anything but 1 as a missing row.
int delete_row(uint64_t key, int slice) {
    return table_deletePrimary(store().files, static_cast<long long>(key), slice);
}

// Example: push 1000, special 100, push usage 500, foreign 200 gives a=900 and push space 700.
// With foreign 500, push space stays at 500 and pull shrinks by 100. When a is below push usage,
// push space is still push usage and foreign is not subtracted. Push space is never set below push
// usage.
void recompute_space(int64_t cfg_push, int64_t cfg_pull, int64_t foreign) REQUIRES(store().lock) {
    int64_t pull = cfg_pull;
    const int64_t a = cfg_push - store().c.specialUsage;
    if (a >= store().c.pushUsage) {
        if (a >= store().c.pushUsage + foreign) {
            store().c.pushSpace = a - foreign;
        } else {
            store().c.pushSpace = store().c.pushUsage;
            pull -= store().c.pushUsage + foreign - a;
        }
    } else {
        SK_LOG(log(), kLogWarning, "Push-usage is larger than config");
        store().c.pushSpace = store().c.pushUsage;
    }
    store().c.totalSpace = store().c.pushSpace + pull;
}

// State shared by room_filter and room_visitor over one table walk: the bytes wanted, the bytes
// marked so far, and the content to stay inside (null for the whole store).
struct RoomWalk {
    int64_t needed;
    int64_t freed = 0;
    const Content* inside;
};

// The table calls these two through function pointers, which the analysis does not follow: their
// caller, S_selectPullFilesToMakeRoom, holds the storage lock around the walk.
int room_filter(const TableRow* row, void* arg) REQUIRES(store().lock) {
    // Only pull rows with slice 0 or up whose content is known and whose slice is not kept alive
    // pass. Inside a content, other contents are skipped, and so is the info slice of a content
    // with a keep-alive map.
    auto* w = static_cast<RoomWalk*>(arg);
    const int slice = tableRow_int(row, kFilesColSlice);
    const uint64_t key = static_cast<uint64_t>(tableRow_int64(row, kFilesColKey));
    if (tableRow_int(row, kFilesColClass) != SK_STORAGE_CLASS_PULL || slice < 0) return 0;
    const Content* c = store().find(key);
    if (c == nullptr || c->kept(slice)) return 0;
    if (w->inside != nullptr) {
        if (key != w->inside->key) return 0;
        if (c->keep_alive && slice <= 0) return 0;
    }
    return 1;
}

// Entries already marked add nothing to `freed`.
int room_visitor(TableRow* row, void* arg) REQUIRES(store().lock) {
    auto* w = static_cast<RoomWalk*>(arg);
    const int slice = tableRow_int(row, kFilesColSlice);
    const uint64_t key = static_cast<uint64_t>(tableRow_int64(row, kFilesColKey));
    FileEntry* f = store().find(key, slice);
    if (store().find(key) == nullptr || f == nullptr) {
        SK_LOG(log(), kLogErr, "Unable to find content for file to delete");
        return kVisitContinue;
    }
    // The info slice can pass the filter in a store-wide walk, but it is never marked here;
    // S_deleteMarkedFiles removes it once it is a content's last file.
    if (slice < 1) {
        SK_LOG(log(), kLogDebug, "Skipping file %d", slice);
        return kVisitContinue;
    }
    if (f->marked) return kVisitContinue;
    SK_LOG(log(), kLogDebug, "Marking file for deletion");
    S_markFileToDelete(key, slice);
    // Inside a content, the amount counts slice data bytes, the unit of content_usage and
    // content_allowed. Store-wide, it counts the size created. Example: needed 3000 and files of
    // 2048 each: the first gives 2048 and continues, the second gives 4096 and returns 0, which
    // ends the walk.
    w->freed += w->inside != nullptr ? tableRow_int(row, kFilesColSliceDataSize)
                                     : tableRow_int(row, kFilesColSizeCreated);
    return w->freed >= w->needed ? 0 : kVisitContinue;
}

// A content goes only when it has no files, no reservation and no keep-alive map. Pointers to it
// are dangling after the erase.
void destroy_if_empty(uint64_t key) REQUIRES(store().lock) {
    Content* c = store().find(key);
    if (c != nullptr && c->files.empty() && !c->reservation && !c->keep_alive) {
        SK_LOG(log(), kLogDebug, "Destroying content");
        store().contents.erase(key);
    }
}

// Deletes one file: row (unless `row_gone`: deleted and saved before), shredded data, file,
// entry. 0 or -2.
int delete_file(Content& c, int slice, bool shred, bool row_gone = false) REQUIRES(store().lock) {
    // A missing row or a failed unlink sets -2, but the later steps still run. The entry therefore
    // always leaves memory, and the size passed to shredding is read before remove_entry frees
    // `f`.
    FileEntry* f = store().find(c.key, slice);
    if (f == nullptr) return SK_STORAGE_ERROR;
    int rc = 0;
    if (!row_gone &&
        table_deletePrimary(store().files, static_cast<long long>(c.key), slice) != 1) {
        SK_LOG(log(), kLogErr, "File to delete was not found in table!");
        rc = SK_STORAGE_ERROR;
    }
    const std::string path = store().path(c.key, slice);
    if (shred && S_garbage_write(path, f->size) != 0) rc = SK_STORAGE_ERROR;
    if (storage_io().unlink(path.c_str()) != 0) {
        SK_LOG(log(), kLogErr, "Error in removing metadata for file");
        rc = SK_STORAGE_ERROR;
    }
    remove_entry(c, slice);
    return rc;
}

}  // namespace

// --- Start-up check

int S_fsck(int64_t push_space, int64_t pull_space) REQUIRES(store().lock) {
    // Memory state is rebuilt from the table and the directory alone. Kept descriptors refer to
    // files that may not survive the check.
    store().kept_fds.clear();
    store().contents.clear();
    store().c = {};
    int64_t foreign = 0;
    auto disk = S_fsck_readDir(&foreign);
    if (!disk) {
        // A store that cannot see its files must not start as an empty one: it would report
        // zero space and nothing held while its files sit on the disk.
        SK_LOG(log(), kLogEmerg, "Unable to read storage dir");
        return -1;
    }
    // Provisional figures. recompute_space replaces them at the end, once add_entry has counted
    // the accepted files.
    store().c.foreignUsage = foreign;
    store().c.pushSpace = push_space - foreign;
    store().c.totalSpace = store().c.pushSpace + pull_space;

    List<TableRow>* all = table_selectWhere(store().files, nullptr, nullptr);
    if (all == nullptr) {
        SK_LOG(log(), kLogEmerg, "No unsorted filerows");
        return -1;
    }
    // The sorted list is a separate list, so the unsorted one is destroyed only after sorting.
    List<TableRow>* sorted = table_sortRows(all, fsck_order);
    list_destroy(all);
    if (sorted == nullptr) {
        SK_LOG(log(), kLogEmerg, "No sorted filerows");
        return -1;
    }
    // A first pass over all rows, so that each content's complete info slice size is known before
    // any data slice needs its checksum list, whatever the sort order.
    std::map<uint64_t, int64_t> info_sizes;
    for (ListNode<TableRow>* n = sorted->head; n != nullptr; n = n->next)
        if (tableRow_int(n->item, kFilesColSlice) == 0 &&
            tableRow_int64(n->item, kFilesColCompleted) != 0)
            info_sizes[static_cast<uint64_t>(tableRow_int64(n->item, kFilesColKey))] =
                tableRow_int(n->item, kFilesColSize);
    // Every parsed disk file outside `kept` is unlinked after the rows are processed. This
    // includes the files of dropped rows and files with no row at all.
    std::set<FileId> kept;
    std::vector<std::pair<FileId, int64_t>> shred_after_save;
    for (ListNode<TableRow>* n = sorted->head; n != nullptr; n = n->next) {
        const TableRow* row = n->item;
        const uint64_t key = static_cast<uint64_t>(tableRow_int64(row, kFilesColKey));
        const int slice = tableRow_int(row, kFilesColSlice);
        const int cls = tableRow_int(row, kFilesColClass);
        const int64_t size = tableRow_int(row, kFilesColSize);
        const int64_t last_write = tableRow_int64(row, kFilesColLastWrite);
        auto on_disk = disk->find({key, slice});
        // Every branch but the last leaves `drop` set: the row is deleted now and its file goes in
        // the final directory pass.
        bool drop = true;
        if (cls != SK_STORAGE_CLASS_PULL && cls != SK_STORAGE_CLASS_PUSH) {
            SK_LOG(log(), kLogErr, "File has an unknown file class. Marking it to be deleted");
        } else if (slice < 0 && cls == SK_STORAGE_CLASS_PULL) {
            SK_LOG(log(), kLogErr,
                   "Tracking and index files can not be stored as Pull-files. Marking it to be "
                   "deleted");
        } else if (on_disk == disk->end()) {
            SK_LOG(log(), kLogErr,
                   "File in table does not exist on disk. Deleting row and continuing");
        } else if (tableRow_int64(row, kFilesColCompleted) == 0) {
            SK_LOG(log(), kLogWarning, "Marking incomplete file to be removed");
        } else if (on_disk->second.size < size) {
            SK_LOG(log(), kLogWarning, "Size did not match. Marking file to be removed");
        } else if (last_write != 0 &&
                   std::llabs(on_disk->second.mtime - last_write) >= kTimestampSlack &&
                   !verify_on_disk(key, slice, size, info_sizes)) {
            SK_LOG(log(), kLogWarning, "Corrupt file. Marking file to be removed");
        } else {
            // A file that passed despite a differing time gets its row's last write set to the
            // disk time, so the next start does not read it again. The table save below writes
            // this out.
            if (last_write != 0 &&
                std::llabs(on_disk->second.mtime - last_write) >= kTimestampSlack) {
                SK_LOG(log(), kLogWarning, "File had newer timestamp, but checked out");
                table_updatePrimaryColumn(store().files, kFilesColLastWrite, 1,
                                          static_cast<long long>(key), slice,
                                          static_cast<long long>(on_disk->second.mtime));
            }
            // A content exists only once one of its rows is accepted. Its CRID comes from the
            // first such row, and its last use is the latest across them.
            Content& c = store().contents[key];
            c.key = key;
            if (c.crid.empty()) c.crid = crid_fromField(tableRow_text(row, kFilesColCrid));
            c.last_use = std::max(c.last_use, tableRow_int64(row, kFilesColLastUse));
            FileEntry f;
            f.slice = slice;
            f.file_class = cls;
            f.size = size;
            f.complete = true;
            if (add_entry(c, f)) {
                kept.insert({key, slice});
                drop = false;
            } else {
                // Over the content limit: the row goes and, once the table is saved, the data is
                // overwritten before the directory pass unlinks it.
                shred_after_save.push_back({{key, slice}, size});
            }
        }
        if (drop) delete_row(key, slice);
    }
    list_destroy(sorted);
    // Shredded only once their rows are gone from the disk (see S_deleteMarkedFiles).
    if (table_save(store().files) == 0)
        for (const auto& [id, size] : shred_after_save)
            S_garbage_write(store().path(id.first, id.second), size);
    // Shredding results are ignored, and a failed save skips shredding, leaving those files only
    // unlinked.
    for (const auto& [id, entry] : *disk) {
        if (kept.count(id) != 0) continue;
        if (storage_io().unlink(store().path(id.first, id.second).c_str()) != 0)
            SK_LOG(log(), kLogErr, "Error trying to delete file");
    }
    // Returns 0 even when the table save failed.
    recompute_space(push_space, pull_space, foreign);
    return 0;
}

// --- Room making

void S_markFileToDelete(uint64_t key, int slice) {
    // Marking twice is harmless. pendingDelete grows by the block-rounded usage, not the byte
    // size.
    FileEntry* f = store().find(key, slice);
    if (f == nullptr) {
        SK_LOG(log(), kLogErr, "No content!");
        return;
    }
    if (f->marked) return;
    f->marked = true;
    store().to_delete.emplace_back(key, slice);
    store().c.pendingDelete += f->usage();
}

int S_selectPullFilesToMakeRoom(int64_t needed, const Content* inside) {
    RoomWalk walk{.needed = needed, .inside = inside};
    Table* files = store().files;
    // The table's own lock is taken inside the storage lock. When it fails, nothing is walked.
    // Marks made during a walk stay even when it returns -5; S_unmarkAll undoes them.
    if (table_lock(files) != 0) return SK_STORAGE_ERROR_NOROOM;
    table_visit(files, room_filter, &walk, room_visitor, &walk, 1);
    table_unlock(files);
    if (walk.freed >= needed) return 0;
    return SK_STORAGE_ERROR_NOROOM;
}

int S_makeRoomInsideContent(Content& c, int64_t needed) {
    SK_LOG(log(), kLogNotice, "Content allowed overflowed. We need %lld more bytes",
           static_cast<long long>(needed));
    return S_selectPullFilesToMakeRoom(needed, &c);
}

// Flags are cleared only for entries still present. The list and pendingDelete are emptied
// regardless.
void S_unmarkAll() {
    for (auto& [key, slice] : store().to_delete)
        if (FileEntry* f = store().find(key, slice)) f->marked = false;
    store().to_delete.clear();
    store().c.pendingDelete = 0;
}

int S_deleteMarkedFiles(bool shred, uint64_t keep) {
    int first_error = 0;
    std::vector<FileId> marked;
    // Swapping takes the list over, so to_delete is empty from here on.
    marked.swap(store().to_delete);
    // A shredded file's row leaves the disk before its data is overwritten: after a power cut in
    // between, a row that still said complete would have the start-up check accept the garbage
    // (it reads a file only when its time differs from the row's). When the rows cannot be
    // saved the files are deleted without shredding.
    bool rows_gone = false;
    if (shred) {
        // All marked rows still present are deleted and saved in one step. A failed save turns
        // shredding off. rows_gone stays true either way, so delete_file does not look for the
        // rows again.
        for (const auto& [key, slice] : marked)
            if (store().find(key, slice) != nullptr && delete_row(key, slice) != 1)
                SK_LOG(log(), kLogErr, "File to delete was not found in table!");
        rows_gone = true;
        shred = save_files() == 0;
    }
    std::set<uint64_t> touched;
    for (const auto& [key, slice] : marked) {
        Content* c = store().find(key);
        if (c == nullptr || store().find(key, slice) == nullptr) {
            SK_LOG(log(), kLogErr, "File to delete was not found in table!");
            continue;
        }
        // Files that vanished since marking are skipped. The first failing deletion's code is the
        // one returned.
        int rc = delete_file(*c, slice, shred, rows_gone);
        if (rc != 0 && first_error == 0) first_error = rc;
        touched.insert(key);
    }
    for (uint64_t key : touched) {
        Content* c = store().find(key);
        if (c == nullptr || key == keep) continue;
        // The info slice is deleted unshredded once it is its content's last file, except in
        // `keep`. A content left empty also loses its keep-alive map, then goes when it holds no
        // reservation.
        if (c->files.size() == 1 && c->files.count(0) == 1) {
            SK_LOG(log(), kLogDebug, "Deleting info-slice");
            delete_file(*c, 0, false);
        } else if (c->files.empty()) {
            SK_LOG(log(), kLogDebug, "Info-slice already deleted.");
        }
        if (c->files.empty()) {
            c->keep_alive.reset();
            if (!c->reservation) destroy_if_empty(key);
        }
    }
    store().c.pendingDelete = 0;
    return first_error;
}

int S_garbage_write(const std::string& path, int64_t size) {
    static const std::vector<uint8_t> pattern = [] {
        // A function-local static, built on the first call; C++ makes this initialisation
        // thread-safe.
        std::vector<uint8_t> b(kShredBufferSize);
        const uint32_t len = kShredChunk;
        std::memcpy(b.data(), &len, 4);
        for (size_t i = 4; i < b.size(); ++i) b[i] = kShredText[(i - 4) % kShredText.size()];
        return b;
    }();
    IoFd fd(storage_io().open(path.c_str(), O_WRONLY, 0));
    if (!fd) {
        SK_LOG(log(), kLogEmerg, "Error in opening file for shredding");
        return SK_STORAGE_ERROR;
    }
    // The file is overwritten in place from offset 0 and never truncated. Example: 2500000 bytes
    // take writes of 1048572, 1048572 and 402856. A size of 0 writes nothing but still syncs, and
    // the sync result is ignored.
    for (int64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kShredChunk));
        if (!storage_pwriteAll(fd.get(), std::span(pattern).subspan(4, n), done)) {
            SK_LOG(log(), kLogCrit, "Error in overwriting file with garbage");
            return SK_STORAGE_ERROR;
        }
        done += static_cast<int64_t>(n);
    }
    storage_io().fsync(fd.get());
    return 0;
}

}  // namespace sk::storage

using namespace sk::storage;

// Passes the call site to the fatal check, so the report names the public entry that was called
// too early.
#define REQUIRE_INIT() require_initialised(__FILE__, __LINE__, __func__)

// Returns -6 for a CRID without a key, -7 for an unknown file, otherwise the deletion's first
// error. The content's info slice goes as well when it is the last file left, and the second save
// records that and any later row changes.
int sk_storage_shred(const char* crid, int slice) {
    REQUIRE_INIT();
    auto key = crid_key(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return locked_call([&]() REQUIRES(store().lock) {
        if (store().find(*key, slice) == nullptr) {
            SK_LOG(log(), kLogInfo, "File to shred did not exist");
            return SK_STORAGE_ERROR_NOTFOUND;
        }
        S_markFileToDelete(*key, slice);
        int rc = S_deleteMarkedFiles(true, ~0ULL);
        save_files();
        return rc;
    });
}

int sk_storage_remove(const char* crid, int slice, int fileClass) {
    REQUIRE_INIT();
    auto key = crid_key(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return locked_call([&]() REQUIRES(store().lock) {
        FileEntry* f = store().find(*key, slice);
        if (f == nullptr) {
            SK_LOG(log(), kLogInfo, "File to delete did not exist");
            return SK_STORAGE_ERROR_NOTFOUND;
        }
        // A class of 0 accepts a file of either class; any other value must match the file's, or
        // -3 (class mismatch) comes back.
        if (fileClass != 0 && fileClass != f->file_class) return SK_STORAGE_ERROR_CLASS;
        if (fileClass == 0 && slice == 0 && f->file_class == SK_STORAGE_CLASS_PULL)
            SK_LOG(log(), kLogWarning, "An index-pull-slice selected to delete");
        Content* c = store().find(*key);
        if (c == nullptr) {
            SK_LOG(log(), kLogCrit,
                   "Content info not found for file to delete, but file exists in table!");
            return SK_STORAGE_ERROR;
        }
        // A push info slice, or a push slice kept alive, is reclassified rather than deleted.
        // Uncounting it before the class change and counting it after moves its usage from the
        // push counters to the pull ones.
        if (f->file_class == SK_STORAGE_CLASS_PUSH && slice >= 0 &&
            (slice == 0 || c->kept(slice))) {
            // Still needed here: it leaves the reservation and stays as a pull file.
            count_file(*c, *f, -1);
            f->file_class = SK_STORAGE_CLASS_PULL;
            f->in_reservation = false;
            count_file(*c, *f, +1);
            table_updatePrimaryColumn(store().files, kFilesColClass, 1,
                                      static_cast<long long>(*key), slice, SK_STORAGE_CLASS_PULL);
            save_files();
            return SK_STORAGE_OK;
        }
        S_markFileToDelete(*key, slice);
        int rc = S_deleteMarkedFiles(false, ~0ULL);
        save_files();
        return rc;
    });
}

int sk_storage_removeContent(const char* crid) {
    REQUIRE_INIT();
    auto key = crid_key(crid);
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return locked_call([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        if (c == nullptr) {
            SK_LOG(log(), kLogInfo, "Could not find content!");
            return SK_STORAGE_ERROR_NOTFOUND;
        }
        int rc = 0;
        std::vector<int> slices;
        // The slice numbers are copied first, because delete_file erases from c->files, which
        // would break a loop over the map.
        for (auto& [slice, f] : c->files) slices.push_back(slice);
        for (int slice : slices) {
            int r = delete_file(*c, slice, false);
            if (r != 0 && rc == 0) rc = r;
        }
        // The reservation's share leaves the store's counters. The content is erased even when a
        // deletion failed, so the return code is the only sign of it.
        if (c->reservation) {
            store().c.reserved -= c->reservation->reserved;
            store().c.reservedUsed -= c->reservation->used;
        }
        store().contents.erase(*key);
        save_files();
        return rc;
    });
}

int sk_storage_nuke() {
    REQUIRE_INIT();
    return locked_call([&]() REQUIRES(store().lock) {
        // Pull rows are collected under the table lock first and deleted after it is released,
        // because delete_file removes rows from the same table.
        std::vector<FileId> pull;
        table_lock(store().files);
        // A local struct with a static function gives the table a plain function pointer. With no
        // filter, every row is visited.
        struct Collect {
            static int visit(TableRow* row, void* arg) {
                if (tableRow_int(row, kFilesColClass) == SK_STORAGE_CLASS_PULL)
                    static_cast<std::vector<FileId>*>(arg)->emplace_back(
                        static_cast<uint64_t>(tableRow_int64(row, kFilesColKey)),
                        tableRow_int(row, kFilesColSlice));
                return kVisitContinue;
            }
        };
        table_visit(store().files, nullptr, nullptr, Collect::visit, &pull, 0);
        table_unlock(store().files);
        int status = 0;
        for (const auto& [key, slice] : pull) {
            const std::string path = store().path(key, slice);
            SK_LOG(log(), kLogDebug, "Deleting %s", path.c_str());
            Content* c = store().find(key);
            // A row without content in memory still loses its row and file here.
            if (c == nullptr) {
                SK_LOG(log(), kLogEmerg, "No content info for a file. A restart would do good");
                delete_row(key, slice);
                storage_io().unlink(path.c_str());
                continue;
            }
            int rc = delete_file(*c, slice, false);
            // Errors are negative, so the minimum keeps the most negative code seen; 0 means every
            // deletion succeeded.
            status = std::min(status, rc);
            destroy_if_empty(key);
        }
        save_files();
        SK_LOG(log(), kLogFish, "storage nuked, file class: %d, status: %d", SK_STORAGE_CLASS_PULL,
               status);
        return status;
    });
}
