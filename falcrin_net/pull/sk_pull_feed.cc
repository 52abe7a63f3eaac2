// Chunk requests of a pull: which holder gets the next chunk of a slice, the window of requests in
// flight at each holder, giving chunks back, asking a second holder for a chunk that is late, and
// the safety timer.
//
// The rules: a holder has requests in flight up to its window (FeedWindow) and no further. The
// first wanted slices are spread over every holder with room, so that they cost a round trip or
// two; any other slice goes to one holder, its owner, and other holders take its chunks only once
// they have nothing else to do. A chunk is in flight at two holders at most. Only answers that
// the slice still wants in its current epoch are stored, and a slice assembled from several
// holders that fails its check is fetched again from one holder at a time.
#include <algorithm>

#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace {

void safety_timer_handler(uint64_t, void* arg);

// How a slice's chunks are given out (see the rules above).
enum class Mode {
    kOwner,   // to the slice's owner only (the first holder chosen becomes the owner)
    kSpread,  // to whichever holder is least loaded
    kHelp,    // as kSpread, for a slice that another holder owns
};

bool holds(const nodeData* n, int s) { return nodeData_availability(n, s) == '1'; }

bool usable(const nodeData* n) {
    return n->status == kNodeAlive || n->status == kNodeUnknown || n->status == kNodeConnect;
}

bool asking(int requestState) { return requestState == kReqWanted || requestState == kReqSent; }

bool has_room(const pullData* pull, const nodeData* n, bool mayConnect) {
    return (n->conn != kInvalidHandle || mayConnect) &&
           pull_liveFeeds(pull, n) < n->window.window() &&
           static_cast<int>(n->feeds.size()) < kMaxRequestsPerNode;
}

double load(const pullData* pull, const nodeData* n) {
    return static_cast<double>(pull_liveFeeds(pull, n)) / n->window.window();
}

// The holder for the next chunk of `sd`, or nullptr and the chunk-request result to give.
nodeData* choose_holder(pullData* pull, sliceData& sd, Mode mode, bool mayConnect, int* result) {
    const int s = sd.number;
    if (sd.owner != nullptr && (sd.owner->status != kNodeAlive || !holds(sd.owner, s)))
        sd.owner = nullptr;
    int fallbacks = 0, holders = 0, regularHolders = 0, unanswered = 0;
    bool anyRoom = false, ownerRoom = false;
    nodeData* regular = nullptr;
    nodeData* server = nullptr;
    double regularLoad = 0, serverLoad = 0;
    for (const auto& np : pull->nodes) {
        nodeData* n = np.get();
        // A server still connecting is a fallback too: failing the slice for it would lose the
        // slice for good.
        if (n->fallback && usable(n)) ++fallbacks;
        // A node still to answer what it is asked (index, tracking, file check) may yet turn
        // out to hold the slice: it is not given up for lost before that.
        if (n->checked.empty() && usable(n) && !n->corruptSeen &&
            (asking(n->fileCheckState) || asking(n->trackingState) || asking(n->indexState)))
            ++unanswered;
        if (n->status != kNodeAlive || n->checked.empty()) continue;
        const bool room = has_room(pull, n, mayConnect);
        anyRoom = anyRoom || room;
        if (!holds(n, s)) continue;
        ++holders;
        if (!n->fallback) ++regularHolders;
        if (n == sd.owner) ownerRoom = room;
        // A holder whose copy of some slice failed its check feeds only slices of its own.
        if (!room || (n->corruptSeen && mode != Mode::kOwner)) continue;
        nodeData*& best = n->fallback ? server : regular;
        double& bestLoad = n->fallback ? serverLoad : regularLoad;
        const double l = load(pull, n);
        if (best == nullptr || l < bestLoad) {
            best = n;
            bestLoad = l;
        }
    }
    if ((mode == Mode::kOwner || sd.oneAtATime) && sd.owner != nullptr) {
        if (ownerRoom) return sd.owner;
        *result = kFeedWait;  // the owner is busy: its window decides
        return nullptr;
    }
    nodeData* chosen = regular;
    // Content servers feed only where fewer than four regular holders exist, none with room.
    if (chosen == nullptr && regularHolders < kRegularHoldersEnough) chosen = server;
    if (chosen != nullptr) return chosen;
    if (!anyRoom)
        *result = kFeedNoUnusedNodes;
    else if (holders == 0 && fallbacks == 0 && unanswered == 0)
        *result = kFeedNotAvailable;
    else
        *result = kFeedWait;  // a holder is busy: it is waited for
    return nullptr;
}

// Ensures the slice has a gap list: creates its file in the pull space, or reads the missing
// ranges of an existing one. A chunk-request result when the slice cannot proceed, else 0.
int make_gaps(pullData* pull, sliceData& sd) {
    if (sd.hasGaps) return 0;
    const int rc = sk_storage_create(pull->crid, sd.number, SK_STORAGE_CLASS_PULL, sd.fileSize, 0);
    SK_LOG(&sk_pull_log, kLogDebug, "sk_storage_create returns %d", rc);
    switch (rc) {
        case SK_STORAGE_OK:
            if (!sd.gaps.empty())
                SK_LOG(&sk_pull_log, kLogDebug, "Slice had gaps list, although it is empty..");
            SK_LOG(&sk_pull_log, kLogDebug, "creating gap list");
            sd.gaps.assign(1, Gap{sd.loadStart, sd.loadEnd - sd.loadStart});
            break;
        case SK_STORAGE_ERROR_COMPLETE:
            SK_LOG(&sk_pull_log, kLogDebug, "SK_STORAGE_ERROR_COMPLETE");
            pull_setSliceDone(pull, sd.number, nullptr, 0);
            return kFeedNextSlice;
        case SK_STORAGE_ERROR_INCOMPLETE: {
            SK_LOG(&sk_pull_log, kLogDebug, "Slice %d existed, but incomplete", sd.number);
            sd.gaps.clear();
            List<sFileSpan>* gaps = sk_storage_getGaps(pull->crid, sd.number);
            if (gaps != nullptr) {
                for (ListNode<sFileSpan>* g = gaps->head; g != nullptr; g = g->next)
                    sd.gaps.push_back({g->item->start, g->item->end - g->item->start});
                list_destroy(gaps);
            }
            break;
        }
        case SK_STORAGE_ERROR_NOROOM:
            SK_LOG(&sk_pull_log, kLogErr, "Out of disk space!");
            return kFeedNoDisk;
        case SK_STORAGE_ERROR_LIMIT:
            SK_LOG(&sk_pull_log, kLogWarning, "Reached content-allowed boundary!");
            return kFeedContentAllowed;
        default:
            SK_LOG(&sk_pull_log, kLogErr, "Error %d from sk_storage_create(.. %d)", rc, sd.number);
            return -1;
    }
    sd.hasGaps = true;
    sd.state = kSliceInProgress;
    return 0;
}

// Sends the request for `chunk` of `sd` to `node` and puts it into the node's window. A chunk of
// a gap goes back into the gap list when it cannot be sent; a duplicate has no gap of its own.
int send_chunk(pullData* pull, sliceData& sd, nodeData* node, Gap chunk, bool duplicate) {
    const int s = sd.number;
    if (nodeData_getConnection(node) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Couldn't get the wanted connection");
        if (!duplicate) pull_putBackGap(&sd.gaps, chunk);
        nodeData_setError(node);
        pull_undoAllFeedRequests(pull, node);
        return kFeedNoConnection;
    }
    const auto request = pullWire_makeFeedRequest(pull->crid, s, chunk.offset,
                                                  static_cast<int>(chunk.length), sd.digest);
    const sk_handle_t msg =
        sk_fw_message_create(kPullFileFeedRequest, request.data(), kFeedRequestSize,
                             sk_pull_handleFileFeedResponse, sk_pull_handleFileFeedRequestError);
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(node->conn, msg) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error %d trying to send request for %d[%d:%d] to %s", -1,
               s, static_cast<int>(chunk.offset), static_cast<int>(chunk.length),
               pull_nodeAddress(node).c_str());
        if (!duplicate) pull_putBackGap(&sd.gaps, chunk);
        nodeData_discardConnection(node);
        nodeData_setError(node);
        pull_undoAllFeedRequests(pull, node);
        return kFeedNoConnection;
    }
    FeedInFlight r;
    r.slice = s;
    r.offset = chunk.offset;
    r.length = static_cast<int>(chunk.length);
    r.epoch = sd.epoch;
    r.msg = msg;
    r.conn = node->conn;
    r.sent = node->window.onSend(pull_nowUs());
    r.duplicate = duplicate;
    r.text.assign(reinterpret_cast<const char*>(request.data()), kFeedEchoSize);
    node->feeds.push_back(std::move(r));
    sd.state = kSliceInProgress;
    if (sd.owner == nullptr) sd.owner = node;
    if (node->requestMap.size() != static_cast<std::size_t>(pull->numSlices)) {
        node->requestMap.assign(node->checked);
        node->requestMap.resize(static_cast<std::size_t>(pull->numSlices), '0');
    }
    char& mark = node->requestMap[static_cast<std::size_t>(s)];
    if (mark == '0' || mark == '1') mark = 'r';
    if (node->fallback)
        SK_LOG(&sk_pull_log, kLogDebug, "Sending FileFeedRequest to CS %s for slice %d",
               pull_nodeAddress(node).c_str(), s);
    pull_armSafetyTimer(node);
    if (sd.gaps.empty()) {
        sd.command = kSliceCmdNone;
        return kFeedSentLast;
    }
    return kFeedSentMore;
}

// One chunk of slice `s` from the holder that `mode` allows.
int request_chunk(pullData* pull, int s, Mode mode, bool mayConnect, nodeData** out) {
    if (s < 0 || s >= pull->numSlices) {
        SK_LOG(&sk_pull_log, kLogErr, "illegal slice number %d or slice data not initialized", s);
        return -1;
    }
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    if (sd.fileSize <= 0) return kFeedNoGap;  // size not known yet (no file check answer)
    // Every chunk is in and the slice is being checked: the check's result decides.
    if (sd.checkId != 0) return kFeedNoGap;
    int result = 0;
    nodeData* chosen = choose_holder(pull, sd, mode, mayConnect, &result);
    if (chosen == nullptr) {
        if (result == kFeedNotAvailable) {
            SK_LOG(&sk_pull_log, kLogWarning, "Slice %d is not available! No fallback available",
                   s);
            pull_setSliceFailed(pull, s);
        }
        return result;
    }
    if (sd.state != kSliceInProgress || !sd.hasGaps) {
        const int rc = make_gaps(pull, sd);
        if (rc != 0) return rc;
    }
    Gap chunk{};
    if (!pull_takeChunk(&sd.gaps, &chunk)) {
        // Everything is in, yet no check ran (the last answer was dropped meanwhile): the check
        // decides, as for any slice.
        if (sk_storage_isComplete(pull->crid, s) == 1) {
            SK_LOG(&sk_pull_log, kLogDebug, "checking slice %d", s);
            pull_checkStoredSlice(pull, nullptr, s, nullptr, 0);
            return kFeedNextSlice;
        }
        return kFeedNoGap;
    }
    if (chunk.length == 0) {
        SK_LOG(
            &sk_pull_log, kLogErr,
            "Chunk size == 0! What the.... ??? slice %d, loadPos %d, slice size %d, gaps left %d",
            s, static_cast<int>(chunk.offset), sd.fileSize, static_cast<int>(sd.gaps.size()));
        return kFeedNoGap;
    }
    const int rc = send_chunk(pull, sd, chosen, chunk, false);
    if (out != nullptr && (rc == kFeedSentMore || rc == kFeedSentLast)) *out = chosen;
    return rc;
}

// The slices whose chunks are spread over every holder: the first kUrgentSlices of the reader's
// range that are not done yet (the info slice while the pull initializes).
bool reader_range(const pullData* pull, int s) {
    if (s == 0) return pull->initStatus != kPullInitialized;
    return s >= pull->firstWanted && s < pull->endSlice;
}

// Requests chunks of slice `s` while the holders `mode` allows have room. False when no holder
// has room at all (the chunk stage ends).
bool request_slice(pullData* pull, int s, Mode mode, PullPassCounts* counts) {
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    bool wasInProgress = sd.state == kSliceInProgress;
    for (;;) {
        nodeData* node = nullptr;
        const int rc = request_chunk(pull, s, mode, counts->connections < kMaxConnections, &node);
        if (rc == kFeedSentMore || rc == kFeedSentLast) {
            ++counts->feeds;
            if (node != nullptr && node->refs == 1) ++counts->connections;
            if (!wasInProgress && sd.state == kSliceInProgress) {
                ++counts->inProgress;
                wasInProgress = true;
            }
            if (rc == kFeedSentLast) return true;
            continue;
        }
        switch (rc) {
            case kFeedNextSlice:
            case kFeedNoGap:
            case kFeedWait:
            case kFeedNotAvailable:
                return true;
            case kFeedNoUnusedNodes:
                SK_LOG(&sk_pull_log, kLogDebug, "No unused nodes at this time");
                return false;
            case kFeedNoConnection:
                continue;  // that node is in ERROR now: another one, or another result
            case kFeedNoDisk:
                if (s == 0) {
                    pull_setInitFailed(pull, kPullErrorDiskSpace);
                    return false;
                }
                [[fallthrough]];
            default:
                SK_LOG(&sk_pull_log, kLogWarning, "Error sending FileFeedRequest! %d", rc);
                pull_setSliceFailed(pull, s);
                return false;
        }
    }
}

// The regular nodes that hold slice `s`, counted up to `enough`.
int regular_holders(const pullData* pull, int s, int enough) {
    int count = 0;
    for (const auto& np : pull->nodes) {
        const nodeData* n = np.get();
        if (n->fallback || n->status != kNodeAlive || n->checked.empty() || !holds(n, s)) continue;
        if (++count >= enough) break;
    }
    return count;
}

// A holder with room asks for a chunk that another holder has had for much longer than this one
// would take for it: a chunk of slice `only` (an urgent one), or at the tail of a pull (-1), of
// any slice. The first answer is stored, the other dropped. A content server helps only with an
// urgent slice that fewer than kRegularHoldersEnough regular nodes hold, the slices it would feed
// anyway once their holders were busy: the reader waits for that slice now, and a regular holder
// on a slow uplink would keep it waiting for seconds while the server sits idle.
void duplicate_late_chunks(pullData* pull, PullPassCounts* counts, int only) {
    const int64_t now = pull_nowUs();
    const bool serversHelp =
        only >= 0 && regular_holders(pull, only, kRegularHoldersEnough) < kRegularHoldersEnough;
    for (const auto& hp : pull->nodes) {
        nodeData* helper = hp.get();
        if (helper->status != kNodeAlive || (helper->fallback && !serversHelp) ||
            helper->corruptSeen || helper->checked.empty())
            continue;
        const int64_t late =
            std::max(kDuplicateMinAgeUs, kDuplicateAgeFactor * helper->window.chunkTimeUs());
        while (has_room(pull, helper, counts->connections < kMaxConnections)) {
            FeedInFlight* oldest = nullptr;
            for (const auto& np : pull->nodes) {
                if (np.get() == helper) continue;
                for (FeedInFlight& r : np->feeds) {
                    if ((only >= 0 && r.slice != only) || r.duplicate ||
                        now - r.sent.atUs <= late || !pull_feedWanted(pull, r) ||
                        !holds(helper, r.slice) ||
                        pull->slices[static_cast<std::size_t>(r.slice)].oneAtATime)
                        continue;
                    if (oldest == nullptr || r.sent.atUs < oldest->sent.atUs) oldest = &r;
                }
            }
            if (oldest == nullptr) break;
            oldest->duplicate = true;
            sliceData& sd = pull->slices[static_cast<std::size_t>(oldest->slice)];
            SK_LOG(&sk_pull_log, kLogDebug, "chunk %d[%lld] is late: asking %s too", sd.number,
                   static_cast<long long>(oldest->offset), pull_nodeAddress(helper).c_str());
            const int hadRefs = helper->refs;
            if (send_chunk(pull, sd, helper, {oldest->offset, oldest->length}, true) < 0) break;
            ++counts->feeds;
            if (hadRefs == 0) ++counts->connections;
        }
    }
}

void safety_timer_handler(uint64_t, void* arg) {
    nodeData* node = pull_nodeById(pull_argId<NodeRecordId>(arg));
    if (node == nullptr) return;
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    std::deque<FeedInFlight> keep;
    bool undone = false;
    for (FeedInFlight& r : node->feeds) {
        if (sk_fw_connection_isValid(r.conn)) {
            keep.push_back(std::move(r));
            continue;
        }
        undone = true;
        if (sk_storage_spanExists(pull->crid, r.slice, static_cast<int>(r.offset), r.length) != 1) {
            SK_LOG(&sk_pull_log, kLogCrit,
                   "Still waiting for a chunk!! slice %d offset %lld length %d conn %llu status %s",
                   r.slice, static_cast<long long>(r.offset), r.length,
                   static_cast<unsigned long long>(r.conn), pull_statusName(node->status));
            pull_undoFileFeedRequest(pull, node, r);
        } else {
            SK_LOG(&sk_pull_log, kLogNotice, "Have chunk!! slice %d offset %lld length %d", r.slice,
                   static_cast<long long>(r.offset), r.length);
        }
    }
    node->feeds.swap(keep);
    if (!undone) SK_LOG(&sk_pull_log, kLogDebug, "The connection is still valid -> restart timer");
    pull_armSafetyTimer(node);
    if (!undone) return;
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

}  // namespace

// --- Requests in flight

bool pull_feedWanted(const pullData* pull, const FeedInFlight& request) {
    if (request.slice < 0 || request.slice >= pull->numSlices) return false;
    const sliceData& sd = pull->slices[static_cast<std::size_t>(request.slice)];
    return sd.epoch == request.epoch && sd.state == kSliceInProgress && sd.checkId == 0;
}

int pull_liveFeeds(const pullData* pull, const nodeData* node) {
    return static_cast<int>(
        std::count_if(node->feeds.begin(), node->feeds.end(),
                      [&](const FeedInFlight& r) { return pull_feedWanted(pull, r); }));
}

void pull_armSafetyTimer(nodeData* node) {
    if (node->feeds.empty()) {
        if (node->safetyTimer != kInvalidHandle) sk_fw_timer_stop(node->safetyTimer);
        return;
    }
    if (node->safetyTimer == kInvalidHandle)
        node->safetyTimer =
            sk_fw_timer_create(kSafetyTimerMs, safety_timer_handler, pull_idArg(node->id), 0);
    if (node->safetyTimer != kInvalidHandle && sk_fw_timer_start(node->safetyTimer) == 0)
        SK_LOG(&sk_pull_log, kLogZirka, "Started timer");
}

void pull_endSliceEpoch(sliceData& sd, int state) {
    sd.state = state;
    ++sd.epoch;
    sd.owner = nullptr;
    sd.suppliers.clear();
}

// --- Giving chunks back

int pull_unsendFileFeedRequest(pullData* pull, std::string_view request) {
    if (request.size() != static_cast<std::size_t>(kFeedEchoSize)) {
        SK_LOG(&sk_pull_log, kLogErr,
               "illegal payload size for file feed request should be %d but was %d", kFeedEchoSize,
               static_cast<int>(request.size()));
        return -1;
    }
    auto req = pullWire_parseFeedRequest(
        std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (!req || req->slice < 0 || req->slice >= pull->numSlices) {
        SK_LOG(&sk_pull_log, kLogErr, "illegal slice %d", req ? req->slice : -1);
        return -1;
    }
    if (req->length == 0) {
        SK_LOG(&sk_pull_log, kLogErr, "Zero chunk size!, slice %d, offset %d, chunk data size %d",
               req->slice, static_cast<int>(req->offset), req->length);
        return -1;
    }
    sliceData& sd = pull->slices[static_cast<std::size_t>(req->slice)];
    if (sd.hasGaps) {
        pull_putBackGap(&sd.gaps, {req->offset, req->length});
        SK_LOG(&sk_pull_log, kLogDebug, "put back %d-%d, %d gaps in list",
               static_cast<int>(req->offset), static_cast<int>(req->offset + req->length),
               static_cast<int>(sd.gaps.size()));
    }
    SK_LOG(&sk_pull_log, kLogDebug, "Slice %d, %d:%d", req->slice, static_cast<int>(req->offset),
           req->length);
    if (sd.command != kSliceCmdStop) sd.command = kSliceCmdGet;
    sd.priority = kPrioWanted;
    return 0;
}

void pull_undoFileFeedRequest(pullData* pull, nodeData* node, const FeedInFlight& request) {
    // Only a chunk that the slice still wants and that no other holder is fetching goes back:
    // an earlier epoch's chunk is in the new gap list already.
    bool elsewhere = false;
    for (const auto& np : pull->nodes) {
        if (np.get() == node) continue;
        for (const FeedInFlight& r : np->feeds)
            elsewhere = elsewhere || (r.slice == request.slice && r.epoch == request.epoch &&
                                      r.offset == request.offset);
    }
    if (pull_feedWanted(pull, request) && !elsewhere)
        pull_unsendFileFeedRequest(pull, request.text);
    const int s = request.slice;
    if (s >= 0 && static_cast<std::size_t>(s) < node->requestMap.size()) {
        node->requestMap[static_cast<std::size_t>(s)] = 'e';
        if (node->fallback)
            SK_LOG(&sk_pull_log, kLogInfo, "Fallback %s, slice %d", pull_nodeAddress(node).c_str(),
                   s);
    }
    pull->checkedCopies = pull_getCheckedAvailability(pull, nullptr, false);
}

void pull_undoAllFeedRequests(pullData* pull, nodeData* node) {
    std::deque<FeedInFlight> feeds;
    feeds.swap(node->feeds);
    for (const FeedInFlight& r : feeds) pull_undoFileFeedRequest(pull, node, r);
    pull_armSafetyTimer(node);
}

// --- Sending

int pull_sendFileFeedRequest(pullData* pull, int s, bool mayConnect, nodeData** out) {
    return request_chunk(pull, s, Mode::kOwner, mayConnect, out);
}

void pull_requestChunks(pullData* pull, PullPassCounts* counts) {
    // The slices the reader is about to need: spread over every holder with room, and their
    // chunks asked again of a second holder when the first is slow with them.
    std::vector<int> urgent;
    for (int s = 0; s < pull->numSlices && static_cast<int>(urgent.size()) < kUrgentSlices; ++s) {
        const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (reader_range(pull, s) && sd.state != kSliceDone &&
            (sd.command == kSliceCmdGet || sd.state == kSliceInProgress))
            urgent.push_back(s);
    }
    for (int prio : {kPrioWanted, kPrioAhead, kPrioBehind}) {
        for (int s = 0; s < pull->numSlices; ++s) {
            sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
            if (sd.command != kSliceCmdGet || sd.priority != prio) continue;
            if (sd.state == kSliceDone) {
                SK_LOG(&sk_pull_log, kLogDebug, "Slice %d was DONE and has command GET", s);
                continue;
            }
            if (sd.state != kSliceInProgress && counts->inProgress >= kMaxSlicesInProgress)
                continue;
            const bool spread =
                !sd.oneAtATime && std::find(urgent.begin(), urgent.end(), s) != urgent.end();
            if (!request_slice(pull, s, spread ? Mode::kSpread : Mode::kOwner, counts)) return;
        }
        // Before any read-ahead takes the room that is left.
        if (prio == kPrioWanted)
            for (int s : urgent)
                if (!pull->slices[static_cast<std::size_t>(s)].oneAtATime)
                    duplicate_late_chunks(pull, counts, s);
    }
    // Holders with room left have nothing of their own: they help with the slices in progress,
    // in slice order, and then take chunks that are late elsewhere.
    for (int s = 0; s < pull->numSlices; ++s) {
        const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (sd.state != kSliceInProgress || sd.command != kSliceCmdGet || sd.oneAtATime ||
            sd.gaps.empty())
            continue;
        if (!request_slice(pull, s, Mode::kHelp, counts)) return;
    }
    duplicate_late_chunks(pull, counts, -1);
}
