// Uptime reporter.
#include "falcrin_net/api/sk_serverlog.h"

#include <atomic>
#include <cstdio>

#include "falcrin_net/api/sk_backend_internal.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "framework/sk_main.h"
#include "framework/timer/timer.h"

namespace {

sk_log_info log_handle;

// Plain counters updated by the transfer code on any thread; relaxed atomics keep the lock-free
// reads free of data races.
std::atomic<uint64_t> uploaded_count{0};
std::atomic<uint64_t> downloaded_count{0};
std::atomic<uint64_t> uploaded_bytes{0};
std::atomic<uint64_t> downloaded_bytes{0};
std::atomic<uint64_t> incoming_connections{0};
std::atomic<uint64_t> outgoing_connections{0};
std::atomic<int> nat_status{0};

// Touched only on the work-loop thread.
sk_serverlog_totals last_totals;
sk_handle_t report_timer = kInvalidHandle;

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

void report_handler(uint64_t handle, void*) {
    if (sk_backend_reportUptime(sk_serverlog_takeReport()) != kBackendOk) {
        std::printf("curl failed \n");
    }
    if (sk_fw_timer_setTime(handle, kServerlogPeriodMs) != 0 || sk_fw_timer_start(handle) != 0) {
        std::printf("set timer failed \n");
    }
}

}  // namespace

int sk_serverlog_init_function() {
    sk_log_initLog(&log_handle, "sk_api");
    sk_backend_initLog();
    sk_fw_registerStartFunction(sk_serverlog_start_function);
    return 0;
}

int sk_serverlog_start_function() {
    sk_backend_uptimeStats first;
    first.box_id = own_box_id();
    first.interval = 1;
    first.is_unnated = sk_serverlog_isUnnated(nat_status.load(std::memory_order_relaxed));
    if (sk_backend_reportUptime(first) != kBackendOk) std::printf("initial curl failed \n");

    report_timer = sk_fw_timer_create_fusk(kServerlogPeriodMs, report_handler, nullptr, 0,
                                           "serverlog_manageLogging");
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

int sk_serverlog_isUnnated(int status) {
    int m = std::min(status & 15, 2);
    return m % 2 == 0 ? 1 : 0;
}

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
    r.interval = kServerlogInterval;
    r.is_unnated = sk_serverlog_isUnnated(nat);
    r.in_conn = in_conn;
    r.out_conn = out_conn;
    *last = now;
    return r;
}

sk_backend_uptimeStats sk_serverlog_takeReport() {
    uint64_t in_conn = incoming_connections.exchange(0, std::memory_order_relaxed);
    uint64_t out_conn = outgoing_connections.exchange(0, std::memory_order_relaxed);
    return sk_serverlog_makeReport(current_totals(), &last_totals, in_conn, out_conn,
                                   nat_status.load(std::memory_order_relaxed), own_box_id());
}

void sk_serverlog_resetForTest() {
    for (auto* c : {&uploaded_count, &downloaded_count, &uploaded_bytes, &downloaded_bytes,
                    &incoming_connections, &outgoing_connections}) {
        c->store(0);
    }
    nat_status.store(0);
    last_totals = {};
    report_timer = kInvalidHandle;
}
