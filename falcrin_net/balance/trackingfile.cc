/*
 * Keeps, per content, one line per node telling which slices that node has, with a timestamp and a
 * closeness value, and converts it to and from text. The text has a first line with the slice
 * count, then one line per node: node id, an optional space and timestamp, a comma, and one '0' or
 * '1' per slice. Lines are owned by `nodes` and found through `by_node` by node key. Adding lines
 * clears the sorted and closeness-known flags, and `trackingFile_sort` restores them before text
 * is produced. Parsing and merging report each newly added node to the file's callback, and
 * merging keeps the newer line for each node.
 */
#include "falcrin_net/balance/trackingfile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "falcrin_net/balance/balance_text.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/wire_field.h"

namespace {

sk_log_info log_handle;
// Caps how many node lines text production writes. Parsing and merging are not limited by it.
std::atomic<int> g_max_nodes{kTrackingDefaultMaxNodes};

// The log is set up on first use by any entry point that calls this.
void ensure_log() {
    if (log_handle.name[0] == '\0') sk_log_initLog(&log_handle, "sk_trackingfile");
}

// Copies availability text: '1' stays '1', anything else reads as '0'.
void copy_availability(std::string& to, const char* from) {
    for (std::size_t i = 0; i < to.size(); ++i)
        to[i] = (from != nullptr && from[i] == '1') ? '1' : '0';
}

// Returns the existing line for the node, or appends a new one with `numSlices` zeros, no
// timestamp and unknown closeness (-1). Pointers stay valid as the vector grows because the lines
// are held by `unique_ptr`.
trackingNode* add_line(trackingFile* f, const sk_nodeid_t& nid, bool* created) {
    const NodeKey key = nodekey_of(nid);
    if (auto it = f->by_node.find(key); it != f->by_node.end()) {
        *created = false;
        return it->second;
    }
    auto line = std::make_unique<trackingNode>();
    line->closeness = -1;
    line->nid = nid;
    line->numSlices = static_cast<uint16_t>(f->numSlices);
    line->timestamp = 0;
    line->availability.assign(static_cast<std::size_t>(f->numSlices), '0');
    trackingNode* raw = line.get();
    f->nodes.push_back(std::move(line));
    f->by_node.emplace(key, raw);
    f->flags &= ~(kTrackingSorted | kTrackingClosenessKnown);
    *created = true;
    return raw;
}

void report_added(const trackingFile* f, const sk_nodeid_t& nid) {
    if (f->callback != nullptr) f->callback(&nid, f->context);
}

bool has_slices(const trackingNode& line) {
    return line.availability.find('1') != std::string::npos;
}

// The text and the number of node lines written.
const char* produce(trackingFile* f, bool relative, int* length, int* lines_out) {
    trackingFile_sort(f);
    const int n = f->numSlices;
    const int lines = std::min({static_cast<int>(f->nodes.size()), g_max_nodes.load(),
                                kTrackingTextBudget / (n + kTrackingLineOverhead)});
    std::string& t = f->text;
    t.assign(static_cast<std::size_t>(std::max(lines, 0)) * (n + kTrackingLineOverhead) + 7, '\0');
    int pos = std::snprintf(t.data(), t.size(), "%d\n", n);
    const int64_t now = skcTime_nowSec();
    char nid_text[ASCII_NODEID_SIZE + 1];
    int written = 0;
    for (const auto& line : f->nodes) {
        if (written >= lines) break;
        if (sk_nodeid_b2a(&line->nid, nid_text) != NODEID_SUCCESS) continue;
        std::memcpy(t.data() + pos, nid_text, ASCII_NODEID_SIZE);
        pos += ASCII_NODEID_SIZE;
        // A timestamp of 0 is written as no timestamp field. Relative and absolute forms both take
        // `kSkcTimeAbsoluteChars`.
        if (line->timestamp != 0) {
            t[pos++] = ' ';
            if (relative)
                skcTime_b2r(t.data() + pos, line->timestamp, now);
            else
                skcTime_b2a(t.data() + pos, line->timestamp);
            pos += static_cast<int>(kSkcTimeAbsoluteChars);
        }
        t[pos++] = ',';
        std::memcpy(t.data() + pos, line->availability.data(), static_cast<std::size_t>(n));
        pos += n;
        t[pos++] = '\n';
        ++written;
    }
    if (std::strlen(t.c_str()) != static_cast<std::size_t>(pos))
        SK_LOG(&log_handle, kLogErr, "Internal error in converting tracking file to ASCII!");
    t.resize(static_cast<std::size_t>(pos));
    if (length != nullptr) *length = pos;
    if (lines_out != nullptr) *lines_out = written;
    return t.c_str();
}

// Reads the first line: 1..4094 followed directly by '\n'. The slice count and the position
// behind the '\n', or 0 when malformed.
int read_slice_count(const char* text, int length, int* pos) {
    int value = 0;
    int i = 0;
    while (i < length && i < 5 && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + (text[i++] - '0');
    if (i == 0 || i >= length || text[i] != '\n') return 0;
    if (value < 1 || value > kTrackingMaxSlices) return 0;
    *pos = i + 1;
    return value;
}

}  // namespace

void trackingFile_setMaxNodes(int max_nodes) { g_max_nodes = max_nodes; }
int trackingFile_getMaxNodes() { return g_max_nodes; }

trackingFile* trackingFile_create(const char* crid, int numSlices,
                                  trackingFile_nodeAdded_fn callback, void* context) {
    ensure_log();
    // The CRID is read up to `CRIDSIZE` characters. An empty file starts flagged sorted and
    // closeness-known because it has no lines.
    if (crid == nullptr || numSlices < 1 || numSlices > kTrackingMaxSlices) return nullptr;
    auto* f = new trackingFile();
    wireField_copyCrid(f->crid, std::string_view(crid, strnlen(crid, CRIDSIZE)));
    f->numSlices = numSlices;
    f->callback = callback;
    f->context = context;
    f->flags = kTrackingSorted | kTrackingClosenessKnown;
    return f;
}

void trackingFile_destroy(trackingFile* file) { delete file; }

trackingFile* trackingFile_parse(const char* text, int length, const char* crid,
                                 trackingFile_nodeAdded_fn callback, void* context,
                                 int64_t reference) {
    ensure_log();
    if (text == nullptr || length < 2) {
        SK_LOG(&log_handle, kLogWarning, "Tracking file too short");
        return nullptr;
    }
    int pos = 0;
    const int n = read_slice_count(text, length, &pos);
    if (n == 0) {
        SK_LOG(&log_handle, kLogWarning,
               "Error in number of slices, first line of tracking file\n");
        return nullptr;
    }
    SK_LOG(&log_handle, kLogDebug, "%d slices", n);
    // The callback is called only once the whole text has been accepted.
    TrackingFilePtr f(trackingFile_create(crid, n, nullptr, nullptr));
    if (!f) {
        SK_LOG(&log_handle, kLogErr, "Unable to create new tracking file");
        return nullptr;
    }
    int line = 2;
    // Each line needs at least id + comma + n characters. A malformed separator stops parsing but
    // keeps the lines read so far, while a bad timestamp, node id or linefeed fails the whole
    // parse.
    while (length - pos >= n + ASCII_NODEID_SIZE + 1) {
        const char* p = text + pos;
        int avail_at = ASCII_NODEID_SIZE + 1;
        int64_t stamp = 0;
        if (p[ASCII_NODEID_SIZE] != ',') {
            if (length - pos < n + ASCII_NODEID_SIZE + 12 || p[ASCII_NODEID_SIZE] != ' ' ||
                p[ASCII_NODEID_SIZE + 11] != ',') {
                SK_LOG(&log_handle, kLogWarning, "Error in format!\n");
                break;
            }
            const std::size_t used =
                skcTime_r2b(std::string_view(p + ASCII_NODEID_SIZE + 1, kSkcTimeAbsoluteChars),
                            &stamp, reference);
            if (used != kSkcTimeAbsoluteChars) {
                SK_LOG(&log_handle, kLogWarning, "Error in timestamp");
                return nullptr;
            }
            avail_at = ASCII_NODEID_SIZE + 12;
        }
        char nid_text[ASCII_NODEID_SIZE + 1];
        std::memcpy(nid_text, p, ASCII_NODEID_SIZE);
        nid_text[ASCII_NODEID_SIZE] = '\0';
        sk_nodeid_t nid{};
        if (sk_nodeid_a2b(nid_text, &nid) != NODEID_SUCCESS) {
            SK_LOG(&log_handle, kLogWarning, "Error in parsing node Id");
            return nullptr;
        }
        // The last line may end without a linefeed: `end` at or past `length` is accepted, and
        // `pos` is clamped to `length`.
        const int end = pos + avail_at + n;  // position of the line feed
        if (end < length && text[end] != '\n') {
            SK_LOG(&log_handle, kLogWarning, "Missing linefeed on line %d", line);
            return nullptr;
        }
        // Lines with invalid node ids are skipped with a warning. A repeated node id overwrites
        // the earlier line.
        if (!nodekey_isValidNodeId(nid)) {
            SK_LOG(&log_handle, kLogWarning, "Invalid nodeId on line %d", line);
        } else {
            bool created = false;
            trackingNode* node = add_line(f.get(), nid, &created);
            node->nid = nid;
            copy_availability(node->availability, p + avail_at);
            node->timestamp = stamp;
        }
        pos = std::min(end + 1, length);
        ++line;
    }
    if (pos < length)
        SK_LOG(&log_handle, kLogWarning, "Extra %d chars at end of tracking file. Stopping here.",
               length - pos);
    f->callback = callback;
    f->context = context;
    for (const auto& node : f->nodes) report_added(f.get(), node->nid);
    return f.release();
}

trackingFile* trackingFile_parseNow(const char* text, int length, const char* crid,
                                    trackingFile_nodeAdded_fn callback, void* context) {
    return trackingFile_parse(text, length, crid, callback, context, skcTime_nowSec());
}

// A missing or empty stored slice, or a failed load, gives nullptr. Timestamps are decoded against
// the current time.
trackingFile* trackingFile_load(const char* crid, trackingFile_nodeAdded_fn callback,
                                void* context) {
    ensure_log();
    const int64_t size = sk_storage_getSize(crid, kTrackingFileSlice);
    if (size <= 0) return nullptr;
    std::string buf(static_cast<std::size_t>(size), '\0');
    if (sk_storage_load(crid, kTrackingFileSlice, 0, static_cast<int>(size), buf.data()) != 0)
        return nullptr;
    return trackingFile_parse(buf.data(), static_cast<int>(size), crid, callback, context,
                              skcTime_nowSec());
}

int trackingFile_save(trackingFile* file) {
    ensure_log();
    if (file == nullptr) return -1;
    int length = 0;
    int lines = 0;
    const char* text = produce(file, false, &length, &lines);
    if (text == nullptr) return -1;
    // On RN nodes an empty result deletes the stored slice and reports success. Other node types
    // store the file with just its slice-count line.
    if (lines == 0) {
        if (sk_nodeid_get_nodetype(nullptr) == NODEID_NODE_TYPE_RN) {
            SK_LOG(&log_handle, kLogNotice, "Empty tracking file! Not saving!");
            sk_storage_remove(file->crid, kTrackingFileSlice, 0);
            return 0;
        }
        SK_LOG(&log_handle, kLogNotice, "Saving empty tracking file");
    }
    const int rc = balance_storeSpecialSlice(file->crid, kTrackingFileSlice, text, length);
    if (rc != 0) {
        SK_LOG(&log_handle, kLogErr, "Error saving file: %d", rc);
        return -1;
    }
    return 0;
}

// Relative timestamps, as sent to other nodes, which parse them with `trackingFile_parseNow`. The
// pointer is into `file->text`.
const char* trackingFile_getAscii(trackingFile* file, int* length) {
    if (file == nullptr) return nullptr;
    return produce(file, true, length, nullptr);
}

const char* trackingFile_getAsciiAbsolute(trackingFile* file, int* length) {
    if (file == nullptr) return nullptr;
    return produce(file, false, length, nullptr);
}

trackingNode* trackingFile_setNode(trackingFile* file, const sk_nodeid_t* nid,
                                   const char* availability, int64_t timestamp) {
    if (file == nullptr || nid == nullptr) return nullptr;
    bool created = false;
    trackingNode* line = add_line(file, *nid, &created);
    // An equal or newer timestamp overwrites the line. A new line has timestamp 0, so it takes any
    // non-negative one.
    if (line->timestamp <= timestamp) {
        copy_availability(line->availability, availability);
        line->timestamp = timestamp;
    }
    if (created) report_added(file, *nid);
    return line;
}

trackingNode* trackingFile_getOrAddNode(trackingFile* file, const sk_nodeid_t* nid) {
    if (file == nullptr || nid == nullptr) return nullptr;
    bool created = false;
    trackingNode* line = add_line(file, *nid, &created);
    if (created) report_added(file, *nid);
    return line;
}

trackingNode* trackingFile_getNode(const trackingFile* file, const sk_nodeid_t* nid) {
    if (file == nullptr || nid == nullptr) return nullptr;
    auto it = file->by_node.find(nodekey_of(*nid));
    return it == file->by_node.end() ? nullptr : it->second;
}

// Flags are left unchanged, since removing a line keeps the rest in order. Pointers to the removed
// line are no longer valid.
bool trackingFile_removeNode(trackingFile* file, const sk_nodeid_t* nid) {
    trackingNode* line = trackingFile_getNode(file, nid);
    if (line == nullptr) return false;
    file->by_node.erase(nodekey_of(*nid));
    std::erase_if(file->nodes, [line](const auto& p) { return p.get() == line; });
    return true;
}

int trackingFile_updateLocalNode(trackingFile* file, const char* crid) {
    if (file == nullptr || crid == nullptr) return -1;
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) return -1;
    trackingNode* line = trackingFile_getOrAddNode(file, &own);
    if (line == nullptr) return -1;
    // Marks this node's line with the current time and one character per slice: '1' where storage
    // reports the slice complete, '0' otherwise.
    line->timestamp = skcTime_nowSec();
    for (int i = 0; i < file->numSlices; ++i)
        line->availability[static_cast<std::size_t>(i)] =
            sk_storage_isComplete(crid, i) == 1 ? '1' : '0';
    return 0;
}

int trackingFile_merge(trackingFile* target, trackingFile* other) {
    // `other` is owned from here and freed on every return, including failures. Files differ when
    // slice counts differ or their CRIDs differ over 17 characters starting at the third.
    TrackingFilePtr owned(other);
    if (target == nullptr || other == nullptr) return -1;
    if (target->numSlices != other->numSlices ||
        std::strncmp(target->crid + 2, other->crid + 2, 17) != 0)
        return -1;
    for (auto& theirs : other->nodes) {
        const NodeKey key = nodekey_of(theirs->nid);
        auto it = target->by_node.find(key);
        // Lines unknown to the target are moved over, leaving empty pointers in `other` that are
        // freed with it.
        if (it == target->by_node.end()) {
            trackingNode* raw = theirs.get();
            if (raw->closeness < 0) target->flags &= ~kTrackingClosenessKnown;
            target->nodes.push_back(std::move(theirs));
            target->by_node.emplace(key, raw);
            target->flags &= ~kTrackingSorted;
            report_added(target, raw->nid);
            continue;
        }
        trackingNode* mine = it->second;
        // An equal or newer line replaces the node's data. A known closeness from `other` is
        // copied even when its line is older.
        if (mine->timestamp <= theirs->timestamp) {
            mine->nid = theirs->nid;
            mine->numSlices = theirs->numSlices;
            mine->timestamp = theirs->timestamp;
            // Same slice count on both sides: the copy keeps the buffer that readers point at.
            std::memcpy(mine->availability.data(), theirs->availability.data(),
                        mine->availability.size());
        }
        if (theirs->closeness >= 0) mine->closeness = theirs->closeness;
    }
    return 0;
}

int trackingFile_countNodesWithSlices(const trackingFile* file) {
    // Returns -1 for a null file.
    if (file == nullptr) return -1;
    return static_cast<int>(std::count_if(file->nodes.begin(), file->nodes.end(),
                                          [](const auto& l) { return has_slices(*l); }));
}

std::vector<sk_nodeid_t> trackingFile_nodesWithSlices(trackingFile* file) {
    std::vector<sk_nodeid_t> out;
    if (file == nullptr) return out;
    // Sorted first, so the ids come out closest first.
    trackingFile_sort(file);
    for (const auto& l : file->nodes)
        if (has_slices(*l)) out.push_back(l->nid);
    return out;
}

void trackingFile_computeCloseness(trackingFile* file) {
    if (file == nullptr) return;
    for (auto& l : file->nodes) {
        // A lookup returning -1 keeps the line's previous closeness, yet the file is still flagged
        // closeness-known.
        const int c = balance_getCloseness(&l->nid);
        if (c != -1) l->closeness = c;
    }
    file->flags |= kTrackingClosenessKnown;
}

void trackingFile_sort(trackingFile* file) {
    if (file == nullptr || (file->flags & kTrackingSorted) != 0) return;
    if (file->nodes.size() >= 2) {
        trackingFile_computeCloseness(file);
        // Closeness is compared as unsigned 16-bit, so unknown (-1) sorts last. Ties prefer the
        // newer timestamp, compared by its low 32 bits. Stable sorting keeps insertion order for
        // full ties.
        std::stable_sort(file->nodes.begin(), file->nodes.end(), [](const auto& a, const auto& b) {
            const auto ca = static_cast<uint16_t>(a->closeness);
            const auto cb = static_cast<uint16_t>(b->closeness);
            if (ca != cb) return ca < cb;
            return static_cast<uint32_t>(a->timestamp) > static_cast<uint32_t>(b->timestamp);
        });
    }
    file->flags |= kTrackingSorted;
}
