// The publish manager's life cycle, its jobs, their queue and the state machine.
//
// A state change is written to sk_puma_crid_table first and its entry action runs from the
// job's zero-delay timer, so that no action runs inside the handler that caused it. Timer
// handlers find their job by the timer's handle: a timer taken into a poll after its job ended
// finds nothing and does nothing.
#include <deque>
#include <map>
#include <memory>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/publishManager_net.h"
#include "falcrin_net/push/push_wire.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"

namespace {

// Process-wide state of the publish manager: jobs maps each CRID to its live job, queue holds
// CRIDs in WAITING in arrival order, and ongoing counts the jobs whose holdsSlot is set, which
// maxOngoing caps for new starts.
struct PumaState {
    bool initialised = false;
    bool started = false;
    PumaConfig config;
    std::map<std::string, std::unique_ptr<PushJob>> jobs;
    std::deque<std::string> queue;
    int ongoing = 0;
};

// A function-local static, so the state is built on first use and shared by every function here.
PumaState& g() {
    static PumaState s;
    return s;
}

const char* state_name(int state) {
    static const char* const kNames[] = {
        "PUMA_CRID_STATE_UNKNOWN",
        "PUMA_CRID_STATE_WAITING",
        "PUMA_CRID_STATE_SETUP_FEED_CLUSTER",
        "PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST",
        "PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS",
        "PUMA_CRID_STATE_COMPLETED",
        "PUMA_CRID_STATE_FAILED",
    };
    // Names a state by its position in the table: 0 gives "PUMA_CRID_STATE_UNKNOWN", 6 gives
    // "PUMA_CRID_STATE_FAILED", and a negative value or one of 7 or more gives "?".
    return state >= 0 && state < 7 ? kNames[state] : "?";
}

// Scans every job and compares the push timer or the state timer, chosen by pushTimer, with the
// handle; nullptr means no live job owns that timer.
PushJob* job_by_timer(sk_handle_t timer, bool pushTimer) {
    for (auto& [crid, job] : g().jobs)
        if ((pushTimer ? job->pushTimer : job->stateTimer) == timer) return job.get();
    return nullptr;
}

void run_entry_action(PushJob* job);

// Runs the entry action for whatever nextState holds when the zero-delay timer fires.
void on_state_timer(uint64_t timer, void*) {
    PushJob* job = job_by_timer(timer, false);
    if (job != nullptr) run_entry_action(job);
}

// The push timer firing means the push ran past its time limit, so the job fails, which releases
// its slot and lets the queue advance.
void on_push_timer(uint64_t timer, void*) {
    PushJob* job = job_by_timer(timer, true);
    if (job == nullptr) return;
    SK_LOG(&puma_log, kLogErr, "Push for crid %s has timed out", job->crid.c_str());
    puma_fail(job);
}

// Builds the whole config in a local and assigns it once at the end; each missing key falls back
// to its default with a warning.
void read_config() {
    PumaConfig c;
    if (configFile_getInt("sk_push", "nodesPerCopy", &c.nodesPerCopy) != 0) {
        c.nodesPerCopy = kPumaDefaultNodesPerCopy;
        SK_LOG(&puma_log, kLogWarning,
               "WARNING - nodesPerCopy not defined in config file - using default value = %i",
               c.nodesPerCopy);
    }
    if (configFile_getInt("sk_push", "maxCopiesCount", &c.maxCopies) != 0) {
        c.maxCopies = kPumaDefaultMaxCopies;
        SK_LOG(&puma_log, kLogWarning,
               "WARNING - maxCopiesCount not defined in config file - using default value = %i",
               c.maxCopies);
    }
    if (configFile_getInt("sk_push", "maxOngoingPushJobs", &c.maxOngoing) != 0) {
        c.maxOngoing = kPumaDefaultMaxOngoing;
        SK_LOG(&puma_log, kLogWarning,
               "maxOngoingPushJobs not defined in config file - using default");
    }
    // Clamps nodesPerCopy and maxOngoing to at least 1, so a configured 0 or -3 becomes 1;
    // maxCopies is taken as read.
    if (c.nodesPerCopy < 1) c.nodesPerCopy = 1;
    if (c.maxOngoing < 1) c.maxOngoing = 1;
    g().config = c;
}

// Creates both timers: the push timer with kPumaPushTimerMs, started only when slices are sent or
// an in-progress push is recovered, and the state timer with zero delay for entry actions. The job
// replaces any map entry under the same CRID, so callers drop an old job first.
PushJob* new_job(const std::string& crid, int remoteInitiated, int nodesToUse) {
    auto job = std::make_unique<PushJob>();
    job->crid = crid;
    job->remoteInitiated = remoteInitiated;
    job->nodesToUse = nodesToUse;
    job->nodesPerCopy = g().config.nodesPerCopy;
    job->pushTimer = sk_fw_timer_create(kPumaPushTimerMs, on_push_timer, nullptr, 0);
    job->stateTimer = sk_fw_timer_create(0, on_state_timer, nullptr, 0);
    PushJob* raw = job.get();
    g().jobs[crid] = std::move(job);
    return raw;
}

// Frees the job's timers and requests and the job; its rows stay.
void drop_job(const std::string& crid) {
    // An unknown CRID is a no-op, so callers may drop unconditionally.
    auto it = g().jobs.find(crid);
    if (it == g().jobs.end()) return;
    sk_fw_timer_destroy(it->second->pushTimer);
    sk_fw_timer_destroy(it->second->stateTimer);
    // Gives back the slot here, so a caller that adjusts ongoing itself must clear holdsSlot
    // first.
    if (it->second->holdsSlot) --g().ongoing;
    puma_forgetRequests(crid);
    g().jobs.erase(it);
    // Also removes the CRID from the queue, so start_next_queued never meets it again.
    std::erase(g().queue, crid);
}

// The action reads nextState when the timer fires, so it runs for the last state scheduled before
// then.
void schedule(PushJob* job, int state) {
    job->nextState = state;
    sk_fw_timer_start(job->stateTimer);
}

void enqueue(PushJob* job) {
    SK_LOG(&puma_log, kLogInfo, "Enqueing push job with crid %s", job->crid.c_str());
    g().queue.push_back(job->crid);
}

// Starts queued jobs while slots are free: with maxOngoing 2, ongoing 1 and queue [A, B], only A
// starts and B stays first in line. A CRID whose job is gone is discarded without using a slot.
void start_next_queued() {
    while (g().ongoing < g().config.maxOngoing && !g().queue.empty()) {
        const std::string crid = g().queue.front();
        g().queue.pop_front();
        PushJob* job = puma_job(crid);
        if (job == nullptr) continue;
        SK_LOG(&puma_log, kLogInfo, "Enqueued push job found -> start it");
        job->holdsSlot = true;
        ++g().ongoing;
        puma_changeState(job, PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
    }
}

// WAITING, UNKNOWN and any other value have no entry action and fall to the default.
void run_entry_action(PushJob* job) {
    switch (job->nextState) {
        case PUMA_CRID_STATE_SETUP_FEED_CLUSTER:
            SK_LOG(&puma_log, kLogNotice, "Push has been started for crid %s", job->crid.c_str());
            // A failure in reading slice info or in setting up copies fails the job; setup copies
            // are not attempted when the slice read fails.
            if (!puma_readSliceInfo(job) || !puma_setupCopies(job)) {
                puma_fail(job);
                return;
            }
            puma_recruit(job);
            return;
        case PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST:
            if (!puma_allocateSlices(job)) {
                puma_fail(job);
                return;
            }
            // Resets the push timer to its full interval before starting it, so the time limit
            // counts from the moment the start requests go out.
            sk_fw_timer_setTime(job->pushTimer, kPumaPushTimerMs);
            sk_fw_timer_start(job->pushTimer);
            puma_sendDownloadStarts(job);
            return;
        case PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS:
            // Updates that came in before the last start answer may have finished the push.
            puma_checkCompletion(job);
            return;
        // Both end states remove the job and its rows and free its slot; only a completed local
        // push reports content.
        case PUMA_CRID_STATE_COMPLETED:
            puma_finish(job, true);
            return;
        case PUMA_CRID_STATE_FAILED:
            puma_finish(job, false);
            return;
        default:
            return;
    }
}

// Writes the row as CRID, UNKNOWN, remoteInitiated, 0, nodesToUse and push timer handle; the
// updates elsewhere write column 1 for the state, 3 for nodesPerCopy and 5 for the timer handle. A
// missing crid table is treated as a failed insert.
int insert_crid_row(const std::string& crid, int remoteInitiated, int nodesToUse,
                    sk_handle_t timer) {
    Table* t = puma_tables().crid;
    if (t == nullptr || table_insert(t, crid.c_str(), PUMA_CRID_STATE_UNKNOWN, remoteInitiated, 0,
                                     nodesToUse, static_cast<long long>(timer)) != 0) {
        SK_LOG(&puma_log, kLogErr, "Error inserting crid into crid table");
        return PUMA_RESULT_INSERT_FAILED;
    }
    puma_save(t);
    return PUMA_RESULT_OK;
}

// Steps 2 and 3 of starting: a job, its row, and a slot or a place in the queue.
int enter_push(const std::string& crid, int remoteInitiated, int nodesToUse) {
    SK_LOG(&puma_log, kLogNotice, "Starting PUSH for crid: %s, remoteinitiated: %i", crid.c_str(),
           remoteInitiated);
    // The row goes in as UNKNOWN before puma_changeState runs, because that call needs the row and
    // refuses the state it already holds; UNKNOWN differs from both SETUP_FEED_CLUSTER and
    // WAITING, so the change below succeeds.
    PushJob* job = new_job(crid, remoteInitiated, nodesToUse);
    const int rc = insert_crid_row(crid, remoteInitiated, nodesToUse, job->pushTimer);
    if (rc != PUMA_RESULT_OK) {
        // The job holds no slot yet, so dropping it leaves ongoing unchanged.
        drop_job(crid);
        return rc;
    }
    if (g().ongoing < g().config.maxOngoing) {
        SK_LOG(&puma_log, kLogInfo, "Starting right away");
        job->holdsSlot = true;
        ++g().ongoing;
        puma_changeState(job, PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
    } else {
        puma_changeState(job, PUMA_CRID_STATE_WAITING);
        enqueue(job);
    }
    return PUMA_RESULT_OK;
}

// Rebuilds a job from a row left by an earlier run; each new job gets new timers, so column 5 is
// rewritten with the new push timer handle.
void recover(const PumaCridRow& row) {
    SK_LOG(&puma_log, kLogNotice, "Found push job in state %s", state_name(row.state));
    switch (row.state) {
        case PUMA_CRID_STATE_UNKNOWN:
            // puma_startPush checks started, so the caller must set it before recovery runs.
            if (puma_startPush(row.crid, row.remoteInitiated, row.nodesToUse) != PUMA_RESULT_OK)
                SK_LOG(&puma_log, kLogErr, "Error starting push for crid %s", row.crid.c_str());
            return;
        case PUMA_CRID_STATE_WAITING: {
            PushJob* job = new_job(row.crid, row.remoteInitiated, row.nodesToUse);
            // The row stays WAITING and the job only joins the queue; the start_next_queued call
            // after the recovery loop starts it.
            if (table_updatePrimaryColumn(puma_tables().crid, 5, 1, row.crid.c_str(),
                                          static_cast<long long>(job->pushTimer)) < 0) {
                SK_LOG(&puma_log, kLogErr, "Something went wrong when enqueueing push job");
                drop_job(row.crid);
                return;
            }
            puma_save(puma_tables().crid);
            enqueue(job);
            return;
        }
        case PUMA_CRID_STATE_SETUP_FEED_CLUSTER:
        case PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST: {
            // Restarts the job from cluster setup. The state column is written directly and the
            // job is scheduled, because puma_changeState would refuse a row that is already
            // SETUP_FEED_CLUSTER and would run no action. The slot is taken without checking
            // maxOngoing, so ongoing can be above it after recovery, and the queue waits until it
            // falls back below.
            puma_deleteCrid(row.crid, true);
            PushJob* job = new_job(row.crid, row.remoteInitiated, row.nodesToUse);
            job->holdsSlot = true;
            ++g().ongoing;
            table_updatePrimaryColumn(puma_tables().crid, 1, 1, row.crid.c_str(),
                                      PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
            table_updatePrimaryColumn(puma_tables().crid, 5, 1, row.crid.c_str(),
                                      static_cast<long long>(job->pushTimer));
            puma_save(puma_tables().crid);
            schedule(job, PUMA_CRID_STATE_SETUP_FEED_CLUSTER);
            return;
        }
        case PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS: {
            // Resumes waiting for updates in the same state; nodesPerCopy and contentSize come
            // from the first copy row when there is one, and only the push timer is started.
            PushJob* job = new_job(row.crid, row.remoteInitiated, row.nodesToUse);
            job->holdsSlot = true;
            ++g().ongoing;
            const auto copies = puma_copyRows(row.crid);
            if (!copies.empty()) {
                job->nodesPerCopy = copies.front().nodesPerCopy;
                job->contentSize = copies.front().contentSize;
            }
            table_updatePrimaryColumn(puma_tables().crid, 5, 1, row.crid.c_str(),
                                      static_cast<long long>(job->pushTimer));
            puma_save(puma_tables().crid);
            sk_fw_timer_start(job->pushTimer);
            return;
        }
        case PUMA_CRID_STATE_COMPLETED:
        case PUMA_CRID_STATE_FAILED:
            // Kept as they are, so that a new start of the CRID is refused.
            return;
        default:
            SK_LOG(&puma_log, kLogErr, "Found push job in unknown state %i", row.state);
            return;
    }
}

}  // namespace

// --- Shared with the other parts

const PumaConfig& puma_config() { return g().config; }

// Returns nullptr for a CRID with no live job; callers use this to check whether a job survived a
// call that may have dropped it.
PushJob* puma_job(const std::string& crid) {
    auto it = g().jobs.find(crid);
    return it == g().jobs.end() ? nullptr : it->second.get();
}

int puma_ongoing() { return g().ongoing; }
std::size_t puma_queueLength() { return g().queue.size(); }

// A COMPLETED or FAILED row refuses the start; any other existing row is deleted together with its
// job before a new push begins, so a repeated start restarts the push from the beginning.
int puma_startPush(const std::string& crid, int remoteInitiated, int nodesToUse) {
    if (!g().started) return PUMA_RESULT_NOT_STARTED;
    if (!crid_isValid(crid)) return PUMA_RESULT_BAD_ARGUMENT;
    if (auto row = puma_cridRow(crid)) {
        if (row->state == PUMA_CRID_STATE_COMPLETED) {
            SK_LOG(&puma_log, kLogWarning, "Push has already been completed for this CRID");
            return PUMA_RESULT_COMPLETED;
        }
        if (row->state == PUMA_CRID_STATE_FAILED) {
            SK_LOG(&puma_log, kLogWarning, "Push is already in progress for this crid");
            return PUMA_RESULT_FAILED_BEFORE;
        }
        SK_LOG(&puma_log, kLogInfo, "Deleting for crid\n%s", crid.c_str());
        drop_job(crid);  // gives back its slot, if it held one
        puma_deleteCrid(crid, false);
    } else {
        drop_job(crid);
    }
    return enter_push(crid, remoteInitiated, nodesToUse);
}

// Returns -1 in two cases: a missing row drops the job, deletes its rows and advances the queue; a
// change to the current state changes nothing. Otherwise the new state is saved before its action
// is scheduled.
int puma_changeState(PushJob* job, int state) {
    const auto row = puma_cridRow(job->crid);
    if (!row) {
        SK_LOG(&puma_log, kLogErr, "Crid %s not found in PM_PUSH_ACTIVITY table",
               job->crid.c_str());
        const std::string crid = job->crid;
        drop_job(crid);
        puma_deleteCrid(crid, false);
        start_next_queued();
        return -1;
    }
    if (row->state == state) {
        SK_LOG(&puma_log, kLogWarning, "Trying to change to present state %i", state);
        return -1;
    }
    SK_LOG(&puma_log, kLogInfo, "Changing form state %i to state %i", row->state, state);
    table_updatePrimaryColumn(puma_tables().crid, 1, 1, job->crid.c_str(), state);
    // nodesPerCopy is saved only on entry to SEND_CLUSTER_DOWNLOAD_START_REQUEST, after cluster
    // setup has run.
    if (state == PUMA_CRID_STATE_SEND_CLUSTER_DOWNLOAD_START_REQUEST)
        table_updatePrimaryColumn(puma_tables().crid, 3, 1, job->crid.c_str(), job->nodesPerCopy);
    puma_save(puma_tables().crid);
    // WAITING has no entry action; the queue starts these jobs instead.
    if (state != PUMA_CRID_STATE_WAITING) schedule(job, state);
    return 0;
}

void puma_fail(PushJob* job) {
    // The CRID is copied first because puma_changeState may drop the job and free it.
    const std::string crid = job->crid;
    SK_LOG(&puma_log, kLogErr, "Push has failed for crid %s", crid.c_str());
    // A missing row has ended the job already; a job that is FAILED already finishes now.
    if (puma_changeState(job, PUMA_CRID_STATE_FAILED) != 0 && puma_job(crid) == job)
        puma_finish(job, false);
}

void puma_finish(PushJob* job, bool completed) {
    const std::string crid = job->crid;
    // Content is reported only for a completed push with remoteInitiated 0, as local starts use; a
    // failed report is logged and the job still ends.
    if (completed && job->remoteInitiated == 0) {
        SK_LOG(&puma_log, kLogNotice, "Push done for SS");
        if (puma_reportContent(crid) != 0)
            SK_LOG(&puma_log, kLogErr,
                   "Something went wrong when trying to contact license server");
    }
    // holdsSlot is cleared before drop_job so that the slot is given back once, here, where
    // ongoing is kept from going below zero.
    const bool heldSlot = job->holdsSlot;
    job->holdsSlot = false;
    drop_job(crid);
    puma_deleteCrid(crid, false);
    SK_LOG(&puma_log, kLogNotice, "Push has been completed for crid %s", crid.c_str());
    if (heldSlot) {
        if (g().ongoing <= 0) {
            SK_LOG(&puma_log, kLogWarning,
                   "Warning - ongoing push jobs is < 0 - Check what is going on!!");
        } else {
            --g().ongoing;
        }
    }
    // Each finished job gives the queue a chance to use the freed slot.
    start_next_queued();
}

// --- Entries

int sk_push_initPublishManager() {
    // The log is set up first so that the rest of the start-up can log.
    sk_log_initLog(&puma_log, "sk_push");
    if (!puma_openTables()) return -1;
    read_config();
    g().initialised = true;
    return 0;
}

int sk_push_startPublishManager() {
    if (!g().initialised) {
        SK_LOG(&puma_log, kLogErr,
               "Error - It's not possible to start the publish master before initializing it");
        return -1;
    }
    // Network requests are routed here only after start, never after init alone.
    sk_fw_setRequestHandler(kMsgPushStartRequest, puma_handlePushStartRequest);
    sk_fw_setRequestHandler(kMsgClusterDownloadUpdateRequest, puma_handleUpdateRequest);
    sk_fw_setRequestHandler(kMsgFilePushingCheckRequest, puma_handleCheckRequest);
    sk_fw_setRequestHandler(kMsgFilePushingFeedRequest, puma_handleFeedRequest);
    g().started = true;
    // Recovery runs after started is set, and queued jobs are started only after every row has
    // been recovered.
    for (const PumaCridRow& row : puma_cridRows()) recover(row);
    start_next_queued();
    return 0;
}

void sk_push_stopPublishManager() {
    std::vector<std::string> crids;
    // The CRIDs are copied first because drop_job erases from the map being walked; the rows stay
    // in the tables for the next start to recover.
    for (auto& [crid, job] : g().jobs) crids.push_back(crid);
    for (const std::string& crid : crids) drop_job(crid);
    g().queue.clear();
    g().ongoing = 0;
    g().started = false;
    g().initialised = false;
    puma_closeTables();
}

int sk_push_startLocalPush(const char* crid, int nodesToUse) {
    // Argument checks come before the started check, so bad arguments are refused even when the
    // manager is stopped; nodesToUse must be from 1 to 100.
    if (crid == nullptr || nodesToUse < 1 || nodesToUse > 100) return PUMA_RESULT_BAD_ARGUMENT;
    const std::string c = crid;
    if (!crid_isValid(c)) return PUMA_RESULT_BAD_ARGUMENT;
    if (!g().started) return PUMA_RESULT_NOT_STARTED;
    // Only a CRID for which sk_storage_isComplete returns 1 for slice 0 can be pushed locally.
    if (sk_storage_isComplete(crid, 0) != 1) {
        SK_LOG(&puma_log, kLogErr, "Local push refused: no complete info slice of crid %s", crid);
        return PUMA_RESULT_NOT_HELD;
    }
    return puma_startPush(c, 0, nodesToUse);
}

// Clears jobs, queue, slot count and request records like a stop, but leaves the manager started
// and its tables open.
void puma_resetForTest() {
    std::vector<std::string> crids;
    for (auto& [crid, job] : g().jobs) crids.push_back(crid);
    for (const std::string& crid : crids) drop_job(crid);
    g().queue.clear();
    g().ongoing = 0;
    puma_clearRequestsForTest();
}
