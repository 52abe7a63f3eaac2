// The participant side of a push: a publish manager (PuMa) asks this node to hold slices of a new
// content item; the node reserves storage, downloads the slices in blocks (a window of them in
// flight, see BlockWindow), reports each finished slice and finally announces the content through
// its index and tracking files.
//
// Progress lives in two persistent tables (database sk_db) so that a job survives a restart:
//
//   SK_PUSH_PARTICIPANT_EVENT_TBL  "%137s:%194s%d%d%d%d%lld%d"   one row per job
//     CRID (key) | PuMa text node id | slices | unused | reserved MB | event state |
//     connection to the PuMa (-1: none) | error count
//   SK_PUSH_PARTICIPANT_SLICE_TBL  "%136s:%5s:%lld%lld%d%16b%d"  one row per slice of a job
//     CRID (key) | slice id "%05d" (key) | slice size | bytes downloaded | slice state |
//     checksum field | unused
//
// Event states: CREATED -> STORAGE_RESERVED -> READY_FOR_DL -> ASKED_TO_DL -> SLICE_DOWNLOADING
// -> DL_DONE. Slice states: SIZE_UNKNOWN -> CHECK_REQUEST_SENT -> READY_FOR_DL <->
// FEED_REQUEST_SENT -> SLICE_DOWNLOADED -> UPDATE_REQUEST_SENT -> SLICE_DONE, or FAIL. Each
// transition checks the state it leaves and refuses (logged, nothing changed) otherwise.
//
// Everything runs on the work loop: handlers, timers and the module entries. The module entries
// (sk_push_initParticipant, sk_push_startParticipant, sk_push_stopParticipant,
// sk_push_removePushJob) are declared in sk_push.h.
#pragma once

#include <cstdint>

#include "falcrin_net/base/sk_handle.h"

// --- Constants
inline constexpr const char kPushEventTableName[] = "SK_PUSH_PARTICIPANT_EVENT_TBL";
inline constexpr const char kPushSliceTableName[] = "SK_PUSH_PARTICIPANT_SLICE_TBL";
inline constexpr int kPushEventCridSize = 137;
inline constexpr int kPushEventNodeIdSize = 194;

// Event states (event table, column 5). Reading a CRID without a row gives kPushEventNotExist.
inline constexpr int kPushEventCreated = 0;
inline constexpr int kPushEventStorageReserved = 2;
inline constexpr int kPushEventReadyForDl = 3;
inline constexpr int kPushEventAskedToDl = 4;
inline constexpr int kPushEventSliceDownloading = 5;
inline constexpr int kPushEventDlDone = 6;
inline constexpr int kPushEventNotExist = 7;

// Slice states (slice table, column 4). Reading a missing slice, or a stored value outside
// 100..108, gives kPushSliceIllegal.
inline constexpr int kPushSliceSizeUnknown = 100;
inline constexpr int kPushSliceCheckRequestSent = 101;
inline constexpr int kPushSliceReadyForDl = 102;
inline constexpr int kPushSliceFeedRequestSent = 103;
inline constexpr int kPushSliceDownloaded = 104;
inline constexpr int kPushSliceUpdateRequestSent = 105;
inline constexpr int kPushSliceDone = 106;
inline constexpr int kPushSliceFail = 107;
inline constexpr int kPushSliceIllegal = 108;

// Timers and limits.
inline constexpr int kPushRetryShortMs = 30000;
inline constexpr int kPushRetryLongMs = 1200000;
inline constexpr int kPushStartTimerMs = 1000;
inline constexpr int kPushPullWaitMs = 60000;
inline constexpr int kPushSliceRowsPerTick = 50;
inline constexpr int kPushShortRetries = 5;
inline constexpr int kPushMaxErrors = 10;
inline constexpr int64_t kPushBytesPerMb = 1048576;

// --- Queries (tests and diagnostics)
// The event state of `crid`, kPushEventNotExist without a row.
int sk_push_getEventState(const char* crid);
// The slice state, kPushSliceIllegal for a missing row or a stored value out of range.
int sk_push_getSliceState(const char* crid, int slice);

struct PushSliceRow {
    int64_t size;
    int64_t downloaded;
    int state;
};
// The slice's size, downloaded count and raw state; false without a row.
bool sk_push_getSlice(const char* crid, int slice, PushSliceRow* out);

struct PushEventRow {
    char pumaNodeId[kPushEventNodeIdSize + 1];
    int numSlices;
    int reservedMb;
    int state;
    int64_t connection;
    int errors;
};
// The job's row; false without one.
bool sk_push_getEvent(const char* crid, PushEventRow* out);
int sk_push_sliceRowCount(const char* crid);

// --- Message handlers (registered by sk_push_startParticipant)
// FEED_CLUSTER_REQUEST "17" and CLUSTER_DOWNLOAD_START_REQUEST "DC". The message table lets
// them through only from a peer that proved a server role, with every fixed field present.
void sk_push_handleFeedClusterRequest(sk_handle_t msg, sk_handle_t conn);
void sk_push_handleClusterDownloadStartRequest(sk_handle_t msg, sk_handle_t conn);
