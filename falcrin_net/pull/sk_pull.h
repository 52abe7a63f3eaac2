// The pull: fetches one content item (CRID) from the network into the pull space of the content
// store, so that a local reader can play it while it arrives.
//
// At most one pull exists at a time (a process-wide singleton); starting a pull for a new CRID
// finalizes the previous one. A pull finds nodes in three stages (index files, tracking files,
// checked availability), fetches the info slice (slice 0) to learn the slice layout and then,
// once a second and after every answer, requests 51,200-byte chunks of wanted slices and of
// slices ahead from the best-ranked free holders, verifying each slice by its MD5 digests.
//
// Threads: public operations may be called from any thread; timers and message handlers run on
// the work-loop thread. All pull state is guarded by the pull mutex; reader callbacks are called
// with it released. Results: 0 success, -1 failure unless said otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/balance/trackingfile.h"
#include "falcrin_net/base/sk_handle.h"
#include "falcrin_net/nodeid/nodeid.h"

// --- Constants
// Init status.
inline constexpr int kPullNotInitialized = 0;
inline constexpr int kPullInitializing = 1;
inline constexpr int kPullInitialized = 2;
// Run state.
inline constexpr int kPullIdle = 0;
inline constexpr int kPullRunning = 1;
inline constexpr int kPullStopping = 2;
inline constexpr int kPullStarting = 3;
inline constexpr int kPullFinalizing = 4;
// Failure codes given to the init callback (and kept as the pull's error code).
inline constexpr int kPullErrorGeneric = 1;
inline constexpr int kPullErrorInfoSlice = 4;   // the info slice could not be parsed
inline constexpr int kPullErrorIndexTries = 5;  // no node answered with index data
inline constexpr int kPullErrorTrackingTries = 6;
inline constexpr int kPullErrorNoCs = 7;   // content server fallbacks failed
inline constexpr int kPullErrorSlice = 8;  // a slice failed
inline constexpr int kPullErrorDiskSpace = 9;
// Slice-done kinds.
inline constexpr int kPullSliceWanted = 2;
inline constexpr int kPullSliceAhead = 0;

// Called once with 0 when the info slice has been parsed, or with a failure code above.
using sk_pull_initCallback_t = void (*)(int result);
// A slice finished: its number, kind, content offset of its first data byte, the start position
// in the slice file and the length of the part the reader wanted.
using sk_pull_sliceDoneCallback_t = void (*)(int slice, int kind, int64_t contentOffset, int start,
                                             int length, void* context);
using sk_pull_sliceFailedCallback_t = void (*)(int slice, void* context);

// --- Module hooks
// Reads the configuration (section sk_pull) and registers the start function.
int sk_pull_init_function();
// Registers the request handlers of the pull messages.
int sk_pull_start_function();
int sk_pull_stop_function();
// Told the payload bytes of each chunk served to another node (`uploaded`) and received from one
// (`downloaded`), from the loop thread. The uptime reporter, above the pull, installs them; until
// then nothing is told. Either may be nullptr.
using sk_pull_transfer_fn = void (*)(uint64_t bytes);
void sk_pull_setTransferHooks(sk_pull_transfer_fn uploaded, sk_pull_transfer_fn downloaded);

// --- Configuration (read by sk_pull_init_function; exposed for tests)
struct PullConfig {
    int indexMaxSpread = 10;
    int indexListSize = 1;
    int trackingMaxSpread = 15;
    int enoughChecked = 25;
    double uploadSpeed = 2.0;  // megabits per second
};
void sk_pull_setConfig(const PullConfig& config);
// Minimum interval between two served chunks for an upload speed, in microseconds.
int64_t sk_pull_uploadInterval(double megabitsPerSecond);

// --- Session
int sk_pull_initPull(const char* crid, sk_pull_initCallback_t callback);
int sk_pull_startPull(int firstSlice, int offsetInFirst, int endSlice, int endOffset,
                      int aheadSlice, sk_pull_sliceDoneCallback_t done,
                      sk_pull_sliceFailedCallback_t failed, void* context);
int sk_pull_stopPull();
int sk_pull_finalizePull();

// --- Queries
// Maps a byte range of the content to slices and positions in their slice files.
int sk_pull_getWantedSliceList(int64_t contentOffset, int64_t length, int* firstSlice,
                               int* firstPos, int* lastSlice, int* lastEndPos);
// The slice up to which read-ahead from `fromSlice` fits the store's bounds; -1 without a pull.
int sk_pull_getMaxAhead(int fromSlice, const char* wantedMap);
// False when the current pull has one of the slices first..last in progress: such a slice may be
// complete in the store while its digest check still runs, so its bytes are not yet good to hand
// out. True without a pull.
bool sk_pull_slicesSettled(int firstSlice, int lastSlice);
void sk_pull_stats();
// What the download statistics report of a stream: where its bytes came from and how many
// nodes fed the largest shares of them. Logged, and returned (all zero without a pull).
struct PullCollectedStats {
    int64_t contentSize = 0;
    int64_t fromServers = 0;   // bytes fed by content (buddy) servers
    int64_t fromRegular = 0;   // bytes fed by regular nodes
    int64_t fromOwnStore = 0;  // data bytes of slices the node had already
    // Nodes needed, largest feeders first, for 100, 75, 50 and 25 % of the fed bytes.
    int nodesFor100 = 0;
    int nodesFor75 = 0;
    int nodesFor50 = 0;
    int nodesFor25 = 0;
};
PullCollectedStats sk_pull_collectStats();

struct PullProgress {
    bool exists;
    int initStatus;
    int runState;
    int errorCode;
    int numSlices;
    int64_t contentSize;
    int64_t contentAllowed;
    std::vector<char> sliceMap;  // '.', 'w', 'g', 'd', 'e', ... as in the logged slice map
};
PullProgress sk_pull_progress();

// What a status page shows of the pull, taken under the pull mutex in one go: the progress,
// the wanted range [firstWanted, endSlice), the read-ahead end, and every node with its request
// map (one mark per slice) and what it fed.
struct PullNodeView {
    sk_nodeid_t nid;
    const char* status;  // "ALIVE", "UNKNOWN", "CONNECT", "UNREACHABLE", "ERROR"
    bool fallback;       // a content server
    bool feeding;        // feed requests are in flight
    uint32_t rank;
    std::string requestMap;
    int slicesFed;
    int64_t bytesFed;
    int misses;
    int errors;
};
struct PullView {
    PullProgress progress;
    std::string crid;
    int firstWanted;
    int endSlice;
    int aheadSlice;
    int64_t bytesFed;
    int64_t bytesFromServers;
    std::vector<PullNodeView> nodes;
};
PullView sk_pull_view();

// --- Results for balancing (the caller owns them; nullptr without a pull)
indexfile* sk_pull_getIndexFile();
trackingFile* sk_pull_getTrackingFile();
trackingFile* sk_pull_getTrackingUpdates();

// --- Seams (tests and tools)
// Where the pull finds nodes: the alive list by closeness and the content servers.
struct PullDirectory {
    std::vector<sk_nodeid_t> (*closenessOrdered)();
    std::vector<sk_nodeid_t> (*contentServers)();
};
// nullptr fields restore the alive list (closeness order) and its buddy servers.
void sk_pull_setDirectory(const PullDirectory& directory);
