// Records of a pull shared by the session, the scheduler and the message handlers.
//
// Every function here REQUIRES the pull mutex to be held by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/nodekey.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/pull/sk_pull.h"

extern sk_log_info sk_pull_log;

// --- Node status
enum NodeStatus : int {
    kNodeAlive = 1,
    kNodeUnknown = 2,
    kNodeConnect = 3,
    kNodeUnreachable = 4,
    kNodeError = 5,
};
const char* pull_statusName(int status);
std::string pull_nidText(const sk_nodeid_t& nid);

// Request states of a node (index, tracking, file check).
inline constexpr int kReqNone = 0;
inline constexpr int kReqWanted = 1;
inline constexpr int kReqSent = 2;
inline constexpr int kReqNegative = 3;
inline constexpr int kReqAnswered = 4;

// Slice commands, states and priorities.
inline constexpr int kSliceCmdNone = 0;
inline constexpr int kSliceCmdGet = 1;
inline constexpr int kSliceCmdStop = 2;
inline constexpr int kSliceNotStarted = 0;
inline constexpr int kSliceInProgress = 1;
inline constexpr int kSliceStopped = 2;
inline constexpr int kSliceDone = 3;
inline constexpr int kSliceFailed = 4;
inline constexpr int kPrioWanted = 2;
inline constexpr int kPrioAhead = 0;
inline constexpr int kPrioBehind = 1;

// Pending commands.
inline constexpr int kCmdNone = 0;
inline constexpr int kCmdInit = 1;
inline constexpr int kCmdFinalize = 2;
inline constexpr int kCmdStart = 3;
inline constexpr int kCmdStop = 4;

// Limits of one scheduling pass. Feed requests are bounded by the holders' windows instead.
inline constexpr int kMaxConnections = 50;
inline constexpr int kMaxReferences = 50;
inline constexpr int kMaxFileChecks = 10;
inline constexpr int kMaxIndexTracking = 30;
inline constexpr int kMaxSlicesInProgress = 20;
inline constexpr int kRegularHoldersEnough = 4;

// Feed windows (see FeedWindow).
inline constexpr int kInitialWindow = 8;
inline constexpr int kMinWindow = 1;
inline constexpr int kMaxWindow = 64;
// A holder keeps no more requests than it delivers, at its measured rate, in this time.
inline constexpr int64_t kWindowHorizonUs = 1000000;
// A delivery rate is measured over this time at least.
inline constexpr int64_t kMinRateSpanUs = 10000;

// Requests a holder may have unanswered, those the pull no longer wants included.
inline constexpr int kMaxRequestsPerNode = 2 * kMaxWindow;
// The first wanted slices that are fetched from several holders at once.
inline constexpr int kUrgentSlices = 2;
// An unanswered request is asked of a second holder only once it is this much older than that
// holder would take for it, and never younger than kDuplicateMinAgeUs.
inline constexpr int kDuplicateAgeFactor = 4;
inline constexpr int64_t kDuplicateMinAgeUs = 200000;

inline constexpr int kInitialBackoff = 40;
inline constexpr int kMaxBackoff = 1800;
inline constexpr int kSafetyTimerMs = 30000;
inline constexpr int kCheckCommandsMs = 1000;
inline constexpr int kIndexTimerMs = 5000;
inline constexpr int kTrackingTimerMs = 10100;
inline constexpr int kFinalizeRetryMs = 11000;
inline constexpr int kConnectionTimeoutMs = 60000;

// Results of a chunk request.
inline constexpr int kFeedSentMore = 0;
inline constexpr int kFeedNextSlice = 1;
inline constexpr int kFeedSentLast = 2;
inline constexpr int kFeedNoGap = 3;
inline constexpr int kFeedWait = 42;
inline constexpr int kFeedNoUnusedNodes = 94;
inline constexpr int kFeedNoConnection = -42;
inline constexpr int kFeedNoDisk = -5;
inline constexpr int kFeedContentAllowed = -8;
inline constexpr int kFeedNotAvailable = -94;

struct pullData;
struct nodeData;

// --- Record ids
// Timers, slice checks and connections outlive the pull and node records they are about, so they
// name a record by its id and look it up when they fire (pull_pullById, pull_nodeById): an id is
// never given to a later record of the process, where an address can be. Ids start at 1.
enum class PullId : uint64_t { kNone = 0 };
// A node record of a pull, not a node of the network (sk_nodeid_t).
enum class NodeRecordId : uint64_t { kNone = 0 };

// An id as a timer's or connection's `void*` argument, and back.
static_assert(sizeof(uintptr_t) >= sizeof(uint64_t));
template <typename Id>
void* pull_idArg(Id id) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}
template <typename Id>
Id pull_argId(const void* arg) {
    return Id{reinterpret_cast<uintptr_t>(arg)};
}

// The window of feed requests the pull keeps in flight at one holder, sized from what the
// holder's answers show of its path.
//
// Each answer gives a round trip (its request's send to its arrival) and a delivery rate: the
// bytes that arrived from the holder since the last answer before the request was sent, over
// the time since that answer, and over kMinRateSpanUs at least. (Counted from the send, or over
// a shorter time, answers that waited in a queue, or that the two ends produced in turns on a
// shared processor, would arrive together and pass for a fast link.) The window is twice the
// product of the best recent rate and the lowest recent round trip, in chunks: while the window
// is what limits the holder, each round trip doubles it; once the holder or its link does, it
// settles at twice what fills the path. Once a flight has come back it never exceeds what the
// holder delivers in kWindowHorizonUs, so a slow holder keeps few requests, and few slices,
// waiting on it; until then it is kInitialWindow at least.
class FeedWindow {
  public:
    // What a request remembers of its send.
    struct Sent {
        int64_t atUs = 0;
        uint64_t delivered = 0;
        int64_t deliveredAtUs = 0;  // the time of the last answer before the send
    };
    Sent onSend(int64_t nowUs) const {
        return {nowUs, delivered_, answers_ > 0 ? deliveredAtUs_ : nowUs};
    }
    // An answer of `bytes` to the request sent at `sent` arrived.
    void onAnswer(int64_t nowUs, Sent sent, int bytes);

    int window() const;
    bool measured() const { return answers_ > 0; }
    int64_t minRttUs() const;
    double rateBytesPerUs() const;
    // Microseconds this holder would take for one more chunk if it had nothing else to do.
    int64_t chunkTimeUs() const;

  private:
    // The extreme of the samples of the current and of the previous period.
    struct Windowed {
        int64_t start = -1;
        double current = 0;
        double previous = 0;
    };
    static void add(Windowed* w, int64_t nowUs, int64_t periodUs, double sample, bool keepMax);

    uint64_t delivered_ = 0;
    int64_t deliveredAtUs_ = 0;
    int answers_ = 0;
    // The last answers: their times and the bytes delivered up to each.
    struct Delivery {
        int64_t atUs;
        uint64_t delivered;
    };
    std::array<Delivery, 128> recent_{};
    Windowed rtt_;   // minimum, microseconds
    Windowed rate_;  // maximum, bytes per microsecond
};

// A feed request in flight. Answers come in the order of the requests on a connection.
struct FeedInFlight {
    int slice = 0;
    int64_t offset = 0;
    int length = 0;
    uint32_t epoch = 0;  // the slice's epoch when it was sent
    sk_handle_t msg = kInvalidHandle;
    sk_handle_t conn = kInvalidHandle;
    FeedWindow::Sent sent;
    bool duplicate = false;  // the same range was asked of two holders
    std::string text;        // the 156-character echo
};

struct Gap {
    int64_t offset;
    int64_t length;
};

struct nodeData {
    // Takes a fresh id and enters the record in the registry; the destructor removes it.
    nodeData();
    ~nodeData();
    nodeData(const nodeData&) = delete;
    nodeData& operator=(const nodeData&) = delete;

    const NodeRecordId id;
    sk_nodeid_t nid{};
    pullData* pull = nullptr;
    std::string checked;        // checked availability; empty when none
    std::string_view tracking;  // believed availability: `checked` or a tracking line
    std::string requestMap;
    int status = kNodeUnknown;
    int64_t statusTime = 0;
    sk_handle_t conn = kInvalidHandle;
    int refs = 0;
    uint32_t rank = 0;
    int order = -1;
    int connectErrors = 0;
    int retryWait = 0;
    int backoff = kInitialBackoff;
    bool fallback = false;
    bool listed = false;
    int indexState = kReqNone;
    int trackingState = kReqNone;
    int fileCheckState = kReqNone;
    // A content server's availability taken as all '1' without a file check answer.
    bool assumedHolder = false;
    int avgLatency = -1;
    int64_t trackingAnswerTime = 0;
    int64_t fileCheckAnswerTime = 0;
    // Feed requests in flight, oldest first; the safety timer watches them.
    std::deque<FeedInFlight> feeds;
    FeedWindow window;
    sk_handle_t safetyTimer = kInvalidHandle;
    // A copy of a slice from this node failed its check: its chunks are taken only for slices
    // it feeds alone, where a bad copy is its own.
    bool corruptSeen = false;
    // Statistics.
    int slicesFed = 0;
    int64_t bytesFed = 0;
    int misses = 0;
    int errors = 0;
};

struct sliceData {
    int number = 0;
    int command = kSliceCmdNone;
    int state = kSliceNotStarted;
    int priority = kPrioAhead;
    int64_t contentOffset = 0;
    int fileSize = 0;
    int dataSize = 0;
    int64_t loadStart = 0;
    int64_t loadEnd = 0;
    std::vector<Gap> gaps;  // sorted by offset
    bool hasGaps = false;
    bool verified = false;
    // Raised whenever the slice leaves progress or starts again: answers to requests of an
    // earlier epoch are not stored.
    uint32_t epoch = 0;
    // The holder that got the slice's first request in this epoch; the others take its chunks
    // only when they help (see the scheduling pass).
    nodeData* owner = nullptr;
    // The holders whose answers were stored in this epoch.
    std::vector<nodeData*> suppliers;
    // A copy assembled from several holders failed its check: fetched from one holder at a time
    // until a copy passes, so that a bad copy has one author.
    bool oneAtATime = false;
    uint64_t checkId = 0;  // the check in flight on the checker thread; 0 when none
    uint8_t digest[16] = {};
    int64_t requestTime = 0;  // microseconds
    int64_t doneTime = 0;
    int misses = 0;
    int64_t bytesFed = 0;
    // A done event of this slice was queued for the reader's current callbacks (sk_pull_startPull).
    bool announced = false;
};

struct pullData {
    // Takes a fresh id and enters the record in the registry; the destructor removes it (its
    // nodes leave with their own records).
    pullData();
    ~pullData();
    pullData(const pullData&) = delete;
    pullData& operator=(const pullData&) = delete;

    const PullId id;
    char crid[CRIDSIZE + 1] = {};
    std::vector<std::unique_ptr<nodeData>> nodes;  // ascending rank
    std::unordered_map<NodeKey, nodeData*, NodeKeyHash> byNode;
    // A deque: growing it (the info slice may name more slices) keeps references to existing
    // slices valid.
    std::deque<sliceData> slices;
    int numSlices = 0;
    IndexFilePtr index;
    TrackingFilePtr tracking;
    sk_handle_t indexTimer = kInvalidHandle;
    sk_handle_t trackingTimer = kInvalidHandle;
    sk_handle_t checkTimer = kInvalidHandle;
    sk_handle_t finalizeTimer = kInvalidHandle;
    uint8_t indexTries = 0;
    uint8_t trackingTries = 0;
    int initStatus = kPullNotInitialized;
    int runState = kPullIdle;
    int command = kCmdNone;
    int errorCode = 0;
    sk_pull_initCallback_t initCallback = nullptr;
    sk_pull_sliceDoneCallback_t doneCallback = nullptr;
    sk_pull_sliceFailedCallback_t failedCallback = nullptr;
    void* context = nullptr;
    int firstWanted = 0;
    int firstOffset = 0;
    int endSlice = 0;
    int endOffset = 0;
    int aheadSlice = 0;
    int64_t contentSize = 0;
    int64_t contentAllowed = 0;
    std::vector<uint8_t> infoSlice;  // the parsed info slice file
    int trackingCopies = 0;
    int bestTrackingCopies = 0;
    int checkedCopies = 0;
    int trackingInterest = 0;
    int callbackDepth = 0;
    std::mutex mutex;
    int64_t lastNoReachable = 0;
    int64_t lastMapDump = 0;
    uint32_t flags = 0;
    int maxLatency = 0;
    int64_t startTime = 0;
    int localTrust = 0;
    int closenessLimit = -1;
    // Statistics.
    int64_t bytesFed = 0;
    int64_t bytesFromServers = 0;
    // Callbacks waiting for the mutex to be released.
    struct Event {
        int kind;  // 0 init, 1 slice done, 2 slice failed
        int slice;
        int sliceKind;
        int64_t contentOffset;
        int start;
        int length;
    };
    std::vector<Event> events;
    // Connections opened to nodes known only from index and tracking texts (not listed by the
    // alive list, no content server, never answered), in all and per address: bounded, so that
    // node lines made up by a peer cannot turn this pull into a reflector (see
    // pull_mayConnectLearned).
    struct LearnedProbes {
        bool configured = false;
        int maxTotal = 0;
        int maxPerAddress = 0;
        int total = 0;
        std::unordered_map<uint32_t, int> perAddress;
    } learned;
};

inline constexpr uint32_t kFlagIndexLogged = 0x1;
inline constexpr uint32_t kFlagEmergency = 0x2;
inline constexpr uint32_t kFlagTrackingRetry = 0x4;

// --- Session (sk_pull.cc)
const PullConfig& pull_config();
// Tell the installed transfer hooks (sk_pull_setTransferHooks) of one chunk's payload bytes.
void pull_countUpload(uint64_t bytes);
void pull_countDownload(uint64_t bytes);
// The current pull, or nullptr. Read and written under g_singleton_mutex (sk_pull.cc).
pullData* pull_current();
void pull_setInitFailed(pullData* pull, int code);
// Reader callbacks are queued under the mutex and delivered by pull_flushCallbacks with the
// mutex released (the callback depth keeps the pull alive meanwhile). REQUIRES: `lock` holds the
// pull's mutex; it holds it again on return.
void pull_flushCallbacks(pullData* pull, std::unique_lock<std::mutex>& lock);
// Makes the next timer poll run a scheduling pass (and deliver queued callbacks).
void pull_kick(pullData* pull);
// Called after an index answer or error: runs the next index try at once when no index request
// of the current try is still outstanding. REQUIRES: pull->mutex held.
void pull_indexAnswered(pullData* pull);
// The record with this id while it exists, else nullptr (freed, or kNone). Any thread. Records
// are freed only on the work loop (and by the module's stop after it), so a record found there
// stays valid for the rest of the handler.
pullData* pull_pullById(PullId id);
nodeData* pull_nodeById(NodeRecordId id);
int pull_startRetrieveIndexFile(pullData* pull);
int pull_startRetrieveTrackingFile(pullData* pull);
int pull_getTrackingFiles(pullData* pull, bool onlyAlive);
bool pull_addTrackingData(pullData* pull, const uint8_t* text, int length);
void pull_requestSlice(pullData* pull, int slice, int priority);
// Marks slice `s` done; `buffer` holds the whole slice file when the last chunk was all of it.
void pull_setSliceDone(pullData* pull, int s, const uint8_t* buffer, int length);
void pull_setSliceFailed(pullData* pull, int s);
// Removes slice `s`'s file from the store (a copy that failed its check), keeping the info slice.
void pull_removeSliceFile(pullData* pull, int s);
void pull_ensureSlices(pullData* pull, int n);

// --- Slice checks (sk_pull_check.cc)
// The last missing chunk of slice `s` has been stored; `node` sent it. A slice that came in one
// chunk (`whole`: the slice file, `length` bytes) is checked at once; any other is checked on the
// checker thread and stays in progress, untouched by the scheduler, until a timer on the loop
// applies the result. A passed check marks the slice DONE, a failed one takes
// pull_sliceCheckFailed.
void pull_checkStoredSlice(pullData* pull, nodeData* node, int s, const uint8_t* whole, int length);
// Stops the checker thread; checks not yet applied are dropped. REQUIRES: the pull mutex NOT
// held. The store must outlive the checks: sk_pull_stop_function calls this.
void pull_stopChecker();
// Check results waiting for the loop (for tests). Any thread; REQUIRES nothing.
int pull_checkResultsWaiting();

// --- Scheduling (sk_pull_schedule.cc, chunk requests in sk_pull_feed.cc)
void pull_checkCommands(pullData* pull);
// What a scheduling pass counts as it sends requests.
struct PullPassCounts {
    int connections;
    int feeds;
    int inProgress;  // slices
};
// The chunk stage of a pass: chunk requests for the wanted slices, then the read-ahead and the
// slices behind the reader, while holders have room in their windows.
void pull_requestChunks(pullData* pull, PullPassCounts* counts);
void pull_startCheckCommandsTimer(pullData* pull);
int pull_sendFileFeedRequest(pullData* pull, int s, bool mayConnect, nodeData** out);
int pull_sendIndexFileRequest(pullData* pull, nodeData* node);
int pull_sendTrackingFileRequest(pullData* pull, nodeData* node);
int pull_sendFileCheckRequest(pullData* pull, nodeData* node);
int pull_sendFileCheckRequestToCS(pullData* pull);
int pull_sendIndexAndTrackingFileRequestsToCS(pullData* pull);
void pull_addContentServers(pullData* pull);
int pull_getIndexFiles(pullData* pull, int limit);
int pull_getCheckedAvailability(pullData* pull, std::vector<int>* counts, bool withServers);
int pull_trackingDataIsComplete(pullData* pull);
std::string pull_snprintUnavailableSlices(pullData* pull);
int pull_unsendFileFeedRequest(pullData* pull, std::string_view request);
// Gives the chunk of `request`, no longer in `node`'s window, back to its slice (when the slice
// still wants it and no other holder has it in flight) and marks 'e' in the node's map.
void pull_undoFileFeedRequest(pullData* pull, nodeData* node, const FeedInFlight& request);
// The same for every request in the node's window, which is emptied.
void pull_undoAllFeedRequests(pullData* pull, nodeData* node);
// True while an answer to `request` is still wanted: its slice is in progress in the same
// epoch and is not being checked.
bool pull_feedWanted(const pullData* pull, const FeedInFlight& request);
// Requests in the node's window whose answers are still wanted.
int pull_liveFeeds(const pullData* pull, const nodeData* node);
// Starts (or stops, with nothing in flight) the node's safety timer.
void pull_armSafetyTimer(nodeData* node);
// Moves the slice out of progress (to `state`): answers to its requests in flight are dropped.
void pull_endSliceEpoch(sliceData& sd, int state);

// --- Node records (sk_pull_util.cc)
// Monotonic microseconds.
int64_t pull_nowUs();
// "a.b.c.d:port" of the node's access address.
std::string pull_nodeAddress(const nodeData* n);
nodeData* pull_getNode(pullData* pull, const sk_nodeid_t& nid, bool contentServer);
nodeData* pull_findNode(pullData* pull, const sk_nodeid_t& nid);
void nodeData_rerank(nodeData* node);
uint32_t pull_computeRank(int status, bool serverOrNotRegular, int localTrust, int nodeTrust,
                          int order);
int nodeData_getConnection(nodeData* node);
// False (logged once when hit) when a connection to `node`, known only from index and tracking
// texts, would pass this pull's bounds on such connections: `sk_pull/max_learned_connects` in
// all and `sk_pull/max_learned_connects_per_address` to one address; counts it otherwise.
bool pull_mayConnectLearned(pullData* pull, const nodeData* node);
void nodeData_discardConnection(nodeData* node);
void nodeData_handleError(nodeData* node, int code);
void nodeData_setError(nodeData* node);
void nodeData_setUnreachable(nodeData* node);
void nodeData_setUnknown(nodeData* node);
void nodeData_setAlive(nodeData* node, sk_handle_t conn);
// After an answer: drops one reference; at 0 the connection is kept (a checked node, or one
// with a request wanted next) or closed.
void nodeData_releaseAfterResponse(nodeData* node);
char nodeData_availability(const nodeData* node, int slice);
void nodeData_destroyRequestState(nodeData* node);
// Next backoff value: ×1.5, capped at 1800 s.
int pull_nextBackoff(int backoff);
// The closeness limit of the first index try for a trust level (1..16), or -1.
int pull_closenessLimit(int trustLevel);
// Cuts the next chunk (at most 51,200 bytes) from the front of the gap list.
bool pull_takeChunk(std::vector<Gap>* gaps, Gap* chunk);
void pull_putBackGap(std::vector<Gap>* gaps, Gap gap);
// The unavailable-slice text for per-slice counts: "none" or runs like "001-003,005".
std::string pull_formatUnavailable(const std::vector<int>& counts);

// --- Read-ahead bound (sk_pull_util.cc); the store's figures as arguments for tests.
struct AheadSlice {
    bool complete;
    bool partial;
    int fileSize;
    int dataSize;
};
int pull_maxAhead(int from, const std::vector<AheadSlice>& slices, const char* wantedMap,
                  int64_t byteBudget, int64_t space, int64_t block, int64_t perFileOverhead);

// --- Directory (sk_pull_util.cc)
std::vector<sk_nodeid_t> pull_dirClosenessOrdered();
std::vector<sk_nodeid_t> pull_dirContentServers();
int pull_dirOrderOf(const sk_nodeid_t& nid, bool* listed);

// --- Handlers (sk_pull_request_handlers.cc, sk_pull_response_handlers.cc)
void sk_pull_handleIndexRequest(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleTrackingRequest(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleFileCheckRequest(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleFileFeedRequest(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleLimitedFileFeedRequest(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleIndexResponse(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleIndexRequestError(sk_handle_t msg, sk_handle_t conn, int code);
void sk_pull_handleTrackingResponse(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleTrackingRequestError(sk_handle_t msg, sk_handle_t conn, int code);
void sk_pull_handleFileCheckResponse(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleFileCheckRequestError(sk_handle_t msg, sk_handle_t conn, int code);
void sk_pull_handleFileFeedResponse(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleFileFeedRequestError(sk_handle_t msg, sk_handle_t conn, int code);
void sk_pull_handleCheckSliceResponse(sk_handle_t msg, sk_handle_t conn);
void sk_pull_handleCheckSliceRequestError(sk_handle_t msg, sk_handle_t conn, int code);
// A slice that failed its check (store code `code`): removed from the store and fetched again;
// on a digest mismatch the regular nodes asked for it are marked 'F' and asked to check theirs.
void pull_sliceCheckFailed(pullData* pull, int s, int code);
// The payload of a received message (empty when it has none).
std::span<const uint8_t> pull_payloadOf(sk_handle_t msg);
// Upload pacing of served chunks.
void pull_setUploadInterval(int64_t interval);
