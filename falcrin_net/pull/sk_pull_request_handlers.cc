// Serving the pull messages to other nodes: index, tracking, file check, file feed and limited
// file feed. These handlers take no pull mutex: they touch only the content store, the stored
// index and tracking files and the upload pacing state (loop thread only).
#include <algorithm>
#include <vector>

#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"

namespace {

// Upload pacing: the interval between two served chunks and the time before which the next one
// should not leave (microseconds of the tick clock).
int64_t g_interval = 0;
int64_t g_next = 0;
int64_t g_remembered_backlog = 0;
// Ceiling, in microseconds of the tick clock, on how far ahead of now the regular feed may push
// `g_next` (9998000 µs, just under ten seconds).
constexpr int64_t kPacingCeiling = 9998000;

// Builds the answer with no response or error handlers, since nothing answers an answer. A failure
// to create or send it is only logged; the requester is not told.
void send_response(sk_handle_t conn, const char* type, const void* payload, int size) {
    sk_handle_t msg = sk_fw_message_create(type, payload, size, nullptr, nullptr);
    if (msg == kInvalidHandle || sk_fw_connection_sendMessage(conn, msg) != 0)
        SK_LOG(&sk_pull_log, kLogErr, "sk_fw_connection_sendMessage() failed");
}

// How long a chunk leaving now would run ahead of the pacing schedule. Anything under 1000 µs,
// including a `g_next` already in the past, counts as 0. Example: `g_next` = now + 500 gives 0,
// and `g_next` = now + 30000 gives 30000.
int64_t backlog_now(int64_t now) {
    const int64_t b = g_next - now;
    return b < 1000 ? 0 : b;
}

// Yields "?" when the connection cannot tell its peer's node id.
std::string peer_text(sk_handle_t conn) {
    sk_nodeid_t peer{};
    char text[ASCII_NODEID_SIZE + 1] = "?";
    if (sk_fw_connection_getPeerNodeId(conn, &peer) == 0) sk_nodeid_b2a(&peer, text);
    return text;
}

// Echo + chunk of a feed request, in a buffer kept between requests (loop thread only) so that
// serving a chunk neither allocates nor clears 51 KiB before reading into it. Empty when the chunk
// cannot be read (`request` then starts with the echo to send).
std::span<const uint8_t> read_chunk(std::span<const uint8_t> request, const std::string& crid,
                                    const FeedRequest& req) {
    // The buffer only grows and never shrinks. The span returned points into it, so it stays valid
    // only until the next call.
    static std::vector<uint8_t> buffer;
    const std::size_t size = kFeedEchoSize + static_cast<std::size_t>(req.length);
    if (buffer.size() < size) buffer.resize(size);
    // Callers pass only payloads that `pullWire_parseFeedRequest` accepted, so the echo bytes are
    // there to copy.
    std::copy(request.begin(), request.begin() + kFeedEchoSize, buffer.begin());
    // The chunk is read straight in behind the echo, so the buffer already holds the whole
    // response.
    const int rc = sk_storage_load(crid.c_str(), req.slice, static_cast<int>(req.offset),
                                   req.length, buffer.data() + kFeedEchoSize);
    if (rc != 0) {
        SK_LOG(&sk_pull_log, kLogInfo, "couldn't read slice, err code=%d", rc);
        return {};
    }
    // The span is cut to this request's size, because the buffer may still be longer from an
    // earlier, bigger chunk.
    return {buffer.data(), size};
}

}  // namespace

// Read by both feed handlers on each request; it moves `g_next` one interval further per regular
// chunk served.
void pull_setUploadInterval(int64_t interval) { g_interval = interval; }

// An empty span stands for both a null payload and a size of zero or below. Handlers that must
// tell the two apart check `sk_fw_message_getPayload` themselves.
std::span<const uint8_t> pull_payloadOf(sk_handle_t msg) {
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const int n = sk_fw_message_getPayloadSize(msg);
    if (p == nullptr || n <= 0) return {};
    return {p, static_cast<std::size_t>(n)};
}

void sk_pull_handleIndexRequest(sk_handle_t msg, sk_handle_t conn) {
    const auto payload = pull_payloadOf(msg);
    // A null payload is logged apart from a short one; the crid parse below rejects the short
    // case.
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in index request");
        return;
    }
    auto crid = pullWire_getCrid(payload);
    if (!crid) {
        SK_LOG(&sk_pull_log, kLogWarning, "payload too short in index request");
        return;
    }
    SK_LOG(&sk_pull_log, kLogDebug, "Entering Index Request Handler for conn %d",
           static_cast<int>(conn));
    sk_balance_noteAsked(crid->c_str());
    IndexFilePtr index(indexfile_load(crid->c_str()));
    int length = 0;
    const char* text = nullptr;
    if (index) {
        // The stored index lists no present holder, but slice 0 of the content is stored here.
        // This node then adds itself with the current second, so the answer names at least one
        // holder.
        if (indexfile_countPresent(index.get()) == 0 && sk_storage_exists(crid->c_str(), 0) == 1) {
            sk_nodeid_t own{};
            if (sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS)
                indexfile_add(&own, index.get(), skcTime_nowSec());
        }
        for (auto& e : index->entries) aliveList_lookup(&e->nid, nullptr);
        text = indexfile_getAscii(index.get(), &length);
    }
    // No stored index, or no text from it, gives a payload of zero bytes.
    if (text == nullptr) {
        SK_LOG(&sk_pull_log, kLogInfo, "Sending empty index response");
        send_response(conn, kPullIndexResponse, nullptr, 0);
        return;
    }
    SK_LOG(&sk_pull_log, kLogInfo, "Sending index response");
    send_response(conn, kPullIndexResponse, text, length);
}

void sk_pull_handleTrackingRequest(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in tracking file request");
        return;
    }
    auto crid = pullWire_getCrid(pull_payloadOf(msg));
    if (!crid) {
        SK_LOG(&sk_pull_log, kLogWarning, "payload too short in tracking file request");
        return;
    }
    sk_balance_noteAsked(crid->c_str());
    // Without a stored tracking file, one is built below from the slice count in slice 0's header
    // and this node's own slices. If filling in the local node fails, the file is dropped and the
    // answer goes out empty.
    TrackingFilePtr tracking(trackingFile_load(crid->c_str(), nullptr, nullptr));
    if (tracking) {
        SK_LOG(&sk_pull_log, kLogDebug, "Loaded trackingfile!");
        for (auto& line : tracking->nodes) aliveList_lookup(&line->nid, nullptr);
    } else {
        uint8_t header[kSliceHeaderSize];
        const int rc = sk_storage_load(crid->c_str(), 0, 0, kSliceHeaderSize, header);
        if (rc != 0) {
            SK_LOG(&sk_pull_log, kLogDebug, "sk_storage_load returned %d", rc);
        } else {
            const int n = static_cast<int>(get_uint32_FromHeaderField(header, kFieldSliceCount));
            SK_LOG(&sk_pull_log, kLogDebug, "content has %d slices", n);
            tracking.reset(trackingFile_create(crid->c_str(), n, nullptr, nullptr));
            if (tracking && trackingFile_updateLocalNode(tracking.get(), crid->c_str()) != 0)
                tracking.reset();
        }
    }
    int length = 0;
    const char* text = tracking ? trackingFile_getAscii(tracking.get(), &length) : nullptr;
    // A tracking file that lists no node is sent as an empty answer, the same as a missing one.
    if (text == nullptr || tracking->nodes.empty()) {
        SK_LOG(&sk_pull_log, kLogInfo, "sending empty tracking response");
        send_response(conn, kPullTrackingResponse, nullptr, 0);
        return;
    }
    SK_LOG(&sk_pull_log, kLogInfo, "sending tracking response");
    send_response(conn, kPullTrackingResponse, text, length);
}

void sk_pull_handleFileCheckRequest(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in file check request");
        return;
    }
    auto crid = pullWire_getCrid(pull_payloadOf(msg));
    if (!crid) {
        SK_LOG(&sk_pull_log, kLogWarning, "file check request payload too short");
        return;
    }
    std::vector<FileCheckEntry> entries;
    List<sFileInfo>* dir = sk_storage_getDir(crid->c_str());
    if (dir == nullptr) {
        SK_LOG(&sk_pull_log, kLogInfo, "Error in getting slice information for crid %s",
               crid->c_str());
    } else {
        for (ListNode<sFileInfo>* n = dir->head; n != nullptr; n = n->next) {
            const sFileInfo& f = *n->item;
            // Incompleteness is encoded by adding `kFileCheckIncomplete` to the slice number.
            // Slice numbers at or above it, and negative ones, would be ambiguous and are left
            // out. Example: an incomplete slice 3 goes out as 3 + `kFileCheckIncomplete`.
            if (f.slice < 0 || f.slice >= kFileCheckIncomplete) continue;
            // Only the low 24 bits of the size are sent.
            entries.push_back({f.slice + (f.complete ? 0 : kFileCheckIncomplete),
                               static_cast<uint32_t>(f.size) & 0xFFFFFFu});
        }
        // The directory list is destroyed once its entries are copied; `entries` holds values, not
        // pointers into it.
        list_destroy(dir);
    }
    // Sent even when the directory could not be read, then with no entries.
    const auto response = pullWire_makeFileCheckResponse(*crid, entries);
    SK_LOG(&sk_pull_log, kLogInfo, "sending file check response, crid %s", crid->c_str());
    send_response(conn, kPullFileCheckResponse, response.data(), static_cast<int>(response.size()));
}

// A null or unparseable payload gets an empty answer. A too-large request or an unreadable chunk
// gets the echo alone, which the requester takes as "slice not held".
void sk_pull_handleFileFeedRequest(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in file feed request");
        send_response(conn, kPullFileFeedResponse, nullptr, 0);
        return;
    }
    const auto payload = pull_payloadOf(msg);
    auto req = pullWire_parseFeedRequest(payload);
    if (!req) {
        SK_LOG(&sk_pull_log, kLogWarning, "file feed request payload too short");
        send_response(conn, kPullFileFeedResponse, nullptr, 0);
        return;
    }
    const std::string crid = *pullWire_getCrid(payload);
    if (req->length >= kFeedMaxRegularLength) {
        SK_LOG(&sk_pull_log, kLogWarning, "requested size makes payload too large");
        send_response(conn, kPullFileFeedResponse, payload.data(), kFeedEchoSize);
        return;
    }
    // The regular feed is never held back. It only books its chunk one interval beyond the current
    // backlog, unless that would pass the ceiling. Example: with an interval of 5000 and a backlog
    // of 0, `g_next` becomes now + 5000. A request 2000 µs later sees a backlog of 3000 and sets
    // `g_next` to now + 8000.
    const int64_t now = skcTime_tickUsec();
    const int64_t backlog = backlog_now(now);
    if (backlog <= kPacingCeiling - g_interval) {
        g_next = now + backlog + g_interval;
        // Kept for the limited feed, which uses it to judge whether the schedule stayed near the
        // ceiling.
        g_remembered_backlog = backlog;
    }
    const auto out = read_chunk(payload, crid, *req);
    if (out.empty()) {
        send_response(conn, kPullFileFeedResponse, payload.data(), kFeedEchoSize);
        return;
    }
    SK_LOG(&sk_pull_log, kLogDebug, "payload size: %d, chunk size: %d",
           static_cast<int>(out.size()), req->length);
    // Only chunk bytes are counted, not the echo.
    pull_countUpload(out.size() - static_cast<size_t>(kFeedEchoSize));
    send_response(conn, kPullFileFeedResponse, out.data(), static_cast<int>(out.size()));
    // Checked first so the peer's node id is not converted to text when the notice would not be
    // logged.
    if (sk_log_wouldLog(&sk_pull_log, kLogNotice))
        SK_LOG(&sk_pull_log, kLogNotice, "crid: %s, slice: %d, offset: %d, length: %d, from: %s",
               crid.c_str(), req->slice, static_cast<int>(req->offset), req->length,
               peer_text(conn).c_str());
}

// The limited feed reads the pacing schedule but never advances it. It refuses with a busy echo
// when the schedule is full, and otherwise delays its answer by the current backlog.
void sk_pull_handleLimitedFileFeedRequest(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayload(msg) == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "NULL payload in file feed request");
        send_response(conn, kPullFileFeedResponse, nullptr, 0);
        return;
    }
    const auto payload = pull_payloadOf(msg);
    auto req = pullWire_parseFeedRequest(payload);
    if (!req) {
        SK_LOG(&sk_pull_log, kLogWarning, "file feed request payload too short");
        send_response(conn, kPullFileFeedResponse, nullptr, 0);
        return;
    }
    const std::string crid = *pullWire_getCrid(payload);
    const int64_t now = skcTime_tickUsec();
    const int64_t backlog = backlog_now(now);
    // Busy only when the backlog now is past the ceiling and the last booking by the regular feed
    // was already within one interval of it.
    if (backlog > kPacingCeiling && g_remembered_backlog > kPacingCeiling - g_interval) {
        std::vector<uint8_t> busy(payload.begin(), payload.begin() + kFeedEchoSize);
        // The busy marker overwrites the length field in the copied echo; the rest of the echo
        // still names the request.
        std::copy(kFeedBusy.begin(), kFeedBusy.end(), busy.begin() + kFeedLengthOffset);
        send_response(conn, kPullFileFeedResponse, busy.data(), kFeedEchoSize);
        return;
    }
    // Widened to 64 bits so that a large requested length cannot overflow the sum before it is
    // compared with the limit.
    if (kFeedEchoSize + static_cast<int64_t>(req->length) >= kFeedMaxLimitedPayload) {
        SK_LOG(&sk_pull_log, kLogWarning, "Requested size %d, makes payload too large",
               req->length);
        send_response(conn, kPullFileFeedResponse, payload.data(), kFeedEchoSize);
        return;
    }
    const auto out = read_chunk(payload, crid, *req);
    if (out.empty()) {
        SK_LOG(&sk_pull_log, kLogInfo, "Miss");
        send_response(conn, kPullFileFeedResponse, payload.data(), kFeedEchoSize);
        return;
    }
    // Counted as uploaded before the send, including when the send is delayed.
    pull_countUpload(out.size() - static_cast<size_t>(kFeedEchoSize));
    // Backlogs under 21 ms go out at once. Longer ones are sent after the backlog in whole
    // milliseconds; for example, 45000 µs delays the answer by 45 ms.
    if (backlog < 21000) {
        send_response(conn, kPullFileFeedResponse, out.data(), static_cast<int>(out.size()));
        return;
    }
    sk_handle_t response = sk_fw_message_create(kPullFileFeedResponse, out.data(),
                                                static_cast<int>(out.size()), nullptr, nullptr);
    const int rc =
        sk_fw_connection_delayedSendMessage(conn, response, static_cast<int>(backlog / 1000));
    if (rc != 0)
        SK_LOG(&sk_pull_log, kLogErr, "sk_fw_connection_delayedSendMessage() failed: %d", rc);
}
