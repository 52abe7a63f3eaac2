// The pull session: the singleton, its configuration, the discovery stages (index files, tracking
// files, checked availability), the info slice, start/stop/finalize and the statistics.
#include "falcrin_net/pull/sk_pull.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "framework/timer/timer.h"
#include "portability/pt_thread.h"

// Runs one content pull at a time through discovery and delivery. Index files name nodes, tracking
// files and file checks say which slices they hold, and slice 0 (the info slice) then fixes the
// slice geometry and the content allowance, after which the reader's range asks for wanted and
// read-ahead slices. One current pull sits behind a recursive singleton mutex, and a registry maps
// ids to pull and node records, so timers carry only an id and find nothing once a record is
// freed. Each handler locks the pull, advances its stage, runs pull_checkCommands, then
// pull_flushCallbacks delivers queued events with the pull's lock released.
sk_log_info sk_pull_log;

namespace {

// Replaced as a whole by sk_pull_setConfig; the stage handlers read fields such as indexListSize
// from it directly.
PullConfig g_config;

// Installed by the uptime reporter (sk_pull_setTransferHooks); the handlers call them on the loop,
// the reporter may install them from another thread.
constinit std::atomic<sk_pull_transfer_fn> g_uploaded{nullptr};
constinit std::atomic<sk_pull_transfer_fn> g_downloaded{nullptr};

// The singleton. Recursive: a reader callback may call back into the public operations, and it
// runs with this mutex held (the pull's own mutex released).
sk::pt::Mutex g_singleton_mutex{sk::pt::Mutex::Kind::kRecursive};
// The pull the public operations act on; both sk_pull_finalizePull and sk_pull_initPull clear it
// before finalizing, so later calls report that no pull is in progress.
pullData* g_pull GUARDED_BY(g_singleton_mutex) = nullptr;

// Pull and node records by id (see pull_pullById). A leaf: nothing is called with it held.
sk::pt::Mutex g_registry_mutex;
// One counter serves both id kinds, and pre-increment makes the first id 1, so no pull id and node
// id share a value and none is reused.
uint64_t g_last_record_id GUARDED_BY(g_registry_mutex) = 0;
// The maps hold plain pointers and own nothing: entries come and go with the records' constructors
// and destructors.
std::unordered_map<PullId, pullData*> g_pulls GUARDED_BY(g_registry_mutex);
std::unordered_map<NodeRecordId, nodeData*> g_nodes GUARDED_BY(g_registry_mutex);

// Overloads chosen by the id type, so the templates below serve pulls and nodes with one body
// each.
auto& records_of(PullId) REQUIRES(g_registry_mutex) { return g_pulls; }
auto& records_of(NodeRecordId) REQUIRES(g_registry_mutex) { return g_nodes; }

// Enters a record under a fresh id. Nothing can look the record up before its id is handed out,
// so it may be entered before it is fully built.
template <typename Id, typename Record>
Id enter_record(Record* record) {
    sk::pt::MutexLock reg(g_registry_mutex);
    // Built and inserted under one lock, so two records made on different threads never receive
    // the same id.
    const Id id{++g_last_record_id};
    records_of(id).emplace(id, record);
    return id;
}

// Called from the destructors, so an id taken by a timer before the record was freed resolves to
// nullptr afterwards.
template <typename Id>
void leave_record(Id id) {
    sk::pt::MutexLock reg(g_registry_mutex);
    records_of(id).erase(id);
}

// Returns the record found at that moment or nullptr; the registry lock is released before the
// caller uses the pointer.
template <typename Id>
auto find_record(Id id) {
    sk::pt::MutexLock reg(g_registry_mutex);
    const auto& records = records_of(id);
    const auto it = records.find(id);
    return it == records.end() ? nullptr : it->second;
}

// Declared ahead because the stage functions and the timer handlers start each other.
void S_addTrackingNode(const sk_nodeid_t* nid, void* context);
void index_timer_handler(uint64_t, void* arg);
void tracking_timer_handler(uint64_t, void* arg);
void check_commands_timer_handler(uint64_t, void* arg);
void finalize_timer_handler(uint64_t, void* arg);

// Resets the handle even when it was already invalid, so calling this twice is harmless and later
// checks against kInvalidHandle see the timer as gone.
void destroy_timer(sk_handle_t* timer) {
    if (*timer != kInvalidHandle) sk_fw_timer_destroy(*timer);
    *timer = kInvalidHandle;
}

int64_t now_usec() { return skcTime_nowUsec(); }

// Half-open range: with firstWanted 3 and endSlice 6, slices 3, 4 and 5 are wanted and 6 is not.
bool in_wanted(const pullData* p, int s) { return s >= p->firstWanted && s < p->endSlice; }

// --- Index stage

int request_index_file(pullData* pull) {
    // indexTries persists across calls, so each call resumes the escalation where the last one
    // stopped: try 0 asks nodes within the closeness limit, try 1 passes -1 in its place, try 2
    // asks the content servers, try 3 sends a file check to them. A try that schedules nothing
    // falls straight through to the next one; for example, try 0 scheduling 0 and try 1 scheduling
    // 3 returns 0 with indexTries at 2.
    int scheduled = 0;
    while (scheduled <= 0) {
        const int t = pull->indexTries++;
        switch (t) {
            case 0:
                scheduled = pull_getIndexFiles(pull, pull->closenessLimit);
                break;
            case 1:
                scheduled = pull_getIndexFiles(pull, -1);
                break;
            case 2:
                SK_LOG(&sk_pull_log, kLogNotice, "Sending Index and Tracking File requests to CS");
                // The content server request reports success as 0 rather than a count, so it
                // counts as one scheduled request.
                if (pull_sendIndexAndTrackingFileRequestsToCS(pull) == 0) scheduled = 1;
                break;
            case 3:
                // Without tracking copies this try schedules nothing, so the loop goes on to the
                // default case and the stage ends with -1.
                if (pull->trackingCopies > 0) {
                    SK_LOG(&sk_pull_log, kLogNotice,
                           "Very last resort: Sending fileCheckRequest to CS!");
                    if (pull_sendFileCheckRequestToCS(pull) > 0) scheduled = 1;
                }
                break;
            default:
                SK_LOG(&sk_pull_log, kLogWarning, "Too many index tries");
                return -1;
        }
    }
    SK_LOG(&sk_pull_log, kLogInfo, "Sent IndexRequest to %d RN", scheduled);
    return 0;
}

int retrieve_index_file(pullData* pull) {
    // A leftover timer is replaced, not reused, so only one index timer per pull ever exists.
    if (pull->indexTimer != kInvalidHandle) {
        SK_LOG(&sk_pull_log, kLogDebug, "Index timer already exists!");
        destroy_timer(&pull->indexTimer);
    }
    // The timer exists before any request goes out, because pull_indexAnswered does nothing while
    // indexTimer is invalid and could not otherwise hurry it.
    pull->indexTimer =
        sk_fw_timer_create(kIndexTimerMs, index_timer_handler, pull_idArg(pull->id), 1);
    if (pull->indexTimer == kInvalidHandle) {
        SK_LOG(&sk_pull_log, kLogErr, "Couldn't get timer for index job");
        return -1;
    }
    // The timer is started even when every try failed, and the failure is passed back through rc.
    const int rc = request_index_file(pull);
    if (sk_fw_timer_start(pull->indexTimer) != 0) {
        SK_LOG(&sk_pull_log, kLogErr, "Couldn't start timer for index job");
        return -1;
    }
    return rc;
}

void retrieve_slice_info_file(pullData* pull) {
    // Slice 0 must exist before it can be requested, even when no slice count is known yet.
    pull_ensureSlices(pull, 1);
    pull_requestSlice(pull, 0, kPrioWanted);
    // Brings the next pull_checkCommands pass forward so the info slice download starts at once.
    pull_kick(pull);
}

// --- Info slice

bool parse_info_slice(pullData* pull, const uint8_t* buffer, int length) {
    // Holds the bytes loaded from the store when no buffer was passed; buffer then points into it,
    // so it must live until return.
    std::vector<uint8_t> owned;
    if (buffer == nullptr) {
        const int64_t size = sk_storage_getSize(pull->crid, 0);
        if (size <= 0) {
            SK_LOG(&sk_pull_log, kLogErr,
                   "Error when getting size of info-slice on disk. code = %d",
                   static_cast<int>(size));
            return false;
        }
        owned.resize(static_cast<std::size_t>(size));
        if (sk_storage_load(pull->crid, 0, 0, static_cast<int>(size), owned.data()) != 0) {
            SK_LOG(&sk_pull_log, kLogErr, "Error in loading slice 0 file for parsing");
            return false;
        }
        buffer = owned.data();
        length = static_cast<int>(size);
    }
    const std::span<const uint8_t> bytes(buffer, static_cast<std::size_t>(length));
    // The slice count is read from the header, so a buffer shorter than the header is rejected
    // first.
    if (bytes.size() < kSliceHeaderSize) return false;
    const int n = static_cast<int>(get_uint32_FromHeaderField(buffer, kFieldSliceCount));
    // Counts outside 1..kTrackingMaxSlices are refused before any slice array is grown.
    if (n < 1 || n > kTrackingMaxSlices) return false;
    // pull_ensureSlices only grows, so a header with fewer slices than already known leaves the
    // extra slice records in place.
    if (n != pull->numSlices) {
        SK_LOG(&sk_pull_log, kLogNotice,
               "no slicedata, assuming index and tracking free content from either BS or SS");
        pull_ensureSlices(pull, n);
    }
    auto info = sliceLayout_readInfo(bytes);
    const auto content_size =
        static_cast<int64_t>(get_uint64_FromHeaderField(buffer, kFieldContentSize));
    // The info section must list one file size per slice named in the header.
    if (!info || static_cast<int>(info->file_sizes.size()) != n) {
        SK_LOG(&sk_pull_log, kLogErr, "Error retrieving infoSection from slice zero, result=%d",
               -1);
        return false;
    }
    // Derives each slice's file size, payload size and content offset from the info section and
    // the content size; fails when they do not add up.
    auto geometry = sliceLayout_geometry(*info, static_cast<uint64_t>(content_size));
    if (!geometry) {
        SK_LOG(&sk_pull_log, kLogErr, "Weird slice. Slice sizes don't add up");
        return false;
    }
    auto digests = sliceLayout_readChecksumList(bytes);
    for (int i = 0; i < n; ++i) {
        sliceData& s = pull->slices[static_cast<std::size_t>(i)];
        const SliceGeometry& g = (*geometry)[static_cast<std::size_t>(i)];
        s.fileSize = static_cast<int>(g.file_size);
        s.dataSize = static_cast<int>(g.payload_size);
        s.contentOffset = static_cast<int64_t>(g.content_offset);
        // A slice already under way keeps its load range; only an unset or not-started one is
        // widened to the whole file.
        if (s.loadEnd == 0 || s.state == kSliceNotStarted) s.loadEnd = s.fileSize;
        // Digests are optional: a slice past the end of the checksum list keeps its old digest.
        if (digests && static_cast<std::size_t>(i) < digests->size())
            std::memcpy(s.digest, (*digests)[static_cast<std::size_t>(i)].data(), 16);
    }
    pull->contentSize = content_size;
    // A ratio outside 20..100 becomes 100; for example 15 turns into 100 while 50 is kept. A
    // missing ratio is passed on as missing.
    std::optional<uint32_t> ratio = info->ratio;
    if (ratio && (*ratio < 20 || *ratio > 100)) {
        SK_LOG(&sk_pull_log, kLogNotice, "Content allowed ratio was set at %d%%. Setting to 100%%",
               static_cast<int>(*ratio));
        ratio = 100;
    }
    pull->contentAllowed = sliceLayout_contentAllowed(content_size, ratio);
    // On failure contentSize and contentAllowed are already updated, but false makes the caller
    // fetch slice 0 again.
    if (sk_storage_setContentAllowed(pull->crid, content_size, pull->contentAllowed) != 0) {
        SK_LOG(&sk_pull_log, kLogErr, "Error setting storage contentAllowed to %lld bytes",
               static_cast<long long>(pull->contentAllowed));
        return false;
    }
    SK_LOG(&sk_pull_log, kLogNotice, "%d slices, content size=%lld, content allowed=%lld", n,
           static_cast<long long>(content_size), static_cast<long long>(pull->contentAllowed));
    // The kept copy lets pull_removeSliceFile put the info slice back into the store after the
    // store drops it.
    pull->infoSlice.assign(bytes.begin(), bytes.end());
    return true;
}

// --- Timers

void index_timer_handler(uint64_t, void* arg) {
    // The timer carries only the id, so a pull freed in the meantime is skipped without touching
    // freed memory.
    pullData* pull = pull_pullById(pull_argId<PullId>(arg));
    if (pull == nullptr) return;
    std::unique_lock lock(pull->mutex);
    SK_LOG(&sk_pull_log, kLogInfo, "Entering index expired handler with try: %d", pull->indexTries);
    // Discovery is over once the info slice is in: running out of index tries then must not
    // fail a pull that works.
    if (pull->initStatus != kPullInitializing) {
        destroy_timer(&pull->indexTimer);
        return;
    }
    // Enough entries present moves discovery on to the tracking stage; too few spends another
    // index try.
    const int present = indexfile_countPresent(pull->index.get());
    if (present >= g_config.indexListSize) {
        SK_LOG(&sk_pull_log, kLogInfo, "Indexdata collected: %d nodes", present);
        // The flag keeps the "fetched OK" notice to one per pull, however often this branch runs.
        if ((pull->flags & kFlagIndexLogged) == 0) {
            SK_LOG(&sk_pull_log, kLogNotice, "Index file fetched OK");
            pull->flags |= kFlagIndexLogged;
        }
        pull_startRetrieveTrackingFile(pull);
        destroy_timer(&pull->indexTimer);
    } else {
        SK_LOG(&sk_pull_log, kLogInfo, "IndexData not collected");
        if (request_index_file(pull) == 0) {
            // Re-arms the same timer for another period instead of creating a new one.
            if (sk_fw_timer_setTime(pull->indexTimer, kIndexTimerMs) != 0)
                SK_LOG(&sk_pull_log, kLogErr, "Set new timeout for index tries failed");
        } else {
            destroy_timer(&pull->indexTimer);
            pull_setInitFailed(pull, kPullErrorIndexTries);
        }
    }
    // Runs on every path, so slice commands and queued callbacks move on even when discovery
    // fails.
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

void tracking_timer_handler(uint64_t, void* arg) {
    // Advances the tracking stage once per period until checked availability shows a node holding
    // slices.
    pullData* pull = pull_pullById(pull_argId<PullId>(arg));
    if (pull == nullptr) return;
    std::unique_lock lock(pull->mutex);
    if (pull->initStatus != kPullInitializing) {
        destroy_timer(&pull->trackingTimer);
        return;
    }
    // Step by tries: 0 only logs, 1 re-asks index nodes, 2 asks the content servers or restarts
    // the index stage, 3 and 4 send file checks when tracking copies exist, and 5 fails the init.
    const int t = pull->trackingTries;
    if (pull->checkedCopies > 0 || pull_getCheckedAvailability(pull, nullptr, true) > 0) {
        SK_LOG(&sk_pull_log, kLogNotice, "Starting to retrieve slice info file");
        retrieve_slice_info_file(pull);
        destroy_timer(&pull->trackingTimer);
    } else if (t >= 5) {
        SK_LOG(&sk_pull_log, kLogWarning, "Maximum number of tracking tries. Aborting");
        destroy_timer(&pull->trackingTimer);
        pull_setInitFailed(pull, kPullErrorTrackingTries);
    } else {
        // From try 1, index nodes that never answered or answered negatively are marked wanted
        // again, so the next pass asks them once more.
        if (t >= 1) {
            pull->flags &= ~kFlagTrackingRetry;
            for (auto& n : pull->nodes)
                if (indexfile_containsNode(pull->index.get(), &n->nid) &&
                    (n->trackingState == kReqNone || n->trackingState == kReqNegative))
                    n->trackingState = kReqWanted;
        }
        bool count = true;
        // With no tracking copies after two tries the index stage is rerun instead of asking
        // servers. The try is not counted, so the tracking timer that
        // pull_startRetrieveTrackingFile recreates meets step 2 again, while indexTries keeps
        // rising until the index stage gives up.
        if (t == 2 && pull->trackingCopies == 0) {
            SK_LOG(&sk_pull_log, kLogNotice, "no tracking data yet, trying with a new index try");
            destroy_timer(&pull->trackingTimer);
            count = false;
            if (retrieve_index_file(pull) != 0) {
                SK_LOG(&sk_pull_log, kLogWarning, "New index try failed");
                pull_setInitFailed(pull, kPullErrorIndexTries);
            }
        } else if (t == 2) {
            SK_LOG(&sk_pull_log, kLogNotice,
                   "No checked data yet. Sending tracking requests to CS");
            if (pull_sendIndexAndTrackingFileRequestsToCS(pull) != 0) {
                SK_LOG(&sk_pull_log, kLogWarning, "Index and Tracking file requests to CS failed");
                destroy_timer(&pull->trackingTimer);
                pull_setInitFailed(pull, kPullErrorNoCs);
                count = false;
            }
        } else if (t >= 3 && pull->trackingCopies > 0) {
            SK_LOG(&sk_pull_log, kLogNotice,
                   "No checked data yet. Sending FILE_CHECK_REQUEST to CS");
            if (pull_sendFileCheckRequestToCS(pull) <= 0) {
                SK_LOG(&sk_pull_log, kLogWarning, "FileCheckRequest to CS failed");
                destroy_timer(&pull->trackingTimer);
                pull_setInitFailed(pull, kPullErrorNoCs);
                count = false;
            }
        } else if (pull->trackingCopies > 0) {
            SK_LOG(&sk_pull_log, kLogInfo, "No checked data yet (%d)", t);
        } else {
            SK_LOG(&sk_pull_log, kLogInfo, "No tracking data yet (%d)", t);
        }
        // Tries that ended the stage or restarted the index stage are not counted.
        if (count) ++pull->trackingTries;
    }
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

void check_commands_timer_handler(uint64_t, void* arg) {
    // The periodic pass that keeps slice commands moving between stage events.
    pullData* pull = pull_pullById(pull_argId<PullId>(arg));
    if (pull == nullptr) return;
    std::unique_lock lock(pull->mutex);
    SK_LOG(&sk_pull_log, kLogZirka, "checking commands");
    pull_checkCommands(pull);
    pull_flushCallbacks(pull, lock);
}

// Deleting runs ~pullData, which leaves the registry, so any timer still holding this id finds
// nothing.
void free_pull(pullData* pull) {
    SK_LOG(&sk_pull_log, kLogNotice, "pullData is destroyed");
    delete pull;
}

void finalize_timer_handler(uint64_t, void* arg) {
    // Tears down timers, connections and per-node buffers, and drops queued events so no callback
    // is delivered for a pull that is going away.
    pullData* pull = pull_pullById(pull_argId<PullId>(arg));
    if (pull == nullptr) return;
    std::unique_lock lock(pull->mutex);
    if (pull->runState != kPullFinalizing) {
        SK_LOG(&sk_pull_log, kLogCrit,
               "Pull state != FINALIZING! Something has changed it. Serious bug!");
    }
    destroy_timer(&pull->indexTimer);
    destroy_timer(&pull->trackingTimer);
    destroy_timer(&pull->checkTimer);
    for (auto& n : pull->nodes) {
        if (n->conn != kInvalidHandle) sk_fw_connection_destroy(n->conn);
        n->conn = kInvalidHandle;
        n->refs = 0;
        destroy_timer(&n->safetyTimer);
        n->feeds.clear();
        n->checked.clear();
        n->tracking = {};
    }
    pull->events.clear();
    // callbackDepth is above zero while pull_flushCallbacks runs a callback with the lock
    // released, and that call relocks the pull afterwards, so freeing waits until no callback is
    // running.
    if (pull->callbackDepth == 0) {
        SK_LOG(&sk_pull_log, kLogNotice, "Finalizing dead pullData");
        destroy_timer(&pull->finalizeTimer);
        // The mutex is a member of the pull and must not be destroyed while held, so it is
        // released before the delete.
        lock.unlock();
        free_pull(pull);
        return;
    }
    SK_LOG(&sk_pull_log, kLogNotice, "still not finalized");
    // Tries again after kFinalizeRetryMs until every running callback has returned.
    sk_fw_timer_setTime(pull->finalizeTimer, kFinalizeRetryMs);
    sk_fw_timer_start(pull->finalizeTimer);
}

// A pull already finalizing is refused with -1. If no timer can be created it also returns -1,
// leaving runState unchanged.
int finalize(pullData* pull) {
    SK_LOG(&sk_pull_log, kLogNotice, "Finalizing pull");
    if (pull->runState == kPullFinalizing) {
        SK_LOG(&sk_pull_log, kLogWarning, "Pull was already in a FINALIZING state!");
        return -1;
    }
    // A zero delay runs the teardown on the next loop turn instead of inside the caller's locks.
    pull->finalizeTimer = sk_fw_timer_create(0, finalize_timer_handler, pull_idArg(pull->id), 0);
    if (pull->finalizeTimer == kInvalidHandle) {
        SK_LOG(&sk_pull_log, kLogErr, "Couldn't get timer for finalizing");
        return -1;
    }
    // The check timer goes first, so no further command passes run on the dying pull.
    destroy_timer(&pull->checkTimer);
    pull->command = kCmdFinalize;
    pull->runState = kPullFinalizing;
    sk_fw_timer_start(pull->finalizeTimer);
    return 0;
}

// Clears the reader callbacks and context, so no done or failed event reaches the reader.
// initCallback is kept, so an init failure event is still delivered.
void stop(pullData* pull) {
    pull->command = kCmdStop;
    pull->runState = kPullStopping;
    pull->doneCallback = nullptr;
    pull->failedCallback = nullptr;
    pull->context = nullptr;
    bool any = false;
    for (auto& s : pull->slices) {
        if (s.state == kSliceInProgress) {
            SK_LOG(&sk_pull_log, kLogDebug,
                   "slice: %d is in progress and will hold up the pull stopped progress", s.number);
            s.command = kSliceCmdStop;
            any = true;
        }
    }
    // runState becomes idle at once only when no slice was in progress; otherwise it stays
    // stopping.
    if (!any) pull->runState = kPullIdle;
}

void S_addTrackingNode(const sk_nodeid_t* nid, void* context) {
    // Runs once per node line of a tracking file, whether parsed or loaded.
    auto* pull = static_cast<pullData*>(context);
    sk_nodeid_t own{};
    // The local node is never added as a source, even when a tracking file lists it.
    if (sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS && nodekey_of(own) == nodekey_of(*nid)) {
        SK_LOG(&sk_pull_log, kLogDebug, "Found local node in tracking file!");
        return;
    }
    // The slice array is grown to the tracking file's count before the node's view is pointed at a
    // line of that length.
    if (pull->tracking) pull_ensureSlices(pull, pull->tracking->numSlices);
    nodeData* node = pull_getNode(pull, *nid, false);
    if (node == nullptr) {
        SK_LOG(&sk_pull_log, kLogErr, "Unable to get node data");
        return;
    }
    char text[ASCII_NODEID_SIZE + 1];
    if (sk_nodeid_b2a(nid, text) == NODEID_SUCCESS)
        SK_LOG(&sk_pull_log, kLogDebug, "Adding node with %s", text);
    // A node seen in a tracking file gets a file check, unless one was already asked for or
    // answered.
    if (node->fileCheckState == kReqNone) node->fileCheckState = kReqWanted;
    // Checked data from a file check takes precedence; the tracking line is used only while there
    // is none.
    if (node->checked.empty() && pull->tracking) {
        if (trackingNode* line = trackingFile_getNode(pull->tracking.get(), nid))
            node->tracking = line->availability;
    }
}

// The caller must hold g_singleton_mutex, which the REQUIRES annotation states for the analysis.
pullData* current_locked() REQUIRES(g_singleton_mutex) { return g_pull; }

}  // namespace

// --- Registry

pullData::pullData() : id(enter_record<PullId>(this)) {}
// Each record enters the registry when built and leaves it when destroyed, so an id resolves only
// while its record lives.
pullData::~pullData() { leave_record(id); }

nodeData::nodeData() : id(enter_record<NodeRecordId>(this)) {}
nodeData::~nodeData() { leave_record(id); }

// Lookup by id is what the timer handlers use instead of holding raw pointers.
pullData* pull_pullById(PullId id) { return find_record(id); }
nodeData* pull_nodeById(NodeRecordId id) { return find_record(id); }

const PullConfig& pull_config() { return g_config; }

pullData* pull_current() {
    // The pointer is returned after the singleton lock is released.
    sk::pt::MutexLock lock(g_singleton_mutex);
    return g_pull;
}

// --- Configuration

int64_t sk_pull_uploadInterval(double speed) {
    // Speeds below 0.25 give the fixed 9998000. Otherwise, for example, speed 1.0 gives
    // 411040000000 / 1048576, about 391998, and any result under 20000 (speeds above about 19.6)
    // becomes 0.
    if (speed < 0.25) return 9998000;
    const auto interval = static_cast<int64_t>(411040000000.0 / (speed * 1048576.0));
    return interval < 20000 ? 0 : interval;
}

void sk_pull_setConfig(const PullConfig& config) {
    // The upload interval is derived again from the new speed each time a configuration is set.
    g_config = config;
    pull_setUploadInterval(sk_pull_uploadInterval(config.uploadSpeed));
}

void sk_pull_setTransferHooks(sk_pull_transfer_fn uploaded, sk_pull_transfer_fn downloaded) {
    // Each hook is stored atomically on its own; a nullptr hook makes the matching counter below
    // do nothing.
    g_uploaded.store(uploaded);
    g_downloaded.store(downloaded);
}

void pull_countUpload(uint64_t bytes) {
    // The hook is loaded once, so a concurrent replacement cannot change it between the null check
    // and the call.
    if (sk_pull_transfer_fn fn = g_uploaded.load()) fn(bytes);
}

void pull_countDownload(uint64_t bytes) {
    if (sk_pull_transfer_fn fn = g_downloaded.load()) fn(bytes);
}

int sk_pull_init_function() {
    sk_log_initLog(&sk_pull_log, "sk_pull");
    // Starts from PullConfig's defaults; a key missing from the config file keeps its default and
    // is only logged.
    PullConfig c;
    auto read_int = [](const char* key, int* v) {
        int32_t x = 0;
        if (configFile_getInt("sk_pull", key, &x) == 0)
            *v = x;
        else
            SK_LOG(&sk_pull_log, kLogDebug, "Couldn't read %s from config.xml, using standard",
                   key);
    };
    read_int("pullIndexMaxSpread", &c.indexMaxSpread);
    read_int("pullIndexListSize", &c.indexListSize);
    read_int("pullTrackingMaxSpread", &c.trackingMaxSpread);
    read_int("pullEnoughChecked", &c.enoughChecked);
    double speed = 0;
    if (configFile_getDouble("sk_pull", "pullUploadSpeed", &speed) == 0)
        c.uploadSpeed = speed;
    else
        SK_LOG(&sk_pull_log, kLogDebug,
               "Couldnt read pullUploadSpeed from config.xml, using standard");
    sk_pull_setConfig(c);
    // Answers whether a content is the one being pulled by comparing it with the crid of a full
    // sk_pull_view copy, taken under both locks on every query.
    sk_balance_setPullingQuery([](const std::string& crid) { return sk_pull_view().crid == crid; });
    // The request handlers are installed later, from sk_pull_start_function, once the framework
    // starts.
    sk_fw_registerStartFunction(sk_pull_start_function);
    return 0;
}

int sk_pull_start_function() {
    // Each pull request type gets its own handler.
    sk_fw_setRequestHandler(kPullFileCheckRequest, sk_pull_handleFileCheckRequest);
    sk_fw_setRequestHandler(kPullFileFeedRequest, sk_pull_handleFileFeedRequest);
    sk_fw_setRequestHandler(kPullIndexRequest, sk_pull_handleIndexRequest);
    sk_fw_setRequestHandler(kPullTrackingRequest, sk_pull_handleTrackingRequest);
    sk_fw_setRequestHandler(kPullLimitedFileFeedRequest, sk_pull_handleLimitedFileFeedRequest);
    return 0;
}

// Steps in order: stop the checker, finalize the current pull, then run the finalize handler
// directly for every registered pull, since no timer fires after the loop has ended.
int sk_pull_stop_function() {
    // Slice checks read the store, which stops after this module; their results are not needed.
    pull_stopChecker();
    // The work loop has ended, so no finalize timer runs any more: the current pull (a stream
    // that the API closes after this) and any pull still waiting for its finalize timer are
    // released here.
    {
        sk::pt::MutexLock single(g_singleton_mutex);
        // The singleton mutex is recursive, so sk_pull_finalizePull can take it again while it is
        // held here.
        if (current_locked() != nullptr) sk_pull_finalizePull();
    }
    // The ids are copied out: freeing a pull takes the registry's lock to leave it.
    std::vector<PullId> finalizing;
    {
        sk::pt::MutexLock reg(g_registry_mutex);
        for (const auto& [id, pull] : g_pulls) finalizing.push_back(id);
    }
    // kInvalidHandle fills the timer argument, which the handler ignores; a pull still inside a
    // callback re-arms its timer instead of being freed.
    for (const PullId id : finalizing) finalize_timer_handler(kInvalidHandle, pull_idArg(id));
    SK_LOG(&sk_pull_log, kLogNotice, "pull module stopped");
    return 0;
}

// --- Internal operations

void pull_ensureSlices(pullData* pull, int n) {
    // Only grows: with numSlices 1 and n 5, slices 1 to 4 are added and numbered 1 to 4, and
    // existing slices are left untouched.
    if (n <= pull->numSlices) return;
    const int old = pull->numSlices;
    pull->slices.resize(static_cast<std::size_t>(n));
    for (int i = old; i < n; ++i) pull->slices[static_cast<std::size_t>(i)].number = i;
    pull->numSlices = n;
}

void pull_indexAnswered(pullData* pull) {
    // Only the tries that ask regular nodes are hurried: once the content servers have been asked
    // (try 2), the timer keeps its pace, which gives their tracking answer time to bring the
    // info slice before a later try could end the discovery.
    if (pull->initStatus != kPullInitializing || pull->indexTimer == kInvalidHandle ||
        pull->indexTries > 2)
        return;
    // Nothing else may be under way either: a tracking or file-check answer, or the info slice,
    // can still complete the discovery, and a hurried try that finds nobody left to ask would end
    // it instead.
    auto pending = [](int state) { return state == kReqWanted || state == kReqSent; };
    for (const auto& n : pull->nodes) {
        // Nodes whose status is kNodeUnreachable or later in the status order cannot hold the
        // stage up.
        if (n->status >= kNodeUnreachable) continue;
        if (n->refs > 0 || pending(n->indexState) || pending(n->trackingState) ||
            pending(n->fileCheckState))
            return;
    }
    // A running info slice download can finish discovery too, so it also blocks hurrying.
    if (!pull->slices.empty() && pull->slices[0].state == kSliceInProgress) return;
    // The handler runs in the next turn and sets the period again.
    sk_fw_timer_setTime(pull->indexTimer, 0);
}

void pull_kick(pullData* pull) {
    // A zero time brings the next command pass forward; once finalize has destroyed the check
    // timer this does nothing.
    if (pull->checkTimer != kInvalidHandle) sk_fw_timer_setTime(pull->checkTimer, 0);
}

// The caller holds the lock on entry and holds it again on return. Events go out first in, first
// out, including those a callback queues while running. Kind 0 is init, 1 a slice done, 2 a slice
// failed.
void pull_flushCallbacks(pullData* pull, std::unique_lock<std::mutex>& lock) {
    while (!pull->events.empty()) {
        const pullData::Event e = pull->events.front();
        pull->events.erase(pull->events.begin());
        // Callbacks and context are copied under the lock, so a callback that stops or restarts
        // the pull does not change this delivery.
        sk_pull_initCallback_t init = pull->initCallback;
        sk_pull_sliceDoneCallback_t done = pull->doneCallback;
        sk_pull_sliceFailedCallback_t failed = pull->failedCallback;
        void* ctx = pull->context;
        // Cleared before the call, so the init callback runs at most once, even if a second init
        // event is queued.
        if (e.kind == 0) pull->initCallback = nullptr;
        ++pull->callbackDepth;
        lock.unlock();
        if (e.kind == 0 && init != nullptr) init(e.slice);
        if (e.kind == 1 && done != nullptr)
            done(e.slice, e.sliceKind, e.contentOffset, e.start, e.length, ctx);
        if (e.kind == 2 && failed != nullptr) failed(e.slice, ctx);
        lock.lock();
        --pull->callbackDepth;
    }
}

void pull_setInitFailed(pullData* pull, int code) {
    // Runs once per init: after the first failure initStatus is no longer initializing.
    if (pull->initStatus != kPullInitializing) return;
    SK_LOG(&sk_pull_log, kLogErr, "Pull Initialization failed totally! %d", code);
    stop(pull);
    pull->initStatus = kPullNotInitialized;
    pull->errorCode = code;
    // The init callback receives the error code where a successful init passes 0.
    pull->events.push_back({0, code, 0, 0, 0, 0});
    pull_kick(pull);
}

int pull_startRetrieveTrackingFile(pullData* pull) {
    // A failed request is only logged; the timer still runs and retries through the tracking
    // handler.
    if (pull_getTrackingFiles(pull, false) < 0)
        SK_LOG(&sk_pull_log, kLogWarning, "Something went wrong when requesting tracking files");
    // An existing timer keeps its pace and its try count; only the request above is repeated.
    if (pull->trackingTimer != kInvalidHandle) {
        SK_LOG(&sk_pull_log, kLogDebug, "Tracking timer already exists. %d tries",
               pull->trackingTries);
        return 0;
    }
    pull->trackingTimer =
        sk_fw_timer_create(kTrackingTimerMs, tracking_timer_handler, pull_idArg(pull->id), 1);
    // -1 only when no timer could be created.
    if (pull->trackingTimer == kInvalidHandle) return -1;
    sk_fw_timer_start(pull->trackingTimer);
    return 0;
}

int pull_startRetrieveIndexFile(pullData* pull) {
    // Both stages restart from their first try, with no old timers left to fire.
    destroy_timer(&pull->indexTimer);
    destroy_timer(&pull->trackingTimer);
    pull->indexTries = 0;
    pull->trackingTries = 0;
    int trust = sk_nodeid_get_trustlevel(nullptr);
    // Trust levels above 16 count as 0, so 20 becomes 0 while 16 is kept.
    if (trust > 16) trust = 0;
    pull->localTrust = trust;
    pull->closenessLimit = pull_closenessLimit(trust);
    // The stored index is used when there is one, otherwise an empty one is created.
    if (!pull->index) pull->index.reset(indexfile_load(pull->crid));
    if (!pull->index) pull->index.reset(indexfile_create(pull->crid));
    if (!pull->tracking) {
        // The stored file's nodes are added once it is in place: a node's line and the slice
        // count come from it, and a file check answer is judged against that count.
        pull->tracking.reset(trackingFile_load(pull->crid, nullptr, nullptr));
        if (pull->tracking) {
            pull->tracking->callback = S_addTrackingNode;
            pull->tracking->context = pull;
            for (const auto& line : pull->tracking->nodes) S_addTrackingNode(&line->nid, pull);
        }
    }
    // A stored index that already lists enough nodes starts the tracking stage at once, while
    // index requests go on alongside it.
    if (indexfile_countPresent(pull->index.get()) >= g_config.indexListSize) {
        SK_LOG(&sk_pull_log, kLogNotice,
               "Index file loaded from disk deemed \"enough\". Starting to retrieving both "
               "tracking files and (more) index files");
        pull_startRetrieveTrackingFile(pull);
    }
    return retrieve_index_file(pull);
}

// Marks present index nodes, other than the local node, for a tracking request. Returns how many
// were newly marked, or -1 without an index. With onlyAlive only listed nodes are marked, though
// listed nodes are counted either way.
int pull_getTrackingFiles(pullData* pull, bool onlyAlive) {
    if (!pull->index) {
        SK_LOG(&sk_pull_log, kLogWarning, "No index file!");
        return -1;
    }
    sk_nodeid_t own{};
    const bool have_own = sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS;
    int wanted = 0, listed = 0;
    for (const auto& e : pull->index->entries) {
        if ((e->flags & kIndexEntryPresent) == 0) continue;
        if (have_own && nodekey_of(own) == nodekey_of(e->nid)) continue;
        nodeData* node = pull_getNode(pull, e->nid, false);
        if (node == nullptr) {
            SK_LOG(&sk_pull_log, kLogErr, "Unable to get node data");
            continue;
        }
        if (node->listed) ++listed;
        // Nodes already asked or answered are left alone, so repeated calls never send a second
        // request.
        if (node->trackingState == kReqNone && (!onlyAlive || node->listed)) {
            node->trackingState = kReqWanted;
            ++wanted;
        }
    }
    SK_LOG(&sk_pull_log, kLogInfo,
           "Want tracking file from %d nodes from index file. %d in alivelist", wanted, listed);
    return wanted;
}

bool pull_addTrackingData(pullData* pull, const uint8_t* text, int length) {
    const char* t = reinterpret_cast<const char*>(text);
    if (!pull->tracking) {
        // The first file received becomes the pull's own and reports its nodes through
        // S_addTrackingNode as it is parsed.
        pull->tracking.reset(trackingFile_parseNow(t, length, pull->crid, S_addTrackingNode, pull));
        if (!pull->tracking) {
            SK_LOG(&sk_pull_log, kLogWarning, "Error parsing received tracking file");
            return false;
        }
    } else {
        // Later files are parsed without the callback and merged into the first one.
        trackingFile* other = trackingFile_parseNow(t, length, pull->crid, nullptr, nullptr);
        if (other == nullptr) {
            SK_LOG(&sk_pull_log, kLogWarning, "Error parsing received tracking file");
            return false;
        }
        if (trackingFile_merge(pull->tracking.get(), other) != 0) {
            SK_LOG(&sk_pull_log, kLogWarning, "Error merging tracking files");
            return false;
        }
    }
    // A slice count in the tracking file grows the slice array; it never shrinks it.
    if (pull->tracking->numSlices != pull->numSlices) {
        SK_LOG(&sk_pull_log, kLogInfo,
               "Setting number of slices to %d from tracking file(previously %d)",
               pull->tracking->numSlices, pull->numSlices);
        pull_ensureSlices(pull, pull->tracking->numSlices);
    }
    // Lines that existed before the merge keep their buffers; point nodes without checked data
    // at their (possibly new) lines.
    for (auto& n : pull->nodes) {
        if (!n->checked.empty()) continue;
        if (trackingNode* line = trackingFile_getNode(pull->tracking.get(), &n->nid))
            n->tracking = line->availability;
    }
    return true;
}

// Indexes out of range are ignored. The whole file is requested at the given priority, and the
// slice's state decides what restarts.
void pull_requestSlice(pullData* pull, int s, int priority) {
    if (s < 0 || s >= pull->numSlices) return;
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    sd.loadStart = 0;
    sd.loadEnd = sd.fileSize;
    sd.priority = priority;
    sd.command = kSliceCmdGet;
    switch (sd.state) {
        case kSliceNotStarted:
            sd.requestTime = now_usec();
            break;
        // A slice in progress only takes the new priority and command.
        case kSliceInProgress:
            break;
        case kSliceStopped:
        case kSliceFailed:
            pull_endSliceEpoch(sd, kSliceNotStarted);
            sd.gaps.clear();
            sd.hasGaps = false;
            sd.requestTime = now_usec();
            break;
        case kSliceDone:
            // The store is asked again because a done slice's file may since have been removed; a
            // complete file queues a done event once more.
            if (sk_storage_isComplete(pull->crid, s) == 1) {
                pull_setSliceDone(pull, s, nullptr, 0);
            } else {
                pull_endSliceEpoch(sd, kSliceNotStarted);
                sd.gaps.clear();
                sd.hasGaps = false;
                sd.verified = false;
                sd.requestTime = now_usec();
            }
            break;
    }
}

// For slice 0 this completes initialization; for other slices it queues a done event with the byte
// range the reader wants.
void pull_setSliceDone(pullData* pull, int s, const uint8_t* buffer, int length) {
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    pull_endSliceEpoch(sd, kSliceDone);
    sd.oneAtATime = false;
    sd.command = kSliceCmdNone;
    sd.gaps.clear();
    sd.hasGaps = false;
    // Only the first completion is timed, so the statistics measure first arrival.
    if (sd.doneTime == 0) sd.doneTime = now_usec();
    if (s == 0) {
        // Completions of slice 0 after initialization change nothing.
        if (pull->initStatus == kPullInitialized) return;
        if (!parse_info_slice(pull, buffer, length)) {
            // A slice 0 that will not parse goes back to not started with a get command, so it is
            // fetched again.
            sd.state = kSliceNotStarted;
            sd.command = kSliceCmdGet;
            pull->errorCode = kPullErrorInfoSlice;
            return;
        }
        pull->initStatus = kPullInitialized;
        pull->runState = kPullRunning;
        if (pull->command == kCmdInit) pull->command = kCmdNone;
        SK_LOG(&sk_pull_log, kLogNotice, "Pull is initialized");
        pull->events.push_back({0, 0, 0, 0, 0, 0});
        pull_kick(pull);
        return;
    }
    // Nothing is reported unless the pull is running and has a reader.
    if (pull->runState != kPullRunning || pull->doneCallback == nullptr) return;
    const bool wanted = in_wanted(pull, s);
    // Byte range within the file, by example: fileSize 1100 and dataSize 1000 give a 100-byte
    // header and range 100..1100. As the first wanted slice with firstOffset 300 the length
    // becomes 800, and as the last wanted slice with endOffset 600 the end becomes 600.
    const int header = sd.fileSize - sd.dataSize;
    int start = header;
    int end = sd.fileSize;
    if (wanted && s == pull->firstWanted) start = pull->firstOffset;
    if (wanted && s == pull->endSlice - 1 && pull->endOffset > 0) end = pull->endOffset;
    pull->events.push_back({1, s, wanted ? kPullSliceWanted : kPullSliceAhead, sd.contentOffset,
                            start, std::max(end - start, 0)});
}

void pull_removeSliceFile(pullData* pull, int s) {
    sk_storage_remove(pull->crid, s, 0);
    // The store deletes a content's info slice, and its record, with the last of its other files:
    // it is stored again, for the slices still to come are checked against its header digests.
    if (s == 0 || pull->infoSlice.empty() || sk_storage_exists(pull->crid, 0) == 1) return;
    // The size comes from the kept copy; any failure is only logged.
    const int size = static_cast<int>(pull->infoSlice.size());
    if (sk_storage_create(pull->crid, 0, SK_STORAGE_CLASS_PULL, size, 0) != SK_STORAGE_OK ||
        sk_storage_store(pull->crid, 0, 0, size, pull->infoSlice.data()) != SK_STORAGE_OK ||
        sk_storage_setContentAllowed(pull->crid, pull->contentSize, pull->contentAllowed) != 0)
        SK_LOG(&sk_pull_log, kLogErr, "Unable to store the info slice again");
}

// The error code is set on every failure. Slice 0 fails the whole init, a wanted slice sends a
// failed event while running, and a read-ahead slice is only logged.
void pull_setSliceFailed(pullData* pull, int s) {
    sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
    pull_endSliceEpoch(sd, kSliceFailed);
    sd.command = kSliceCmdNone;
    pull->errorCode = kPullErrorSlice;
    SK_LOG(&sk_pull_log, kLogWarning, "Slice %d FAILED", s);
    if (s == 0) {
        pull_setInitFailed(pull, kPullErrorSlice);
        return;
    }
    if (in_wanted(pull, s)) {
        SK_LOG(&sk_pull_log, kLogWarning, "Wanted slice %d failed", s);
        if (pull->runState == kPullRunning) pull->events.push_back({2, s, 0, 0, 0, 0});
    } else {
        SK_LOG(&sk_pull_log, kLogInfo, "Read-ahead slice %d failed", s);
    }
}

// --- Public operations

int sk_pull_initPull(const char* crid, sk_pull_initCallback_t callback) {
    // A null crid is refused before any lock is taken.
    if (crid == nullptr) return -1;
    SK_LOG(&sk_pull_log, kLogNotice, "initializing pull...");
    // Held for the whole call, so no other public operation sees a half-built pull.
    sk::pt::MutexLock single(g_singleton_mutex);
    // A current pull is detached first, then stopped if not idle, then finalized.
    while (g_pull != nullptr) {
        pullData* old = g_pull;
        g_pull = nullptr;
        std::lock_guard lock(old->mutex);
        if (old->runState != kPullIdle) stop(old);
        finalize(old);
    }
    auto* pull = new pullData();
    // strnlen bounds the read to CRIDSIZE characters, even for input without a terminator.
    wireField_copyCrid(pull->crid, std::string_view(crid, strnlen(crid, CRIDSIZE)));
    g_pull = pull;
    std::unique_lock lock(pull->mutex);
    pull->initCallback = callback;
    pull->startTime = now_usec();
    pull->checkTimer =
        sk_fw_timer_create(kCheckCommandsMs, check_commands_timer_handler, pull_idArg(pull->id), 0);
    // pull_init
    if (pull->initStatus != kPullNotInitialized) {
        SK_LOG(&sk_pull_log, kLogWarning, "Pull already initialized. status = %d",
               pull->initStatus);
        return 0;
    }
    // Sets the init command and state before the content servers and the index stage are set up.
    pull->command = kCmdInit;
    pull->runState = kPullStarting;
    pull->initStatus = kPullInitializing;
    pull_addContentServers(pull);
    pull_startRetrieveIndexFile(pull);
    // The first pass runs at once rather than a second later.
    pull_kick(pull);
    return 0;
}

// Clamps first to 1..n and end to first..n. endOffset 0 makes end exclusive and sets endOffset to
// the last wanted slice's file size. A nonzero endOffset makes end inclusive by adding 1, capped
// at n. With n 10, first 2, end 4: endOffset 0 wants slices 2 and 3, while endOffset 500 wants 2
// to 4, ending at byte 500.
int sk_pull_startPull(int first, int offset, int end, int endOffset, int ahead,
                      sk_pull_sliceDoneCallback_t done, sk_pull_sliceFailedCallback_t failed,
                      void* context) {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "pullData does not exist!");
        return -1;
    }
    std::unique_lock lock(pull->mutex);
    if (pull->initStatus != kPullInitialized) {
        SK_LOG(&sk_pull_log, kLogWarning, "pullData is not initialized!");
        return -1;
    }
    const int n = pull->numSlices;
    first = std::clamp(first, 1, n);
    end = std::clamp(end, first, n);
    if (endOffset == 0) {
        if (end != first) endOffset = pull->slices[static_cast<std::size_t>(end - 1)].fileSize;
    } else {
        end = std::min(end + 1, n);
    }
    // ahead is at least end and at most n; an ahead of 0 means no read-ahead slices.
    ahead = std::clamp(std::max(ahead, end), end, n);
    // A reader that moves on through the content keeps its callbacks: the read-ahead slices it
    // has been told are done need neither a new look at the store nor a new event on each read.
    // Other callbacks, or a jump outside the previous range, look at all of them again.
    const bool sameReader = done == pull->doneCallback && failed == pull->failedCallback &&
                            context == pull->context && first >= pull->firstWanted &&
                            first <= pull->aheadSlice;
    if (!sameReader)
        for (sliceData& sd : pull->slices) sd.announced = false;
    pull->firstWanted = first;
    pull->firstOffset = offset;
    pull->endSlice = end;
    pull->endOffset = endOffset;
    pull->aheadSlice = ahead;
    pull->doneCallback = done;
    pull->failedCallback = failed;
    pull->context = context;
    // Slice 0 is never touched. Earlier read-ahead downloads stop, earlier wanted ones continue at
    // behind priority, and queued requests are cancelled.
    for (int s = 1; s < first; ++s) {
        sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (sd.state == kSliceInProgress) {
            if (sd.priority == kPrioAhead) {
                sd.command = kSliceCmdStop;
                pull_endSliceEpoch(sd, kSliceStopped);
            } else {
                sd.priority = kPrioBehind;
            }
        } else if (sd.command == kSliceCmdGet) {
            sd.command = kSliceCmdNone;
        }
    }
    for (int s = first; s < end; ++s) pull_requestSlice(pull, s, kPrioWanted);
    for (int s = end; s < ahead; ++s) {
        sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        // A read-ahead slice already reported done to this reader is skipped.
        if (sd.announced && sd.state == kSliceDone) continue;
        const std::size_t queued = pull->events.size();
        pull_requestSlice(pull, s, kPrioAhead);
        // A slice counts as announced only when requesting it queued a done event, that is when it
        // was done and its file complete.
        sd.announced = pull->events.size() > queued;
    }
    // Past the read-ahead end, downloads stop and queued requests are cancelled.
    for (int s = ahead; s < n; ++s) {
        sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (sd.state == kSliceInProgress) {
            sd.command = kSliceCmdStop;
            pull_endSliceEpoch(sd, kSliceStopped);
        } else if (sd.command == kSliceCmdGet) {
            sd.command = kSliceCmdNone;
        }
    }
    SK_LOG(&sk_pull_log, kLogInfo, "want slices %d:%d to %d:%d", first, offset, end, endOffset);
    SK_LOG(&sk_pull_log, kLogInfo, "AheadSliceNum: %d", ahead);
    pull->command = kCmdStart;
    // The command pass runs now under the lock, but its callbacks wait for the loop.
    pull_checkCommands(pull);
    // Callbacks are delivered from the loop (the caller may hold its own lock). A range that is
    // all there, with nothing to deliver, gives the loop nothing to do.
    bool loopWork = !pull->events.empty();
    for (int s = first; s < ahead && !loopWork; ++s)
        loopWork = pull->slices[static_cast<std::size_t>(s)].state != kSliceDone;
    if (loopWork) pull_kick(pull);
    return 0;
}

// Stops slice work but keeps the pull current, so a later sk_pull_startPull can resume it.
int sk_pull_stopPull() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return -1;
    }
    std::lock_guard lock(pull->mutex);
    stop(pull);
    return 0;
}

// Detaches the pull first, so no public operation reaches it while it is torn down; returns
// finalize's result.
int sk_pull_finalizePull() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull to finalize");
        return -1;
    }
    g_pull = nullptr;
    std::lock_guard lock(pull->mutex);
    if (pull->runState != kPullIdle) stop(pull);
    return finalize(pull);
}

// Maps content bytes [offset, offset+length) to slice numbers and file positions, skipping slice
// 0. Slice 3 with fileSize 1100, dataSize 1000 and contentOffset 2000 takes offset 2250 to
// firstPos 350. An end of 4000 falls in slice 4 (contentOffset 3000), giving lastEndPos 1100.
int sk_pull_getWantedSliceList(int64_t offset, int64_t length, int* firstSlice, int* firstPos,
                               int* lastSlice, int* lastEndPos) {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return -1;
    }
    std::lock_guard lock(pull->mutex);
    const int64_t end = offset + length;
    int f = -1;
    for (int s = 1; s < pull->numSlices; ++s) {
        const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        if (sd.contentOffset <= offset && offset < sd.contentOffset + sd.dataSize) {
            f = s;
            break;
        }
    }
    if (f < 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Could not find start slice");
        return -1;
    }
    int l = -1;
    for (int s = f; s < pull->numSlices; ++s) {
        const sliceData& sd = pull->slices[static_cast<std::size_t>(s)];
        // The end is matched inclusively, so a range ending exactly on a payload boundary maps to
        // the end of the earlier slice.
        if (sd.contentOffset <= end && end <= sd.contentOffset + sd.dataSize) {
            l = s;
            break;
        }
    }
    if (l < 0) {
        SK_LOG(&sk_pull_log, kLogWarning, "Could not find last slice");
        return -1;
    }
    const sliceData& fs = pull->slices[static_cast<std::size_t>(f)];
    const sliceData& ls = pull->slices[static_cast<std::size_t>(l)];
    *firstSlice = f;
    *firstPos = static_cast<int>(fs.fileSize - fs.dataSize + (offset - fs.contentOffset));
    *lastSlice = l;
    *lastEndPos = static_cast<int>(ls.fileSize - ls.dataSize + (end - ls.contentOffset));
    return 0;
}

// Returns numSlices when the whole content is stored. Otherwise it passes per-slice sizes, stored
// flags, the wanted map, the room left under the allowance and the free pull space to
// pull_maxAhead.
int sk_pull_getMaxAhead(int from, const char* wantedMap) {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return -1;
    }
    std::lock_guard lock(pull->mutex);
    sContentStat st{};
    sk_storage_statContent(pull->crid, &st);
    // The store holds every slice complete (their payloads make up the content): nothing ahead
    // needs room, and a reader asking on every read is spared the look at each slice.
    if (pull->contentSize > 0 && st.contentSize == pull->contentSize &&
        st.contentComplete >= pull->contentSize)
        return pull->numSlices;
    // The store's allowance wins when set; otherwise the whole content size bounds the room.
    int64_t bound = st.contentAllowed > 0 ? st.contentAllowed : pull->contentSize;
    std::vector<AheadSlice> slices(static_cast<std::size_t>(pull->numSlices));
    for (int i = 1; i < pull->numSlices; ++i) {
        AheadSlice& a = slices[static_cast<std::size_t>(i)];
        a.fileSize = pull->slices[static_cast<std::size_t>(i)].fileSize;
        a.dataSize = pull->slices[static_cast<std::size_t>(i)].dataSize;
    }
    // One listing of the content's files: a reader asks for the bound on every read.
    if (List<sFileInfo>* dir = sk_storage_getDir(pull->crid)) {
        for (ListNode<sFileInfo>* f = dir->head; f != nullptr; f = f->next) {
            const sFileInfo& fi = *f->item;
            if (fi.slice < 1 || fi.slice >= pull->numSlices) continue;
            AheadSlice& a = slices[static_cast<std::size_t>(fi.slice)];
            a.complete = fi.complete != 0;
            // A listed but incomplete file marks the slice partial; a slice with no file is
            // neither complete nor partial.
            a.partial = fi.complete == 0;
        }
        list_destroy(dir);
    }
    std::string map;
    if (wantedMap != nullptr) {
        // The map is cut at numSlices and padded with '0': "11" with 5 slices becomes "11000".
        map.assign(wantedMap, strnlen(wantedMap, static_cast<std::size_t>(pull->numSlices)));
        map.resize(static_cast<std::size_t>(pull->numSlices), '0');
    }
    return pull_maxAhead(from, slices, wantedMap ? map.c_str() : nullptr, bound - st.contentUsage,
                         sk_storage_getAvailablePullSpace(pull->crid), kStorageBlock, 0);
}

namespace {

// The caller must hold the pull's lock. One character per slice: '.' idle, 'w' waiting to be
// fetched, 'g' fetching on a get command, 'i' in progress without one, 's' stopped, 'd' done, 'e'
// failed.
PullProgress progress_locked(const pullData* pull) {
    PullProgress p{};
    p.exists = true;
    p.initStatus = pull->initStatus;
    p.runState = pull->runState;
    p.errorCode = pull->errorCode;
    p.numSlices = pull->numSlices;
    p.contentSize = pull->contentSize;
    p.contentAllowed = pull->contentAllowed;
    for (const auto& s : pull->slices) {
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
        p.sliceMap.push_back(c);
    }
    return p;
}

}  // namespace

// True when there is no pull. lastSlice is inclusive, and the range is clipped to the slices that
// exist.
bool sk_pull_slicesSettled(int firstSlice, int lastSlice) {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) return true;
    std::lock_guard lock(pull->mutex);
    const int end = std::min(lastSlice + 1, static_cast<int>(pull->slices.size()));
    for (int i = std::max(firstSlice, 0); i < end; ++i)
        if (pull->slices[static_cast<std::size_t>(i)].state == kSliceInProgress) return false;
    return true;
}

PullProgress sk_pull_progress() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    // With no pull the default progress is returned, with exists false.
    if (pull == nullptr) return PullProgress{};
    std::lock_guard lock(pull->mutex);
    return progress_locked(pull);
}

PullView sk_pull_view() {
    PullView v{};
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    // With no pull an empty view is returned.
    if (pull == nullptr) return v;
    std::lock_guard lock(pull->mutex);
    v.progress = progress_locked(pull);
    v.crid = pull->crid;
    v.firstWanted = pull->firstWanted;
    v.endSlice = pull->endSlice;
    v.aheadSlice = pull->aheadSlice;
    v.bytesFed = pull->bytesFed;
    v.bytesFromServers = pull->bytesFromServers;
    v.nodes.reserve(pull->nodes.size());
    for (const auto& n : pull->nodes) {
        v.nodes.push_back({.nid = n->nid,
                           .status = pull_statusName(n->status),
                           .fallback = n->fallback,
                           .feeding = !n->feeds.empty(),
                           .rank = n->rank,
                           .requestMap = n->requestMap,
                           .slicesFed = n->slicesFed,
                           .bytesFed = n->bytesFed,
                           .misses = n->misses,
                           .errors = n->errors});
    }
    return v;
}

// Spans are timed from the info slice's completion (or the start, with no slices) to the latest
// done slice. Each slice's rate is fileSize * 8 / 1000 per second of download, so 1,000,000 bytes
// in 2 s give 4000 kbit/s.
void sk_pull_stats() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return;
    }
    std::lock_guard lock(pull->mutex);
    if (pull->initStatus != kPullInitialized) {
        SK_LOG(&sk_pull_log, kLogNotice, "Pull not initialized");
        return;
    }
    const int64_t info_done = pull->slices.empty() ? pull->startTime : pull->slices[0].doneTime;
    int64_t last = info_done;
    int64_t done_bytes = 0, complete_bytes = 0;
    int done = 0, complete = 0, incomplete = 0;
    double sum = 0, mn = 1e18, mx = 0;
    int rates = 0;
    for (int i = 1; i < pull->numSlices; ++i) {
        const sliceData& s = pull->slices[static_cast<std::size_t>(i)];
        if (s.state == kSliceDone) {
            ++done;
            done_bytes += s.bytesFed;
            last = std::max(last, s.doneTime);
            // Done and complete are counted apart, since a done slice's file may no longer be
            // whole in the store.
            if (sk_storage_isComplete(pull->crid, i) == 1) {
                ++complete;
                complete_bytes += s.fileSize;
            }
            if (s.doneTime > s.requestTime && s.requestTime > 0) {
                const double kbit =
                    s.fileSize * 8.0 / 1000.0 / ((s.doneTime - s.requestTime) / 1e6);
                sum += kbit;
                mn = std::min(mn, kbit);
                mx = std::max(mx, kbit);
                ++rates;
            }
        } else if (s.state == kSliceInProgress || s.state == kSliceFailed ||
                   s.state == kSliceStopped) {
            ++incomplete;
            SK_LOG(&sk_pull_log, kLogNotice, "Slice %d is not complete!", i);
        }
    }
    // Without any done slice there is no span to time, so nothing more is logged.
    if (done == 0) {
        SK_LOG(&sk_pull_log, kLogNotice, "Nothing pulled");
        return;
    }
    const double seconds = (last - info_done) / 1e6;
    SK_LOG(&sk_pull_log, kLogNotice, "Pull took %.3f seconds (info slice not included)", seconds);
    SK_LOG(&sk_pull_log, kLogNotice,
           "Bytes: done=%lld, complete=%lld, fed=%lld, Content is %lld bytes",
           static_cast<long long>(done_bytes), static_cast<long long>(complete_bytes),
           static_cast<long long>(pull->bytesFed), static_cast<long long>(pull->contentSize));
    SK_LOG(&sk_pull_log, kLogNotice,
           "Slices: done=%d, complete=%d, incomplete=%d. Content has %d slices", done, complete,
           incomplete, pull->numSlices);
    SK_LOG(&sk_pull_log, kLogNotice, "Bit rate (kbit/s): total=%.2f (avg=%.2f, min=%.2f, max=%.2f)",
           seconds > 0 ? pull->bytesFed * 8.0 / 1000.0 / seconds : 0.0,
           rates > 0 ? sum / rates : 0.0, rates > 0 ? mn : 0.0, mx);
    for (const auto& n : pull->nodes) {
        // Nodes that neither fed slices nor answered a file check are left out.
        if (n->slicesFed == 0 && n->checked.empty()) continue;
        char text[ASCII_NODEID_SIZE + 1] = "?";
        sk_nodeid_b2a(&n->nid, text);
        // Each '1' in the checked map counts as one slice the node holds.
        const int holds = static_cast<int>(std::count(n->checked.begin(), n->checked.end(), '1'));
        char rate[32];
        std::snprintf(rate, sizeof rate, "%d ms", n->avgLatency);
        char fed[32];
        std::snprintf(fed, sizeof fed, "%lld bytes", static_cast<long long>(n->bytesFed));
        SK_LOG(&sk_pull_log, kLogNotice,
               "%s %s %s\tfed %2.1f%% (has %2.1f%%), bitrate: %s, rank %08x, fed %s",
               n->fallback ? "CS" : "RN", pull_statusName(n->status), text + 150,
               100.0 * n->slicesFed / std::max(done, 1),
               100.0 * holds / std::max(pull->numSlices, 1), rate, n->rank, fed);
    }
}

// Splits fed bytes between fallback servers and regular nodes, and counts done slices that were
// fed nothing as already stored. needed(p) is how many of the largest feeders make up p percent:
// feeds of 600, 300 and 100 give 1 for 50%, 2 for 75% and 3 for 100%.
PullCollectedStats sk_pull_collectStats() {
    PullCollectedStats c;
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return c;
    }
    std::lock_guard lock(pull->mutex);
    std::vector<int64_t> per_node;
    for (const auto& n : pull->nodes) {
        (n->fallback ? c.fromServers : c.fromRegular) += n->bytesFed;
        if (n->bytesFed > 0) per_node.push_back(n->bytesFed);
    }
    for (int i = 1; i < pull->numSlices; ++i) {
        const sliceData& s = pull->slices[static_cast<std::size_t>(i)];
        // The payload size is counted, not the file size, for slices the store already held.
        if (s.state == kSliceDone && s.bytesFed == 0) c.fromOwnStore += s.dataSize;
    }
    // Reverse iterators sort the largest feeders first.
    std::sort(per_node.rbegin(), per_node.rend());
    const int64_t downloaded = c.fromServers + c.fromRegular;
    auto needed = [&](int percent) {
        int64_t acc = 0;
        int k = 0;
        for (int64_t b : per_node) {
            // With nothing downloaded every count is 0.
            if (downloaded == 0 || acc * 100 >= downloaded * percent) break;
            acc += b;
            ++k;
        }
        return k;
    };
    c.contentSize = pull->contentSize;
    c.nodesFor100 = needed(100);
    c.nodesFor75 = needed(75);
    c.nodesFor50 = needed(50);
    c.nodesFor25 = needed(25);
    SK_LOG(&sk_pull_log, kLogNotice, "crid: %s", pull->crid);
    SK_LOG(&sk_pull_log, kLogNotice, "total: %lld, downloaded: %lld, bs: %lld, rn: %lld, me: %lld",
           static_cast<long long>(c.contentSize), static_cast<long long>(downloaded),
           static_cast<long long>(c.fromServers), static_cast<long long>(c.fromRegular),
           static_cast<long long>(c.fromOwnStore));
    SK_LOG(&sk_pull_log, kLogNotice,
           "nodes needed to download 100%%: %d, 75%%: %d, 50%%: %d, 25%%: %d", c.nodesFor100,
           c.nodesFor75, c.nodesFor50, c.nodesFor25);
    return c;
}

// Builds a new index from the pull's entries on each call, leaving out nodes whose tracking answer
// was negative.
indexfile* sk_pull_getIndexFile() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return nullptr;
    }
    std::lock_guard lock(pull->mutex);
    indexfile* out = indexfile_create(pull->crid);
    if (out == nullptr || !pull->index) return out;
    for (const auto& e : pull->index->entries) {
        nodeData* n = pull_findNode(pull, e->nid);
        if (n != nullptr && n->trackingState == kReqNegative) continue;
        // A node's tracking answer time, when known, replaces the entry's stored timestamp.
        indexfile_add(
            &e->nid, out,
            n != nullptr && n->trackingAnswerTime > 0 ? n->trackingAnswerTime : e->timestamp);
    }
    return out;
}

// Starts from the stored tracking file, or a new one with at least one slice, and overlays the
// checked maps of regular nodes.
trackingFile* sk_pull_getTrackingFile() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return nullptr;
    }
    std::lock_guard lock(pull->mutex);
    trackingFile* out = trackingFile_load(pull->crid, nullptr, nullptr);
    if (out == nullptr)
        out = trackingFile_create(pull->crid, std::max(pull->numSlices, 1), nullptr, nullptr);
    if (out == nullptr) {
        SK_LOG(&sk_pull_log, kLogErr, "Unable to create copy of tracking file");
        return nullptr;
    }
    for (const auto& n : pull->nodes) {
        if (n->fallback || n->checked.empty()) continue;
        // A checked map of another length belongs to a different slice count and is skipped.
        if (static_cast<int>(n->checked.size()) != out->numSlices) continue;
        trackingFile_setNode(out, &n->nid, n->checked.c_str(), n->fileCheckAnswerTime);
    }
    return out;
}

// Builds a new tracking file holding only regular nodes whose file check was answered.
trackingFile* sk_pull_getTrackingUpdates() {
    sk::pt::MutexLock single(g_singleton_mutex);
    pullData* pull = current_locked();
    if (pull == nullptr) {
        SK_LOG(&sk_pull_log, kLogWarning, "No Pull in progress");
        return nullptr;
    }
    std::lock_guard lock(pull->mutex);
    trackingFile* out =
        trackingFile_create(pull->crid, std::max(pull->numSlices, 1), nullptr, nullptr);
    if (out == nullptr) {
        SK_LOG(&sk_pull_log, kLogErr, "Unable to create tracking file");
        return nullptr;
    }
    for (const auto& n : pull->nodes) {
        if (n->fallback || n->fileCheckState != kReqAnswered) continue;
        // A check answered before the info slice changed the slice count is not comparable.
        if (static_cast<int>(n->checked.size()) != out->numSlices) continue;
        if (trackingFile_setNode(out, &n->nid, n->checked.c_str(), n->fileCheckAnswerTime) ==
            nullptr)
            SK_LOG(&sk_pull_log, kLogErr, "Unable to create tracking file line");
    }
    return out;
}
