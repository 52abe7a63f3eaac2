// The publish manager's pieces, shared by its source files and its tests.
//
// Everything here runs on the work-loop thread. The five tables carry the state that survives a
// restart; the jobs in memory carry what a running push needs besides (timers, candidates,
// requests in flight).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/table.h"

// --- Push states (the state column of sk_puma_crid_table)
inline constexpr int PUMA_CRID_STATE_UNKNOWN = 0;
inline constexpr int PUMA_CRID_STATE_WAITING = 1;
inline constexpr int PUMA_CRID_STATE_SETUP_FEED_CLUSTER = 2;
inline constexpr int PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST = 3;
inline constexpr int PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS = 4;
inline constexpr int PUMA_CRID_STATE_COMPLETED = 5;
inline constexpr int PUMA_CRID_STATE_FAILED = 6;

// --- Results of starting a push
inline constexpr int PUMA_RESULT_OK = 0;
inline constexpr int PUMA_RESULT_BAD_ARGUMENT = -1;
inline constexpr int PUMA_RESULT_FAILED_BEFORE = -2;  // a failed push of the CRID is on record
inline constexpr int PUMA_RESULT_COMPLETED = -3;      // a completed push of the CRID is on record
inline constexpr int PUMA_RESULT_NOT_STARTED = -4;    // the publish manager is not running
inline constexpr int PUMA_RESULT_INSERT_FAILED = -5;
inline constexpr int PUMA_RESULT_NOT_HELD = -6;  // the store has no info slice of the CRID

// --- Answer states of a participant (sk_puma_participator_node_table)
inline constexpr int kPumaAnswerPending = 1;
inline constexpr int kPumaAnswerParticipating = 2;
inline constexpr int kPumaAnswerDone = 5;

// --- Slice status of an allocation
inline constexpr int kPumaSliceToDo = 0;
inline constexpr int kPumaSliceDownloaded = 1;

// --- Timers and retries
inline constexpr int kPumaPushTimerMs = 180000;
inline constexpr int kPumaRequestRetries = 2;
// Slices 0 to 3 go to every participant of a copy.
inline constexpr int kPumaSlicesToAll = 4;
inline constexpr int64_t kPumaLocalMargin = 4500000;
inline constexpr int kPumaRemoteMarginMb = 12;
inline constexpr int64_t kMiB = 1048576;

// --- Configuration defaults (section sk_push)
inline constexpr int kPumaDefaultNodesPerCopy = 3;
inline constexpr int kPumaDefaultMaxCopies = 20;
inline constexpr int kPumaDefaultMaxOngoing = 3;

extern sk_log_info puma_log;

// --- Copies arithmetic
struct CopyPlan {
    enum class Status { kOk, kTooFewNodes, kNoCopies };
    Status status;
    int nodesPerCopy;  // after raising it to the content's allowed share
    int nodeCount;     // regular nodes to use
    int copies;
};
// Logical copies of a remote-initiated push over `regularNodes` nodes, using `nodesToUse`
// percent of them, with a content allowed at `contentAllowed` percent of a node's storage.
// kTooFewNodes when there are fewer nodes than `nodesPerCopy`; kNoCopies when the nodes to use
// do not make one copy.
CopyPlan puma_planCopies(int regularNodes, int nodesToUse, int contentAllowed, int nodesPerCopy,
                         int maxCopies);

// What a participant is asked to keep: every slice of the content (a participant of a
// remote-initiated push is told by the slice checks which ones are its), and the MB of its
// share.
struct FeedRequestSize {
    int slices;
    int megabytes;
};
FeedRequestSize puma_feedRequestSize(bool local, int64_t contentSize, int sliceCount,
                                     int nodesPerCopy);

// --- Wire helpers
// The CRID field: the text NUL-padded to CRIDSIZE bytes.
void pushWire_putCrid(std::vector<uint8_t>* out, std::string_view crid);
// The CRID of a payload's first CRIDSIZE bytes: text up to the first NUL (or the whole field),
// non-empty. Nothing when the payload is shorter or the field is empty.
std::optional<std::string> pushWire_getCrid(std::span<const uint8_t> payload);
// A decimal number in text, with optional spaces before it and spaces or NULs after it.
std::optional<int64_t> pushWire_parseNumber(std::string_view text);
// A signed decimal of at least `width` characters, zero-padded ("-3" for -3 in one): the
// statuses and node counts of PUSH_START, which pushWire_parseNumber reads whatever their
// length. Fixed-width fields go through wireField_appendDecimal.
void pushWire_putNumber(std::vector<uint8_t>* out, int64_t value, int width);

// --- Tables
struct PumaTables {
    Table* crid = nullptr;
    Table* node = nullptr;
    Table* nodeSlice = nullptr;
    Table* slice = nullptr;
    Table* copy = nullptr;
};
PumaTables& puma_tables();
// Opens the five tables; false (logged) when one cannot be made.
bool puma_openTables();
void puma_closeTables();
void puma_save(Table* table);
// Removes every row of the CRID from all five tables, or from all but the CRID table.
void puma_deleteCrid(const std::string& crid, bool keepCridRow);

struct PumaCridRow {
    std::string crid;
    int state;
    int remoteInitiated;
    int integer;
    int nodesToUse;
    int64_t timer;
};
std::optional<PumaCridRow> puma_cridRow(const std::string& crid);
std::vector<PumaCridRow> puma_cridRows();

using NodeKey = std::array<uint8_t, 16>;
NodeKey puma_nodeKey(const sk_nodeid_t& node);

struct PumaNodeRow {
    NodeKey key;
    std::string nodeId;  // text form
    int copy;
    int megabytes;
    int answer;
};
std::vector<PumaNodeRow> puma_nodeRows(const std::string& crid);
std::optional<PumaNodeRow> puma_nodeRow(const std::string& crid, const NodeKey& key);
// Deletes the node's rows from the node and node-slice tables.
void puma_deleteNode(const std::string& crid, const NodeKey& key);
// Rows of the node-slice table of the CRID (of one node when `key` is given) with `status`.
int puma_countSliceRows(const std::string& crid, const NodeKey* key, int status);

// Rows of the slice table of the CRID: the content's slice count.
int puma_sliceCount(const std::string& crid);

struct PumaCopyRow {
    int copy;
    int nodesPerCopy;
    int64_t contentSize;
    int state;
};
std::vector<PumaCopyRow> puma_copyRows(const std::string& crid);

// --- Jobs
struct PushJob {
    std::string crid;
    int remoteInitiated = 1;
    int nodesToUse = 100;
    int contentAllowed = 100;  // percent of a node's storage
    int nodesPerCopy = kPumaDefaultNodesPerCopy;
    int64_t contentSize = 0;
    int sliceCount = 0;
    int nextState = PUMA_CRID_STATE_UNKNOWN;
    sk_handle_t pushTimer = kInvalidHandle;
    sk_handle_t stateTimer = kInvalidHandle;
    bool holdsSlot = false;  // counted among the pushes that run
    std::vector<sk_nodeid_t> candidates;
    std::size_t nextCandidate = 0;
    int startsPending = 0;  // "DC" requests without their "M1"
};

struct PumaConfig {
    int nodesPerCopy = kPumaDefaultNodesPerCopy;
    int maxCopies = kPumaDefaultMaxCopies;
    int maxOngoing = kPumaDefaultMaxOngoing;
};
const PumaConfig& puma_config();

// The running job of a CRID, or nullptr.
PushJob* puma_job(const std::string& crid);
int puma_ongoing();
std::size_t puma_queueLength();

// Enters a push at step 1 of starting (refusals, old rows), then inserts and schedules it.
int puma_startPush(const std::string& crid, int remoteInitiated, int nodesToUse);
// Writes the new state and schedules its entry action; -1 for the present state or a missing
// CRID row (the latter ends the push).
int puma_changeState(PushJob* job, int state);
// Ends the push: report, rows, timers, slot, next queued push. `job` is freed.
void puma_finish(PushJob* job, bool completed);
// Runs a push that failed at a step: FAILED and its finish.
void puma_fail(PushJob* job);

// --- Entry actions and their follow-ups (publishManager_recruit.cc)
bool puma_readSliceInfo(PushJob* job);
bool puma_setupCopies(PushJob* job);
// Asks more candidates where copies lack participants, removes copies that cannot be filled
// and moves on once every copy is complete.
void puma_recruit(PushJob* job);
bool puma_allocateSlices(PushJob* job);
void puma_sendDownloadStarts(PushJob* job);
// Checks whether every slice is downloaded; moves to COMPLETED (or FAILED when no participant
// is left).
void puma_checkCompletion(PushJob* job);

// Answers to this node's requests (the handlers registered with them call these).
void puma_onFeedClusterAnswer(sk_handle_t request, std::span<const uint8_t> payload);
void puma_onDownloadStartAnswer(sk_handle_t request, std::span<const uint8_t> payload);
void puma_onPushStartAnswer(sk_handle_t request, std::span<const uint8_t> payload);
void puma_onRequestFailed(sk_handle_t request, int reason);
// Drops the requests in flight of a CRID (its job ended).
void puma_forgetRequests(const std::string& crid);
// Sends PUSH_START_REQUEST to a buddy server that holds every slice of a local push.
void puma_sendPushStart(const std::string& crid, const sk_nodeid_t& node, int nodesToUse);

// --- Served requests (publishManager_serve.cc)
void puma_handlePushStartRequest(sk_handle_t msg, sk_handle_t conn);
void puma_handleCheckRequest(sk_handle_t msg, sk_handle_t conn);
void puma_handleFeedRequest(sk_handle_t msg, sk_handle_t conn);
void puma_handleUpdateRequest(sk_handle_t msg, sk_handle_t conn);

// --- Content rights report (publishManager_rights.cc)
// True for a CRID that may be handed to the report program: printable characters only, not
// empty, not starting with '-'.
bool puma_cridSafeForCommand(std::string_view crid);
// Starts `command` (a program path and fixed arguments separated by spaces, run without a
// shell) with the CRID as its last argument. The child's pid, or -1 (nothing started).
int puma_spawnReport(const std::string& command, const std::string& crid);
// The report at the end of a local push: runs `contentRightsCommand` of section sk_push when
// one is set and reaps the child in the background. 0, or -1.
int puma_reportContent(const std::string& crid);

// --- Test seam
// Forgets every job, the queue and the requests without touching the tables.
void puma_resetForTest();
void puma_clearRequestsForTest();
