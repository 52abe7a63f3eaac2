#include "falcrin_net/api/sk_api_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "falcrin_net/api/sk_api_thread.h"
#include "falcrin_net/api/sk_backend.h"
#include "falcrin_net/balance/sk_balance.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/timer/timer.h"
#include "portability/pt_thread.h"

namespace {

sk_log_info g_log;

// Balancing's per-stream state: the balance data of the content, the slices balancing wants
// this node to keep and how many of them are still missing.
struct BalanceContext {
    std::string wanted;  // '1' slices balancing wants kept, '0' else; empty until computed
    std::string done;    // '0' not done, '1' done, '2' copied to a reader
    int wantedCount = 0;
    int wantedMissing = 0;  // wanted slices not yet complete
    int doneCount = 0;
    bool started = false;
    bool lineTried = false;  // the tracking line was computed (or could not be)
    std::unique_ptr<sk_balance_data> data;
    sk_handle_t timer = kInvalidHandle;  // balancing once every wanted slice is there

    ~BalanceContext() {
        if (timer != kInvalidHandle) sk_fw_timer_destroy(timer);
    }
};

struct ReadContext {
    std::string crid;
    int remaining = -1;
    int64_t delivered = 0;
    char* buffer = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
    int* progress = nullptr;
    std::vector<char> doneMap;  // kNotCopied, kCopiedByPull or kCopiedByReader per slice
    int firstSlice = 0;
};

inline constexpr char kNotCopied = 0;
inline constexpr char kCopiedByPull = 1;
inline constexpr char kCopiedByReader = 2;  // loaded from the store on the reader's thread

struct ApiState {
    sk::pt::TimedMutex mutex;  // the API mutex
    // The flags and statuses are read by the queries without the lock.
    std::atomic<int> open{0};
    // Written by sk_open under the lock, while no stream is open; sk_missingDiskSpace reads it
    // without the lock, so it is not marked guarded.
    char crid[CRIDSIZE + 1] = {};
    std::atomic<int> openStatus{0};
    std::atomic<int> readStatus{kApiReadComplete};
    std::atomic<int64_t> missing{0};
    std::atomic<int64_t> readLength{0};  // the current read's length, for sk_readStatus
    std::unique_ptr<BalanceContext> balance GUARDED_BY(mutex);
    ReadContext read GUARDED_BY(mutex);
    int lastEndSlice GUARDED_BY(mutex) = -1;
    bool fullReadAhead GUARDED_BY(mutex) = false;
    sk_handle_t startupTimer = kInvalidHandle;  // the work loop's
    // Readers waiting for a status change. A mutex of their own: the API mutex is only tried
    // by readers, and a callback that changes a status holds it.
    sk::pt::Mutex waitMutex;
    std::condition_variable_any statusChanged;
    int waiters GUARDED_BY(waitMutex) = 0;
};

ApiState& api() {
    static ApiState s;
    return s;
}

// Wakes the readers in sk_readWait/sk_openWait after a status or the open flag changed. Taking
// the wait mutex orders the change before a waiter's check of its predicate: no wake-up is lost.
void wake_waiters(ApiState& s) EXCLUDES(s.waitMutex) {
    { sk::pt::MutexLock lock(s.waitMutex); }
    s.statusChanged.notify_all();
}

template <typename Ready>
void wait_for_status(int timeoutMs, Ready ready) {
    ApiState& s = api();
    sk::pt::RelockableLock lock(s.waitMutex);
    ++s.waiters;
    s.statusChanged.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), ready);
    --s.waiters;
}

int (*g_probe)() = nullptr;

int probe_connectivity() { return g_probe ? g_probe() : sk_backend_checkConnectivity(); }

// --- Balance hooks
// They run under the API mutex on the state's balance context. They are handed the context, not
// the state, so they cannot name that lock for the analysis; their callers hold it.

void S_balanceTimerHandler(uint64_t handle, void*);

// Marks a slice done; a wanted one seen for the first time counts down the missing ones.
void mark_done(BalanceContext& b, int slice) {
    if (slice < 0 || static_cast<std::size_t>(slice) >= b.done.size()) return;
    const auto i = static_cast<std::size_t>(slice);
    if (b.done[i] != '0') return;
    b.done[i] = '1';
    ++b.doneCount;
    if (i < b.wanted.size() && b.wanted[i] == '1') --b.wantedMissing;
}

// Once enough of the content is stored, balancing computes which slices it wants kept; from
// then on those slices are kept from eviction and, once all of them are there, balancing runs.
void compute_wanted(BalanceContext& b, const char* crid) {
    sContentStat st{};
    if (sk_storage_statContent(crid, &st) != 0) return;
    SK_LOG(&g_log, kLogDebug, "contentComplete: %lld, contentAllowed: %lld\n",
           static_cast<long long>(st.contentComplete), static_cast<long long>(st.contentAllowed));
    if (st.contentComplete < b.data->minPushifyContentSize) return;
    b.lineTried = true;
    SK_LOG(&g_log, kLogInfo, "now is the time to calculate trackingline for crid: %s", crid);
    TrackingFilePtr tracking(sk_pull_getTrackingFile());
    if (!tracking || sk_balance_calculateData(tracking.get(), b.data.get()) != 0) return;
    b.wanted = b.data->trackingLine;
    b.wantedCount = 0;
    b.wantedMissing = 0;
    for (std::size_t i = 0; i < b.wanted.size(); ++i) {
        if (b.wanted[i] != '1') continue;
        ++b.wantedCount;
        if (i < b.done.size() && b.done[i] != '0') continue;
        if (sk_storage_isComplete(crid, static_cast<int>(i)) == 1) {
            if (i < b.done.size()) {
                b.done[i] = '1';
                ++b.doneCount;
            }
            continue;
        }
        ++b.wantedMissing;
    }
}

void balance_onSliceDone(BalanceContext& b, const char* crid, int slice) {
    if (b.data && !b.lineTried && !b.started) compute_wanted(b, crid);
    mark_done(b, slice);
    if (b.wantedCount > 0 && b.wantedMissing <= 0 && !b.started && b.timer == kInvalidHandle) {
        SK_LOG(&g_log, kLogInfo, "ALL wanted slices have been pulled\n");
        b.timer = sk_fw_timer_create(0, S_balanceTimerHandler, nullptr, 0);
        if (b.timer != kInvalidHandle) sk_fw_timer_start(b.timer);
    }
}

// Starts balancing with the line computed: the pull's tracking updates and index file go with it.
void S_callDoBalance(BalanceContext& b, trackingFile* tracking) {
    b.started = true;
    if (trackingFile* updates = sk_pull_getTrackingUpdates()) trackingFile_merge(tracking, updates);
    IndexFilePtr index(sk_pull_getIndexFile());
    if (!index) SK_LOG(&g_log, kLogInfo, "index update is NULL");
    sk_balance_pushifyFromData(tracking, b.data.get(), index.get());
}

// REQUIRES: the API mutex is held and a balance context exists.
void run_balance(BalanceContext& b) {
    if (b.started) {
        SK_LOG(&g_log, kLogInfo, "No balancing required");
        return;
    }
    TrackingFilePtr tracking(sk_pull_getTrackingFile());
    if (!tracking) {
        SK_LOG(&g_log, kLogInfo, "No trackingfile to balance");
        return;
    }
    if (!b.data || sk_balance_calculateDataFromDisc(tracking.get(), b.data.get()) != 0) {
        SK_LOG(&g_log, kLogInfo, "not enough content to do balance\n");
        return;
    }
    SK_LOG(&g_log, kLogInfo, "tracking line:\n%s", b.data->trackingLine.c_str());
    S_callDoBalance(b, tracking.get());
}

void release_pull(const char* crid) {
    sk_pull_stopPull();
    sk_pull_finalizePull();
    sk_storage_removeReservation(crid);
}

void init_callback_locked(ApiState& s, int result, bool full) REQUIRES(s.mutex);

void init_callback(int result, bool full) {
    ApiState& s = api();
    {
        sk::pt::MutexLock lock(s.mutex);
        init_callback_locked(s, result, full);
    }
    wake_waiters(s);
}

void init_callback_locked(ApiState& s, int result, bool full) {
    if (result == 0) {
        sContentStat st{};
        sk_storage_statContent(s.crid, &st);
        const PullProgress p = sk_pull_progress();
        const int64_t allowed = st.contentAllowed > 0 ? st.contentAllowed : p.contentSize;
        const int64_t missing =
            sk_api_missingSpace(allowed, st.contentUsage, sk_storage_getAvailablePullSpace(s.crid));
        s.missing = missing;
        if (missing == 0) {
            s.openStatus = kApiOpenInitialized;
            auto b = std::make_unique<BalanceContext>();
            b->done.assign(static_cast<std::size_t>(std::max(p.numSlices, 0)), '0');
            b->data = sk_balance_createData(s.crid, p.numSlices);
            s.balance = std::move(b);
            const int bound = sk_pull_getMaxAhead(1, nullptr);
            if (bound > 0) {
                sk_pull_startPull(1, 0, 1, 0, full ? bound : std::min(bound, 10), nullptr, nullptr,
                                  nullptr);
            }
            return;
        }
        SK_LOG(&g_log, kLogErr,
               "We have the stream's size. There is not enough free disk space in Pull");
        s.openStatus = kApiNoDiskSpace;
    } else if (probe_connectivity() != 0) {
        SK_LOG(&g_log, kLogErr,
               "It seems that we have lost our Internet connection. pullStatus = %d", result);
        s.openStatus = kApiNoInternet;
    } else if (result == kPullErrorIndexTries || result == kPullErrorTrackingTries ||
               result == kPullErrorNoCs) {
        SK_LOG(&g_log, kLogErr, "Unable to find nodes to stream from. pullStatus = %d", result);
        s.openStatus = kApiNoNodes;
    } else if (result == kPullErrorDiskSpace) {
        SK_LOG(&g_log, kLogErr, "Out of disk space");
        s.openStatus = kApiNoDiskSpace;
    } else {
        SK_LOG(&g_log, kLogErr, "Other error. pullStatus = %d", result);
        s.openStatus = kApiError;
    }
    release_pull(s.crid);
    s.open = 0;
}

void S_open_initCallback(int result) { init_callback(result, false); }
void S_open_initFullReadAheadCallback(int result) { init_callback(result, true); }

void slice_done_locked(ApiState& s, int slice, int kind, int64_t contentOffset, int start,
                       int length, void* context) REQUIRES(s.mutex);
// `rc` is the state's read; `slice` lies in its done map and [at, at + length) inside its range.
bool copy_slice_locked(ApiState& s, ReadContext& rc, int slice, int64_t at, int start, int length,
                       char mark) REQUIRES(s.mutex);

void S_read_sliceDoneCallback(int slice, int kind, int64_t contentOffset, int start, int length,
                              void* context) {
    ApiState& s = api();
    bool changed = false;
    {
        sk::pt::MutexLock lock(s.mutex);
        const int before = s.readStatus;
        slice_done_locked(s, slice, kind, contentOffset, start, length, context);
        changed = s.readStatus != before;
    }
    if (changed) wake_waiters(s);
}

void slice_done_locked(ApiState& s, int slice, int kind, int64_t contentOffset, int start,
                       int length, void* context) {
    auto* rc = static_cast<ReadContext*>(context);
    if (rc != &s.read) return;
    if (s.balance) balance_onSliceDone(*s.balance, s.crid, slice);
    if (kind != kPullSliceWanted || rc->buffer == nullptr) return;
    // The slice's payload starts after its header; `start` is a position in the slice file.
    const int64_t at = contentOffset + (start - static_cast<int64_t>(kSliceHeaderSize));
    const int index = slice - rc->firstSlice;
    if (at < rc->offset || at + length > rc->offset + rc->length || index < 0 ||
        static_cast<std::size_t>(index) >= rc->doneMap.size())
        return;
    const char copied = rc->doneMap[static_cast<std::size_t>(index)];
    // The reader took the slice from the store itself; an event the pull had queued for an
    // earlier read of the same bytes has nothing left to deliver.
    if (copied == kCopiedByReader) return;
    if (copied != kNotCopied) {
        SK_LOG(&g_log, kLogWarning, "Slice %d is done twice!", slice);
        return;
    }
    copy_slice_locked(s, *rc, slice, at, start, length, kCopiedByPull);
}

bool copy_slice_locked(ApiState& s, ReadContext& rc, int slice, int64_t at, int start, int length,
                       char mark) {
    const int r =
        sk_storage_load(rc.crid.c_str(), slice, start, length, rc.buffer + (at - rc.offset));
    if (r != 0) {
        SK_LOG(&g_log, kLogErr, "sk_storage_load(%d..) failed, returncode=%d", slice, r);
        s.readStatus = kApiLoadFailed;
        return false;
    }
    rc.doneMap[static_cast<std::size_t>(slice - rc.firstSlice)] = mark;
    rc.delivered += length;
    if (--rc.remaining == 0) s.readStatus = kApiReadComplete;
    if (rc.progress && rc.length > 0)
        *rc.progress = static_cast<int>(rc.delivered * 100 / rc.length);
    if (s.balance && static_cast<std::size_t>(slice) < s.balance->done.size()) {
        s.balance->done[static_cast<std::size_t>(slice)] = '2';
        SK_LOG(&g_log, kLogDebug, "s_slicesDone: %s", s.balance->done.c_str());
    }
    return true;
}

void S_read_sliceFailedCallback(int slice, void*) {
    SK_LOG(&g_log, kLogWarning, "slice 0x%03x failed!", slice);
}

void S_balanceTimerHandler(uint64_t handle, void*) {
    sk_fw_timer_destroy(handle);
    ApiState& s = api();
    sk::pt::MutexLock lock(s.mutex);
    if (!s.balance || s.balance->timer != handle) return;
    s.balance->timer = kInvalidHandle;
    run_balance(*s.balance);
}

// True when discovery has answered that the own node is reachable from outside (access flags 0).
bool reachable_from_outside(int status) {
    sk_nodeid_t own{};
    int flags = 1;
    return status >= SKYREL_STATUS_DISCOVERY_ANSWERED &&
           sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS &&
           sk_nodeid_get_global_ip_flags(&own, &flags) == NODEID_SUCCESS && flags == 0;
}

void S_startupTimerExpireHandler(uint64_t handle, void*) {
    const int status = sk_getSkyrelStatus();
    if (status == SKYREL_STATUS_OK) {
        SK_LOG(&g_log, kLogInfo, "Status is already OK, removing timer");
    } else if (reachable_from_outside(status)) {
        // A node that others can reach is not firewalled, however far its clusters have grown.
        SK_LOG(&g_log, kLogInfo, "Status is %d, the node is reachable: not firewalled", status);
    } else {
        sk_setSkyrelStatus(SKYREL_STATUS_ERROR_FIREWALLED);
    }
    sk_fw_timer_destroy(handle);
    api().startupTimer = kInvalidHandle;
}

// --- Bandwidth test
struct BandwidthTest {
    sk::pt::Mutex mutex;
    bool started GUARDED_BY(mutex) = false;
    bool finished GUARDED_BY(mutex) = false;
    std::string crid GUARDED_BY(mutex);
    int64_t lastBytes GUARDED_BY(mutex) = 0;
    std::vector<uint64_t> bytes GUARDED_BY(mutex);
    std::vector<char> initialized GUARDED_BY(mutex);
    sk_handle_t sampleTimer GUARDED_BY(mutex) = kInvalidHandle;
    sk_handle_t endTimer GUARDED_BY(mutex) = kInvalidHandle;
};
BandwidthTest& bw() {
    static BandwidthTest t;
    return t;
}

int64_t stored_bytes(const std::string& crid) {
    sContentStat st{};
    return sk_storage_statContent(crid.c_str(), &st) == 0 ? st.contentUsage : 0;
}

void destroy_bw_timers(BandwidthTest& t) REQUIRES(t.mutex) {
    if (t.sampleTimer != kInvalidHandle) sk_fw_timer_destroy(t.sampleTimer);
    if (t.endTimer != kInvalidHandle) sk_fw_timer_destroy(t.endTimer);
    t.sampleTimer = t.endTimer = kInvalidHandle;
}

void finish_bw(BandwidthTest& t) REQUIRES(t.mutex) {
    t.finished = true;
    destroy_bw_timers(t);
    sk_close();
}

void S_bandwidthSample(uint64_t, void*) {
    BandwidthTest& t = bw();
    sk::pt::MutexLock lock(t.mutex);
    if (t.finished || t.bytes.size() >= static_cast<std::size_t>(kApiBandwidthSamples)) return;
    const int64_t now = stored_bytes(t.crid);
    t.bytes.push_back(static_cast<uint64_t>(std::max<int64_t>(now - t.lastBytes, 0)));
    t.lastBytes = now;
    t.initialized.push_back(sk_openStatus() == kApiOpenInitialized ? 1 : 0);
    if (t.bytes.size() >= static_cast<std::size_t>(kApiBandwidthSamples)) finish_bw(t);
}

void S_bandwidthEnd(uint64_t, void*) {
    BandwidthTest& t = bw();
    sk::pt::MutexLock lock(t.mutex);
    if (!t.finished) finish_bw(t);
}

}  // namespace

// --- Pure arithmetic

int sk_api_readAhead(int last, int bound, int slices) {
    if (bound >= slices) return bound;
    return last + 1 + static_cast<int>(0.75 * (bound - last - 1));
}

int64_t sk_api_missingSpace(int64_t allowed, int64_t stored, int64_t available) {
    return std::max<int64_t>(allowed - stored - available, 0);
}

double sk_api_pullSpeed(uint64_t bytes, unsigned seconds) {
    if (seconds == 0) return 0;
    return static_cast<double>(bytes) * 8 / seconds / 1048576.0;
}

// --- Module hooks

namespace {
void S_createStartupTimer() {
    ApiState& s = api();
    s.startupTimer =
        sk_fw_timer_create(kApiStartupTimerMs, S_startupTimerExpireHandler, nullptr, 0);
    if (s.startupTimer == kInvalidHandle) SK_LOG(&g_log, kLogErr, "Failed creating timer");
}
}  // namespace

int sk_api_init_function() {
    sk_log_initLog(&g_log, "sk_api");
    S_createStartupTimer();
    sk_fw_registerStartFunction(sk_api_start_function);
    sk_api_thread_start();
    return 0;
}

void sk_api_startStartupTimer() {
    if (api().startupTimer != kInvalidHandle) sk_fw_timer_start(api().startupTimer);
}

int sk_api_start_function() {
    sk_api_startStartupTimer();
    return 0;
}

int sk_api_stop_function() {
    const int r = sk_api_thread_stop();
    SK_LOG(&g_log, kLogNotice, "sk_api_thread joind with return value %d", r);
    sk_api_stopBandwidthTest();
    if (sk_isOpen()) sk_close();
    if (api().startupTimer != kInvalidHandle) sk_fw_timer_destroy(api().startupTimer);
    api().startupTimer = kInvalidHandle;
    return 0;
}

// --- Stream

int sk_open(const char* crid, int fullReadAhead) {
    if (crid == nullptr || !crid_isValid(std::string_view(crid, strnlen(crid, CRIDSIZE + 1))))
        return kApiInvalid;
    ApiState& s = api();
    sk::pt::MutexLock lock(s.mutex);
    if (s.open) {
        SK_LOG(&g_log, kLogErr, "trying to init pull when not closed");
        return kApiBusy;
    }
    wireField_copyCrid(s.crid, std::string_view(crid, strnlen(crid, CRIDSIZE)));
    s.open = 1;
    s.openStatus = kApiOpenPending;
    s.readStatus = kApiReadComplete;
    s.missing = 0;
    s.balance.reset();
    s.read = ReadContext{};
    s.readLength = 0;
    s.lastEndSlice = -1;
    s.fullReadAhead = fullReadAhead != 0;
    sk_storage_releaseAllKeepalive();
    if (sk_pull_initPull(
            s.crid, fullReadAhead ? S_open_initFullReadAheadCallback : S_open_initCallback) != 0) {
        s.open = 0;
        return kApiError;
    }
    return kApiOk;
}

namespace {

// One part of a read that the store holds completely: [start, start + length) of a slice file.
struct StoredPart {
    int slice;
    int start;
    int length;
};

// The parts of the range slice `first` from position `firstPos` to slice `last` up to position
// `lastEnd` (positions in the slice files), when every one of those slices is complete in the
// store and together they make `length` bytes; nullopt else.
std::optional<std::vector<StoredPart>> stored_parts(const char* crid, int first, int firstPos,
                                                    int last, int lastEnd, int64_t length) {
    std::vector<StoredPart> parts;
    int64_t total = 0;
    for (int slice = first; slice <= last; ++slice) {
        sFileStat st{};
        if (sk_storage_stat(crid, slice, &st) != 0 || st.complete == 0) return std::nullopt;
        const int start = slice == first ? firstPos : static_cast<int>(kSliceHeaderSize);
        const int64_t end = slice == last ? lastEnd : st.size;
        if (end > st.size || end <= start) return std::nullopt;
        parts.push_back({slice, start, static_cast<int>(end - start)});
        total += end - start;
    }
    if (total != length) return std::nullopt;
    return parts;
}

}  // namespace

int sk_read(int64_t offset, int64_t length, char* buffer, int* progress, ApiReadMode mode) {
    ApiState& s = api();
    // Declared before the lock: a read that settles in here wakes its waiters once the lock is
    // released.
    struct WakeIfSettled {
        ApiState& s;
        bool armed = false;
        ~WakeIfSettled() {
            if (armed && s.readStatus != kApiReadPending) wake_waiters(s);
        }
    } wake{s};
    if (!s.mutex.try_lock()) {
        SK_LOG(&g_log, kLogErr,
               "pthread_mutex_trylock() failed. More than one thread calling sk_read()?");
        return kApiBusy;
    }
    sk::pt::MutexLock lock(s.mutex, sk::pt::kAdoptLock);
    if (s.open && s.openStatus == kApiOpenPending) {
        SK_LOG(&g_log, kLogInfo, "Pull not yet initialized");
        return kApiBusy;
    }
    if (!s.open || s.openStatus != kApiOpenInitialized) {
        SK_LOG(&g_log, kLogErr, "No Pull, or Pull had failed");
        return s.openStatus;
    }
    ReadContext& rc = s.read;
    rc.crid = s.crid;
    rc.remaining = -1;
    rc.delivered = 0;
    rc.buffer = buffer;
    rc.offset = offset;
    rc.length = length;
    s.readLength = length;
    rc.progress = progress;
    s.readStatus = kApiReadPending;

    const PullProgress p = sk_pull_progress();
    int first = 0, firstPos = 0, last = 0, lastEnd = 0;
    if (offset < 0 || length <= 0 || offset + length > p.contentSize ||
        sk_pull_getWantedSliceList(offset, length, &first, &firstPos, &last, &lastEnd) != 0) {
        SK_LOG(&g_log, kLogErr, "Invalid pull range");
        s.readStatus = kApiError;
        return kApiInvalid;
    }
    const char* map = s.balance && !s.balance->wanted.empty() ? s.balance->wanted.c_str() : nullptr;
    int bound = sk_pull_getMaxAhead(first, map);
    if (bound <= last && s.balance) {
        SK_LOG(&g_log, kLogWarning,
               "Not enough space/bounds to balance slices. Disabling balancing.");
        s.balance.reset();
        map = nullptr;
        bound = sk_pull_getMaxAhead(first, nullptr);
    }
    if (bound <= last) {
        SK_LOG(&g_log, kLogErr, "Not enough space to store requested slices");
        sContentStat st{};
        sk_storage_statContent(s.crid, &st);
        s.missing = sk_api_missingSpace(p.contentSize, st.contentUsage,
                                        sk_storage_getAvailablePullSpace(s.crid));
        s.readStatus = kApiNoDiskSpace;
        return kApiNoDiskSpace;
    }
    const int ahead = sk_api_readAhead(last, bound, p.numSlices);
    SK_LOG(&g_log, last != s.lastEndSlice ? kLogNotice : kLogDebug,
           "(%lld, %lld): slice %d:%d to %d:%d, ahead %d/%d", static_cast<long long>(offset),
           static_cast<long long>(length), first, firstPos, last, lastEnd, ahead, p.numSlices);
    s.lastEndSlice = last;
    sk_storage_keepAlive(s.crid, first, ahead, p.numSlices, map);
    try {
        rc.doneMap.assign(static_cast<std::size_t>(last - first + 1), kNotCopied);
    } catch (const std::bad_alloc&) {
        s.readStatus = kApiOutOfMemory;
        return kApiOutOfMemory;
    }
    rc.firstSlice = first;
    rc.remaining = last - first + 1;
    // Looked at after the keep-alive marks are set: from here on the store keeps these slices.
    // A slice complete in the store whose digest check still runs is left to the pull, which
    // delivers it once the check has passed (asked after the store: a failed check removes the
    // file before the pull lets go of the slice).
    auto parts = mode == ApiReadMode::kStoredNow && buffer != nullptr
                     ? stored_parts(s.crid, first, firstPos, last, lastEnd, length)
                     : std::nullopt;
    if (parts && !sk_pull_slicesSettled(first, last)) parts.reset();
    if (!parts) {
        if (sk_pull_startPull(first, firstPos, last, lastEnd, ahead, S_read_sliceDoneCallback,
                              S_read_sliceFailedCallback, &rc) != 0) {
            s.readStatus = kApiError;
            return kApiError;
        }
        return kApiOk;
    }
    // The pull has nothing to deliver for this range: it gets an empty wanted range behind it and
    // goes on reading ahead, its slice-done events doing the balance bookkeeping of the slices
    // it completes there.
    if (sk_pull_startPull(last + 1, 0, last + 1, 0, ahead, S_read_sliceDoneCallback,
                          S_read_sliceFailedCallback, &rc) != 0) {
        s.readStatus = kApiError;
        return kApiError;
    }
    wake.armed = true;
    int64_t at = offset;
    for (const StoredPart& part : *parts) {
        if (s.balance) balance_onSliceDone(*s.balance, s.crid, part.slice);
        if (!copy_slice_locked(s, rc, part.slice, at, part.start, part.length, kCopiedByReader))
            break;
        at += part.length;
    }
    return kApiOk;
}

void sk_readRelease(const char* buffer) {
    ApiState& s = api();
    sk::pt::MutexLock lock(s.mutex);
    if (s.read.buffer == buffer) s.read.buffer = nullptr;
}

void sk_close() {
    ApiState& s = api();
    // Declared before the lock: readers are woken after it is released.
    struct WakeOnReturn {
        ApiState& s;
        ~WakeOnReturn() { wake_waiters(s); }
    } wake{s};
    if (!s.mutex.try_lock()) {
        SK_LOG(&g_log, kLogErr,
               "Unable to lock main mutex. Another thread is still in sk_read() ?");
        return;
    }
    sk::pt::MutexLock lock(s.mutex, sk::pt::kAdoptLock);
    s.openStatus = 0;
    s.readStatus = 0;
    if (!s.open) {
        SK_LOG(&g_log, kLogInfo, "No Pull to close");
        return;
    }
    s.read.buffer = nullptr;
    sk_storage_releaseAllKeepalive();
    if (sk_pull_stopPull() != 0) {
        SK_LOG(&g_log, kLogErr, "Error stopping pull");
        s.open = 0;
        return;
    }
    sk_pull_stats();
    const PullCollectedStats collected = sk_pull_collectStats();
    sk_backend_downloadStats stats;
    stats.crid = s.crid;
    stats.total_content_size = collected.contentSize;
    stats.bs_count = collected.fromServers;
    stats.rn_count = collected.fromRegular;
    stats.me_count = collected.fromOwnStore;
    stats.rncount_100 = collected.nodesFor100;
    stats.rncount_75 = collected.nodesFor75;
    stats.rncount_50 = collected.nodesFor50;
    stats.rncount_25 = collected.nodesFor25;
    sk_backend_reportDownload(stats);
    if (!s.balance) {
        SK_LOG(&g_log, kLogInfo, "No balance context available");
    } else {
        run_balance(*s.balance);
    }
    s.balance.reset();
    sk_pull_finalizePull();
    s.open = 0;
    sk_storage_removeReservation(s.crid);
    SK_LOG(&g_log, kLogInfo, "sk close done");
}

// --- Queries

int sk_readStatus(int64_t* length) {
    const int r = api().readStatus;
    if (length && r == kApiReadComplete) *length = api().readLength;
    return r;
}
int sk_openStatus() { return api().openStatus; }
int sk_isOpen() { return api().open; }
int sk_isClosed() { return api().open ? 0 : 1; }

bool sk_api_waitUnlocked(int timeoutMs) {
    sk::pt::TimedMutex& mutex = api().mutex;
    if (!mutex.try_lock_for(std::chrono::milliseconds(std::max(timeoutMs, 0)))) return false;
    mutex.unlock();
    return true;
}

int sk_readWait(int timeoutMs) {
    ApiState& s = api();
    wait_for_status(timeoutMs, [&s] { return s.readStatus != kApiReadPending || !s.open; });
    return s.readStatus;
}

int sk_openWait(int timeoutMs) {
    ApiState& s = api();
    wait_for_status(timeoutMs, [&s] { return s.openStatus != kApiOpenPending || !s.open; });
    return s.openStatus;
}

int64_t sk_contentSize() {
    if (api().openStatus != kApiOpenInitialized) return -1;
    const PullProgress p = sk_pull_progress();
    return p.exists ? p.contentSize : -1;
}

int64_t sk_missingDiskSpace() {
    ApiState& s = api();
    int64_t missing = s.missing;
    if (s.openStatus >= 0 && s.readStatus >= 0) {
        missing =
            std::max<int64_t>(kApiWantedPullSpace - sk_storage_getAvailablePullSpace(s.crid), 0);
    }
    if (missing != 0) {
        SK_LOG(&g_log, kLogWarning, "Low on disk space. Need %lld bytes",
               static_cast<long long>(missing));
    }
    return missing;
}

// --- Bandwidth test

int sk_api_startBandwidthTest(const char* crid) {
    BandwidthTest& t = bw();
    {
        sk::pt::MutexLock lock(t.mutex);
        destroy_bw_timers(t);
        t.started = true;
        t.finished = false;
        t.crid = crid;
        t.lastBytes = stored_bytes(t.crid);
        t.bytes.clear();
        t.initialized.clear();
        t.bytes.reserve(kApiBandwidthSamples);
    }
    const int r = sk_open(crid, 0);
    sk::pt::MutexLock lock(t.mutex);
    t.sampleTimer = sk_fw_timer_create(1000, S_bandwidthSample, nullptr, 1);
    t.endTimer = sk_fw_timer_create(135000, S_bandwidthEnd, nullptr, 0);
    sk_fw_timer_start(t.sampleTimer);
    sk_fw_timer_start(t.endTimer);
    return r;
}

void sk_api_stopBandwidthTest() {
    BandwidthTest& t = bw();
    sk::pt::MutexLock lock(t.mutex);
    destroy_bw_timers(t);
    if (t.started && !t.finished) {
        t.finished = true;
        sk_close();
    }
}

sk_api_bandwidthResult sk_api_pollBandwidthTest() {
    BandwidthTest& t = bw();
    sk::pt::MutexLock lock(t.mutex);
    sk_api_bandwidthResult r;
    if (!t.started) return r;
    if (!t.finished) {
        r.progress = static_cast<int>(t.bytes.size() * 100 / kApiBandwidthSamples);
        return r;
    }
    r.progress = 101;
    bool counting = false;
    for (std::size_t i = 0; i < t.bytes.size(); ++i) {
        if (!counting && t.initialized[i]) {
            counting = true;
            r.timeToOpen = static_cast<unsigned>(i);
        }
        if (counting) {
            r.totalBytes += t.bytes[i];
            ++r.counts;
        }
    }
    r.perSecond = t.bytes;
    std::printf("FINAL\nTOTAL BYTES %u, COUNTS %u, TIMETOOPEN %u, PULL_BW %f\n",
                static_cast<unsigned>(r.totalBytes), r.counts, r.timeToOpen,
                sk_api_pullSpeed(r.totalBytes, r.counts));
    return r;
}

// --- Seams

void sk_api_setConnectivityProbe(int (*probe)()) { g_probe = probe; }
void sk_api_initCallbackForTest(int result) { S_open_initCallback(result); }
int sk_api_waitersForTest() {
    ApiState& s = api();
    sk::pt::MutexLock lock(s.waitMutex);
    return s.waiters;
}
void sk_api_startStartupTimerForTest() {
    S_createStartupTimer();
    sk_api_start_function();
}
