// The participant's message flow: accepting a job, the start of its download, one slice at a time
// in blocks from the publish manager, the reports of finished slices and the end of the job.
//
// Requests to the PuMa carry the CRID and the slice id; their answers and errors find the slice
// row by the request they answer, and act only when the row still waits for that answer, so a
// late answer for a restarted or removed job changes nothing.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/nodekey.h"
#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/push/feed_cluster_participant_internal.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/timer/timer.h"

namespace push_participant {
namespace {

// Wire sizes.
// FEED_CLUSTER_REQUEST: CRID, the publish manager's node id, 5 digits of slices, 6 of MB.
constexpr int kFeedClusterCounts = CRIDSIZE + PUSH_NODEID_SIZE;                          // 196
constexpr int kCheckResponseMin = CRIDSIZE + SLICEIDSIZE + SLICESIZESIZE;                // 151
constexpr int kFeedResponseHeader = CRIDSIZE + SLICEIDSIZE + OFFSETSIZE + DATASIZESIZE;  // 156
constexpr int kUpdateResponseMin = CRIDSIZE + SLICEIDSIZE;                               // 141

constexpr int kPushCloseIdleMs = 1000;

struct Module {
    bool participate = true;
    sk_handle_t retryTimer = kInvalidHandle;
    bool retryRunning = false;
};
Module& mod() {
    static Module m;
    return m;
}

sk_log_info* L() { return log(); }

// --- Wire helpers

// The CRID of a 136-byte field: up to its first NUL, printable, with the two numbers that key
// the content. nullopt otherwise.
std::optional<std::string> read_crid(const uint8_t* field) {
    const char* p = reinterpret_cast<const char*>(field);
    const std::string crid(p, strnlen(p, CRIDSIZE));
    if (crid.empty()) return std::nullopt;
    for (unsigned char c : crid)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (!crid_contentKey(crid)) return std::nullopt;
    return crid;
}

// A fixed-width decimal field: leading blanks, then only digits.
std::optional<int64_t> read_number(const uint8_t* p, int width) {
    int i = 0;
    while (i < width && p[i] == ' ') ++i;
    if (i == width) return std::nullopt;
    int64_t v = 0;
    for (; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9') return std::nullopt;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

std::string crid_field(std::string_view crid) {
    std::string f(CRIDSIZE, '\0');
    std::memcpy(f.data(), crid.data(), std::min<size_t>(crid.size(), CRIDSIZE));
    return f;
}

std::string printable(const uint8_t* p, int n) {
    std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return s;
}

bool same_node(const char* text_a, const sk_nodeid_t& b) {
    sk_nodeid_t a{};
    if (text_a == nullptr || sk_nodeid_a2b(text_a, &a) != NODEID_SUCCESS) return false;
    return nodekey_of(a) == nodekey_of(b);
}

// The CRID and slice of one of the node's own requests ("02", "75", "BE").
struct RequestKey {
    std::string crid;
    int slice;
};
std::optional<RequestKey> request_key(sk_handle_t request) {
    if (request == kInvalidHandle) return std::nullopt;
    const uint8_t* p = sk_fw_message_getPayload(request);
    if (p == nullptr || sk_fw_message_getPayloadSize(request) < CRIDSIZE + SLICEIDSIZE)
        return std::nullopt;
    auto crid = read_crid(p);
    const std::string id(reinterpret_cast<const char*>(p) + CRIDSIZE, SLICEIDSIZE);
    const int slice = slice_number(id.c_str());
    if (!crid || slice < 0) return std::nullopt;
    return RequestKey{*crid, slice};
}

bool pull_running() {
    const PullProgress p = sk_pull_progress();
    return p.exists && (p.runState == kPullRunning || p.runState == kPullStarting);
}

void send_response(sk_handle_t conn, const char* type, const std::string& payload) {
    const sk_handle_t r = sk_fw_message_create(type, payload.data(),
                                               static_cast<int>(payload.size()), nullptr, nullptr);
    if (r == kInvalidHandle || sk_fw_connection_sendMessage(conn, r) != 0)
        SK_LOG(L(), kLogErr, "Error sending response %s", type);
}

// --- The connection to the PuMa

sk_handle_t puma_connection(const char* crid) {
    PushEventRow ev{};
    if (!sk_push_getEvent(crid, &ev)) return kInvalidHandle;
    if (ev.connection >= 0) {
        const auto h = static_cast<sk_handle_t>(ev.connection);
        if (sk_fw_connection_isValid(h) == 1 &&
            sk_fw_connection_getState(h) != kConnStatePendingDestruction)
            return h;
    }
    sk_nodeid_t puma{};
    if (sk_nodeid_a2b(ev.pumaNodeId, &puma) != NODEID_SUCCESS) {
        SK_LOG(L(), kLogErr, "Failed getting puMaNodeId");
        return kInvalidHandle;
    }
    const sk_handle_t h = sk_fw_connection_create(&puma, nullptr);
    event_setConnection(crid, h == kInvalidHandle ? -1 : static_cast<int64_t>(h));
    if (h == kInvalidHandle)
        SK_LOG(L(), kLogWarning,
               "Could not connect to the publish manager of crid %s - giving up for now, will "
               "retry later",
               crid);
    return h;
}

void on_check_response(sk_handle_t resp, sk_handle_t conn);
void on_feed_response(sk_handle_t resp, sk_handle_t conn);
void on_update_response(sk_handle_t resp, sk_handle_t conn);
void on_request_error(sk_handle_t msg, sk_handle_t conn, int reason);

// Creates a request and queues it to the PuMa. false (nothing queued) when no connection.
bool send_request(const char* crid, const char* type, const std::string& payload,
                  sk_fw_response_handler_t on_answer) {
    const sk_handle_t conn = puma_connection(crid);
    if (conn == kInvalidHandle) return false;
    const sk_handle_t m = sk_fw_message_create(
        type, payload.data(), static_cast<int>(payload.size()), on_answer, on_request_error);
    if (m == kInvalidHandle) return false;
    if (sk_fw_connection_sendMessage(conn, m) != 0) {
        event_setConnection(crid, -1);
        return false;
    }
    return true;
}

// Closes the connection once what is queued on it (a last report) has gone and been answered.
void close_when_idle(int64_t connection) {
    if (connection >= 0)
        sk_fw_connection_setTimeout(static_cast<sk_handle_t>(connection), kPushCloseIdleMs);
}

// --- Errors and retries

int bump_errors(const char* crid) {
    PushEventRow ev{};
    if (!sk_push_getEvent(crid, &ev)) return 0;
    event_setInt(crid, kEvErrors, ev.errors + 1);
    return ev.errors + 1;
}

void clear_errors(const char* crid) { event_setInt(crid, kEvErrors, 0); }

// A request of the slice failed (not sent, connection lost, time-out, or an answer that cannot
// be used):
// one more error for the job, the slice back to the state its request is sent from, a retry.
void request_failed(const std::string& crid, int slice, int waiting_state) {
    const std::string id = slice_id(slice);
    if (sk_push_getSliceState(crid.c_str(), slice) != waiting_state) return;
    const int errors = bump_errors(crid.c_str());
    if (errors >= kPushMaxErrors) {
        SK_LOG(L(), kLogErr, "We have failed %i times -> remove push job", errors);
        S_dbEventDelete(crid.c_str(), true);
        return;
    }
    int delay = kPushRetryShortMs;
    if (errors >= kPushShortRetries) {
        SK_LOG(L(), kLogWarning,
               "We have reached max numer of short retries. Will use a longer timout now");
        delay = kPushRetryLongMs;
    }
    switch (waiting_state) {
        case kPushSliceCheckRequestSent:
            S_dbSliceToSizeUnknown(crid.c_str(), id.c_str());
            break;
        case kPushSliceFeedRequestSent:
            S_dbSliceToReadyForDl(crid.c_str(), id.c_str());
            break;
        case kPushSliceUpdateRequestSent:
            S_dbSliceToSliceDownloaded(crid.c_str(), id.c_str());
            break;
        default:
            break;
    }
    arm_retry(delay);
}

void retry_fired(uint64_t timer, void*) {
    Module& m = mod();
    if (timer != m.retryTimer) return;
    sk_fw_timer_stop(timer);
    m.retryRunning = false;
    for (const std::string& crid : event_crids()) {
        if (sk_push_getEventState(crid.c_str()) != kPushEventSliceDownloading) continue;
        SK_LOG(L(), kLogInfo, "Retrying push download for crid %s", crid.c_str());
        download_next(crid);
    }
}

// --- Slices

void send_update(const std::string& crid, int slice, int status, bool* sent) {
    const std::string payload = crid_field(crid) + slice_id(slice) + std::to_string(status);
    *sent =
        send_request(crid.c_str(), kMsgClusterDownloadUpdateRequest, payload, on_update_response);
}

// The slice cannot be had: file removed, failure reported, the job goes on (slice 0: ends).
void fail_slice(const std::string& crid, int slice) {
    const std::string id = slice_id(slice);
    if (S_dbSliceToFail(crid.c_str(), id.c_str()) != 0) return;
    bool sent = false;
    send_update(crid, slice, -1, &sent);
    if (slice == 0) {
        SK_LOG(L(), kLogErr, "Failed to download slice zero - complete push job failed");
        // The failure report still has to leave on the connection.
        PushEventRow ev{};
        if (sk_push_getEvent(crid.c_str(), &ev)) close_when_idle(ev.connection);
        event_setConnection(crid.c_str(), -1);
        S_dbEventDelete(crid.c_str(), true);
        return;
    }
    download_next(crid);
}

// The number of slices of the content as its info slice tells, else the job's.
int content_slices(const char* crid) {
    uint8_t header[kSliceHeaderSize];
    if (sk_storage_isComplete(crid, 0) == 1 &&
        sk_storage_load(crid, 0, 0, static_cast<int>(kSliceHeaderSize), header) == 0) {
        const uint32_t n = get_uint32_FromHeaderField(header, kFieldSliceCount);
        if (n >= 1 && n <= static_cast<uint32_t>(kTrackingMaxSlices)) return static_cast<int>(n);
    }
    PushEventRow ev{};
    return sk_push_getEvent(crid, &ev) ? ev.numSlices : 0;
}

// A complete slice: checked against the info slice, in push space, in the tracking file, then
// reported to the PuMa.
void slice_downloaded(const std::string& crid, int slice) {
    const std::string id = slice_id(slice);
    if (sk_storage_verifyChecksum(crid.c_str(), slice, 1, 1) != SK_STORAGE_OK) {
        SK_LOG(L(), kLogErr, "Content checksum not ok for slice %s!!!\n", id.c_str());
        fail_slice(crid, slice);
        return;
    }
    const int rc = sk_storage_pushify(crid.c_str(), slice, 1);
    if (rc != SK_STORAGE_OK && sk_storage_pushify(crid.c_str(), slice, 0) != SK_STORAGE_OK) {
        SK_LOG(L(), kLogErr, "Error pushifying slice %i. Error %i", slice, rc);
        fail_slice(crid, slice);
        return;
    }
    mark_tracking(crid.c_str(), slice);
    // The PuMa counts the slice as held from the report on: it must survive a crash of this
    // node, which the store's grouped commit would not yet guarantee.
    sk_storage_commit();
    bool sent = false;
    if (S_dbSliceToUpdateRequestSent(crid.c_str(), id.c_str()) != 0) return;
    send_update(crid, slice, 0, &sent);
    if (!sent) request_failed(crid, slice, kPushSliceUpdateRequestSent);
}

void ask_size(const std::string& crid, int slice) {
    const std::string id = slice_id(slice);
    if (S_dbSliceToCheckRequestSent(crid.c_str(), id.c_str()) != 0) return;
    if (!send_request(crid.c_str(), kMsgFilePushingCheckRequest, crid_field(crid) + id,
                      on_check_response))
        request_failed(crid, slice, kPushSliceCheckRequestSent);
}

void ask_block(const std::string& crid, const SliceInfo& s) {
    const std::string id = slice_id(s.slice);
    int64_t downloaded = s.downloaded;
    if (downloaded > s.size) {
        SK_LOG(L(), kLogErr, "weird: DownloadedSize (%d) > SliceSize (%d)!",
               static_cast<int>(downloaded), static_cast<int>(s.size));
        if (sk_storage_exists(crid.c_str(), s.slice) == 1) sk_storage_shred(crid.c_str(), s.slice);
        downloaded = 0;
        slice_setSizes(crid.c_str(), s.slice, s.size, 0);
    }
    if (downloaded == s.size) {
        if (S_dbSliceToSliceDownloaded(crid.c_str(), id.c_str()) == 0)
            slice_downloaded(crid, s.slice);
        return;
    }
    const int64_t len = std::min<int64_t>(s.size - downloaded, kPushBlockSize);
    char numbers[OFFSETSIZE + DATASIZESIZE + 1];
    std::snprintf(numbers, sizeof numbers, "%0*lld%0*d", OFFSETSIZE,
                  static_cast<long long>(downloaded), DATASIZESIZE, static_cast<int>(len));
    if (S_dbSliceToFeedRequestSent(crid.c_str(), id.c_str()) != 0) return;
    if (!send_request(crid.c_str(), kMsgFilePushingFeedRequest, crid_field(crid) + id + numbers,
                      on_feed_response))
        request_failed(crid, s.slice, kPushSliceFeedRequestSent);
}

void wait_fired(uint64_t timer, void* arg) {
    const std::string* crid = job_crid(reinterpret_cast<uintptr_t>(arg));
    if (crid == nullptr) return;
    const std::string c = *crid;
    Job& job = job_get(c);
    if (job.waitTimer != timer) return;
    sk_fw_timer_destroy(timer);
    job.waitTimer = kInvalidHandle;
    ensure_reservation(c.c_str(), false);
    download_next(c);
}

// The job's last slice is done: announce the content and close the job's download.
void finish_job(const std::string& crid) {
    SK_LOG(L(), kLogInfo, "all slices are in SLICE_DONE state for event (%s)", crid.c_str());
    PushEventRow ev{};
    if (!sk_push_getEvent(crid.c_str(), &ev) || S_dbEventToDlDone(crid.c_str()) != 0) return;
    SK_LOG(L(), kLogNotice, "Sending updates for index and tracking file for crid %s",
           crid.c_str());
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    IndexFilePtr index(indexfile_load(crid.c_str()));
    if (index && indexfile_add(&own, index.get(), skcTime_nowSec()) == 0 &&
        indexfile_save(index.get()) == 0) {
        sk_balance_sendUpdateIndexRequest(index.get());
    } else {
        SK_LOG(L(), kLogErr, "Error updating the index file for crid %s", crid.c_str());
    }
    TrackingFilePtr tracking(trackingFile_load(crid.c_str(), nullptr, nullptr));
    if (tracking)
        sk_balance_sendUpdateTrackingRequest(tracking.get());
    else
        SK_LOG(L(), kLogErr, "Error retrieving trackingfile");
    close_when_idle(ev.connection);
    event_setConnection(crid.c_str(), -1);
    sk_storage_removeReservation(crid.c_str());
    slice_deleteAll(crid.c_str());
    job_forget(crid);
    tables_save();
    SK_LOG(L(), kLogNotice, "Push job for crid %s done", crid.c_str());
}

// --- Answers from the PuMa

// The request a response answers, checked against the response's own CRID and slice fields.
// nullopt (logged) when the answer does not belong to it.
std::optional<RequestKey> answer_key(sk_handle_t resp, const char* want_type, int min_size) {
    const sk_handle_t req = sk_fw_message_getRequest(resp);
    auto key = request_key(req);
    if (!key) return std::nullopt;
    const char* type = sk_fw_message_getType(resp);
    const int size = sk_fw_message_getPayloadSize(resp);
    const uint8_t* p = sk_fw_message_getPayload(resp);
    int waiting = kPushSliceCheckRequestSent;
    if (std::strcmp(want_type, kMsgFilePushingFeedResponse) == 0)
        waiting = kPushSliceFeedRequestSent;
    if (std::strcmp(want_type, kMsgClusterDownloadUpdateResponse) == 0)
        waiting = kPushSliceUpdateRequestSent;
    bool ok = true;
    if (type == nullptr || std::strcmp(type, want_type) != 0) {
        SK_LOG(L(), kLogErr, "illegal response (%s), we are expecting response (%s)",
               type != nullptr ? type : "", want_type);
        ok = false;
    } else if (p == nullptr || size < min_size) {
        SK_LOG(L(), kLogErr, "payload_size %d is smaller than %d", size, min_size);
        ok = false;
    } else {
        auto crid = read_crid(p);
        const std::string id(reinterpret_cast<const char*>(p) + CRIDSIZE, SLICEIDSIZE);
        if (!crid || *crid != key->crid || slice_number(id.c_str()) != key->slice) {
            SK_LOG(L(), kLogErr, "response for %s does not match the request for slice %i",
                   printable(p, CRIDSIZE).c_str(), key->slice);
            ok = false;
        }
    }
    if (!ok) {
        request_failed(key->crid, key->slice, waiting);
        return std::nullopt;
    }
    if (sk_push_getSliceState(key->crid.c_str(), key->slice) != waiting) {
        SK_LOG(L(), kLogWarning,
               "strange: we get a response which does not match the slice db "
               "state.");
        return std::nullopt;
    }
    return key;
}

void on_check_response(sk_handle_t resp, sk_handle_t) {
    auto key = answer_key(resp, kMsgFilePushingCheckResponse, kCheckResponseMin);
    if (!key) return;
    const uint8_t* p = sk_fw_message_getPayload(resp);
    const auto size = read_number(p + CRIDSIZE + SLICEIDSIZE, SLICESIZESIZE);
    if (!size || *size > INT_MAX) {
        SK_LOG(L(), kLogErr, "Bad slice size in FILE_PUSHING_CHECK_RESPONSE for slice %i",
               key->slice);
        request_failed(key->crid, key->slice, kPushSliceCheckRequestSent);
        return;
    }
    clear_errors(key->crid.c_str());
    if (*size == 0) {
        SK_LOG(L(), kLogInfo, "PM has reported a slice size of 0 -> the slice is not for us");
        fail_slice(key->crid, key->slice);
        return;
    }
    slice_setSizes(key->crid.c_str(), key->slice, *size, 0);
    S_dbSliceToReadyForDl(key->crid.c_str(), slice_id(key->slice).c_str());
    download_next(key->crid);
}

void on_feed_response(sk_handle_t resp, sk_handle_t) {
    auto key = answer_key(resp, kMsgFilePushingFeedResponse, kFeedResponseHeader);
    if (!key) return;
    const std::string& crid = key->crid;
    const int slice = key->slice;
    const uint8_t* p = sk_fw_message_getPayload(resp);
    const int payload = sk_fw_message_getPayloadSize(resp);
    const auto offset = read_number(p + CRIDSIZE + SLICEIDSIZE, OFFSETSIZE);
    const auto length = read_number(p + CRIDSIZE + SLICEIDSIZE + OFFSETSIZE, DATASIZESIZE);
    PushSliceRow row{};
    sk_push_getSlice(crid.c_str(), slice, &row);
    if (!offset || !length || *offset != row.downloaded ||
        *length > payload - kFeedResponseHeader) {
        SK_LOG(L(), kLogErr,
               "FILE_PUSHING_FEED_RESPONSE for slice %i does not carry the requested block", slice);
        request_failed(crid, slice, kPushSliceFeedRequestSent);
        return;
    }
    clear_errors(crid.c_str());
    int64_t len = *length;
    if (len == 0) {
        SK_LOG(L(), kLogErr, "PM has reported a data size of 0 -> the slices does not exist");
        fail_slice(crid, slice);
        return;
    }
    if (row.downloaded + len > row.size) {
        SK_LOG(L(), kLogWarning, "!!!weird: DataSize overflow!!! we chop the rest!");
        len = row.size - row.downloaded;
    }
    if (row.downloaded == 0) {
        ensure_reservation(crid.c_str(), false);
        if (sk_storage_exists(crid.c_str(), slice) == 1) sk_storage_shred(crid.c_str(), slice);
        const int rc = sk_storage_create(crid.c_str(), slice, SK_STORAGE_CLASS_PUSH,
                                         static_cast<int>(row.size), 1);
        if (rc != SK_STORAGE_OK) {
            SK_LOG(L(), kLogErr, "Error creating slice %i of crid %s: %i", slice, crid.c_str(), rc);
            fail_slice(crid, slice);
            return;
        }
    }
    const int rc = sk_storage_store(crid.c_str(), slice, static_cast<int>(row.downloaded),
                                    static_cast<int>(len), p + kFeedResponseHeader);
    if (rc != SK_STORAGE_OK) {
        SK_LOG(L(), kLogErr, "Error writing block of slice %i: %i", slice, rc);
        fail_slice(crid, slice);
        return;
    }
    const int64_t downloaded = row.downloaded + len;
    slice_setSizes(crid.c_str(), slice, row.size, downloaded);
    const std::string id = slice_id(slice);
    S_dbSliceToReadyForDl(crid.c_str(), id.c_str());
    if (downloaded >= row.size) {
        SK_LOG(L(), kLogInfo, "Slice completed - change state to slice downloaded");
        if (S_dbSliceToSliceDownloaded(crid.c_str(), id.c_str()) == 0)
            slice_downloaded(crid, slice);
        return;
    }
    download_next(crid);
}

void on_update_response(sk_handle_t resp, sk_handle_t) {
    const sk_handle_t req = sk_fw_message_getRequest(resp);
    auto key = request_key(req);
    if (!key) return;
    // A failure report (-1) leaves its slice in FAIL; its answer needs nothing.
    if (sk_push_getSliceState(key->crid.c_str(), key->slice) != kPushSliceUpdateRequestSent) {
        SK_LOG(L(), kLogDebug, "slice is not in expected state. ignore the msg");
        return;
    }
    key = answer_key(resp, kMsgClusterDownloadUpdateResponse, kUpdateResponseMin);
    if (!key) return;
    clear_errors(key->crid.c_str());
    if (S_dbSliceToSliceDone(key->crid.c_str(), slice_id(key->slice).c_str()) != 0) return;
    SK_LOG(L(), kLogInfo, "Slice %i of crid %s done", key->slice, key->crid.c_str());
    download_next(key->crid);
}

void on_request_error(sk_handle_t msg, sk_handle_t conn, int reason) {
    auto key = request_key(msg);
    const char* type = sk_fw_message_getType(msg);
    if (!key || type == nullptr) return;
    SK_LOG(L(), kLogWarning, "Request %s for slice %i of crid %s failed (reason %i)", type,
           key->slice, key->crid.c_str(), reason);
    PushEventRow ev{};
    if (!sk_push_getEvent(key->crid.c_str(), &ev)) return;
    // A request of a connection the job no longer uses was replaced already.
    if (ev.connection >= 0 && ev.connection != static_cast<int64_t>(conn)) return;
    event_setConnection(key->crid.c_str(), -1);
    int waiting = kPushSliceCheckRequestSent;
    if (std::strcmp(type, kMsgFilePushingFeedRequest) == 0) waiting = kPushSliceFeedRequestSent;
    if (std::strcmp(type, kMsgClusterDownloadUpdateRequest) == 0)
        waiting = kPushSliceUpdateRequestSent;
    request_failed(key->crid, key->slice, waiting);
}

// --- Job set-up

void start_tick(uint64_t timer, void* arg) {
    const std::string* found = job_crid(reinterpret_cast<uintptr_t>(arg));
    if (found == nullptr) return;
    const std::string crid = *found;
    Job& job = job_get(crid);
    if (job.startTimer != timer) return;
    PushEventRow ev{};
    if (!sk_push_getEvent(crid.c_str(), &ev) || ev.state != kPushEventAskedToDl) {
        sk_fw_timer_destroy(timer);
        job.startTimer = kInvalidHandle;
        return;
    }
    const int end = std::min(ev.numSlices, job.nextSliceRow + kPushSliceRowsPerTick);
    for (int i = job.nextSliceRow; i < end; ++i) {
        const std::string id = slice_id(i);
        if (S_dbSliceToSizeUnknown(crid.c_str(), id.c_str()) != 0) {
            SK_LOG(L(), kLogErr, "i=%d: S_dbSliceToSizeUnknown(%s, %s) failed", i, crid.c_str(),
                   id.c_str());
            sk_fw_timer_destroy(timer);
            job.startTimer = kInvalidHandle;
            job.nextSliceRow = 0;
            slice_deleteAll(crid.c_str());
            S_dbEventToReadyForDl(crid.c_str());
            return;
        }
    }
    job.nextSliceRow = end;
    tables_save();
    if (end < ev.numSlices) return;
    sk_fw_timer_destroy(timer);
    job.startTimer = kInvalidHandle;
    if (S_dbEventToSliceDownloading(crid.c_str()) != 0) return;
    SK_LOG(L(), kLogNotice, "Starting push download of %i slices for crid %s", ev.numSlices,
           crid.c_str());
    download_next(crid);
}

// Sets the own line of the content's tracking file to all '0', if there is one.
void clear_own_tracking_line(const char* crid) {
    TrackingFilePtr tf(trackingFile_load(crid, nullptr, nullptr));
    if (!tf) return;
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    trackingNode* node = trackingFile_getNode(tf.get(), &own);
    if (node == nullptr) return;
    std::fill(node->availability.begin(), node->availability.end(), '0');
    node->timestamp = skcTime_nowSec();
    if (trackingFile_save(tf.get()) != 0) SK_LOG(L(), kLogErr, "Error saving trackingfile");
}

// More than the push space that older push contents could give up: the push space less what
// other jobs hold reserved.
bool beyond_push_space(int64_t bytes) {
    const StorageCounters k = sk_storage_counters();
    return bytes > k.pushSpace - std::max<int64_t>(k.reserved - k.reservedUsed, 0);
}

// Steps 3 to 6 of taking a job: true when the job exists with its storage reserved. Nothing is
// deleted before every reason to refuse the job has been ruled out.
bool take_job(const std::string& crid, const std::string& puma_text, const sk_nodeid_t& puma,
              int slices, int mb) {
    if (!participating()) {
        SK_LOG(L(), kLogNotice, "This node should not participate in push job");
        return false;
    }
    const int64_t bytes = static_cast<int64_t>(mb) * kPushBytesPerMb;
    if (beyond_push_space(bytes)) {
        SK_LOG(L(), kLogWarning,
               "Push job for crid %s wants %i MB, more than this node's push space - refused",
               crid.c_str(), mb);
        return false;
    }
    PushEventRow ev{};
    if (sk_push_getEvent(crid.c_str(), &ev)) {
        sk_nodeid_t old{};
        if (sk_nodeid_a2b(ev.pumaNodeId, &old) != NODEID_SUCCESS) {
            SK_LOG(L(), kLogErr, "Failed getting puMaNodeId");
            return false;
        }
        if (!(nodekey_of(old) == nodekey_of(puma))) {
            SK_LOG(L(), kLogWarning,
                   "Already working with push from other publish manager for this crid");
            return false;
        }
        SK_LOG(L(), kLogNotice, "Push job for crid %s asked again - starting it over",
               crid.c_str());
        clear_own_tracking_line(crid.c_str());
        S_dbEventDelete(crid.c_str(), false);
    }
    if (S_dbEventToCreated(crid.c_str(), puma_text.c_str()) != 0) {
        SK_LOG(L(), kLogErr, "S_dbEventToCreated() failed.");
        return false;
    }
    event_setInt(crid.c_str(), kEvSlices, slices);
    SK_LOG(L(), kLogInfo, "Going to free %lli bytes for this push job",
           static_cast<long long>(bytes));
    if (sk_balance_removePushContents(bytes) != 0) {
        SK_LOG(L(), kLogErr, "Error freeing storage for push job");
        S_dbEventDelete(crid.c_str(), false);
        return false;
    }
    SK_LOG(L(), kLogInfo, "Going to reserve %lli bytes for %i slices",
           static_cast<long long>(bytes), slices);
    if (sk_storage_reserve(crid.c_str(), bytes, slices) != SK_STORAGE_OK) {
        SK_LOG(L(), kLogErr, "Error reserving storage space for push job");
        S_dbEventDelete(crid.c_str(), false);
        return false;
    }
    event_setInt(crid.c_str(), kEvReservedMb, mb);
    if (S_dbEventToStorageReserved(crid.c_str()) != 0) {
        S_dbEventDelete(crid.c_str(), false);
        return false;
    }
    SK_LOG(L(), kLogInfo, "reserved_storage_size=%d (MB)", mb);
    if (sk_storage_reservation_getSize(crid.c_str()) <= 0) {
        SK_LOG(L(), kLogErr, "No space reserved in storage - response negative");
        S_dbEventDelete(crid.c_str(), false);
        return false;
    }
    return true;
}

// "81": '1' or '0', the CRID field, the reserved MB as "%6d".
void answer_feed_cluster(sk_handle_t conn, bool yes, const uint8_t* crid_bytes, int mb) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%6d", yes ? mb : 0);
    std::string payload(1, yes ? '1' : '0');
    payload.append(reinterpret_cast<const char*>(crid_bytes), CRIDSIZE);
    payload += tail;
    send_response(conn, kMsgFeedClusterResponse, payload);
}

}  // namespace

// --- Shared with the rest of the participant

bool participating() { return mod().participate; }
void set_participating(bool yes) { mod().participate = yes; }

void arm_retry(int delay_ms) {
    Module& m = mod();
    if (m.retryRunning || m.retryTimer == kInvalidHandle) return;
    sk_fw_timer_setTime(m.retryTimer, delay_ms);
    sk_fw_timer_start(m.retryTimer);
    m.retryRunning = true;
}

bool ensure_reservation(const char* crid, bool makeRoom) {
    if (sk_storage_reservation_getSize(crid) > 0) return true;
    PushEventRow ev{};
    if (!sk_push_getEvent(crid, &ev)) return false;
    SK_LOG(L(), kLogWarning, "Storage reservation is invalid - will re-reserve");
    const int64_t bytes = static_cast<int64_t>(ev.reservedMb) * kPushBytesPerMb;
    if (makeRoom && sk_balance_removePushContents(bytes) != 0) return false;
    return sk_storage_reserve(crid, bytes, std::max(ev.numSlices, 1)) == SK_STORAGE_OK;
}

bool mark_tracking(const char* crid, int slice) {
    TrackingFilePtr tf(trackingFile_load(crid, nullptr, nullptr));
    if (!tf) {
        tf.reset(trackingFile_create(crid, content_slices(crid), nullptr, nullptr));
        if (!tf) {
            SK_LOG(L(), kLogErr, "Error creating tracking file");
            return false;
        }
    }
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    trackingNode* node = trackingFile_getOrAddNode(tf.get(), &own);
    if (node == nullptr) {
        SK_LOG(L(), kLogErr, "Error retrieving trackingfile");
        return false;
    }
    if (slice >= 0 && static_cast<size_t>(slice) < node->availability.size())
        node->availability[static_cast<size_t>(slice)] = '1';
    node->timestamp = skcTime_nowSec();
    if (trackingFile_save(tf.get()) != 0) {
        SK_LOG(L(), kLogErr, "Error saving trackingfile");
        return false;
    }
    return true;
}

void download_next(const std::string& crid) {
    if (sk_push_getEventState(crid.c_str()) != kPushEventSliceDownloading) return;
    const std::vector<SliceInfo> slices = job_slices(crid);
    const SliceInfo* cur = nullptr;
    for (const SliceInfo& s : slices) {
        if (s.state != kPushSliceSizeUnknown && s.state != kPushSliceDone &&
            s.state != kPushSliceFail) {
            cur = &s;
            break;
        }
    }
    if (cur == nullptr) {
        for (const SliceInfo& s : slices) {
            if (s.state == kPushSliceSizeUnknown && (cur == nullptr || s.slice < cur->slice))
                cur = &s;
        }
        if (cur != nullptr)
            SK_LOG(L(), kLogDebug,
                   "no slice is in downloading process, i.e., slices are either SIZE_UNKNOW or "
                   "SLICE_DONE");
    }
    if (cur == nullptr) {
        SK_LOG(L(), kLogDebug, "All slices (if any) are in SLICE_DONE state");
        finish_job(crid);
        return;
    }
    switch (cur->state) {
        case kPushSliceSizeUnknown:
        case kPushSliceReadyForDl: {
            if (pull_running()) {
                Job& job = job_get(crid);
                if (job.waitTimer == kInvalidHandle) {
                    SK_LOG(L(), kLogInfo, "Pull in progress - will wait 1 minute and try again");
                    job.waitTimer = sk_fw_timer_create(kPushPullWaitMs, wait_fired,
                                                       reinterpret_cast<void*>(job.id), 0);
                    sk_fw_timer_start(job.waitTimer);
                }
                return;
            }
            if (cur->state == kPushSliceSizeUnknown)
                ask_size(crid, cur->slice);
            else
                ask_block(crid, *cur);
            return;
        }
        case kPushSliceDownloaded:
            slice_downloaded(crid, cur->slice);
            return;
        default:
            return;  // a request of the slice waits for its answer
    }
}

bool wire_up() {
    Module& m = mod();
    if (m.retryTimer == kInvalidHandle)
        m.retryTimer = sk_fw_timer_create(kPushRetryShortMs, retry_fired, nullptr, 1);
    m.retryRunning = false;
    if (m.retryTimer == kInvalidHandle) return false;
    sk_fw_setRequestHandler(kMsgFeedClusterRequest, sk_push_handleFeedClusterRequest);
    sk_fw_setRequestHandler(kMsgClusterDownloadStartRequest,
                            sk_push_handleClusterDownloadStartRequest);
    return true;
}

void unwire() {
    Module& m = mod();
    sk_fw_setRequestHandler(kMsgFeedClusterRequest, nullptr);
    sk_fw_setRequestHandler(kMsgClusterDownloadStartRequest, nullptr);
    if (m.retryTimer != kInvalidHandle) sk_fw_timer_destroy(m.retryTimer);
    m.retryTimer = kInvalidHandle;
    m.retryRunning = false;
}

}  // namespace push_participant

using namespace push_participant;

// --- Requests from publish managers

void sk_push_handleFeedClusterRequest(sk_handle_t msg, sk_handle_t conn) {
    const char* type = sk_fw_message_getType(msg);
    if (type == nullptr || std::strcmp(type, kMsgFeedClusterRequest) != 0) {
        SK_LOG(L(), kLogErr, "illegal request (%s), we are expecting request (%s)",
               type != nullptr ? type : "", kMsgFeedClusterRequest);
        return;
    }
    if (!tables_ready()) return;
    // Only proven servers get here, with every field present (the message table's rule).
    const int size = sk_fw_message_getPayloadSize(msg);
    const uint8_t* p = sk_fw_message_getPayload(msg);
    SK_LOG(L(), kLogDebug, "req_msg_type=%s, req_payload_size=%d, req_payload=%s", type, size,
           printable(p, CRIDSIZE).c_str());
    sk_nodeid_t puma{};
    std::memcpy(puma.bytes, p + CRIDSIZE, NODEID_SIZE);
    char puma_text[ASCII_NODEID_SIZE + 1] = {};
    const bool puma_ok = sk_nodeid_b2a(&puma, puma_text) == NODEID_SUCCESS;
    const std::string slices_text = printable(p + kFeedClusterCounts, 5);
    const std::string mb_text = printable(p + kFeedClusterCounts + 5, 6);
    const auto crid = read_crid(p);
    const auto slices = read_number(p + kFeedClusterCounts, 5);
    const auto mb = read_number(p + kFeedClusterCounts + 5, 6);
    SK_LOG(L(), kLogInfo, "crid=%s, publicist_nodeid=%s, numSlices=%s, reqSizeString=%s",
           printable(p, CRIDSIZE).c_str(), puma_text, slices_text.c_str(), mb_text.c_str());
    in_addr_t ip = 0;
    in_port_t port = 0;
    sk_fw_connection_getPeerInfo(conn, &ip, &port);
    char where[32];
    const uint8_t* ipb = reinterpret_cast<const uint8_t*>(&ip);
    std::snprintf(where, sizeof where, "%u.%u.%u.%u:%u", ipb[0], ipb[1], ipb[2], ipb[3],
                  static_cast<unsigned>(ntohs(port)));
    SK_LOG(L(), kLogInfo, "recv FEED_CLUSTER_REQUEST from publicist at@%s", where);

    sk_nodeid_t peer{};
    bool yes = false;
    if (!crid || !slices || !mb || *slices < 1 || *slices > kStorageMaxReservationSlices ||
        !puma_ok) {
        SK_LOG(L(), kLogErr, "Malformed FEED_CLUSTER_REQUEST - refused");
    } else if (sk_fw_connection_getPeerNodeId(conn, &peer) != 0 ||
               !(nodekey_of(peer) == nodekey_of(puma))) {
        SK_LOG(L(), kLogWarning,
               "FEED_CLUSTER_REQUEST names a publish manager other than its sender - refused");
    } else {
        yes = take_job(*crid, puma_text, puma, static_cast<int>(*slices), static_cast<int>(*mb));
    }
    if (!yes) {
        answer_feed_cluster(conn, false, p, 0);
        return;
    }
    answer_feed_cluster(conn, true, p, static_cast<int>(*mb));
    SK_LOG(L(), kLogNotice, "This node will participate in a push job for crid %s", crid->c_str());
    SK_LOG(L(), kLogInfo, "FEED_CLUSTER_RESPONSE answer YES sent.");
    S_dbEventToReadyForDl(crid->c_str());
}

void sk_push_handleClusterDownloadStartRequest(sk_handle_t msg, sk_handle_t conn) {
    const char* type = sk_fw_message_getType(msg);
    if (type == nullptr || std::strcmp(type, kMsgClusterDownloadStartRequest) != 0) {
        SK_LOG(L(), kLogErr, "illegal request (%s), we are expecting request (%s)",
               type != nullptr ? type : "", kMsgClusterDownloadStartRequest);
        return;
    }
    if (!tables_ready()) return;
    // Only proven servers get here, with at least the CRID field (the message table's rule).
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const auto crid = read_crid(p);
    SK_LOG(L(), kLogInfo, "crid=%s", printable(p, CRIDSIZE).c_str());
    PushEventRow ev{};
    const bool exists = crid && sk_push_getEvent(crid->c_str(), &ev);
    sk_nodeid_t peer{};
    if (exists &&
        (sk_fw_connection_getPeerNodeId(conn, &peer) != 0 || !same_node(ev.pumaNodeId, peer))) {
        SK_LOG(L(), kLogWarning,
               "CLUSTER_DOWNLOAD_START_REQUEST for crid %s from a node that "
               "is not its publish manager - refused",
               crid->c_str());
        return;
    }
    SK_LOG(L(), kLogInfo, "Sending CLUSTER_DOWNLOAD_START_RESPONSE");
    send_response(conn, kMsgClusterDownloadStartResponse,
                  std::string(reinterpret_cast<const char*>(p), CRIDSIZE));
    if (!exists || ev.state != kPushEventReadyForDl) {
        SK_LOG(L(), kLogWarning, "event crid=%s does not exist or not in READY_FOR_DL state!",
               printable(p, CRIDSIZE).c_str());
        return;
    }
    if (S_dbEventToAskedToDl(crid->c_str()) != 0) {
        slice_deleteAll(crid->c_str());
        S_dbEventToReadyForDl(crid->c_str());
        return;
    }
    Job& job = job_get(*crid);
    job.nextSliceRow = 0;
    if (job.startTimer != kInvalidHandle) sk_fw_timer_destroy(job.startTimer);
    job.startTimer =
        sk_fw_timer_create(kPushStartTimerMs, start_tick, reinterpret_cast<void*>(job.id), 1);
    sk_fw_timer_start(job.startTimer);
}
