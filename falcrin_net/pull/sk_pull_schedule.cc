// The scheduling pass of a pull and the requests it sends: index, tracking, file check and file
// feed (chunk) requests, chunk give-back, the safety timer, availability counts and the content
// server fallbacks.
#include <algorithm>
#include <cstring>

#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace {

// Sends a request of `type` with `payload` on the node's connection. 0, or -1 (the node is then
// set to ERROR and its reference dropped).
int send_request(nodeData* node, const char* type, const void* payload, int size,
                 sk_fw_response_handler_t response, sk_fw_error_handler_t error,
                 sk_handle_t* msg_out = nullptr) {
    // If no connection can be obtained, -1 is returned before any message is built, and the node's
    // status is left as nodeData_getConnection left it.
    if (nodeData_getConnection(node) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Unable to get connection");
        return -1;
    }
    sk_handle_t msg = sk_fw_message_create(type, payload, size, response, error);
    // If the message could not be created or queued, the connection is discarded and the node is
    // set to ERROR. The counting loop of the pass then keeps it out of the candidates.
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(node->conn, msg) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "sk_fw_connection_sendMessage() failed");
        nodeData_discardConnection(node);
        nodeData_setError(node);
        return -1;
    }
    // The handle is written out only on success, so on failure the caller's variable keeps its
    // earlier value.
    if (msg_out != nullptr) *msg_out = msg;
    return 0;
}

// Alive, unknown and connecting count as usable; unreachable and error do not.
bool node_usable_status(const nodeData* n) {
    return n->status == kNodeAlive || n->status == kNodeUnknown || n->status == kNodeConnect;
}

// True only for an unknown node that has failed to connect at least once and whose retry wait has
// passed since its last status change. For example, with statusTime 100 and retryWait 20, it is
// true from now 120 on.
bool retry_elapsed(const nodeData* n, int64_t now) {
    return n->status == kNodeUnknown && n->connectErrors > 0 && now - n->statusTime >= n->retryWait;
}

// The letters are: 'w' not started with a get command, '.' not started otherwise, 'g' in progress
// for a get, 'i' in progress otherwise, 's' stopped, 'd' done, 'e' failed. Any other state keeps
// '?'.
char map_char(const sliceData& s, bool wantedRange) {
    char c = '?';
    switch (s.state) {
        case kSliceNotStarted:
            c = s.command == kSliceCmdGet ? 'w' : '.';
            break;
        case kSliceInProgress:
            c = s.command == kSliceCmdGet ? 'g' : 'i';
            break;
        case kSliceStopped:
            c = 's';
            break;
        case kSliceDone:
            c = 'd';
            break;
        case kSliceFailed:
            c = 'e';
            break;
    }
    // Slices in the wanted range are shown by shifting the lowercase letter to upper case, so 'g'
    // becomes 'G' and 'd' becomes 'D'.
    return wantedRange ? static_cast<char>(c - 'a' + 'A') : c;
}

void dump_slice_map(pullData* pull) {
    // Does nothing unless notice-level logging is on, and the map is dumped at most once per 10
    // seconds, tracked by lastMapDump.
    if (!sk_log_wouldLog(&sk_pull_log, kLogNotice)) return;
    const int64_t now = skcTime_nowSec();
    if (now - pull->lastMapDump < 10) return;
    pull->lastMapDump = now;
    std::string map;
    // One character per slice. Slice 0 is never marked as wanted, and the wanted range runs from
    // firstWanted up to, but not including, endSlice.
    for (const auto& s : pull->slices)
        map +=
            map_char(s, s.number >= pull->firstWanted && s.number < pull->endSlice && s.number > 0);
    SK_LOG(&sk_pull_log, kLogNotice, "Slices: %s", map.c_str());
    // Then one line per node that has a non-empty requestMap. It shows CS for fallback nodes and
    // RN otherwise, the global IPv4 address printed high byte first, and CONNECTING or the status
    // name.
    for (const auto& n : pull->nodes) {
        if (n->requestMap.empty()) continue;
        uint32_t ip = 0;
        sk_nodeid_get_global_ip(&n->nid, &ip);
        SK_LOG(&sk_pull_log, kLogNotice, "%s %03d.%03d.%03d.%03d %7s: %s",
               n->fallback ? "CS" : "RN", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
               n->status == kNodeConnect ? "CONNECTING" : pull_statusName(n->status),
               n->requestMap.c_str());
    }
}

// Sends a file check to each usable content server whose availability is assumed: before the
// info slice, only a file check answer tells a slice's size (the info slice's own among them),
// and no regular node may hold it complete.
void ask_assumed_servers(pullData* pull) {
    for (const auto& np : pull->nodes) {
        nodeData* n = np.get();
        // Skips regular nodes, servers not marked as assumed holders, unusable servers, and any
        // server with a check already in flight, so repeated passes do not resend.
        if (!n->fallback || !n->assumedHolder || !node_usable_status(n) ||
            n->fileCheckState == kReqSent)
            continue;
        if (pull_sendFileCheckRequest(pull, n) == 0)
            SK_LOG(&sk_pull_log, kLogInfo, "File check request sent to Content Server %s",
                   pull_nodeAddress(n).c_str());
    }
}

}  // namespace

// --- Availability

int pull_getCheckedAvailability(pullData* pull, std::vector<int>* counts, bool withServers) {
    // For each slice, counts the alive nodes with an answered file check whose checked string
    // holds anything other than '0' at that slice. The result is the lowest of these counts, i.e.
    // the number of confirmed complete copies.
    const int n = pull->numSlices;
    // With no slices known, the vector is emptied and 0 is returned; this keeps min_element off an
    // empty range.
    if (n == 0) {
        if (counts != nullptr) counts->clear();
        return 0;
    }
    std::vector<int> c(static_cast<std::size_t>(n), 0);
    for (const auto& node : pull->nodes) {
        if (node->status != kNodeAlive || node->fileCheckState != kReqAnswered) continue;
        // Content servers are counted only when withServers is set.
        if (node->fallback && !withServers) continue;
        // A checked string shorter than numSlices counts only for its first len slices; a longer
        // one is cut at numSlices.
        const int len = std::min(n, static_cast<int>(node->checked.size()));
        // Counts stop at 255. For example, checked strings "110", "101" and "111" give counts 3,
        // 2, 2, so the result is 2.
        for (int i = 0; i < len; ++i)
            if (node->checked[static_cast<std::size_t>(i)] != '0' &&
                c[static_cast<std::size_t>(i)] < 255)
                ++c[static_cast<std::size_t>(i)];
    }
    const int result = *std::min_element(c.begin(), c.end());
    // Counts are handed out only after the minimum has been read, because moving c leaves it
    // empty.
    if (counts != nullptr) *counts = std::move(c);
    return result;
}

// Same minimum over slices, but it takes every node whatever its status, reads
// nodeData_availability, and counts only the exact character '1'.
int pull_trackingDataIsComplete(pullData* pull) {
    const int n = pull->numSlices;
    if (n == 0) return 0;
    std::vector<int> c(static_cast<std::size_t>(n), 0);
    for (const auto& node : pull->nodes)
        for (int i = 0; i < n; ++i)
            if (nodeData_availability(node.get(), i) == '1' && c[static_cast<std::size_t>(i)] < 255)
                ++c[static_cast<std::size_t>(i)];
    const int result = *std::min_element(c.begin(), c.end());
    if (result == 0) SK_LOG(&sk_pull_log, kLogDebug, "Not complete tracking data!");
    return result;
}

// Server copies are left out, so the listing shows the slices that no regular node has confirmed.
std::string pull_snprintUnavailableSlices(pullData* pull) {
    std::vector<int> counts;
    pull_getCheckedAvailability(pull, &counts, false);
    return pull_formatUnavailable(counts);
}

// --- Requests to one node

int pull_sendIndexFileRequest(pullData* pull, nodeData* node) {
    // The payload is only the pull's crid, in a fixed kPullCridField-byte field.
    uint8_t payload[kPullCridField];
    pullWire_putCrid(payload, pull->crid);
    if (send_request(node, kPullIndexRequest, payload, kPullCridField, sk_pull_handleIndexResponse,
                     sk_pull_handleIndexRequestError) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error in sending message");
        return -1;
    }
    // indexState becomes kReqSent only after the message was queued. On failure it keeps its
    // earlier value, so a kReqWanted node is tried again on a later pass.
    node->indexState = kReqSent;
    return 0;
}

int pull_sendTrackingFileRequest(pullData* pull, nodeData* node) {
    uint8_t payload[kPullCridField];
    pullWire_putCrid(payload, pull->crid);
    if (send_request(node, kPullTrackingRequest, payload, kPullCridField,
                     sk_pull_handleTrackingResponse, sk_pull_handleTrackingRequestError) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error when trying to send tracking request");
        return -1;
    }
    // Same rule as for index requests: the state moves to kReqSent only once the tracking request
    // has been queued.
    node->trackingState = kReqSent;
    return 0;
}

int pull_sendFileCheckRequest(pullData* pull, nodeData* node) {
    // A check already in flight is reported as success without sending again. The content server
    // sweep can therefore count a server whose check was already outstanding.
    if (node->fileCheckState == kReqSent) return 0;
    uint8_t payload[kPullCridField];
    pullWire_putCrid(payload, pull->crid);
    if (send_request(node, kPullFileCheckRequest, payload, kPullCridField,
                     sk_pull_handleFileCheckResponse, sk_pull_handleFileCheckRequestError) != 0)
        return -1;
    node->fileCheckState = kReqSent;
    return 0;
}

// --- Content servers

void pull_addContentServers(pullData* pull) {
    const auto servers = pull_dirContentServers();
    if (servers.empty()) {
        SK_LOG(&sk_pull_log, kLogDebug, "No CS available");
        return;
    }
    for (const auto& nid : servers) {
        // Each listed server is looked up with the flag set to true; null results are skipped.
        nodeData* node = pull_getNode(pull, nid, true);
        if (node == nullptr) continue;
        // Once the slice count is known, a server never asked for a file check is treated as
        // holding every slice: its check is marked answered, checked and tracking become numSlices
        // '1' characters, and assumedHolder marks the guess.
        if (pull->numSlices > 0 && node->fileCheckState == kReqNone) {
            node->fileCheckState = kReqAnswered;
            node->assumedHolder = true;
            node->checked.assign(static_cast<std::size_t>(pull->numSlices), '1');
            node->tracking = node->checked;
        }
    }
}

int pull_sendFileCheckRequestToCS(pullData* pull) {
    const auto servers = pull_dirContentServers();
    // An empty server list returns 0, the same as a sweep that sent nothing, not an error.
    if (servers.empty()) {
        SK_LOG(&sk_pull_log, kLogWarning, "No content servers!");
        return 0;
    }
    const int64_t now = skcTime_nowSec();
    int sent = 0;
    for (const auto& nid : servers) {
        nodeData* node = pull_getNode(pull, nid, true);
        if (node == nullptr) continue;
        // A server whose check is in flight, or in any state other than none or answered, is
        // skipped while its status changed less than 30 seconds ago.
        if (node->fileCheckState != kReqNone && node->fileCheckState != kReqAnswered &&
            now - node->statusTime < 30)
            continue;
        // An answered server is asked again at most every 30 seconds, counted from its last
        // answer.
        if (node->fileCheckState == kReqAnswered && now - node->fileCheckAnswerTime < 30) continue;
        if (pull_sendFileCheckRequest(pull, node) != 0) {
            SK_LOG(&sk_pull_log, kLogWarning, "Error trying to send FileCheckRequest to CS");
            continue;
        }
        SK_LOG(&sk_pull_log, kLogInfo, "File check request sent to Content Server %s",
               pull_nodeAddress(node).c_str());
        ++sent;
    }
    SK_LOG(&sk_pull_log, kLogInfo, "FileCheckRequest sent to %d Content Servers", sent);
    return sent;
}

// Unlike the file check sweep, any lookup or send failure ends this sweep with -1. Requests
// already sent to earlier servers stay sent.
int pull_sendIndexAndTrackingFileRequestsToCS(pullData* pull) {
    const auto servers = pull_dirContentServers();
    if (servers.empty()) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error getting content server list");
        return -1;
    }
    int processed = 0;
    for (const auto& nid : servers) {
        nodeData* node = pull_getNode(pull, nid, true);
        if (node == nullptr) {
            SK_LOG(&sk_pull_log, kLogErr, "Unable to get node data");
            return -1;
        }
        // Errored servers are skipped. Each other server gets an index request and a tracking
        // request, each only if that one was never requested.
        if (node->status == kNodeError) continue;
        if (node->indexState == kReqNone && pull_sendIndexFileRequest(pull, node) != 0) return -1;
        if (node->trackingState == kReqNone && pull_sendTrackingFileRequest(pull, node) != 0)
            return -1;
        ++processed;
    }
    // Also -1 when every listed server was in error.
    return processed > 0 ? 0 : -1;
}

int pull_getIndexFiles(pullData* pull, int limit) {
    // Only marks nodes as wanted, nearest first, and sends nothing; step 9 of the pass sends the
    // index requests.
    const auto ordered = pull_dirClosenessOrdered();
    if (ordered.empty()) {
        SK_LOG(&sk_pull_log, kLogInfo, "Empty alivelist");
        return 0;
    }
    int asked = 0;
    // Nodes already asked that are not unreachable or errored count toward indexMaxSpread.
    for (const auto& n : pull->nodes)
        if (n->indexState != kReqNone && n->status < kNodeUnreachable) ++asked;
    int marked = 0;
    for (const auto& nid : ordered) {
        if (asked >= pull_config().indexMaxSpread) break;
        // A negative limit turns the closeness filter off; otherwise nodes whose closeness exceeds
        // the limit are passed over.
        if (limit >= 0 && balance_getCloseness(&nid) > limit) continue;
        // Looked up with the flag set to false. A null result, or a node whose index state is
        // already past none, is skipped.
        nodeData* node = pull_getNode(pull, nid, false);
        if (node == nullptr || node->indexState != kReqNone) continue;
        node->indexState = kReqWanted;
        ++asked;
        ++marked;
    }
    // Returns the number of nodes newly marked; this is 0 when the spread was already full.
    return marked;
}

void pull_startCheckCommandsTimer(pullData* pull) {
    // Both calls do nothing without a timer. Re-arming to kCheckCommandsMs on each call is how the
    // pass schedules itself again.
    if (pull->checkTimer != kInvalidHandle) sk_fw_timer_setTime(pull->checkTimer, kCheckCommandsMs);
    if (pull->checkTimer != kInvalidHandle) sk_fw_timer_start(pull->checkTimer);
}

// --- The scheduling pass

void pull_checkCommands(pullData* pull) {
    // Runs only while the pull is initializing or initialized.
    if (pull->initStatus != kPullInitializing && pull->initStatus != kPullInitialized) {
        SK_LOG(&sk_pull_log, kLogDebug, "Pull not initialized");
        return;
    }
    const PullConfig& cfg = pull_config();
    const int64_t now = skcTime_nowSec();

    // 2. Counting. Feed requests are bounded by the windows, not by the references.
    int connections = 0, inUse = 0, refs = 0, checks = 0, feeds = 0, indexTracking = 0;
    // Indexed by status 1 to 5 (alive, unknown, connecting, unreachable, error, as in the log line
    // below); slot 0 is never incremented.
    int byStatus[6] = {};
    int indexAsked = 0, trackingAsked = 0;
    pull->trackingInterest = 0;
    std::vector<nodeData*> candidates;
    for (auto& np : pull->nodes) {
        nodeData* n = np.get();
        // A stale connection handle is cleared first, so the node counts as unconnected in this
        // same pass.
        if (n->conn != kInvalidHandle && !sk_fw_connection_isValid(n->conn))
            n->conn = kInvalidHandle;
        if (n->conn == kInvalidHandle) {
            // A node without a connection is taken to have no outstanding messages, so a nonzero
            // reference count is logged and reset.
            if (n->refs != 0) {
                SK_LOG(&sk_pull_log, kLogDebug,
                       "Node with no connection has reference count %d. status=%d, fallback=%d, "
                       "connectErrors=%d",
                       n->refs, n->status, n->fallback ? 1 : 0, n->connectErrors);
                n->refs = 0;
            }
        } else {
            ++connections;
            if (n->refs > 0 && n->status < kNodeUnreachable) {
                ++inUse;
                const int nodeFeeds = static_cast<int>(n->feeds.size());
                // refs counts a node's references other than its feeds, i.e. its index, tracking
                // and file check messages. For example, 5 references with 3 feeds add 2 to refs
                // and 3 to feeds.
                refs += std::max(n->refs - nodeFeeds, 0);
                if (n->fileCheckState == kReqSent) ++checks;
                feeds += nodeFeeds;
                if (n->indexState == kReqSent || n->trackingState == kReqSent) ++indexTracking;
            }
        }
        // Errored nodes are counted but never become candidates for steps 7 and 9.
        if (n->status == kNodeError) {
            ++byStatus[kNodeError];
            continue;
        }
        if (n->status >= 1 && n->status <= 4) ++byStatus[n->status];
        if (n->indexState == kReqSent || n->indexState == kReqAnswered) ++indexAsked;
        if (n->trackingState == kReqSent || n->trackingState == kReqAnswered) ++trackingAsked;
        // trackingInterest is rebuilt on each pass from nodes that have any tracking state other
        // than none and are not unreachable.
        if (n->trackingState != kReqNone && n->status < kNodeUnreachable) ++pull->trackingInterest;
        candidates.push_back(n);
    }
    int inProgress = 0, waiting = 0;
    // A slice in progress counts as in progress whatever its command. Only slices not in progress
    // that have a get command count as waiting.
    for (const auto& s : pull->slices) {
        if (s.state == kSliceInProgress)
            ++inProgress;
        else if (s.command == kSliceCmdGet)
            ++waiting;
    }
    SK_LOG(&sk_pull_log, kLogInfo,
           "In use:%d, alive:%d, unknown:%d, connecting:%d, unreachable:%d, error:%d", inUse,
           byStatus[1], byStatus[2], byStatus[3], byStatus[4], byStatus[5]);
    SK_LOG(&sk_pull_log, kLogInfo,
           "Connections:%d. Messages:%d (index/tracking:%d, fileCheck:%d, fileFeed:%d)",
           connections, refs, indexTracking, checks, feeds);
    SK_LOG(&sk_pull_log, kLogInfo,
           "Slices: index:%d, tracking:%d, checked:%d, inprogress:%d, waiting:%d", indexAsked,
           trackingAsked, pull->checkedCopies, inProgress, waiting);

    // 4. Reachability.
    if (byStatus[1] + byStatus[2] + byStatus[3] == 0) {
        // When no node is alive, unknown or connecting, the critical message is limited to once
        // per 15 seconds and only while slices are pending; otherwise a warning is logged on every
        // pass.
        if ((inProgress > 0 || waiting > 0) && now - pull->lastNoReachable >= 15) {
            SK_LOG(&sk_pull_log, kLogCrit,
                   "No reachable nodes! %d slices in progress, %d waiting (next msg in %d s)",
                   inProgress, waiting, 15);
            pull->lastNoReachable = now;
        } else {
            SK_LOG(&sk_pull_log, kLogWarning,
                   "No reachable nodes! %d slices in progress, %d waiting", inProgress, waiting);
        }
    }

    // 5. Commands.
    switch (pull->command) {
        // Finalize returns without re-arming the timer, so the pass no longer recurs.
        case kCmdFinalize:
            return;
        case kCmdStart:
            // Start is consumed once and sets the pull running. Stop is never cleared, so every
            // later pass lands in that case again and recomputes stopping or idle.
            pull->command = kCmdNone;
            pull->runState = kPullRunning;
            break;
        case kCmdStop:
            pull->runState = inProgress > 0 ? kPullStopping : kPullIdle;
            pull_startCheckCommandsTimer(pull);
            return;
        default:
            break;
    }
    // A pull that is still stopping without a stop command schedules nothing, and drops to idle
    // once nothing is in progress.
    if (pull->runState == kPullStopping) {
        if (inProgress == 0) pull->runState = kPullIdle;
        pull_startCheckCommandsTimer(pull);
        return;
    }

    // 6. Content servers and emergency checks.
    pull_addContentServers(pull);
    // Content servers are added on every pass, so servers that appear later, or the slice count
    // once it becomes known, reach pull_addContentServers.
    if (pull->initStatus == kPullInitializing) ask_assumed_servers(pull);
    if (pull->initStatus == kPullInitialized) {
        // Zero checked copies triggers the emergency path. The warning and the listing are logged
        // once per episode, guarded by kFlagEmergency, while the server sweep repeats on each pass
        // and is rate-limited inside it.
        if (pull->checkedCopies == 0) {
            if ((pull->flags & kFlagEmergency) == 0) {
                SK_LOG(&sk_pull_log, kLogWarning,
                       "No full slice-availability. Sending emergency FileCheckRequest to CS");
                SK_LOG(&sk_pull_log, kLogWarning, "Unavailable slices: %s",
                       pull_snprintUnavailableSlices(pull).c_str());
                pull->flags |= kFlagEmergency;
            }
            pull_sendFileCheckRequestToCS(pull);
        } else if ((pull->flags & kFlagEmergency) != 0) {
            SK_LOG(&sk_pull_log, kLogNotice, "Slice availability restored to %d copies",
                   pull->checkedCopies);
            // The flag is cleared once copies are back, so a later loss is logged again.
            pull->flags &= ~kFlagEmergency;
        }
    }

    // 7. File checks.
    for (nodeData* n : candidates) {
        // Stops once any global limit is reached: file checks, connections, or non-feed
        // references.
        if (checks >= kMaxFileChecks || connections >= kMaxConnections || refs >= kMaxReferences)
            break;
        // An answer is judged against the slice count: none is asked for before it is known.
        if (pull->numSlices == 0) break;
        // Nodes with a check state at or below none, or a check in flight, are skipped.
        if (n->fileCheckState <= kReqNone || n->fileCheckState == kReqSent) continue;
        if (n->refs == 0 && connections >= kMaxConnections) continue;
        bool send = false;
        // A wanted check is sent at once to a usable node with no connect errors, or after the
        // retry wait to an unknown node. Any node is re-checked after an hour alive or half an
        // hour unreachable, counted from its last status change.
        if (n->fileCheckState == kReqWanted && node_usable_status(n) && n->connectErrors == 0)
            send = true;
        else if (retry_elapsed(n, now) && n->fileCheckState == kReqWanted)
            send = true;
        else if (n->status == kNodeAlive && now - n->statusTime > 3600)
            send = true;
        else if (n->status == kNodeUnreachable && now - n->statusTime > 1800)
            send = true;
        if (!send) continue;
        // Only a node without references is taken to open a new connection, so connections grows
        // only in that case.
        const bool hadRefs = n->refs > 0;
        if (pull_sendFileCheckRequest(pull, n) != 0) continue;
        ++refs;
        ++checks;
        if (!hadRefs) ++connections;
    }

    // 8. Chunk requests.
    PullPassCounts counts{connections, feeds, inProgress};
    // Chunk requests get the current counters and may raise the connection count; step 9 then
    // works within the updated count.
    pull_requestChunks(pull, &counts);
    connections = counts.connections;
    SK_LOG(&sk_pull_log, kLogDebug, "Feeds: cons=%d, feeds=%d, slices=%d", counts.connections,
           counts.feeds, counts.inProgress);

    // 9. Index and tracking requests.
    for (nodeData* n : candidates) {
        if (indexTracking >= kMaxIndexTracking || connections >= kMaxConnections) break;
        // Unknown nodes qualify if they never failed to connect, or once their retry wait has
        // passed.
        const bool reachable =
            n->status == kNodeAlive || n->status == kNodeConnect ||
            (n->status == kNodeUnknown && (n->connectErrors == 0 || retry_elapsed(n, now)));
        if (!reachable) continue;
        if (n->refs == 0 && connections >= kMaxConnections) continue;
        // A node with an index or tracking request in flight gets no second request.
        const bool busy =
            n->refs > 0 && (n->indexState == kReqSent || n->trackingState == kReqSent);
        if (busy) continue;
        const bool hadRefs = n->refs > 0;
        bool sent = false;
        // Tracking takes precedence over index for a node. It is asked only within the tracking
        // spread and the reference limit, and while confirmed copies are below enoughChecked.
        if (n->trackingState == kReqWanted && trackingAsked < cfg.trackingMaxSpread &&
            refs < kMaxReferences && pull->checkedCopies < cfg.enoughChecked) {
            if (pull_sendTrackingFileRequest(pull, n) == 0) {
                ++trackingAsked;
                sent = true;
            }
        } else if (n->indexState == kReqWanted && indexAsked < cfg.indexMaxSpread &&
                   refs < kMaxReferences && pull->trackingInterest < cfg.trackingMaxSpread &&
                   (pull->trackingInterest < cfg.indexListSize ||
                    pull->checkedCopies < cfg.enoughChecked)) {
            // An index request also needs trackingInterest below trackingMaxSpread, and either
            // below indexListSize or with copies still short of enoughChecked. For example, with
            // trackingInterest 3 and indexListSize 3, indexes are asked only while checkedCopies
            // is below enoughChecked.
            if (pull_sendIndexFileRequest(pull, n) == 0) {
                ++indexAsked;
                sent = true;
            }
        }
        // The counters grow only for a request that was actually queued, so later nodes in the
        // loop see the new totals.
        if (!sent) continue;
        ++refs;
        ++indexTracking;
        if (!hadRefs) ++connections;
    }

    // 10, 11.
    pull_startCheckCommandsTimer(pull);
    // The slice map is logged after the timer is re-armed, and the dump returns early when
    // rate-limited.
    dump_slice_map(pull);
}
