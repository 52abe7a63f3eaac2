/*
 * Keeps, per CRID, a set of node entries with a present flag and a timestamp, and converts it to
 * and from the text stored as the index file slice. Entries are owned by the entries vector
 * through unique_ptr while by_node maps each NodeKey to the same entry, so both must change
 * together, as get_or_create and indexfile_merge do. Removal keeps the entry with its flag
 * cleared, so later merges still compare its timestamp. Producing text first sorts the entries by
 * closeness, which also reorders what iterators return.
 */
#include "falcrin_net/balance/indexfile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "falcrin_net/balance/balance_text.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/wire_field.h"

namespace {

sk_log_info log_handle;

// When set, balance_getCloseness asks it instead of the alive list.
balance_closeness_fn g_closeness = nullptr;

void ensure_log() {
    // An empty name means the handle was never initialised; the functions below call this before
    // they log.
    if (log_handle.name[0] == '\0') sk_log_initLog(&log_handle, "sk_indexfile");
}

// Returns the existing entry for the node's key or appends a new one; entry pointers stay valid as
// the vector grows because each entry is heap-owned.
indexEntry* get_or_create(indexfile* f, const sk_nodeid_t& nid) {
    const NodeKey key = nodekey_of(nid);
    if (auto it = f->by_node.find(key); it != f->by_node.end()) return it->second;
    auto entry = std::make_unique<indexEntry>();
    entry->nid = nid;
    indexEntry* raw = entry.get();
    f->entries.push_back(std::move(entry));
    f->by_node.emplace(key, raw);
    // entryCount counts every entry, present or removed, and nothing in this code decreases it.
    ++f->entryCount;
    return raw;
}

// Text of the file: header, then at most kIndexMaxWrittenEntries lines in sorted order.
const char* produce(indexfile* f, bool relative, int* length) {
    // Sorting reorders f->entries in place, so this also changes the order iterators see.
    indexfile_sort(f);
    const int64_t now = skcTime_nowSec();
    std::string& t = f->text;
    // Room for one full line per entry plus the header and one byte; for 3 entries that is 3 *
    // kIndexLineLength + kIndexHeaderLength + 1, trimmed to the written length below.
    t.assign(
        static_cast<std::size_t>(kIndexLineLength) * f->entries.size() + kIndexHeaderLength + 1,
        '\0');
    // The header's CRID is not read back by parsers; blanks keep the text free of NULs.
    std::size_t n = balance_writeCridHeader(t.data(), f->crid);
    // indexfile_parse looks for this colon within the first kIndexHeaderLength bytes.
    t[n++] = ':';
    int written = 0;
    char nid_text[ASCII_NODEID_SIZE + 1];
    for (const auto& e : f->entries) {
        // Entries past the limit are left out of the text but stay in the file.
        if (written == kIndexMaxWrittenEntries) break;
        // An id that cannot be encoded is skipped without counting toward the limit.
        if (sk_nodeid_b2a(&e->nid, nid_text) != NODEID_SUCCESS) continue;
        t[n++] = '\n';
        std::memcpy(t.data() + n, nid_text, ASCII_NODEID_SIZE);
        n += ASCII_NODEID_SIZE;
        // A timestamp of 0 or less writes the node id alone, which indexfile_parse reads back as
        // stamp 0.
        if (e->timestamp > 0) {
            t[n++] = ' ';
            if (relative)
                skcTime_b2r(t.data() + n, e->timestamp, now);
            else
                skcTime_b2a(t.data() + n, e->timestamp);
            // Both the relative and the absolute form advance by kSkcTimeAbsoluteChars.
            n += kSkcTimeAbsoluteChars;
        }
        ++written;
    }
    // The returned pointer is into f->text and stays valid only until the next produce on this
    // file or its destruction.
    t.resize(n);
    if (length != nullptr) *length = static_cast<int>(n);
    return t.c_str();
}

}  // namespace

void balance_setClosenessSource(balance_closeness_fn fn) { g_closeness = fn; }

// Returns -1 when the alive list has no closeness; indexfile_sort stores that as uint16_t 65535,
// so unknown nodes sort after every known one.
int balance_getCloseness(const sk_nodeid_t* nid) {
    if (g_closeness != nullptr) return g_closeness(nid);
    int c = -1;
    if (alivelist_getCloseness(nid, &c) != 0) return -1;
    return c;
}

// A null crid gives null; otherwise the CRID is copied, read up to CRIDSIZE characters.
indexfile* indexfile_create(const char* crid) {
    ensure_log();
    if (crid == nullptr) return nullptr;
    SK_LOG(&log_handle, kLogDebug, "create new indexfile\n");
    auto* f = new indexfile();
    wireField_copyCrid(f->crid, std::string_view(crid, strnlen(crid, CRIDSIZE)));
    f->entryCount = 0;
    f->changed = 1;
    return f;
}

void indexfile_destroy(indexfile* file) { delete file; }

indexfile* indexfile_parse(const char* text, int length, const char* crid, int64_t reference) {
    ensure_log();
    // Null text, or text too short for the header, gives null.
    if (text == nullptr || length < kIndexHeaderLength) {
        SK_LOG(&log_handle, kLogWarning, "buffer to short!\n");
        return nullptr;
    }
    int pos = 0;
    while (pos < kIndexHeaderLength && text[pos] != '\0' && text[pos] != ':') ++pos;
    if (pos == kIndexHeaderLength || text[pos] != ':') {
        SK_LOG(&log_handle, kLogWarning, "no colon!");
        return nullptr;
    }
    // IndexFilePtr frees the file on each early return below; release hands it to the caller only
    // on success.
    IndexFilePtr f(indexfile_create(crid));
    if (!f) {
        SK_LOG(&log_handle, kLogErr, "indexfile_create() failed!\n");
        return nullptr;
    }
    SK_LOG(&log_handle, kLogDebug, "index file crid: %s\n", f->crid);
    ++pos;
    int line = 1;
    // The loop runs while at least ASCII_NODEID_SIZE bytes remain, so a trailing fragment shorter
    // than a node id is ignored.
    while (length - pos > ASCII_NODEID_SIZE - 1) {
        const char c = text[pos];
        // Separators between lines are skipped; only newlines advance the line number used in the
        // warning.
        if (c == '\n' || c == ':' || c == ',') {
            if (c == '\n') ++line;
            ++pos;
            continue;
        }
        sk_nodeid_t nid{};
        char nid_text[ASCII_NODEID_SIZE + 1];
        std::memcpy(nid_text, text + pos, ASCII_NODEID_SIZE);
        nid_text[ASCII_NODEID_SIZE] = '\0';
        // One unreadable node id rejects the whole text.
        if (sk_nodeid_a2b(nid_text, &nid) != NODEID_SUCCESS) {
            SK_LOG(&log_handle, kLogWarning, "fail 1\n");
            SK_LOG(&log_handle, kLogWarning, "ended up in fail:\n");
            return nullptr;
        }
        pos += ASCII_NODEID_SIZE;
        int64_t stamp = 0;
        // A timestamp is read only after a space and with more than 10 bytes left; skcTime_r2b
        // returns how many characters it consumed and reads relative stamps against reference.
        if (length - pos > 10 && text[pos] == ' ') {
            ++pos;
            pos += static_cast<int>(
                skcTime_r2b(std::string_view(text + pos, static_cast<std::size_t>(length - pos)),
                            &stamp, reference));
        }
        // A decoded but invalid id is dropped after its timestamp has been consumed, so the next
        // line still parses.
        if (!nodekey_isValidNodeId(nid)) {
            SK_LOG(&log_handle, kLogWarning, "Invalid nodeId on line %d", line);
            continue;
        }
        // A node listed twice keeps the values of its last line.
        indexEntry* e = get_or_create(f.get(), nid);
        e->nid = nid;
        e->flags |= kIndexEntryPresent;
        e->timestamp = stamp;
    }
    return f.release();
}

indexfile* indexfile_load(const char* crid) {
    ensure_log();
    const int64_t size = sk_storage_getSize(crid, kIndexFileSlice);
    // A missing or empty slice gives a new empty file while a failed load gives null, so callers
    // can tell the two apart.
    if (size <= 0) {
        SK_LOG(&log_handle, kLogDebug, "fileSize <= 0\n");
        return indexfile_create(crid);
    }
    std::string buf(static_cast<std::size_t>(size), '\0');
    if (sk_storage_load(crid, kIndexFileSlice, 0, static_cast<int>(size), buf.data()) != 0) {
        SK_LOG(&log_handle, kLogErr, "!buf\n");
        return nullptr;
    }
    // Relative stamps in stored text are read against the current time.
    return indexfile_parse(buf.data(), static_cast<int>(size), crid, skcTime_nowSec());
}

int indexfile_save(indexfile* file) {
    if (file == nullptr) return SK_STORAGE_ERROR_BADARG;
    int length = 0;
    // Saved text uses absolute timestamps, unlike indexfile_getAscii.
    const char* text = produce(file, false, &length);
    return balance_storeSpecialSlice(file->crid, kIndexFileSlice, text, length);
}

const char* indexfile_getAscii(indexfile* file, int* length) {
    if (file == nullptr) return nullptr;
    return produce(file, true, length);
}

const char* indexfile_getAsciiAbsolute(indexfile* file, int* length) {
    if (file == nullptr) return nullptr;
    return produce(file, false, length);
}

// Marks the node present with this timestamp, replacing any earlier timestamp whether older or
// newer.
int indexfile_add(const sk_nodeid_t* nid, indexfile* file, int64_t timestamp) {
    ensure_log();
    if (file == nullptr) {
        SK_LOG(&log_handle, kLogErr, "index file  == NULL\n");
        return -1;
    }
    if (nid == nullptr) {
        SK_LOG(&log_handle, kLogErr, "nid == NULL\n");
        return -1;
    }
    indexEntry* e = get_or_create(file, *nid);
    e->flags |= kIndexEntryPresent;
    e->timestamp = timestamp;
    return 0;
}

// The entry stays, with its flag cleared and its timestamp set, so a merge can let this removal
// win over an older addition from another file.
int indexfile_remove(const sk_nodeid_t* nid, indexfile* file, int64_t timestamp) {
    ensure_log();
    if (file == nullptr) {
        SK_LOG(&log_handle, kLogErr, "index file  == NULL\n");
        return -1;
    }
    if (nid == nullptr) {
        SK_LOG(&log_handle, kLogErr, "nid == NULL\n");
        return -1;
    }
    indexEntry* e = get_or_create(file, *nid);
    e->flags &= ~kIndexEntryPresent;
    e->timestamp = timestamp;
    return 0;
}

// Finds removed entries too; callers check kIndexEntryPresent, as indexfile_containsNode does.
indexEntry* indexfile_getEntry(const indexfile* file, const sk_nodeid_t* nid) {
    if (file == nullptr || nid == nullptr) return nullptr;
    auto it = file->by_node.find(nodekey_of(*nid));
    return it == file->by_node.end() ? nullptr : it->second;
}

bool indexfile_containsNode(const indexfile* file, const sk_nodeid_t* nid) {
    ensure_log();
    if (file == nullptr) {
        SK_LOG(&log_handle, kLogErr, "index file  == NULL\n");
        return false;
    }
    const indexEntry* e = indexfile_getEntry(file, nid);
    return e != nullptr && (e->flags & kIndexEntryPresent) != 0;
}

int indexfile_countPresent(const indexfile* file) {
    if (file == nullptr) return -1;
    return static_cast<int>(
        std::count_if(file->entries.begin(), file->entries.end(),
                      [](const auto& e) { return (e->flags & kIndexEntryPresent) != 0; }));
}

// Always takes ownership of other and deletes it on return, also when the call fails.
int indexfile_merge(indexfile* target, indexfile* other) {
    IndexFilePtr owned(other);
    if (target == nullptr || other == nullptr) return -1;
    // Files merge only when CRID fields 2 and 13 agree; otherwise the result is -1 and target is
    // untouched.
    if (crid_getIntFieldFromCrid(target->crid, 2) != crid_getIntFieldFromCrid(other->crid, 2) ||
        crid_getIntFieldFromCrid(target->crid, 13) != crid_getIntFieldFromCrid(other->crid, 13))
        return -1;
    // For each entry of other, a node target lacks is moved over, leaving a null slot in other,
    // which is deleted at return; a node both have takes other's whole entry, flags included, when
    // other's timestamp is equal or newer.
    for (auto& theirs : other->entries) {
        const NodeKey key = nodekey_of(theirs->nid);
        auto it = target->by_node.find(key);
        if (it == target->by_node.end()) {
            indexEntry* raw = theirs.get();
            target->entries.push_back(std::move(theirs));
            target->by_node.emplace(key, raw);
            ++target->entryCount;
            target->changed = 1;
        } else if (theirs->timestamp >= it->second->timestamp) {
            *it->second = *theirs;
            target->changed = 1;
        }
    }
    return 0;
}

void indexfile_sort(indexfile* file) {
    // With fewer than two entries the closeness fields are not refreshed.
    if (file == nullptr || file->entries.size() < 2) return;
    for (auto& e : file->entries) {
        const int c = balance_getCloseness(&e->nid);
        e->closeness = static_cast<uint16_t>(c);
    }
    // Ascending closeness, then newer timestamps first, compared on their low 32 bits; stable_sort
    // keeps insertion order for full ties.
    std::stable_sort(file->entries.begin(), file->entries.end(), [](const auto& a, const auto& b) {
        if (a->closeness != b->closeness) return a->closeness < b->closeness;
        return static_cast<uint32_t>(a->timestamp) > static_cast<uint32_t>(b->timestamp);
    });
}

// The iterator keeps a position into entries, so a sort or produce between calls changes what
// follows, and the file must outlive it.
indexfile_iterator* indexfile_iteratorCreate(const indexfile* file) {
    ensure_log();
    if (file == nullptr) {
        SK_LOG(&log_handle, kLogErr, "indexfile is NULL");
        return nullptr;
    }
    return new indexfile_iterator{file, 0};
}

bool indexfile_iteratorHasNext(const indexfile_iterator* it) {
    if (it == nullptr) {
        ensure_log();
        SK_LOG(&log_handle, kLogErr, "iterator is NULL");
        return false;
    }
    return it->next < it->file->entries.size();
}

// Yields removed entries as well; the pointer is into the entry and stays valid while the file
// lives.
const sk_nodeid_t* indexfile_iteratorNext(indexfile_iterator* it) {
    if (!indexfile_iteratorHasNext(it)) return nullptr;
    return &it->file->entries[it->next++]->nid;
}

void indexfile_iteratorDestroy(indexfile_iterator* it) { delete it; }
