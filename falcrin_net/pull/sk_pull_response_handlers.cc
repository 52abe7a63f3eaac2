// The requesting side of the pull messages: answers and failures of index, tracking, file check,
// file feed and check slice requests. Every handler finds its node through the connection's
// parameter, checks that the record still exists, and works under the pull mutex.
#include <algorithm>
#include <array>
#include <cstring>

#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace {

// The node a message on `conn` belongs to: the connection's parameter is the node record's id.
// Connection handles are never reused, so a record that no longer names `conn` (since
// reconnected) is not the sender; nor is a record whose id merely equals the parameter of a
// connection that another module opened.
nodeData* node_of(sk_handle_t conn) {
    nodeData* node = pull_nodeById(pull_argId<NodeRecordId>(sk_fw_connection_getParam(conn)));
    if (node == nullptr) return nullptr;
    if (node->conn == conn) return node;
    // Feed requests may still be in flight on a connection the node has since replaced.
    for (const FeedInFlight& r : node->feeds)
        if (r.conn == conn) return node;
    return nullptr;
}

// Seconds of the answer: now, less half the connection's round trip.
int64_t answer_time(sk_handle_t conn) {
    const int t = std::max(sk_fw_connection_getLatency(conn), 0);
    return static_cast<int64_t>(static_cast<double>(skcTime_nowUsec()) / 1e6 - 0.0005 * t);
}

void finish(nodeData* node, std::unique_lock<std::mutex>& lock) {
    pullData* pull = node->pull;
    nodeData_releaseAfterResponse(node);
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

// Closes the node's connection; its feed requests go back to their slices at once.
void close_node(nodeData* node) {
    pull_undoAllFeedRequests(node->pull, node);
    if (node->conn != kInvalidHandle) sk_fw_connection_destroy(node->conn);
    node->conn = kInvalidHandle;
    node->refs = 0;
}

// Sets the node's believed availability of slice `s` to '0'. Its text belongs to the pull (its
// tracking file or the node's checked text).
void clear_availability(nodeData* node, int s) {
    if (s < 0 || static_cast<std::size_t>(s) >= node->tracking.size()) return;
    const_cast<char*>(node->tracking.data())[s] = '0';
}

void log_error(sk_handle_t conn, nodeData* node, int code, int level) {
    SK_LOG(&sk_pull_log, level, "conn %lld, node %s: %s", static_cast<long long>(conn),
           node != nullptr ? pull_nidText(node->nid).c_str() : "?",
           code == kCloseConnectFailed ? "connect failed"
           : code == kCloseRejected    ? "login rejected"
           : code == kCloseBadProtocol ? "bad protocol"
           : code == kCloseDestroyed   ? "connection closed"
                                       : "connection error");
}

void send_check_slice(pullData* pull, nodeData* node, int s) {
    const auto payload = pullWire_makeCheckSliceRequest(pull->crid, s);
    if (nodeData_getConnection(node) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error sending STORAGE_CHECK_SLICE_REQ");
        return;
    }
    sk_handle_t msg = sk_fw_message_create(kPullCheckSliceRequest, payload.data(),
                                           kCheckSliceRequestSize, sk_pull_handleCheckSliceResponse,
                                           sk_pull_handleCheckSliceRequestError);
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(node->conn, msg) != 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Error sending STORAGE_CHECK_SLICE_REQ");
        nodeData_discardConnection(node);
    }
}

// The first 1024 bytes of a slice, once in, are checked against the info slice's header digest,
// so that a bad copy is refused after its first chunk rather than after all of them: taken from
// the chunk that brings them (`offset`, `data`, `length`; `*fromChunk` is then set), else from the
// store. False only for a mismatch; a match marks the slice verified.
bool header_matches(pullData* pull, sliceData& sd, int64_t offset, const uint8_t* data, int length,
                    bool* fromChunk) {
    constexpr uint8_t kUnknown[16] = {};
    *fromChunk = false;
    // The info slice has no header digest of its own.
    if (sd.verified || sd.number == 0 || std::memcmp(sd.digest, kUnknown, 16) == 0) return true;
    Md5Digest want;
    std::memcpy(want.data(), sd.digest, want.size());
    std::array<uint8_t, kSliceHeaderSize> stored;
    std::span<const uint8_t> header;
    if (offset == 0 && length >= static_cast<int>(kSliceHeaderSize)) {
        header = {data, kSliceHeaderSize};
        *fromChunk = true;
    } else if (sk_storage_spanExists(pull->crid, sd.number, 0, kSliceHeaderSize) == 1 &&
               sk_storage_load(pull->crid, sd.number, 0, kSliceHeaderSize, stored.data()) == 0) {
        header = stored;
    } else {
        return true;
    }
    if (!sliceLayout_verifyHeader(header, want)) return false;
    sd.verified = true;
    return true;
}

void reset_slice(sliceData& sd) {
    pull_endSliceEpoch(sd, kSliceNotStarted);
    sd.gaps.clear();
    sd.hasGaps = false;
    sd.verified = false;
    if (sd.command != kSliceCmdStop) sd.command = kSliceCmdGet;
    sd.loadStart = 0;
    sd.loadEnd = sd.fileSize;
}

// The node fed a bad copy of slice `s`, so it is marked as a corrupt holder: 'F' in its request
// map, no longer believed to hold the slice, and asked to check its copy. Content servers keep
// their marks: a slice fetched in chunks from a server and a bad regular node must still be
// fetchable from the server.
void mark_corrupt(pullData* pull, nodeData* node, int s) {
    if (node->fallback || sk_nodeid_get_nodetype(&node->nid) != NODEID_NODE_TYPE_RN) return;
    if (static_cast<std::size_t>(s) < node->requestMap.size())
        node->requestMap[static_cast<std::size_t>(s)] = 'F';
    clear_availability(node, s);
    node->corruptSeen = true;
    send_check_slice(pull, node, s);
}

// The header that `author` sent for slice `s` does not match: the copy is refused.
void header_failed(pullData* pull, int s, nodeData* author) {
    SK_LOG(&sk_pull_log, kLogWarning, "Slice %d failed its digest check (header, from %s)", s,
           pull_nodeAddress(author).c_str());
    pull_removeSliceFile(pull, s);
    reset_slice(pull->slices[static_cast<std::size_t>(s)]);
    mark_corrupt(pull, author, s);
    pull->checkedCopies = pull_getCheckedAvailability(pull, nullptr, false);
}

}  // namespace

// --- Index

void sk_pull_handleIndexResponse(sk_handle_t msg, sk_handle_t conn) {
    nodeData* node = node_of(conn);
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "couldn't get parameters for connection");
        sk_fw_connection_destroy(conn);
        return;
    }
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (!sk_fw_connection_isValid(conn)) return;
    nodeData_setAlive(node, conn);
    const auto payload = pull_payloadOf(msg);
    const int size = static_cast<int>(payload.size());
    int result = kReqNegative;
    if (size < kPullCridField) {
        SK_LOG(&sk_pull_log, kLogInfo, "Retrieved index file too short, length: %d", size);
    } else if (size < kPullCridField + 1 + ASCII_NODEID_SIZE) {
        SK_LOG(&sk_pull_log, kLogInfo, "Negative index file response");
    } else if (!pullWire_cridMatches(payload, pull->crid)) {
        // Another content's index: its nodes are nothing to this pull.
        SK_LOG(&sk_pull_log, kLogWarning, "CRID in payload is not associated with the connection");
    } else {
        const int64_t ref = answer_time(conn);
        indexfile* received =
            indexfile_parse(reinterpret_cast<const char*>(payload.data()), size, pull->crid, ref);
        if (received == nullptr) {
            SK_LOG(&sk_pull_log, kLogWarning, "Couldn't process index response");
        } else {
            result = kReqAnswered;
            sk_nodeid_t own{};
            const bool have_own = sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS;
            for (const auto& e : received->entries) {
                if ((e->flags & kIndexEntryPresent) == 0) continue;
                if (have_own && nodekey_of(own) == nodekey_of(e->nid)) continue;
                nodeData* n = pull_getNode(pull, e->nid, false);
                if (n != nullptr && n->trackingState == kReqNone) n->trackingState = kReqWanted;
            }
            if (!pull->index)
                pull->index.reset(received);
            else if (indexfile_merge(pull->index.get(), received) != 0)
                SK_LOG(&sk_pull_log, kLogWarning, "Unable to merge index files correctly");
        }
    }
    node->indexState = result;
    finish(node, lock);
    pull_indexAnswered(pull);
}

namespace {

// The error of an index or tracking request: the node's error counts and the next commands.
// `missing_text` is logged when the connection belongs to no node any more.
void handle_list_request_error(sk_handle_t conn, int code, const char* missing_text) {
    nodeData* node = node_of(conn);
    log_error(conn, node, code, kLogInfo);
    if (code == 0) return;
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogInfo, "%s", missing_text);
        return;
    }
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (pull->runState == kPullFinalizing) return;
    if (conn == node->conn) nodeData_handleError(node, code);
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
    pull_indexAnswered(pull);
}

}  // namespace

void sk_pull_handleIndexRequestError(sk_handle_t msg, sk_handle_t conn, int code) {
    (void)msg;
    handle_list_request_error(conn, code, "Couldn't get param");
}

// --- Tracking

void sk_pull_handleTrackingResponse(sk_handle_t msg, sk_handle_t conn) {
    nodeData* node = node_of(conn);
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "couldn't get parameters for connection");
        sk_fw_connection_destroy(conn);
        return;
    }
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (!sk_fw_connection_isValid(conn)) return;
    nodeData_setAlive(node, conn);
    node->trackingAnswerTime = answer_time(conn);
    const auto payload = pull_payloadOf(msg);
    int result = kReqNegative;
    if (payload.size() < 63) {
        SK_LOG(&sk_pull_log, kLogInfo, "Empty tracking file response (%d)",
               static_cast<int>(payload.size()));
    } else if (!pull_addTrackingData(pull, payload.data(), static_cast<int>(payload.size()))) {
        SK_LOG(&sk_pull_log, kLogWarning, "couldn't figure out tracking data (or no nodes?)");
    } else {
        result = kReqAnswered;
        pull->trackingCopies = pull_trackingDataIsComplete(pull);
        if (pull->trackingCopies > pull->bestTrackingCopies) {
            pull->bestTrackingCopies = pull->trackingCopies;
            SK_LOG(&sk_pull_log, kLogInfo, "Tracking data for %d unverified copies",
                   pull->trackingCopies);
        }
    }
    node->trackingState = result;
    finish(node, lock);
}

void sk_pull_handleTrackingRequestError(sk_handle_t msg, sk_handle_t conn, int code) {
    (void)msg;
    handle_list_request_error(conn, code,
                              "Couldn't get param for tracking retry connection attempt");
}

// --- File check

void sk_pull_handleFileCheckResponse(sk_handle_t msg, sk_handle_t conn) {
    nodeData* node = node_of(conn);
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "couldn't get parameters for connection, aborting");
        return;
    }
    if (node->conn != conn) {
        SK_LOG(&sk_pull_log, kLogWarning, "Node Data and connection are inconsistent!");
        return;
    }
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "payload is NULL");
        return;
    }
    const auto payload = pull_payloadOf(msg);
    if (payload.size() < static_cast<std::size_t>(kPullCridField)) {
        SK_LOG(&sk_pull_log, kLogWarning, "payload too short");
        return;
    }
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (!sk_fw_connection_isValid(conn)) return;
    if (pull->numSlices == 0) {
        // Nothing has told the slice count yet: the answer cannot be judged, the node is asked
        // again once it is known.
        SK_LOG(&sk_pull_log, kLogInfo, "File check answer before the slice count is known");
        node->fileCheckState = kReqWanted;
        finish(node, lock);
        return;
    }
    auto entries = pullWire_parseFileCheckResponse(payload);
    const bool crid_ok = pullWire_cridMatches(payload, pull->crid);
    if (!entries || !crid_ok) {
        SK_LOG(&sk_pull_log, kLogWarning, "%s",
               !entries ? "payload size is inconsistent with the protocol"
                        : "Payload CRID != CRID associated with connection");
        nodeData_setError(node);
        close_node(node);
        pull_checkCommands(pull);
        pull_flushCallbacks(pull, lock);
        return;
    }
    nodeData_setAlive(node, conn);
    node->fileCheckAnswerTime = answer_time(conn);
    node->assumedHolder = false;
    const int n = pull->numSlices;
    node->checked.assign(static_cast<std::size_t>(n), '0');
    node->tracking = node->checked;
    int marked = 0;
    bool error = false;
    for (const auto& e : *entries) {
        if (e.slice >= 0xFFE) continue;
        if (e.slice >= n) {
            SK_LOG(&sk_pull_log, kLogWarning, "Slice %d not found. Pulldata has %d slices", e.slice,
                   n);
            error = true;
            break;
        }
        char& c = node->checked[static_cast<std::size_t>(e.slice)];
        if (c == '1') SK_LOG(&sk_pull_log, kLogDebug, "Slice %d twice", e.slice);
        if (e.size == 0) {
            SK_LOG(&sk_pull_log, kLogInfo, "Zero slice size for slice %d in FileCheckResponse",
                   e.slice);
            continue;
        }
        sliceData& sd = pull->slices[static_cast<std::size_t>(e.slice)];
        if (sd.fileSize == 0) {
            sd.fileSize = static_cast<int>(e.size);
            if (sd.state == kSliceNotStarted) sd.loadEnd = sd.fileSize;
        } else if (static_cast<uint32_t>(sd.fileSize) != e.size) {
            SK_LOG(&sk_pull_log, kLogWarning,
                   "Slice %d's stored size is different from received (%d != %d)", e.slice,
                   sd.fileSize, static_cast<int>(e.size));
            error = true;
            break;
        }
        c = '1';
        ++marked;
    }
    if (error) {
        nodeData_setError(node);
        close_node(node);
        pull_checkCommands(pull);
        pull_flushCallbacks(pull, lock);
        return;
    }
    node->fileCheckState = marked > 0 ? kReqAnswered : kReqNegative;
    if (sk_log_wouldLog(&sk_pull_log, kLogNotice))
        SK_LOG(&sk_pull_log, kLogNotice, "Node %s has %d slices: %s",
               pull_nidText(node->nid).c_str(), marked, node->checked.c_str());
    const int before = pull->checkedCopies;
    pull->checkedCopies = pull_getCheckedAvailability(pull, nullptr, false);
    if (pull->initStatus == kPullInitialized) {
        if (pull->checkedCopies == 0 && before > 0)
            SK_LOG(&sk_pull_log, kLogWarning, "Checked data is incomplete");
        else if (pull->checkedCopies != before)
            SK_LOG(&sk_pull_log, kLogInfo, "Tracking data for %d checked copies",
                   pull->checkedCopies);
    } else if (pull->initStatus == kPullInitializing && n > 0 && node->checked[0] == '1' &&
               pull_getCheckedAvailability(pull, nullptr, true) > 0 &&
               pull->slices[0].command != kSliceCmdGet &&
               pull->slices[0].state != kSliceInProgress) {
        pull_requestSlice(pull, 0, kPrioWanted);
    }
    if (!node->requestMap.empty()) {
        for (std::size_t i = 0; i < node->requestMap.size() && i < node->checked.size(); ++i) {
            char& m = node->requestMap[i];
            if (m == '0' || m == '1') m = node->checked[i];
        }
    }
    nodeData_rerank(node);
    finish(node, lock);
}

void sk_pull_handleFileCheckRequestError(sk_handle_t msg, sk_handle_t conn, int code) {
    (void)msg;
    nodeData* node = node_of(conn);
    log_error(conn, node, code, node != nullptr && node->fallback ? kLogCrit : kLogInfo);
    if (node == nullptr) return;
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (pull->runState == kPullFinalizing) return;
    if (conn == node->conn) nodeData_handleError(node, code);
    node->fileCheckState = kReqWanted;
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

// --- File feed

namespace {

// The request in the node's window that a feed answer on `conn` answers. The connection pairs
// answers with requests in the order they were sent (`asked`); a holder that answers a later
// request first would have its answer taken for the wrong chunk. The answer's echo names its
// request, so the oldest request on `conn` with that echo is the one answered (requests with the
// same echo ask for the same bytes). The records then swap message handles, so that the one
// `asked` stands for the request the connection still waits on. The paired request when nothing
// matches: its check refuses the answer.
std::deque<FeedInFlight>::iterator answered_feed(nodeData* node, sk_handle_t conn,
                                                 sk_handle_t asked,
                                                 std::span<const uint8_t> payload) {
    auto& feeds = node->feeds;
    const auto paired = std::find_if(feeds.begin(), feeds.end(),
                                     [asked](const FeedInFlight& r) { return r.msg == asked; });
    if (payload.size() < static_cast<std::size_t>(kFeedEchoSize)) return paired;
    const std::string_view echo(reinterpret_cast<const char*>(payload.data()), kFeedEchoSize);
    if (paired != feeds.end() && paired->text == echo) return paired;
    const auto named = std::find_if(feeds.begin(), feeds.end(), [&](const FeedInFlight& r) {
        return r.conn == conn && r.text == echo;
    });
    if (named == feeds.end() || paired == feeds.end()) return paired;
    std::swap(named->msg, paired->msg);
    return named;
}

}  // namespace

void sk_pull_handleFileFeedResponse(sk_handle_t msg, sk_handle_t conn) {
    nodeData* node = node_of(conn);
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "couldn't get parameters for connection");
        return;
    }
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    const auto it = answered_feed(node, conn, sk_fw_message_getRequest(msg), pull_payloadOf(msg));
    if (it == node->feeds.end()) {
        SK_LOG(&sk_pull_log, kLogWarning, "Request does not exist");
        finish(node, lock);
        return;
    }
    const FeedInFlight request = std::move(*it);
    node->feeds.erase(it);
    pull_armSafetyTimer(node);
    const int s = request.slice;
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    const auto payload = pull_payloadOf(msg);
    const int size = static_cast<int>(payload.size());
    const char* problem = nullptr;
    if (sk_fw_message_getPayload(msg) == nullptr)
        problem = "payload is NULL";
    else if (size < kFeedEchoSize)
        problem = "payload too short";
    else if (std::memcmp(payload.data(), request.text.data(), kFeedEchoSize) != 0)
        problem = "Response payload does not match request!";
    else if (size != kFeedEchoSize && size != kFeedEchoSize + request.length)
        // A short chunk would leave a hole that no gap names any more.
        problem = "Response chunk length does not match request!";
    if (problem != nullptr) {
        // The node is in error: every request it has in flight goes back.
        SK_LOG(&sk_pull_log, kLogWarning, "%s (%d)", problem, size);
        pull_undoFileFeedRequest(pull, node, request);
        nodeData_setError(node);
        ++node->errors;
        close_node(node);
        pull_checkCommands(pull);
        pull_flushCallbacks(pull, lock);
        return;
    }
    nodeData_setAlive(node, conn);
    node->window.onAnswer(pull_nowUs(), request.sent, size);
    char* mark = static_cast<std::size_t>(s) < node->requestMap.size()
                     ? &node->requestMap[static_cast<std::size_t>(s)]
                     : nullptr;
    if (size == kFeedEchoSize) {
        ++node->misses;
        ++sd.misses;
        if (nodeData_availability(node, s) == '1') {
            SK_LOG(&sk_pull_log, kLogInfo,
                   "Node did not have slice, inconsistent with our tracking data.");
            clear_availability(node, s);
            pull->checkedCopies = pull_getCheckedAvailability(pull, nullptr, false);
        } else {
            SK_LOG(&sk_pull_log, kLogInfo,
                   "Node did not have slice, but it was according to our tracking data.");
        }
        if (node->fileCheckState != kReqSent) node->fileCheckState = kReqWanted;
        pull_undoFileFeedRequest(pull, node, request);
        if (mark != nullptr) *mark = 'm';
        if (node->fallback)
            SK_LOG(&sk_pull_log, kLogWarning, "Fallback %s did not have slice %d!",
                   pull_nidText(node->nid).c_str(), s);
        finish(node, lock);
        return;
    }
    // An answer that the slice no longer wants (it was stopped, reset or is being checked, or
    // the other holder asked for the same chunk was first) is dropped.
    if (!pull_feedWanted(pull, request) ||
        (request.duplicate && sk_storage_spanExists(pull->crid, s, static_cast<int>(request.offset),
                                                    request.length) == 1)) {
        SK_LOG(&sk_pull_log, kLogDebug, "dropped chunk (slice:%d,offset:%d), no longer wanted", s,
               static_cast<int>(request.offset));
        finish(node, lock);
        return;
    }
    const int length = size - kFeedEchoSize;
    const uint8_t* data = payload.data() + kFeedEchoSize;
    const int rc = sk_storage_store(pull->crid, s, static_cast<int>(request.offset), length, data);
    if (rc == SK_STORAGE_ERROR_NOTFOUND) {
        if (sd.command != kSliceCmdStop)
            SK_LOG(&sk_pull_log, kLogWarning,
                   "Unable to store chunk of slice %d. Not found in storage!", s);
        reset_slice(sd);
        finish(node, lock);
        return;
    }
    if (rc != 0) {
        SK_LOG(&sk_pull_log, kLogErr,
               "error storing chunk (slice:%d,offset:%d,len:%d), error code=%d", s,
               static_cast<int>(request.offset), length, rc);
        pull_setSliceFailed(pull, s);
        finish(node, lock);
        return;
    }
    SK_LOG(&sk_pull_log, kLogDebug, "stored chunk (slice:%d,offset:%d,len:%d)", s,
           static_cast<int>(request.offset), length);
    bool fromChunk = false;
    if (!header_matches(pull, sd, request.offset, data, length, &fromChunk)) {
        if (fromChunk)
            header_failed(pull, s, node);
        else
            pull_sliceCheckFailed(pull, s, SK_STORAGE_ERROR_CHECKSUM);
        finish(node, lock);
        return;
    }
    if (std::find(sd.suppliers.begin(), sd.suppliers.end(), node) == sd.suppliers.end())
        sd.suppliers.push_back(node);
    if (mark != nullptr && *mark == 'r') *mark = 'c';
    node->bytesFed += length;
    sd.bytesFed += length;
    pull->bytesFed += length;
    pull_countDownload(static_cast<uint64_t>(length));
    if (node->fallback) pull->bytesFromServers += length;
    if (sd.gaps.empty() && sk_storage_isComplete(pull->crid, s) == 1) {
        const bool whole = request.offset == 0 && length == sd.fileSize;
        pull_checkStoredSlice(pull, node, s, whole ? data : nullptr, whole ? length : 0);
    }
    finish(node, lock);
}

void sk_pull_handleFileFeedRequestError(sk_handle_t msg, sk_handle_t conn, int code) {
    nodeData* node = node_of(conn);
    log_error(conn, node, code, kLogInfo);
    if (node == nullptr) return;
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    if (pull->runState == kPullFinalizing) return;
    // The request goes back unless it was answered or given back already.
    const auto it = std::find_if(node->feeds.begin(), node->feeds.end(),
                                 [msg](const FeedInFlight& r) { return r.msg == msg; });
    if (it != node->feeds.end()) {
        const FeedInFlight request = std::move(*it);
        node->feeds.erase(it);
        pull_undoFileFeedRequest(pull, node, request);
        pull_armSafetyTimer(node);
    }
    if (conn == node->conn) nodeData_handleError(node, code);
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

// --- Check slice

void sk_pull_handleCheckSliceResponse(sk_handle_t msg, sk_handle_t conn) {
    nodeData* node = node_of(conn);
    if (node == nullptr) return;
    pullData* pull = node->pull;
    std::unique_lock lock(pull->mutex);
    const auto payload = pull_payloadOf(msg);
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in file check request");
    } else if (payload.size() < static_cast<std::size_t>(kCheckSliceResponseSize)) {
        SK_LOG(&sk_pull_log, kLogWarning, "check slice request payload too short");
    } else if (pull->runState != kPullRunning) {
        SK_LOG(&sk_pull_log, kLogDebug, "check slice response for a pull that is not running");
    } else {
        const char* p = reinterpret_cast<const char*>(payload.data());
        SK_LOG(&sk_pull_log, kLogNotice,
               "Received a check slice response for crid %s, slice %.5s, answer %c", pull->crid,
               p + kPullCridField, p[kCheckSliceResponseSize - 1]);
        finish(node, lock);
        return;
    }
    // The request is answered all the same: its reference goes.
    nodeData_releaseAfterResponse(node);
}

void sk_pull_handleCheckSliceRequestError(sk_handle_t msg, sk_handle_t conn, int code) {
    (void)msg;
    (void)code;
    (void)conn;
    SK_LOG(&sk_pull_log, kLogInfo, "Failed sending a check slice request");
}

// --- Failed checks

void pull_sliceCheckFailed(pullData* pull, int s, int code) {
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    const std::vector<nodeData*> suppliers = sd.suppliers;
    pull_removeSliceFile(pull, s);
    reset_slice(sd);
    if (code != SK_STORAGE_ERROR_CHECKSUM) {
        SK_LOG(&sk_pull_log, kLogErr, "Storage error %d with slice %d", code, s);
        return;
    }
    SK_LOG(&sk_pull_log, kLogWarning, "Slice %d failed its digest check", s);
    if (suppliers.size() == 1) {
        mark_corrupt(pull, suppliers.front(), s);
    } else {
        // Which of several holders sent the bad bytes cannot be told: the slice is fetched from
        // one holder at a time, so that the next bad copy has a single author. The holders are
        // not marked, but each is asked to check its copy (an honest one passes).
        sd.oneAtATime = true;
        SK_LOG(&sk_pull_log, kLogNotice, "Slice %d came from %d holders: fetched again from one", s,
               static_cast<int>(suppliers.size()));
        for (nodeData* n : suppliers)
            if (!n->fallback && sk_nodeid_get_nodetype(&n->nid) == NODEID_NODE_TYPE_RN)
                send_check_slice(pull, n, s);
    }
    pull->checkedCopies = pull_getCheckedAvailability(pull, nullptr, false);
}
