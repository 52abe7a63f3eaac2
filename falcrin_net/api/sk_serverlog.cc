// Uptime reporter.
#include "falcrin_net/api/sk_serverlog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "falcrin_net/api/sk_backend_internal.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "framework/nat/discovery.h"
#include "framework/nat/upnp.h"
#include "framework/timer/timer.h"
#include "portability/pt_thread.h"

namespace {

// Initialised by sk_serverlog_init_function; the start and stop functions log through it.
sk_log_info log_handle;

// Plain counters updated by the transfer code on any thread; relaxed atomics keep the lock-free
// reads free of data races.
std::atomic<uint64_t> uploaded_count{0};
std::atomic<uint64_t> downloaded_count{0};
std::atomic<uint64_t> uploaded_bytes{0};
std::atomic<uint64_t> downloaded_bytes{0};
// Connection counts, unlike the transfer totals, are zeroed by each sk_serverlog_takeReport
// through exchange.
std::atomic<uint64_t> incoming_connections{0};
std::atomic<uint64_t> outgoing_connections{0};
// Last status given to sk_serverlog_setNatStatus, read by both the first and the periodic reports.
std::atomic<int> nat_status{0};

// Touched only on the work-loop thread.
sk_serverlog_totals last_totals;
// Handle of the one-shot report timer, kInvalidHandle while none exists, which the stop function
// checks before destroying it.
sk_handle_t report_timer = kInvalidHandle;

// Reports go to the backend from a thread of their own: a slow or absent backend never holds up
// the work loop. The state is shared with the thread, so a thread still waiting for the backend
// at stop can be left to finish on its own.
struct ReportQueue {
    sk::pt::Mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
    // Set only by the stop function; the thread then ends once jobs is empty.
    bool stopping GUARDED_BY(mutex) = false;
    // True while a job runs with the mutex released; sk_serverlog_flushForTest waits for it to
    // fall.
    bool busy GUARDED_BY(mutex) = false;
    // Set by the thread as its last step; the stop function waits up to 2 s for it before choosing
    // join or detach.
    bool done GUARDED_BY(mutex) = false;
};

// Created by the first post_report and moved out by the stop function, so a later post starts a
// fresh queue and thread.
std::shared_ptr<ReportQueue> g_queue;  // work-loop thread only

// The reporting thread. A process that ends without the stop function (tests, a fatal stop)
// leaves it to finish alone instead of ending in std::terminate.
struct Reporter {
    std::thread thread;
    ~Reporter() {
        // Destroying a joinable std::thread calls std::terminate, so a thread still running at
        // static destruction is detached instead.
        if (thread.joinable()) thread.detach();
    }
};
Reporter g_reporter;

// Takes its own shared_ptr so the queue outlives g_queue being cleared at stop; jobs run one at a
// time in posting order.
void run_reports(std::shared_ptr<ReportQueue> q) {
    sk::pt::RelockableLock lock(q->mutex);
    for (;;) {
        q->wake.wait(lock, [&]() REQUIRES(q->mutex) { return q->stopping || !q->jobs.empty(); });
        // Reached with jobs empty only when stopping is set, so jobs still queued are run before
        // the thread ends.
        if (q->jobs.empty()) break;
        std::function<void()> job = std::move(q->jobs.front());
        q->jobs.pop_front();
        q->busy = true;
        // The backend call runs unlocked so posts, flushes and the stop function's timed wait are
        // not held up by it.
        lock.unlock();
        job();
        // Flushes the job's printf output so a caller capturing standard output sees it once the
        // job is done.
        std::fflush(stdout);
        lock.lock();
        q->busy = false;
        // Wakes sk_serverlog_flushForTest, which waits on busy and the queue.
        q->wake.notify_all();
    }
    q->done = true;
    q->wake.notify_all();
}

void post_report(std::function<void()> job) {
    if (!g_queue) {
        g_queue = std::make_shared<ReportQueue>();
        // Assigning to g_reporter.thread needs the previous thread to be no longer joinable; the
        // stop function leaves it joined or detached.
        g_reporter.thread = std::thread(run_reports, g_queue);
    }
    sk::pt::MutexLock lock(g_queue->mutex);
    g_queue->jobs.push_back(std::move(job));
    g_queue->wake.notify_one();
}

// The outcome of discovery: the NAT status for the uptime reports and the router statistics.
void discovery_report(const sk_nodeid_t* own, int ip_flags) {
    // Stored for later uptime reports as well as used in this router report.
    sk_serverlog_setNatStatus(ip_flags);
    sk_backend_routerStats stats;
    char text[ASCII_NODEID_SIZE + 1] = {};
    // box_id keeps its default when there is no own id or it cannot be encoded.
    if (own != nullptr && sk_nodeid_b2a(own, text) == 0) stats.box_id = text;
    stats.is_unnated = sk_serverlog_isUnnated(ip_flags);
    stats.is_upnped = std::string_view(upnp_state()) == "mapped" ? 1 : 0;
    // The stats are copied into the job, so the report does not depend on this frame.
    post_report([stats] { sk_backend_reportRouter(stats); });
}

// Empty string when the node id is not known yet or cannot be encoded.
std::string own_box_id() {
    sk_nodeid_t own{};
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_get_nodeid(&own) != 0 || sk_nodeid_b2a(&own, text) != 0) return {};
    return text;
}

sk_serverlog_totals current_totals() {
    return {uploaded_count.load(std::memory_order_relaxed),
            downloaded_count.load(std::memory_order_relaxed),
            uploaded_bytes.load(std::memory_order_relaxed),
            downloaded_bytes.load(std::memory_order_relaxed)};
}

// The lambda's init-capture calls sk_serverlog_takeReport here, on the thread that fires the
// timer, so last_totals and the connection counters are read and advanced on that thread and only
// the send runs on the reporting thread.
void report_handler(uint64_t handle, void*) {
    post_report([report = sk_serverlog_takeReport()] {
        if (sk_backend_reportUptime(report) != kBackendOk) std::printf("curl failed \n");
    });
    // The timer is one-shot, so each expiry re-arms it for another kServerlogPeriodMs, 1,800,000
    // ms or 30 minutes.
    if (sk_fw_timer_setTime(handle, kServerlogPeriodMs) != 0 || sk_fw_timer_start(handle) != 0) {
        std::printf("set timer failed \n");
    }
}

}  // namespace

int sk_serverlog_init_function() {
    sk_log_initLog(&log_handle, "sk_api");
    sk_backend_initLog();
    // Reports begin only when the start function registered here runs.
    sk_fw_registerStartFunction(sk_serverlog_start_function);
    sk_fw_discovery_setReportHook(discovery_report);
    // Routes the pull's upload and download counts into the counters of this reporter.
    sk_pull_setTransferHooks(sk_serverlog_countUpload, sk_serverlog_countDownload);
    return 0;
}

int sk_serverlog_stop_function() {
    // Destroying the timer first keeps report_handler from posting after the queue is shut down.
    if (report_timer != kInvalidHandle) sk_fw_timer_destroy(report_timer);
    report_timer = kInvalidHandle;
    if (!g_queue) return 0;
    // Moving out clears g_queue, so a later post creates a new queue, while q keeps this one alive
    // for the wait.
    std::shared_ptr<ReportQueue> q = std::move(g_queue);
    sk::pt::RelockableLock lock(q->mutex);
    // Reports not yet started are dropped rather than sent.
    q->jobs.clear();
    q->stopping = true;
    q->wake.notify_all();
    // A report still waiting for the backend is not waited for long: the stop must stay quick.
    const bool finished = q->wake.wait_for(lock, std::chrono::seconds(2),
                                           [&]() REQUIRES(q->mutex) { return q->done; });
    lock.unlock();
    // When done was not seen within 2 s the thread is detached, keeping its own shared_ptr to the
    // queue.
    if (finished) {
        g_reporter.thread.join();
    } else {
        SK_LOG(&log_handle, kLogWarning, "A report to the backend is still running: left behind");
        g_reporter.thread.detach();
    }
    return 0;
}

// Returns at once when no report has been posted since the last stop.
void sk_serverlog_flushForTest() {
    if (!g_queue) return;
    sk::pt::RelockableLock lock(g_queue->mutex);
    g_queue->wake.wait(
        lock, [&]() REQUIRES(g_queue->mutex) { return g_queue->jobs.empty() && !g_queue->busy; });
}

int sk_serverlog_start_function() {
    sk_backend_uptimeStats first;
    first.box_id = own_box_id();
    // The first report has interval 1 instead of kServerlogInterval.
    first.interval = 1;
    first.is_unnated = sk_serverlog_isUnnated(nat_status.load(std::memory_order_relaxed));
    post_report([first] {
        if (sk_backend_reportUptime(first) != kBackendOk) std::printf("initial curl failed \n");
    });

    report_timer = sk_fw_timer_create_fusk(kServerlogPeriodMs, report_handler, nullptr, 0,
                                           "serverlog_manageLogging");
    // A failed create or start is only logged; start still returns 0 and no periodic reports
    // follow.
    if (report_timer == kInvalidHandle || sk_fw_timer_start(report_timer) != 0) {
        SK_LOG(&log_handle, kLogErr, "cannot start the uptime report timer");
    }
    return 0;
}

void sk_serverlog_countUpload(uint64_t bytes) {
    uploaded_count.fetch_add(1, std::memory_order_relaxed);
    uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void sk_serverlog_countDownload(uint64_t bytes) {
    downloaded_count.fetch_add(1, std::memory_order_relaxed);
    downloaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void sk_serverlog_countConnection(bool incoming) {
    (incoming ? incoming_connections : outgoing_connections)
        .fetch_add(1, std::memory_order_relaxed);
}

void sk_serverlog_setNatStatus(int status) { nat_status.store(status, std::memory_order_relaxed); }

// Keeps the low four bits and clamps to 2: 0x21 gives 1, odd, so 0; 3 clamps to 2, even, so 1; -1
// gives 15, clamped to 2, so 1.
int sk_serverlog_isUnnated(int status) {
    int m = std::min(status & 15, 2);
    return m % 2 == 0 ? 1 : 0;
}

// Example: last upc 10 and now upc 15 give upc 5, and last becomes now for the next call.
sk_backend_uptimeStats sk_serverlog_makeReport(const sk_serverlog_totals& now,
                                               sk_serverlog_totals* last, uint64_t in_conn,
                                               uint64_t out_conn, int nat, const std::string& box) {
    sk_backend_uptimeStats r;
    r.box_id = box;
    // Unsigned differences stay right across a wrap of the running totals.
    r.upc = now.upc - last->upc;
    r.downc = now.downc - last->downc;
    r.upb = now.upb - last->upb;
    r.downb = now.downb - last->downb;
    // 1800 is kServerlogPeriodMs expressed in seconds.
    r.interval = kServerlogInterval;
    r.is_unnated = sk_serverlog_isUnnated(nat);
    r.in_conn = in_conn;
    r.out_conn = out_conn;
    *last = now;
    return r;
}

sk_backend_uptimeStats sk_serverlog_takeReport() {
    // exchange reads and zeroes in one atomic step, so a connection counted concurrently lands in
    // this report or the next, never in neither.
    uint64_t in_conn = incoming_connections.exchange(0, std::memory_order_relaxed);
    uint64_t out_conn = outgoing_connections.exchange(0, std::memory_order_relaxed);
    return sk_serverlog_makeReport(current_totals(), &last_totals, in_conn, out_conn,
                                   nat_status.load(std::memory_order_relaxed), own_box_id());
}

// The timer handle is only forgotten; a timer still armed keeps running.
void sk_serverlog_resetForTest() {
    for (auto* c : {&uploaded_count, &downloaded_count, &uploaded_bytes, &downloaded_bytes,
                    &incoming_connections, &outgoing_connections}) {
        c->store(0);
    }
    nat_status.store(0);
    last_totals = {};
    report_timer = kInvalidHandle;
}
