// Index files: per content item (CRID), the nodes that know the content, each with the time of
// the statement about it.
//
// Text form (8-bit text, fixed widths):
//
//   <CRID field, 136 characters>:\n
//   <node id text, 193 characters>[ <time stamp, 10 characters>]\n     one line per entry
//   ...                                                                 (no '\n' after the last)
//
// Stamps are absolute (10 hex digits) in stored files and relative ('-' and 9 hex digits against
// the sender's clock) on the wire. A removed entry stays in the file, not present, so that a
// later merge can tell which statement is newer. The file is stored as slice -2 of the content.
//
// An index file is used by one thread at a time (the pull under its mutex, or balancing on the
// loop thread). Functions taking a null file log and fail as documented.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "falcrin_net/balance/nodekey.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/crid_util.h"

// --- Constants
inline constexpr int kIndexFileSlice = -2;
inline constexpr int kIndexHeaderLength = CRIDSIZE + 1;                  // the CRID field and ':'
inline constexpr int kIndexLineLength = ASCII_NODEID_SIZE + 1 + 10 + 1;  // 206
inline constexpr int kIndexMaxWrittenEntries = 42;
inline constexpr uint32_t kIndexEntryPresent = 0x1;

struct indexEntry {
    sk_nodeid_t nid;
    int64_t timestamp;   // seconds since 1970; 0: unknown, not written
    uint16_t closeness;  // from the alive list; lower is closer
    uint32_t flags;      // kIndexEntryPresent
};

struct indexfile {
    char crid[CRIDSIZE + 1];
    std::vector<std::unique_ptr<indexEntry>> entries;  // insertion (or sorted) order
    std::unordered_map<NodeKey, indexEntry*, NodeKeyHash> by_node;
    int entryCount;
    int changed;
    std::string text;  // the last text produced
};

struct indexfile_iterator {
    const indexfile* file;
    std::size_t next;
};

// --- Creation and parsing
// A new empty file (changed set); nullptr for a null CRID. Logs "create new indexfile\n".
indexfile* indexfile_create(const char* crid);
// Parses `length` bytes of `text` into a file of `crid` (the header's CRID is not used); relative
// stamps are taken against `reference` (seconds). nullptr when the text is malformed.
indexfile* indexfile_parse(const char* text, int length, const char* crid, int64_t reference);
// The stored file (slice -2), or a new empty file when none is stored; nullptr on failure.
indexfile* indexfile_load(const char* crid);

// --- Text and storage
// Stores the text with absolute stamps as slice -2. 0, or a negative storage code.
int indexfile_save(indexfile* file);
// The text with relative stamps against now, for sending; owned by the file, valid until the
// next text production or its destruction. nullptr for a null file.
const char* indexfile_getAscii(indexfile* file, int* length);
// The text with absolute stamps (as saved).
const char* indexfile_getAsciiAbsolute(indexfile* file, int* length);

// --- Entries
// 0; -1 for a null file or node id; -3 (add) / -2 (remove) when the entry cannot be made.
int indexfile_add(const sk_nodeid_t* nid, indexfile* file, int64_t timestamp);
int indexfile_remove(const sk_nodeid_t* nid, indexfile* file, int64_t timestamp);
bool indexfile_containsNode(const indexfile* file, const sk_nodeid_t* nid);
// The entry of the node (present or not), or nullptr.
indexEntry* indexfile_getEntry(const indexfile* file, const sk_nodeid_t* nid);
// Present entries; -1 for a null file.
int indexfile_countPresent(const indexfile* file);
// Merges `other` into `target`; `other` is always freed. 0, or -1 when the CRIDs differ.
int indexfile_merge(indexfile* target, indexfile* other);
// Orders the entries by closeness (from the alive list), then newest first.
void indexfile_sort(indexfile* file);

// --- Iteration (list order)
indexfile_iterator* indexfile_iteratorCreate(const indexfile* file);
bool indexfile_iteratorHasNext(const indexfile_iterator* it);
const sk_nodeid_t* indexfile_iteratorNext(indexfile_iterator* it);
void indexfile_iteratorDestroy(indexfile_iterator* it);

void indexfile_destroy(indexfile* file);

struct IndexFileDeleter {
    void operator()(indexfile* f) const { indexfile_destroy(f); }
};
using IndexFilePtr = std::unique_ptr<indexfile, IndexFileDeleter>;
