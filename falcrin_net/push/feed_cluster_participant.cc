// The participant's message flow: accepting a job, the start of its download, the slices in
// blocks from the publish manager, the reports of finished slices and the end of the job.
//
// Requests to the PuMa carry the CRID and the slice id; their answers and errors find the slice
// row by the request they answer, and act only when the row still waits for that answer (a block
// only when the job still has it asked for), so a late answer for a restarted or removed job
// changes nothing.
//
// The download keeps a window of block requests in flight (BlockWindow: sized from the measured
// round trip and rate), across slices in slice order, and asks the sizes of the next slices
// ahead; blocks may be answered in any order. A slice is reported only once it is checked and
// durable, and the info slice is checked before any slice that is checked against it.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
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
#include "falcrin_net/util/wire_field.h"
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
// the content. nullopt otherwise. REQUIRES: `field` holds the whole field.
std::optional<std::string> read_crid(const uint8_t* field) {
    const std::string crid(*wireField_getCrid(std::span(field, kWireCridSize)));
    if (crid.empty()) return std::nullopt;
    for (unsigned char c : crid)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (!crid_contentKey(crid)) return std::nullopt;
    return crid;
}

// A fixed-width decimal field of a message whose length the message table has checked. Leading
// blanks are taken for padding: this reader has always accepted them and a publish manager may
// rely on it, though the fields it is sent are zero-padded.
std::optional<int64_t> read_number(const uint8_t* p, int width) {
    const auto v = wireField_getDecimalBlankPadded(std::span(p, static_cast<std::size_t>(width)), 0,
                                                   static_cast<std::size_t>(width));
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);  // at most 10 digits
}

std::string crid_field(std::string_view crid) {
    std::string f(kWireCridSize, '\0');
    wireField_putCrid(std::span(f), crid);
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

// The CRID and slice of one of the node's own requests ("02", "75", "BE"), and the offset of a
// block request ("75"; -1 for the others).
struct RequestKey {
    std::string crid;
    int slice;
    int64_t offset = -1;
};
std::optional<RequestKey> request_key(sk_handle_t request) {
    if (request == kInvalidHandle) return std::nullopt;
    const uint8_t* p = sk_fw_message_getPayload(request);
    const int size = sk_fw_message_getPayloadSize(request);
    if (p == nullptr || size < CRIDSIZE + SLICEIDSIZE) return std::nullopt;
    auto crid = read_crid(p);
    const std::string id(reinterpret_cast<const char*>(p) + CRIDSIZE, SLICEIDSIZE);
    const int slice = slice_number(id.c_str());
    if (!crid || slice < 0) return std::nullopt;
    RequestKey key{*crid, slice};
    const char* type = sk_fw_message_getType(request);
    if (type != nullptr && std::strcmp(type, kMsgFilePushingFeedRequest) == 0) {
        if (size < kFeedResponseHeader) return std::nullopt;
        const auto offset = read_number(p + CRIDSIZE + SLICEIDSIZE, OFFSETSIZE);
        if (!offset) return std::nullopt;
        key.offset = *offset;
    }
    return key;
}

// The slice state in which a request of `type` waits for its answer.
int waiting_state_of(const char* type) {
    if (std::strcmp(type, kMsgFilePushingFeedRequest) == 0) return kPushSliceFeedRequestSent;
    if (std::strcmp(type, kMsgClusterDownloadUpdateRequest) == 0)
        return kPushSliceUpdateRequestSent;
    return kPushSliceCheckRequestSent;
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

SliceBlocks* find_blocks(const std::string& crid, int slice) {
    Job* job = job_find(crid);
    if (job == nullptr) return nullptr;
    auto it = job->blocks.find(slice);
    return it == job->blocks.end() ? nullptr : &it->second;
}

// The round in which the request that waits in `waiting_state` was sent (the current one when
// the job keeps no record of it).
int round_of(const RequestKey& key, int waiting_state) {
    Job* job = job_find(key.crid);
    if (job == nullptr) return 0;
    if (waiting_state == kPushSliceFeedRequestSent) {
        auto b = job->blocks.find(key.slice);
        if (b == job->blocks.end()) return job->round;
        auto a = b->second.asked.find(key.offset);
        return a == b->second.asked.end() ? job->round : a->second.round;
    }
    auto r = job->sliceRound.find(key.slice);
    return r == job->sliceRound.end() ? job->round : r->second;
}

// Puts the work of a request that waits in `waiting_state` back: the slice returns to the
// state its request is sent from, a block to the bytes still to ask for (the slice to
// READY_FOR_DL once none of its blocks is in flight).
void give_back(const RequestKey& key, int waiting_state) {
    const std::string id = slice_id(key.slice);
    switch (waiting_state) {
        case kPushSliceCheckRequestSent:
            S_dbSliceToSizeUnknown(key.crid.c_str(), id.c_str());
            break;
        case kPushSliceFeedRequestSent: {
            SliceBlocks* b = find_blocks(key.crid, key.slice);
            if (b != nullptr) {
                if (auto a = b->asked.find(key.offset); a != b->asked.end()) {
                    b->missing.emplace(a->first, a->second.end);
                    b->asked.erase(a);
                }
            }
            if (b == nullptr || b->asked.empty())
                S_dbSliceToReadyForDl(key.crid.c_str(), id.c_str());
            break;
        }
        case kPushSliceUpdateRequestSent:
            S_dbSliceToSliceDownloaded(key.crid.c_str(), id.c_str());
            break;
        default:
            break;
    }
}

// Every block in flight back to the bytes still to ask for. The latest round among them, or -1
// when none was in flight.
int give_back_all_blocks(const std::string& crid) {
    Job* job = job_find(crid);
    if (job == nullptr) return -1;
    int round = -1;
    for (auto& [slice, b] : job->blocks) {
        if (b.asked.empty()) continue;
        for (const auto& [start, asked] : b.asked) {
            b.missing.emplace(start, asked.end);
            round = std::max(round, asked.round);
        }
        b.asked.clear();
        S_dbSliceToReadyForDl(crid.c_str(), slice_id(slice).c_str());
    }
    return round;
}

// Counts the failure of a request sent in `round` against the job and holds its new requests
// until the retry timer fires. Requests that were in flight with an earlier counted failure and
// fail too (a lost connection fails them all) count nothing more: one error per round of
// requests, as when one request was in flight at a time.
void count_failure(const std::string& crid, int round) {
    Job& job = job_get(crid);
    if (round != job.round) {
        // Its work went back, and only an answer or the retry timer asks again: once the retry
        // has fired, these may have been the last requests in flight. The timer picks the work
        // up rather than a download round from here, which a lost connection would run with the
        // errors of its other requests still to come.
        if (!job.holding) arm_retry(kPushRetryShortMs);
        return;
    }
    ++job.round;
    job.holding = true;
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
    arm_retry(delay);
}

// A request failed (not sent, or an answer that cannot be used): its work goes back, the job
// counts an error and retries later. Nothing when the slice no longer waits for it.
void request_failed(const RequestKey& key, int waiting_state) {
    if (sk_push_getSliceState(key.crid.c_str(), key.slice) != waiting_state) return;
    const int round = round_of(key, waiting_state);
    give_back(key, waiting_state);
    count_failure(key.crid, round);
}

void retry_fired(uint64_t timer, void*) {
    Module& m = mod();
    if (timer != m.retryTimer) return;
    sk_fw_timer_stop(timer);
    m.retryRunning = false;
    for (const std::string& crid : event_crids()) {
        if (sk_push_getEventState(crid.c_str()) != kPushEventSliceDownloading) continue;
        SK_LOG(L(), kLogInfo, "Retrying push download for crid %s", crid.c_str());
        job_get(crid).holding = false;
        download_next(crid);
    }
}

// --- Slices

void send_update(const std::string& crid, int slice, int status, bool* sent) {
    Job& job = job_get(crid);
    job.sliceRound[slice] = job.round;
    const std::string payload = crid_field(crid) + slice_id(slice) + std::to_string(status);
    *sent =
        send_request(crid.c_str(), kMsgClusterDownloadUpdateRequest, payload, on_update_response);
}

// The slice cannot be had: file removed, failure reported, the job goes on (slice 0: ends).
// Answers to blocks of the slice still in flight find it failed and change nothing.
void fail_slice(const std::string& crid, int slice) {
    const std::string id = slice_id(slice);
    if (Job* job = job_find(crid)) job->blocks.erase(slice);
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
    }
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
    if (!sent) request_failed({crid, slice}, kPushSliceUpdateRequestSent);
}

// false when the request could not be sent (the failure is counted).
bool ask_size(const std::string& crid, int slice) {
    const std::string id = slice_id(slice);
    if (S_dbSliceToCheckRequestSent(crid.c_str(), id.c_str()) != 0) return true;
    Job& job = job_get(crid);
    job.sliceRound[slice] = job.round;
    if (send_request(crid.c_str(), kMsgFilePushingCheckRequest, crid_field(crid) + id,
                     on_check_response))
        return true;
    request_failed({crid, slice}, kPushSliceCheckRequestSent);
    return false;
}

// The bytes from the start of the slice that are written: up to the first byte still to ask
// for or in flight.
int64_t written_prefix(const SliceBlocks& b, int64_t size) {
    int64_t prefix = size;
    if (!b.missing.empty()) prefix = std::min(prefix, b.missing.begin()->first);
    if (!b.asked.empty()) prefix = std::min(prefix, b.asked.begin()->first);
    return prefix;
}

// The blocks of a sized slice, set up from its row when its download begins or resumes:
// everything after the downloaded count is still to come. nullptr when the row shows the slice
// complete: it moves on to SLICE_DOWNLOADED, to be checked in the next round.
SliceBlocks* blocks_of(const std::string& crid, Job& job, const SliceInfo& s) {
    if (auto it = job.blocks.find(s.slice); it != job.blocks.end()) return &it->second;
    int64_t downloaded = s.downloaded;
    if (downloaded > s.size) {
        SK_LOG(L(), kLogErr, "weird: DownloadedSize (%d) > SliceSize (%d)!",
               static_cast<int>(downloaded), static_cast<int>(s.size));
        if (sk_storage_exists(crid.c_str(), s.slice) == 1) sk_storage_shred(crid.c_str(), s.slice);
        downloaded = 0;
        slice_setSizes(crid.c_str(), s.slice, s.size, 0);
    }
    if (downloaded == s.size) {
        if (S_dbSliceToSliceDownloaded(crid.c_str(), slice_id(s.slice).c_str()) == 0)
            job.pumpAgain = true;
        return nullptr;
    }
    SliceBlocks& b = job.blocks[s.slice];
    b.missing.emplace(downloaded, s.size);
    return &b;
}

// Asks for the first block still to come of the slice. false when it could not be sent (the
// failure is counted and the job may be gone).
bool ask_block(const std::string& crid, int slice, int round, SliceBlocks& b) {
    const std::string id = slice_id(slice);
    // No block in flight: the slice is READY_FOR_DL.
    if (b.asked.empty() && S_dbSliceToFeedRequestSent(crid.c_str(), id.c_str()) != 0) return false;
    const auto first = b.missing.begin();
    const int64_t start = first->first;
    const int64_t end = first->second;
    const int64_t len = std::min<int64_t>(end - start, kPushBlockSize);
    b.missing.erase(first);
    if (start + len < end) b.missing.emplace(start + len, end);
    b.asked[start] = {start + len, skcTime_tickUsec(), round};
    // The offset lies in the slice and the length is at most a block: both fit their fields.
    uint8_t numbers[OFFSETSIZE + DATASIZESIZE];
    if (wireField_putDecimal(numbers, 0, OFFSETSIZE, static_cast<uint64_t>(start)) &&
        wireField_putDecimal(numbers, OFFSETSIZE, DATASIZESIZE, static_cast<uint64_t>(len)) &&
        send_request(crid.c_str(), kMsgFilePushingFeedRequest,
                     crid_field(crid) + id + std::string(std::begin(numbers), std::end(numbers)),
                     on_feed_response))
        return true;
    request_failed({crid, slice, start}, kPushSliceFeedRequestSent);
    return false;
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
        request_failed(*key, waiting);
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
        request_failed(*key, kPushSliceCheckRequestSent);
        return;
    }
    clear_errors(key->crid.c_str());
    if (*size == 0) {
        SK_LOG(L(), kLogInfo, "PM has reported a slice size of 0 -> the slice is not for us");
        fail_slice(key->crid, key->slice);
        download_next(key->crid);
        return;
    }
    slice_setSizes(key->crid.c_str(), key->slice, *size, 0);
    S_dbSliceToReadyForDl(key->crid.c_str(), slice_id(key->slice).c_str());
    download_next(key->crid);
}

// A block answer names its block (CRID, slice, offset) and is taken for the block it names,
// which must be asked for and not yet answered, whichever request the connection paired it with:
// blocks may be answered in any order. A failure is put on the paired request.
void on_feed_response(sk_handle_t resp, sk_handle_t) {
    const auto paired = request_key(sk_fw_message_getRequest(resp));
    if (!paired) return;
    const char* type = sk_fw_message_getType(resp);
    const int size = sk_fw_message_getPayloadSize(resp);
    const uint8_t* p = sk_fw_message_getPayload(resp);
    if (type == nullptr || std::strcmp(type, kMsgFilePushingFeedResponse) != 0) {
        SK_LOG(L(), kLogErr, "illegal response (%s), we are expecting response (%s)",
               type != nullptr ? type : "", kMsgFilePushingFeedResponse);
        request_failed(*paired, kPushSliceFeedRequestSent);
        return;
    }
    if (p == nullptr || size < kFeedResponseHeader) {
        SK_LOG(L(), kLogErr, "payload_size %d is smaller than %d", size, kFeedResponseHeader);
        request_failed(*paired, kPushSliceFeedRequestSent);
        return;
    }
    const auto answered_crid = read_crid(p);
    const std::string answered_id(reinterpret_cast<const char*>(p) + CRIDSIZE, SLICEIDSIZE);
    const int slice = slice_number(answered_id.c_str());
    const auto offset = read_number(p + CRIDSIZE + SLICEIDSIZE, OFFSETSIZE);
    const auto length = read_number(p + CRIDSIZE + SLICEIDSIZE + OFFSETSIZE, DATASIZESIZE);
    const std::string& crid = paired->crid;
    if (!answered_crid || *answered_crid != crid || slice < 0) {
        SK_LOG(L(), kLogErr, "response for %s does not match the request for slice %i",
               printable(p, CRIDSIZE).c_str(), paired->slice);
        request_failed(*paired, kPushSliceFeedRequestSent);
        return;
    }
    SliceBlocks* b = find_blocks(crid, slice);
    if (b == nullptr || sk_push_getSliceState(crid.c_str(), slice) != kPushSliceFeedRequestSent) {
        SK_LOG(L(), kLogWarning,
               "strange: we get a response which does not match the slice db "
               "state.");
        return;
    }
    if (!offset || !length || !b->asked.contains(*offset) || *length > size - kFeedResponseHeader) {
        SK_LOG(L(), kLogErr,
               "FILE_PUSHING_FEED_RESPONSE for slice %i does not carry the requested block", slice);
        request_failed(*paired, kPushSliceFeedRequestSent);
        return;
    }
    clear_errors(crid.c_str());
    int64_t len = *length;
    if (len == 0) {
        SK_LOG(L(), kLogErr, "PM has reported a data size of 0 -> the slices does not exist");
        fail_slice(crid, slice);
        download_next(crid);
        return;
    }
    const SliceBlocks::Asked asked = b->asked.at(*offset);
    const int64_t end = asked.end;
    if (*offset + len > end) {
        SK_LOG(L(), kLogWarning, "!!!weird: DataSize overflow!!! we chop the rest!");
        len = end - *offset;
    }
    PushSliceRow row{};
    sk_push_getSlice(crid.c_str(), slice, &row);
    // The file is made for the first block that arrives, unless the download resumes in it.
    if (!b->created && row.downloaded == 0) {
        ensure_reservation(crid.c_str(), false);
        if (sk_storage_exists(crid.c_str(), slice) == 1) sk_storage_shred(crid.c_str(), slice);
        const int rc = sk_storage_create(crid.c_str(), slice, SK_STORAGE_CLASS_PUSH,
                                         static_cast<int>(row.size), 1);
        if (rc != SK_STORAGE_OK) {
            SK_LOG(L(), kLogErr, "Error creating slice %i of crid %s: %i", slice, crid.c_str(), rc);
            fail_slice(crid, slice);
            download_next(crid);
            return;
        }
    }
    b->created = true;
    const int rc = sk_storage_store(crid.c_str(), slice, static_cast<int>(*offset),
                                    static_cast<int>(len), p + kFeedResponseHeader);
    if (rc != SK_STORAGE_OK) {
        SK_LOG(L(), kLogErr, "Error writing block of slice %i: %i", slice, rc);
        fail_slice(crid, slice);
        download_next(crid);
        return;
    }
    const int64_t now = skcTime_tickUsec();
    job_get(crid).window.answered(now, now - asked.sentUs, len);
    b->asked.erase(*offset);
    // A shorter block than asked for: the rest is asked again.
    if (*offset + len < end) b->missing.emplace(*offset + len, end);
    const int64_t prefix = written_prefix(*b, row.size);
    if (prefix != row.downloaded) slice_setSizes(crid.c_str(), slice, row.size, prefix);
    if (b->asked.empty()) {
        const std::string id = slice_id(slice);
        S_dbSliceToReadyForDl(crid.c_str(), id.c_str());
        if (b->missing.empty()) {
            SK_LOG(L(), kLogInfo, "Slice completed - change state to slice downloaded");
            job_get(crid).blocks.erase(slice);
            S_dbSliceToSliceDownloaded(crid.c_str(), id.c_str());
        }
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
    const int waiting = waiting_state_of(type);
    const bool waits = sk_push_getSliceState(key->crid.c_str(), key->slice) == waiting;
    const int round = waits ? round_of(*key, waiting) : -1;
    if (waits) give_back(*key, waiting);
    // A request of a connection the job has replaced already: only its work comes back.
    if (ev.connection >= 0 && ev.connection != static_cast<int64_t>(conn)) return;
    // Every block in flight went with the connection, also those whose requests the connection
    // paired with answers to others. The loss counts in the latest round it took requests of:
    // requests of an earlier round may still be in flight when the retry asks anew, and the
    // retry's requests are lost with them, whichever of the connection's requests reports first.
    const int lost = std::max(give_back_all_blocks(key->crid), waits ? round : -1);
    event_setConnection(key->crid.c_str(), -1);
    if (lost >= 0) count_failure(key->crid, lost);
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
    // `mb` was read from a six-digit field.
    uint8_t tail[6];
    if (!wireField_putDecimal(tail, 0, sizeof tail, yes ? static_cast<uint64_t>(mb) : 0,
                              DecimalPadding::kBlanks)) {
        yes = false;
        wireField_putDecimal(tail, 0, sizeof tail, 0, DecimalPadding::kBlanks);
    }
    std::string payload(1, yes ? '1' : '0');
    payload.append(reinterpret_cast<const char*>(crid_bytes), CRIDSIZE);
    payload.append(std::begin(tail), std::end(tail));
    send_response(conn, kMsgFeedClusterResponse, payload);
}

// --- The rounds of the download

// Complete slices are checked, stored in push space and reported. The info slice comes first:
// the others are checked against the digests it lists, which a slice checked before it would
// skip. `reported` tells whether any was. false when the job ended meanwhile.
bool report_complete_slices(const std::string& crid, const std::vector<SliceInfo>& slices,
                            bool* reported) {
    bool info_checked = false;
    for (const SliceInfo& s : slices) {
        if (s.slice == 0)
            info_checked = s.state == kPushSliceUpdateRequestSent || s.state == kPushSliceDone;
        if (s.state != kPushSliceDownloaded || (s.slice != 0 && !info_checked)) continue;
        *reported = true;
        slice_downloaded(crid, s.slice);
        if (sk_push_getEventState(crid.c_str()) != kPushEventSliceDownloading) return false;
        if (s.slice == 0) {
            const int now = sk_push_getSliceState(crid.c_str(), 0);
            info_checked = now == kPushSliceUpdateRequestSent || now == kPushSliceDone;
        }
    }
    return true;
}

bool is_final(const SliceInfo& s) { return s.state == kPushSliceDone || s.state == kPushSliceFail; }
bool is_sized(const SliceInfo& s) {
    return s.state == kPushSliceReadyForDl || s.state == kPushSliceFeedRequestSent;
}

// Nothing new is asked while a pull runs; a minute later the job looks again.
bool wait_for_pull(const std::string& crid) {
    if (!pull_running()) return false;
    Job& job = job_get(crid);
    if (job.waitTimer == kInvalidHandle) {
        SK_LOG(L(), kLogInfo, "Pull in progress - will wait 1 minute and try again");
        job.waitTimer =
            sk_fw_timer_create(kPushPullWaitMs, wait_fired, reinterpret_cast<void*>(job.id), 0);
        sk_fw_timer_start(job.waitTimer);
    }
    return true;
}

// New requests: blocks of the sized slices in slice order while the window has room, then the
// sizes of the next slices while fewer bytes are known to come than the window holds (a slice
// may turn out not to be this node's: the sizes run ahead).
void ask_more(const std::string& crid, const std::vector<SliceInfo>& slices) {
    Job* job = job_find(crid);
    if (job == nullptr || job->holding) return;
    int in_flight = 0;
    for (const auto& [slice, b] : job->blocks) in_flight += static_cast<int>(b.asked.size());
    int checks = 0;
    bool to_ask = false;
    for (const SliceInfo& s : slices) {
        checks += s.state == kPushSliceCheckRequestSent ? 1 : 0;
        to_ask = to_ask || s.state == kPushSliceSizeUnknown || is_sized(s);
    }
    if (!to_ask || wait_for_pull(crid)) return;
    const int window = job->window.blocks();
    int64_t known = 0;
    for (const SliceInfo& s : slices) {
        if (!is_sized(s)) continue;
        SliceBlocks* b = blocks_of(crid, *job, s);
        if (b == nullptr) continue;
        while (in_flight < window && !b->missing.empty()) {
            if (!ask_block(crid, s.slice, job->round, *b)) return;
            ++in_flight;
        }
        for (const auto& [start, end] : b->missing) known += end - start;
    }
    const int64_t enough = static_cast<int64_t>(window) * kPushBlockSize;
    for (const SliceInfo& s : slices) {
        if (checks >= window || known >= enough) break;
        if (s.state != kPushSliceSizeUnknown) continue;
        if (!ask_size(crid, s.slice)) return;
        ++checks;
    }
}

void download_round(const std::string& crid) {
    std::vector<SliceInfo> slices = job_slices(crid);
    bool reported = false;
    if (!report_complete_slices(crid, slices, &reported)) return;
    if (reported) slices = job_slices(crid);
    if (std::all_of(slices.begin(), slices.end(), is_final)) {
        SK_LOG(L(), kLogDebug, "All slices (if any) are in SLICE_DONE state");
        finish_job(crid);
        return;
    }
    ask_more(crid, slices);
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
    Job& job = job_get(crid);
    // Answers, failures and reports inside a round ask for another round instead of nesting.
    if (job.pumping) {
        job.pumpAgain = true;
        return;
    }
    job.pumping = true;
    for (Job* cur = &job;;) {
        cur->pumpAgain = false;
        download_round(crid);
        // The round may have finished or removed the job.
        cur = job_find(crid);
        if (cur == nullptr) return;
        if (!cur->pumpAgain || sk_push_getEventState(crid.c_str()) != kPushEventSliceDownloading) {
            cur->pumping = false;
            return;
        }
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
    wireField_getNodeId(std::span(p + kWireCridSize, kWireNodeIdSize), puma.bytes);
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
