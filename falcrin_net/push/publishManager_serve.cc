// Requests the publish manager serves: PUSH_START_REQUEST from a server, and the participants'
// slice checks, slice feeds and slice updates.
//
// Field layouts (fixed-width text, numbers zero-padded):
//   "83"  CRID(136) nodesToUse(1..4)            "91"  CRID(136) status(1..4)
//   "02"  CRID(136) slice(5)                    "78"  CRID(136) slice(5) size(10)
//   "75"  CRID(136) slice(5) offset(10) len(5)  "69"  CRID(136) slice(5) offset(10) len(5) data
//   "BE"  CRID(136) slice(5) status(1..)        "82"  CRID(136) slice(5)
#include <algorithm>
#include <cstring>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_net.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/timer/timer.h"

namespace {

// Offset of the slice field: each request starts with the fixed-width CRID, so this is also the
// CRID's width.
constexpr std::size_t kCrid = CRIDSIZE;
// Offset of the offset field in a feed request, which is where the update status starts in a "BE"
// request.
constexpr std::size_t kSliceEnd = kCrid + SLICEIDSIZE;
constexpr std::size_t kOffsetEnd = kSliceEnd + OFFSETSIZE;
// Smallest feed request that holds all four fields; any data after them is ignored.
constexpr std::size_t kFeedRequestSize = kOffsetEnd + DATASIZESIZE;
// Widest nodesToUse text a PUSH_START_REQUEST may carry; "12345" has five characters and is
// refused before parsing.
constexpr std::size_t kMaxStatusDigits = 4;

// Callers must keep from + n within p; each caller derives n from the payload size or from a
// length it has already checked.
std::string_view text_at(std::span<const uint8_t> p, std::size_t from, std::size_t n) {
    return {reinterpret_cast<const char*>(p.data()) + from, n};
}

// A fixed-width field of digits only.
std::optional<int64_t> digits_at(std::span<const uint8_t> p, std::size_t from, std::size_t n) {
    // An unreadable field gives nullopt, and every handler then drops the request without
    // answering.
    const auto v = wireField_getDecimal(p, from, n);
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);  // at most 10 digits
}

bool expect_type(sk_handle_t msg, const char* expected) {
    const char* type = sk_fw_message_getType(msg);
    // Only the first two characters are compared, because request types are two-character codes; a
    // null type is refused and logged as "(null)".
    if (type != nullptr && std::strncmp(type, expected, 2) == 0) return true;
    SK_LOG(&puma_log, kLogErr, "illegal request (%s), we are expecting request (%s)",
           type != nullptr ? type : "(null)", expected);
    return false;
}

// Used only in log lines; it gives "?" when the connection has no known peer.
std::string peer_text(sk_handle_t conn) {
    sk_nodeid_t peer{};
    char text[ASCII_NODEID_SIZE + 1] = "?";
    if (push_net().peerNodeId(conn, &peer)) sk_nodeid_b2a(&peer, text);
    return text;
}

void respond(sk_handle_t conn, const char* type, const std::vector<uint8_t>& payload) {
    // A failed send is only logged; no handler retries or changes state because of it.
    if (push_net().respond(conn, type, payload) != 0)
        SK_LOG(&puma_log, kLogErr, "Error sending %s response", type);
}

// Answers with the CRID and then the status in at least one digit, for example 0 as "0"; a
// negative result such as -1 is written whole.
void answer_push_start(sk_handle_t conn, std::string_view crid, int status) {
    std::vector<uint8_t> out;
    pushWire_putCrid(&out, crid);
    pushWire_putNumber(&out, status, 1);
    respond(conn, kMsgPushStartResponse, out);
}

// False only for a participant of a remote-initiated push that was not given the slice.
bool allocated_to_peer(const std::string& crid, int slice, sk_handle_t conn) {
    // Every doubtful case counts as allocated: no job, a locally initiated push, no peer id, or a
    // peer that is not a participant. Only a participant of a remote-initiated push with no
    // node-slice row for this slice gets false.
    const PushJob* job = puma_job(crid);
    sk_nodeid_t peer{};
    if (job == nullptr || job->remoteInitiated == 0 || !push_net().peerNodeId(conn, &peer))
        return true;
    const NodeKey key = puma_nodeKey(peer);
    if (!puma_nodeRow(crid, key)) return true;
    TableRow* row = table_selectPrimary(puma_tables().nodeSlice, crid.c_str(), slice, key.data());
    if (row == nullptr) return false;
    // The row is only checked for existence, so it is destroyed at once.
    tableRow_destroy(row);
    return true;
}

void restart_push_timer(const std::string& crid) {
    // Each served block restarts the job's push timer, so the timer measures the time since the
    // last feed and not since the push began.
    if (PushJob* job = puma_job(crid)) sk_fw_timer_start(job->pushTimer);
}

}  // namespace

void puma_handlePushStartRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!expect_type(msg, kMsgPushStartRequest)) return;
    const auto payload = push_payloadOf(msg);
    const auto crid = pushWire_getCrid(payload);
    // Bytes after the CRID; a payload of no more than a CRID gives 0, and the nodes check then
    // fails.
    const std::size_t rest = payload.size() > kCrid ? payload.size() - kCrid : 0;
    const auto nodes = rest >= 1 && rest <= kMaxStatusDigits
                           ? pushWire_parseNumber(text_at(payload, kCrid, rest))
                           : std::nullopt;
    // Only 1 to 100 percent is accepted: "0" parses but is refused, and "abc" does not parse.
    if (!crid || !nodes || *nodes < 1 || *nodes > 100) {
        SK_LOG(&puma_log, kLogErr, "Malformed PUSH_START_REQUEST (payload size %d)",
               static_cast<int>(payload.size()));
        // Without a readable CRID no answer is possible, because the response must begin with one.
        if (crid) answer_push_start(conn, *crid, PUMA_RESULT_BAD_ARGUMENT);
        return;
    }
    // The start result goes back to the server as the response status, 0 when the push was
    // accepted.
    const int rc = puma_startPush(*crid, 1, static_cast<int>(*nodes));
    answer_push_start(conn, *crid, rc);
}

void puma_handleCheckRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!expect_type(msg, kMsgFilePushingCheckRequest)) return;
    const auto payload = push_payloadOf(msg);
    const auto crid = pushWire_getCrid(payload);
    const auto slice = digits_at(payload, kCrid, SLICEIDSIZE);
    if (!crid || !slice) {
        SK_LOG(&puma_log, kLogErr, "Error incomming payload too short");
        return;
    }
    // A negative size means the store has no such slice; an incomplete slice is reported as absent
    // too.
    int64_t size = sk_storage_getSize(crid->c_str(), static_cast<int>(*slice));
    if (size < 0 || sk_storage_isComplete(crid->c_str(), static_cast<int>(*slice)) != 1) {
        SK_LOG(&puma_log, kLogWarning, "slice %03x does not exist for crid %s!",
               static_cast<unsigned>(*slice), crid->c_str());
        // A size of 0 tells the participant that the slice is not available here.
        size = 0;
    } else if (!allocated_to_peer(*crid, static_cast<int>(*slice), conn)) {
        // Size 0 tells the participant that this slice is not one of its own.
        SK_LOG(&puma_log, kLogDebug, "slice %i of crid %s is kept by other participants",
               static_cast<int>(*slice), crid->c_str());
        size = 0;
    }
    std::vector<uint8_t> out;
    pushWire_putCrid(&out, *crid);
    // The slice number was read from a field of this width; a slice's size is far below 10^10.
    if (!wireField_appendDecimal(&out, SLICEIDSIZE, static_cast<uint64_t>(*slice)) ||
        !wireField_appendDecimal(&out, SLICESIZESIZE, static_cast<uint64_t>(size))) {
        // Nothing is sent if a field does not fit, so the participant receives no answer at all.
        SK_LOG(&puma_log, kLogErr, "Slice size %lld does not fit its field",
               static_cast<long long>(size));
        return;
    }
    SK_LOG(&puma_log, kLogDebug,
           "sending FILE_PUSHING_CHECK_RESPONSE to participant @%s, filesize: %d",
           peer_text(conn).c_str(), static_cast<int>(size));
    respond(conn, kMsgFilePushingCheckResponse, out);
}

void puma_handleFeedRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!expect_type(msg, kMsgFilePushingFeedRequest)) return;
    const auto payload = push_payloadOf(msg);
    const auto crid = pushWire_getCrid(payload);
    const auto slice = digits_at(payload, kCrid, SLICEIDSIZE);
    const auto offset = digits_at(payload, kSliceEnd, OFFSETSIZE);
    const auto length = digits_at(payload, kOffsetEnd, DATASIZESIZE);
    // The size check makes sure all three digit fields lie inside the payload, not just the CRID.
    if (payload.size() < kFeedRequestSize || !crid || !slice || !offset || !length) {
        SK_LOG(&puma_log, kLogErr, "Error incomming payload too short");
        return;
    }
    const int s = static_cast<int>(*slice);
    // A block never exceeds the push block size nor runs past the stored slice.
    int64_t n = std::min<int64_t>(*length, kPushBlockSize);
    const int64_t size = sk_storage_getSize(crid->c_str(), s);
    // Example: length 99999 is first capped to one block; with offset 7000 in a slice of 8024
    // bytes, 8024 - 7000 gives 1024. An offset past the end, or a missing slice with a negative
    // size, makes the value negative, and it is clamped to 0.
    n = std::clamp<int64_t>(std::min(n, size - *offset), 0, kPushBlockSize);
    std::vector<uint8_t> data(static_cast<std::size_t>(n));
    if (n > 0) {
        const int rc = sk_storage_load(crid->c_str(), s, static_cast<int>(*offset),
                                       static_cast<int>(n), data.data());
        if (rc != 0) {
            SK_LOG(&puma_log, kLogErr, "Reading of slice %i failed, return value: %d", s, rc);
            data.clear();  // a data size of 0 tells the participant the slice is not here
        }
    }
    // The advertised length is the size of the data actually sent, 0 after a failed read.
    n = static_cast<int64_t>(data.size());
    std::vector<uint8_t> out;
    pushWire_putCrid(&out, *crid);
    // Slice and offset were read from fields of these widths, and n is at most a block.
    wireField_appendDecimal(&out, SLICEIDSIZE, static_cast<uint64_t>(s));
    wireField_appendDecimal(&out, OFFSETSIZE, static_cast<uint64_t>(*offset));
    wireField_appendDecimal(&out, DATASIZESIZE, static_cast<uint64_t>(n));
    // The response is CRID, slice(5), offset(10), len(5) and then exactly len data bytes.
    out.insert(out.end(), data.begin(), data.end());
    SK_LOG(&puma_log, kLogDebug,
           "sending FILE_PUSHING_FEED_RESPONSE for slice %i to participant @%s", s,
           peer_text(conn).c_str());
    respond(conn, kMsgFilePushingFeedResponse, out);
    // The timer is restarted even when no data was sent.
    restart_push_timer(*crid);
}

void puma_handleUpdateRequest(sk_handle_t msg, sk_handle_t conn) {
    if (!expect_type(msg, kMsgClusterDownloadUpdateRequest)) return;
    const auto payload = push_payloadOf(msg);
    const auto crid = pushWire_getCrid(payload);
    const auto slice = digits_at(payload, kCrid, SLICEIDSIZE);
    const std::size_t rest = payload.size() > kSliceEnd ? payload.size() - kSliceEnd : 0;
    // The status follows the slice and may carry a sign, so "-1" is accepted; 1 to 11 characters
    // are allowed.
    const auto status = rest >= 1 && rest <= 11
                            ? pushWire_parseNumber(text_at(payload, kSliceEnd, rest))
                            : std::nullopt;
    if (!crid || !slice || !status) {
        SK_LOG(&puma_log, kLogErr, "Error incomming payload too short");
        return;
    }
    const int s = static_cast<int>(*slice);
    const int st = static_cast<int>(*status);
    SK_LOG(&puma_log, kLogInfo,
           "recv CLUSTER_DOWNLOAD_UPDATE_REQUEST from %s for slice %d:%s with status %i",
           peer_text(conn).c_str(), s, crid->c_str(), st);
    {
        // Every well-formed update is answered before any checks, so even a node that takes no
        // part in the push gets a response.
        std::vector<uint8_t> out;
        pushWire_putCrid(&out, *crid);
        wireField_appendDecimal(&out, SLICEIDSIZE, static_cast<uint64_t>(s));
        respond(conn, kMsgClusterDownloadUpdateResponse, out);
    }
    sk_nodeid_t peer{};
    if (!push_net().peerNodeId(conn, &peer)) return;
    const NodeKey key = puma_nodeKey(peer);
    const auto node = puma_nodeRow(*crid, key);
    // A node without a node row changes nothing after the answer.
    if (!node) return;  // not a participant of this push

    Table* t = puma_tables().nodeSlice;
    if (st == 0) {
        SK_LOG(&puma_log, kLogInfo, "Slice %i has been completely downloaded -> update table", s);
        // Column 4 of the node-slice row is its download status; the table is saved only when a
        // row actually changed.
        if (table_updatePrimaryColumn(t, 4, 1, crid->c_str(), s, key.data(), kPumaSliceDownloaded) >
            0)
            puma_save(t);
    } else if (st == -1) {
        SK_LOG(&puma_log, kLogWarning, "slice %i failed", s);
        // Failing slice 0 removes the node from the push with all of its slice rows; failing any
        // other slice removes only that allocation.
        if (s == 0) {
            puma_deleteNode(*crid, key);
        } else if (table_deletePrimary(t, crid->c_str(), s, key.data()) > 0) {
            puma_save(t);
        }
    } else {
        SK_LOG(&puma_log, kLogWarning,
               "Strange slice status value %i received with ClusterDownloadUpdateRequest", st);
        // An unknown status returns before the completion check, so nothing in the tables or the
        // job changes.
        return;
    }
    PushJob* job = puma_job(*crid);
    // The node row is read again because a status of -1 on slice 0 may just have deleted it.
    const auto now = puma_nodeRow(*crid, key);
    if (now && now->answer != kPumaAnswerDone &&
        puma_countSliceRows(*crid, &key, kPumaSliceToDo) == 0) {
        // Column 5 of the node row is its answer; once it is done, later updates do not trigger
        // the buddy step again.
        table_updatePrimaryColumn(puma_tables().node, 5, 1, crid->c_str(), key.data(),
                                  kPumaAnswerDone);
        puma_save(puma_tables().node);
        // A buddy server that holds the whole content starts the push in its own cluster; one
        // that lost a slice on the way would spread an incomplete copy and is not asked.
        if (job != nullptr && job->remoteInitiated == 0) {
            // Downloaded rows are compared with the content's slice count, so a node that lost a
            // slice through a -1 no longer matches.
            if (puma_countSliceRows(*crid, &key, kPumaSliceDownloaded) == puma_sliceCount(*crid))
                puma_sendPushStart(*crid, peer, job->nodesToUse);
            else
                SK_LOG(&puma_log, kLogWarning,
                       "Buddy server %s lacks slices of crid %s - no push in its cluster",
                       peer_text(conn).c_str(), crid->c_str());
        }
    }
    // Runs after every accepted update, and also when this node still has slices to do.
    if (job != nullptr) puma_checkCompletion(job);
}
