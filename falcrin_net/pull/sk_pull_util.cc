// Node records of a pull: ranking, reachability and connections; chunk and gap bookkeeping; the
// read-ahead bound; the directory of nodes the pull can ask.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "portability/pt_thread.h"

namespace {

// Directory callbacks; when a member is null, the two lookups below fall back to the alive list.
PullDirectory g_directory{nullptr, nullptr};

// Connections (each starts with a UDP probe) to nodes known only from index and tracking texts.
// The texts come from other nodes, which can name any address: forty such lines in every answer,
// multiplied by every puller that asks, would aim the network's probes at a bystander.
constexpr int kDefaultMaxLearnedConnects = 64;
constexpr int kDefaultMaxLearnedConnectsPerAddress = 4;
// Used by pull_mayConnectLearned: its hit() decides whether a refusal is logged.
sk_log_limit g_learned_limit_log;

// The address a connection to `nid` goes to first: its own, or its mediator's.
uint32_t first_address(const sk_nodeid_t& nid) {
    // The low four bits of the type-and-flags byte select the address: a value of 2 or more means
    // the connection goes first to the mediator.
    const bool mediated = (nid.bytes[sk_nodeid_layout::kTypeAndFlags] & 15) >= 2;
    const std::size_t at = mediated ? sk_nodeid_layout::kMediatorIp : sk_nodeid_layout::kAccessIp;
    return *wireField_getU32(nid.bytes, at);
}

// The closeness-ordered alive list is asked for once a second at most: node records are made
// in bursts (a received index or tracking file names tens of nodes).
struct OrderCache {
    // The second of the last fill; -1 means never filled, so the next lookup always fills.
    int64_t taken = -1;
    // Maps a node key to its position in the closeness-ordered list; emplace keeps the first
    // position if a key repeats.
    std::unordered_map<NodeKey, int, NodeKeyHash> order;
};
// Held while the cache is refilled from the directory (the alive list, which takes no lock).
sk::pt::Mutex g_order_mutex;
OrderCache g_order_cache GUARDED_BY(g_order_mutex);

}  // namespace

// Resets the cache, so the next pull_dirOrderOf reads from the new directory even within the same
// second.
void sk_pull_setDirectory(const PullDirectory& directory) {
    g_directory = directory;
    sk::pt::MutexLock lock(g_order_mutex);
    g_order_cache.taken = -1;
}

std::vector<sk_nodeid_t> pull_dirClosenessOrdered() {
    if (g_directory.closenessOrdered != nullptr) return g_directory.closenessOrdered();
    return aliveList_idsWithOrder(ALIVE_LIST_ORDER_REGULAR_CLOSENESS);
}

std::vector<sk_nodeid_t> pull_dirContentServers() {
    if (g_directory.contentServers != nullptr) return g_directory.contentServers();
    return aliveList_idsWithOrder(ALIVE_LIST_ORDER_BUDDY);
}

// Refills the cache when the second changes, then looks the node up. For a list [A, B, C], B gives
// 1 with *listed true; a node not in the list gives -1 with *listed false.
int pull_dirOrderOf(const sk_nodeid_t& nid, bool* listed) {
    sk::pt::MutexLock lock(g_order_mutex);
    const int64_t now = skcTime_nowSec();
    if (g_order_cache.taken != now) {
        g_order_cache.order.clear();
        int i = 0;
        for (const auto& id : pull_dirClosenessOrdered())
            g_order_cache.order.emplace(nodekey_of(id), i++);
        g_order_cache.taken = now;
    }
    auto it = g_order_cache.order.find(nodekey_of(nid));
    *listed = it != g_order_cache.order.end();
    return *listed ? it->second : -1;
}

std::string pull_nodeAddress(const nodeData* n) {
    uint32_t ip = 0;
    sk_nodeid_get_global_ip(&n->nid, &ip);
    uint16_t port = 0;
    sk_nodeid_get_global_tcp_port(&n->nid, &port);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                  ip & 0xFF, port);
    return buf;
}

std::string pull_nidText(const sk_nodeid_t& nid) {
    char text[ASCII_NODEID_SIZE + 1];
    if (sk_nodeid_b2a(&nid, text) != NODEID_SUCCESS) return "(bad node id)";
    return text;
}

const char* pull_statusName(int status) {
    switch (status) {
        case kNodeAlive:
            return "ALIVE";
        case kNodeUnknown:
            return "UNKNOWN";
        case kNodeConnect:
            return "CONNECT";
        case kNodeUnreachable:
            return "UNREACHABLE";
        case kNodeError:
            return "ERROR";
        default:
            return "(\xc2\xbfque?)";
    }
}

// Lower ranks sort first. Bits 22-31 hold the status, bit 21 marks a server or non-regular node,
// bits 17-20 hold the trust distance, bit 16 is set when the node is more trusted, and bits 0-15
// hold the order, with -1 or anything above 0xFFFF clipped to 0xFFFF. For example, status 1,
// regular, local trust 5, node trust 3 and order 7 give (1<<22)|(2<<17)|7 = 4456455.
uint32_t pull_computeRank(int status, bool serverOrNotRegular, int localTrust, int nodeTrust,
                          int order) {
    uint32_t rank = static_cast<uint32_t>(status & 0x3FF) << 22;
    if (serverOrNotRegular) rank |= 1u << 21;
    rank |= static_cast<uint32_t>(std::abs(localTrust - nodeTrust) & 0xF) << 17;
    if (nodeTrust > localTrust) rank |= 1u << 16;
    rank |= static_cast<uint32_t>(order < 0 || order > 0xFFFF ? 0xFFFF : order);
    return rank;
}

// Trust levels 1 to 16 map to 100, 110, ... 250 (level 4 gives 130); any other level gives -1.
int pull_closenessLimit(int trustLevel) {
    if (trustLevel < 1 || trustLevel > 16) return -1;
    return 100 + 10 * (trustLevel - 1);
}

// Grows by half with integer division: 5, 7, 10, 15, 22, and so on, up to kMaxBackoff.
int pull_nextBackoff(int backoff) { return std::min(backoff * 3 / 2, kMaxBackoff); }

// Keeps pull->nodes sorted by ascending rank. The list owns each node; a node not yet in the list
// is adopted, so it must have been allocated with new and must not be owned elsewhere.
void nodeData_rerank(nodeData* node) {
    pullData* pull = node->pull;
    uint32_t rank;
    // A content server that is not alive or has no connection gets rank 0, which puts it ahead of
    // every other node until one of those conditions changes.
    if (node->fallback && (node->status != kNodeAlive || node->conn == kInvalidHandle)) {
        SK_LOG(&sk_pull_log, kLogDebug, "Highest priority temporarily to node %p",
               static_cast<void*>(node));
        rank = 0;
    } else {
        int trust = sk_nodeid_get_trustlevel(&node->nid);
        // A trust level outside 1-16 counts as 0 in the distance.
        if (trust < 1 || trust > 16) trust = 0;
        rank = pull_computeRank(
            node->status,
            node->fallback || sk_nodeid_get_nodetype(&node->nid) != NODEID_NODE_TYPE_RN,
            pull->localTrust, trust, node->order);
    }
    auto& nodes = pull->nodes;
    auto at =
        std::find_if(nodes.begin(), nodes.end(), [node](const auto& p) { return p.get() == node; });
    // Already placed at the same rank: the list order is left unchanged.
    if (at != nodes.end() && rank == node->rank) return;
    std::unique_ptr<nodeData> owned;
    if (at != nodes.end()) {
        owned = std::move(*at);
        nodes.erase(at);
    } else {
        owned.reset(node);
    }
    node->rank = rank;
    // Inserted before the first node of equal or higher rank, so a moved node goes ahead of others
    // with the same rank.
    auto before =
        std::find_if(nodes.begin(), nodes.end(), [rank](const auto& p) { return p->rank >= rank; });
    nodes.insert(before, std::move(owned));
}

nodeData* pull_findNode(pullData* pull, const sk_nodeid_t& nid) {
    auto it = pull->byNode.find(nodekey_of(nid));
    return it == pull->byNode.end() ? nullptr : it->second;
}

// Returns the pull's record for nid, creating it if needed. The alive-list order is read on every
// call, so each call can move the node.
nodeData* pull_getNode(pullData* pull, const sk_nodeid_t& nid, bool contentServer) {
    bool listed = false;
    const int order = pull_dirOrderOf(nid, &listed);
    nodeData* node = pull_findNode(pull, nid);
    if (node == nullptr) {
        node = new nodeData();
        node->nid = nid;
        node->pull = pull;
        // A new content server starts alive only if the alive list also names it; every other new
        // node starts unknown.
        node->status = (contentServer && listed) ? kNodeAlive : kNodeUnknown;
        node->statusTime = skcTime_nowSec();
        node->fallback = contentServer;
        node->listed = listed;
        node->order = order;
        node->rank = 0xFFFFFFFFu;
        // byNode keeps a plain pointer; the rank list below holds the ownership.
        pull->byNode.emplace(nodekey_of(nid), node);
        nodeData_rerank(node);  // takes ownership into the ordered list
        return node;
    }
    // A node missing from the list now keeps its earlier order and listed flag.
    if (order >= 0) {
        node->order = order;
        node->listed = true;
    }
    if (contentServer && !node->fallback) {
        node->fallback = true;
        // Promoted to alive only if it is unknown, has never failed to connect, and is listed.
        if (node->status == kNodeUnknown && node->connectErrors == 0 && node->listed)
            node->status = kNodeAlive;
    }
    nodeData_rerank(node);
    return node;
}

char nodeData_availability(const nodeData* node, int slice) {
    // A negative slice, or one past the end of the tracking text (which is empty after an error),
    // reads as '0'.
    if (slice < 0 || static_cast<std::size_t>(slice) >= node->tracking.size()) return '0';
    return node->tracking[static_cast<std::size_t>(slice)];
}

namespace {

// Clears the handle and reference count without destroying the connection; close_connection
// destroys it first.
void forget_connection(nodeData* node) {
    node->conn = kInvalidHandle;
    node->refs = 0;
}

void close_connection(nodeData* node) {
    if (node->conn != kInvalidHandle) sk_fw_connection_destroy(node->conn);
    forget_connection(node);
}

void recompute_checked(nodeData* node) {
    node->pull->checkedCopies = pull_getCheckedAvailability(node->pull, nullptr, false);
}

}  // namespace

// Marks the node reachable and resets its error count and backoff. The first latency sample is
// taken as is; later ones are averaged with rounding up: average 40 and sample 61 give 51. The
// pull's maxLatency only grows.
void nodeData_setAlive(nodeData* node, sk_handle_t conn) {
    node->status = kNodeAlive;
    node->connectErrors = 0;
    node->backoff = 5;
    node->listed = true;
    node->statusTime = skcTime_nowSec();
    const int t = conn != kInvalidHandle ? sk_fw_connection_getLatency(conn) : -1;
    if (t >= 0) {
        node->avgLatency = node->avgLatency < 0 ? t : (node->avgLatency + 1 + t) / 2;
        node->pull->maxLatency = std::max(node->pull->maxLatency, t);
    }
    nodeData_rerank(node);
}

void nodeData_setUnknown(nodeData* node) {
    ++node->connectErrors;
    // Failures allowed before the node is unreachable: 5 if listed, 3 if not. For a content server
    // the limit is 7 if unlisted, and 0 if listed, which never triggers.
    int limit = node->listed ? 5 : 3;
    if (node->fallback) limit = node->listed ? 0 : 7;
    if (limit > 0 && node->connectErrors >= limit) {
        nodeData_setUnreachable(node);
        return;
    }
    SK_LOG(&sk_pull_log, kLogInfo, "Error connecting to %s. try=%d",
           pull_nidText(node->nid).c_str(), node->connectErrors);
    node->statusTime = skcTime_nowSec();
    // The wait before the next retry is the current backoff; the backoff then grows for the
    // failure after that.
    node->retryWait = node->backoff;
    node->backoff = pull_nextBackoff(node->backoff);
    node->status = kNodeUnknown;
    recompute_checked(node);
    nodeData_rerank(node);
}

void nodeData_setUnreachable(nodeData* node) {
    node->status = kNodeUnreachable;
    node->statusTime = skcTime_nowSec();
    node->retryWait = 0;
    node->connectErrors = 0;
    recompute_checked(node);
    nodeData_rerank(node);
}

// Clears the tracking text, so nodeData_availability reports '0' for every slice of this node.
void nodeData_setError(nodeData* node) {
    node->status = kNodeError;
    node->connectErrors = 0;
    node->statusTime = skcTime_nowSec();
    node->tracking = {};
    recompute_checked(node);
    nodeData_rerank(node);
}

// The handle is dropped but not destroyed. Codes 0 and kCloseDestroyed leave the status unchanged;
// transient failures go through nodeData_setUnknown, which can escalate to unreachable; a
// rejection, a bad protocol or any other code marks the node as an error.
void nodeData_handleError(nodeData* node, int code) {
    forget_connection(node);
    switch (code) {
        case 0:
        case kCloseDestroyed:
            break;
        case kCloseNone:
        case kCloseConnectFailed:
        case kCloseReadError:
        case kCloseBadSocket:
            nodeData_setUnknown(node);
            break;
        case kCloseRejected:
            SK_LOG(&sk_pull_log, kLogWarning, "Login error to %s", pull_nidText(node->nid).c_str());
            nodeData_setError(node);
            break;
        case kCloseBadProtocol:
            SK_LOG(&sk_pull_log, kLogWarning, "Bad protocol: %s", pull_nidText(node->nid).c_str());
            nodeData_setError(node);
            break;
        default:
            SK_LOG(&sk_pull_log, kLogWarning, "Unhandled error %d when trying to contact", code);
            nodeData_setError(node);
            break;
    }
}

// Learned nodes are charged against a per-pull total and a count per first address. With the
// defaults (64 and 4), a fifth learned node behind the same mediator is refused even when only ten
// have been allowed in all.
bool pull_mayConnectLearned(pullData* pull, const nodeData* node) {
    // Listed by the alive list, a content server, or answered before: not learned from a text.
    if (node->listed || node->fallback) return true;
    pullData::LearnedProbes& l = pull->learned;
    // Both limits are read from the configuration once per pull, on its first learned node, and
    // kept in pull->learned.
    if (!l.configured) {
        int32_t v = kDefaultMaxLearnedConnects;
        configFile_getInt("sk_pull", "max_learned_connects", &v);
        l.maxTotal = v;
        v = kDefaultMaxLearnedConnectsPerAddress;
        configFile_getInt("sk_pull", "max_learned_connects_per_address", &v);
        l.maxPerAddress = v;
        l.configured = true;
    }
    const uint32_t address = first_address(node->nid);
    // operator[] starts a new address at zero and returns a reference, so the increment below
    // updates the map.
    int& to_address = l.perAddress[address];
    if (l.total >= l.maxTotal || to_address >= l.maxPerAddress) {
        if (g_learned_limit_log.hit())
            SK_LOG(&sk_pull_log, kLogErr,
                   "Not connecting to %u.%u.%u.%u, known only from index and tracking files: "
                   "%d such connections in this pull, %d to that address "
                   "(sk_pull/max_learned_connects, max_learned_connects_per_address); further "
                   "cases are not logged",
                   address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255,
                   l.total, to_address);
        return false;
    }
    // Charged when permission is given, before any connection is made, and never given back; a
    // later failed connection still counts.
    ++l.total;
    ++to_address;
    return true;
}

// Returns 0 with one more reference held, after up to three attempts to get a valid connection and
// set its timeout. Each success is undone by nodeData_discardConnection or
// nodeData_releaseAfterResponse. After three failed attempts, or a refused or failed creation, the
// node becomes an error and the result is -1.
int nodeData_getConnection(nodeData* node) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (node->conn == kInvalidHandle || !sk_fw_connection_isValid(node->conn)) {
            // The old handle is gone, so its references no longer count.
            node->refs = 0;
            if (!pull_mayConnectLearned(node->pull, node)) {
                nodeData_setError(node);
                return -1;
            }
            node->conn = sk_fw_connection_create(&node->nid, pull_idArg(node->id));
            if (node->conn == kInvalidHandle) {
                SK_LOG(&sk_pull_log, kLogWarning, "Unable to get connection to %s",
                       pull_nidText(node->nid).c_str());
                nodeData_setError(node);
                return -1;
            }
            // An alive node stays alive while it reconnects; any other node shows kNodeConnect and
            // is reranked.
            if (node->status != kNodeAlive) {
                node->status = kNodeConnect;
                nodeData_rerank(node);
            }
        }
        if (sk_fw_connection_setTimeout(node->conn, kConnectionTimeoutMs) == 0) {
            ++node->refs;
            return 0;
        }
        close_connection(node);
    }
    nodeData_setError(node);
    return -1;
}

void nodeData_discardConnection(nodeData* node) {
    // The last reference closes the connection and clears the error count.
    if (--node->refs <= 0) {
        close_connection(node);
        node->connectErrors = 0;
    }
}

void nodeData_releaseAfterResponse(nodeData* node) {
    // Never drops below zero; nothing more is done while references remain or no connection
    // exists.
    if (node->refs > 0) --node->refs;
    if (node->refs > 0 || node->conn == kInvalidHandle) return;
    // A checked node keeps its connection, and so does one that is about to be asked its next
    // question (its tracking file after its index answer, its file check after its tracking
    // answer): a new connection costs several round trips.
    const bool asked_next = node->indexState == kReqWanted || node->trackingState == kReqWanted ||
                            node->fileCheckState == kReqWanted;
    if (node->fileCheckState == kReqAnswered || asked_next)
        sk_fw_connection_setTimeout(node->conn, kConnectionTimeoutMs);
    else
        close_connection(node);
}

// --- Feed windows

namespace {

// Periods of the windowed filters: the rate follows the holder within seconds, the round trip
// is the lowest seen over a longer time (queues at the holder only ever add to it).
constexpr int64_t kRatePeriodUs = 1000000;
constexpr int64_t kRttPeriodUs = 10000000;

}  // namespace

// A steady clock in microseconds, so changes to the wall clock do not disturb the spans measured
// below.
int64_t pull_nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A two-window filter. The first sample fills both values. Once a period has passed since the
// window started, the finished value moves to previous and the sample starts a new window;
// otherwise the extreme is kept. Readers combine current and previous, so they see the extreme of
// the last one to two periods.
void FeedWindow::add(Windowed* w, int64_t nowUs, int64_t periodUs, double sample, bool keepMax) {
    if (w->start < 0) {
        *w = {nowUs, sample, sample};
    } else if (nowUs - w->start >= periodUs) {
        *w = {nowUs, sample, w->current};
    } else {
        w->current = keepMax ? std::max(w->current, sample) : std::min(w->current, sample);
    }
}

void FeedWindow::onAnswer(int64_t nowUs, Sent sent, int bytes) {
    // The delivery mark recorded when the request was sent; the earlier of its two times is the
    // start of the span.
    Delivery from{std::min(sent.deliveredAtUs, sent.atUs), sent.delivered};
    // Too short a span: from the latest earlier answer that makes it long enough, or the oldest
    // one remembered.
    const int known = std::min<int>(answers_, static_cast<int>(recent_.size()));
    // Walks back from the newest remembered answer, replacing the start only with an older point,
    // until the span reaches kMinRateSpanUs or the ring has been walked.
    for (int i = 1; i <= known && nowUs - from.atUs < kMinRateSpanUs; ++i) {
        const Delivery& d = recent_[static_cast<std::size_t>(answers_ - i) % recent_.size()];
        if (d.atUs < from.atUs) from = d;
    }
    delivered_ += static_cast<uint64_t>(std::max(bytes, 0));
    deliveredAtUs_ = nowUs;
    // The ring slot is answers_ modulo the ring size, so the oldest entry is overwritten.
    recent_[static_cast<std::size_t>(answers_) % recent_.size()] = {nowUs, delivered_};
    ++answers_;
    // Clamped to at least 1 µs. The round trip keeps its minimum and the rate its maximum: 512000
    // bytes over 100000 µs is a sample of 5.12 bytes/µs.
    const int64_t rtt = std::max<int64_t>(nowUs - sent.atUs, 1);
    add(&rtt_, nowUs, kRttPeriodUs, static_cast<double>(rtt), false);
    add(&rate_, nowUs, kRatePeriodUs,
        static_cast<double>(delivered_ - from.delivered) /
            static_cast<double>(std::max<int64_t>(nowUs - from.atUs, 1)),
        true);
}

int64_t FeedWindow::minRttUs() const {
    return static_cast<int64_t>(std::min(rtt_.current, rtt_.previous));
}

double FeedWindow::rateBytesPerUs() const { return std::max(rate_.current, rate_.previous); }

// The lowest round trip plus the time to receive one chunk at the measured rate: 20000 µs + 51200
// / 5.12 = 30000 µs.
int64_t FeedWindow::chunkTimeUs() const {
    if (!measured()) return 0;
    const double rate = rateBytesPerUs();
    return minRttUs() + (rate > 0 ? static_cast<int64_t>(kPullChunkSize / rate) : 0);
}

int FeedWindow::window() const {
    if (!measured()) return kInitialWindow;
    const double rate = rateBytesPerUs();
    // Chunks in flight: twice the bandwidth-delay product in chunks. At 5.12 bytes/µs and 20000 µs
    // that is 2 chunks, so w is 4 before the bounds; the result is rounded up and kept between
    // kMinWindow and kMaxWindow.
    const double bdp = rate * static_cast<double>(minRttUs()) / kPullChunkSize;
    double w = 2 * bdp;
    if (answers_ < kInitialWindow) {
        // Until a flight has come back the rate is undercounted (little has arrived yet, and the
        // first answer may be a short one): the window keeps its initial size at least.
        w = std::max(w, double{kInitialWindow});
    } else {
        w = std::min(w, rate * static_cast<double>(kWindowHorizonUs) / kPullChunkSize);
    }
    return std::max(kMinWindow, static_cast<int>(std::ceil(std::min(w, double{kMaxWindow}))));
}

// --- Chunks and gaps

bool pull_takeChunk(std::vector<Gap>* gaps, Gap* chunk) {
    // Cuts at most one chunk from the front gap: gap {0, 120000} gives chunk {0, 51200} and leaves
    // {51200, 68800}; a gap of one chunk or less is taken whole and removed.
    if (gaps->empty()) return false;
    Gap& front = gaps->front();
    if (front.length > kPullChunkSize) {
        *chunk = {front.offset, kPullChunkSize};
        front.offset += kPullChunkSize;
        front.length -= kPullChunkSize;
    } else {
        *chunk = front;
        gaps->erase(gaps->begin());
    }
    return true;
}

void pull_putBackGap(std::vector<Gap>* gaps, Gap gap) {
    // Inserted before the first gap with a larger offset, which keeps the list ordered by offset;
    // neighbouring gaps are not merged.
    auto at = std::find_if(gaps->begin(), gaps->end(),
                           [&](const Gap& g) { return g.offset > gap.offset; });
    gaps->insert(at, gap);
}

// Lists the indices with a zero count in three-digit hex: runs of three or more as "a-b", pairs as
// "a,b". Counts [0,0,0,5,0,0] give "000-002,004,005". Output stops after passing 252 characters,
// is cut to 254, and is "none" when nothing is zero.
std::string pull_formatUnavailable(const std::vector<int>& counts) {
    std::string out;
    const int n = static_cast<int>(counts.size());
    for (int i = 0; i < n && out.size() <= 252;) {
        if (counts[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < n && counts[static_cast<std::size_t>(j + 1)] == 0) ++j;
        char buf[32];
        if (j == i)
            std::snprintf(buf, sizeof buf, "%03x", i);
        else if (j == i + 1)
            std::snprintf(buf, sizeof buf, "%03x,%03x", i, j);
        else
            std::snprintf(buf, sizeof buf, "%03x-%03x", i, j);
        if (!out.empty()) out += ',';
        out += buf;
        i = j + 1;
    }
    if (out.size() > 254) out.resize(254);
    return out.empty() ? "none" : out;
}

// Returns the first slice from `from` (never below 1; slice 0 is skipped) at which the missing
// slices, charged in order, overrun byteBudget or space; returns n when all of them fit.
int pull_maxAhead(int from, const std::vector<AheadSlice>& slices, const char* wantedMap,
                  int64_t byteBudget, int64_t space, int64_t block, int64_t perFileOverhead) {
    const int n = static_cast<int>(slices.size());
    auto rounded = [&](int size) {
        // Size rounded up to whole blocks, plus the per-file overhead: block 4096 and size 10000
        // give 12288 + overhead.
        return (static_cast<int64_t>(size) + block - 1) / block * block + perFileOverhead;
    };
    std::vector<bool> present(static_cast<std::size_t>(n), false);
    for (int i = 1; i < n; ++i) {
        const AheadSlice& s = slices[static_cast<std::size_t>(i)];
        if (s.complete) {
            present[static_cast<std::size_t>(i)] = true;
        } else if (s.partial) {
            if (wantedMap != nullptr && wantedMap[i] == '1') {
                present[static_cast<std::size_t>(i)] = true;
            } else {
                // A partial slice not marked wanted is credited to both budgets up front. From
                // `from` onward it is charged again when reached, so only such slices before
                // `from` add room.
                byteBudget += s.dataSize;
                space += rounded(s.fileSize);
            }
        }
    }
    for (int i = std::max(from, 1); i < n; ++i) {
        if (present[static_cast<std::size_t>(i)]) continue;
        const AheadSlice& s = slices[static_cast<std::size_t>(i)];
        space -= rounded(s.fileSize);
        byteBudget -= s.dataSize;
        if (space < 0 || byteBudget < 0) return i;
    }
    return n;
}
