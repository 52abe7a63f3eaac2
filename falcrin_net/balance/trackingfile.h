// Tracking files: per content item (CRID), nodes and the slices each of them holds.
//
// Text form (8-bit text, fixed widths; n = number of slices, 1..4094):
//
//   <n in decimal>\n
//   <node id text, 193>[ <time stamp, 10>],<n characters '0'/'1'>\n      one line per node
//
// A line is n + 206 characters with a stamp and n + 195 without. Character i of the availability
// is slice i (slice 0 is the info slice). Stamps as in index files: absolute when stored (slice
// -1 of the content), relative to the sender's clock on the wire.
//
// A tracking file is used by one thread at a time. The node-added callback given at creation is
// called with the node id of each node line added to the file (parse, set, merge).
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
inline constexpr int kTrackingFileSlice = -1;
inline constexpr int kTrackingMaxSlices = 4094;
inline constexpr int kTrackingLineOverhead = ASCII_NODEID_SIZE + 1 + 10 + 1 + 1;  // 206
inline constexpr int kTrackingTextBudget = 51193;
inline constexpr int kTrackingDefaultMaxNodes = 42;
inline constexpr uint32_t kTrackingSorted = 0x1;
inline constexpr uint32_t kTrackingClosenessKnown = 0x2;

using trackingFile_nodeAdded_fn = void (*)(const sk_nodeid_t* nid, void* context);

struct trackingNode {
    int32_t closeness;  // -1 when not known
    sk_nodeid_t nid;
    uint16_t numSlices;
    int64_t timestamp;         // seconds; 0: unknown
    std::string availability;  // numSlices characters '0' / '1'; its buffer never moves
};

struct trackingFile {
    char crid[CRIDSIZE + 1];
    int numSlices;
    std::vector<std::unique_ptr<trackingNode>> nodes;
    std::unordered_map<NodeKey, trackingNode*, NodeKeyHash> by_node;
    trackingFile_nodeAdded_fn callback;
    void* context;
    uint32_t flags;
    std::string text;
};

// --- Settings
// Most node lines written into a text (`max_tracking_nodes`, set by balancing; 42 by default).
void trackingFile_setMaxNodes(int max_nodes);
int trackingFile_getMaxNodes();

// --- Creation and parsing
// nullptr for a null CRID or a slice count outside 1..4094.
trackingFile* trackingFile_create(const char* crid, int numSlices,
                                  trackingFile_nodeAdded_fn callback, void* context);
// Parses a text; relative stamps against `reference` (seconds). nullptr when the text is
// rejected as a whole; a format error part way keeps the lines read so far.
trackingFile* trackingFile_parse(const char* text, int length, const char* crid,
                                 trackingFile_nodeAdded_fn callback, void* context,
                                 int64_t reference);
trackingFile* trackingFile_parseNow(const char* text, int length, const char* crid,
                                    trackingFile_nodeAdded_fn callback, void* context);
// The stored file (slice -1), or nullptr when none is stored or it does not parse.
trackingFile* trackingFile_load(const char* crid, trackingFile_nodeAdded_fn callback,
                                void* context);

// --- Text and storage
// 0 or -1. An empty file is not stored by a regular node (its stored copy is removed).
int trackingFile_save(trackingFile* file);
// Text with relative stamps against now (owned by the file until the next production).
const char* trackingFile_getAscii(trackingFile* file, int* length);
const char* trackingFile_getAsciiAbsolute(trackingFile* file, int* length);

// --- Lines
// Gets or creates the node's line; takes `availability` (nullptr: all '0') and `timestamp` when
// the line is not newer. The line, or nullptr for null arguments.
trackingNode* trackingFile_setNode(trackingFile* file, const sk_nodeid_t* nid,
                                   const char* availability, int64_t timestamp);
trackingNode* trackingFile_getOrAddNode(trackingFile* file, const sk_nodeid_t* nid);
trackingNode* trackingFile_getNode(const trackingFile* file, const sk_nodeid_t* nid);
// Removes the node's line; true when there was one.
bool trackingFile_removeNode(trackingFile* file, const sk_nodeid_t* nid);
// The local node's line from the content store's complete slices, stamped now. 0 or -1.
int trackingFile_updateLocalNode(trackingFile* file, const char* crid);

// Merges `other` into `target`; `other` is always freed. 0, or -1 when they do not match.
int trackingFile_merge(trackingFile* target, trackingFile* other);

// --- Queries
int trackingFile_countNodesWithSlices(const trackingFile* file);
// Node ids of the lines holding at least one slice, in sorted order.
std::vector<sk_nodeid_t> trackingFile_nodesWithSlices(trackingFile* file);
void trackingFile_computeCloseness(trackingFile* file);
void trackingFile_sort(trackingFile* file);

void trackingFile_destroy(trackingFile* file);

struct TrackingFileDeleter {
    void operator()(trackingFile* f) const { trackingFile_destroy(f); }
};
using TrackingFilePtr = std::unique_ptr<trackingFile, TrackingFileDeleter>;
