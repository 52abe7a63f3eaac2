// Uptime reporter: one uptime statistics report at start, then one every 30 minutes with what
// the node moved and which connections it saw since the previous report.
//
// The transfer and connection code feed the counters below from any thread; the reporter reads
// them on the work-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "falcrin_net/api/sk_backend.h"

inline constexpr int32_t kServerlogPeriodMs = 1800000;
inline constexpr int kServerlogInterval = 1800;

// --- Set-up
// Registers the log handles of the backend client and registers sk_serverlog_start_function as
// a start function. Returns 0.
int sk_serverlog_init_function();
// Sends the first report (interval 1, all counters 0; "initial curl failed \n" on failure) and
// starts the one-shot timer "serverlog_manageLogging" of 1,800,000 ms. Returns 0. Reports (and
// the router statistics that discovery hands over) are sent by a thread of their own.
int sk_serverlog_start_function();

// Ends the reports: the timer, and the reporting thread (a report still waiting for the backend
// after 2 s is left to finish alone). Returns 0.
int sk_serverlog_stop_function();

// --- Counters fed by the transfer and connection code
void sk_serverlog_countUpload(uint64_t bytes);    // one more uploaded item of `bytes` bytes
void sk_serverlog_countDownload(uint64_t bytes);  // one more downloaded item of `bytes` bytes
void sk_serverlog_countConnection(bool incoming);
// The node's NAT status as discovery learnt it; its low four bits give "is_unnated".
void sk_serverlog_setNatStatus(int status);

// --- Reports (pure; exposed for tests)
struct sk_serverlog_totals {
    uint64_t upc = 0;
    uint64_t downc = 0;
    uint64_t upb = 0;
    uint64_t downb = 0;
};
// 1 when min(status & 15, 2) is even, else 0.
int sk_serverlog_isUnnated(int nat_status);
// The periodic report: differences of `now` against `*last` (which becomes `now`), interval
// 1800, the connection counts given.
sk_backend_uptimeStats sk_serverlog_makeReport(const sk_serverlog_totals& now,
                                               sk_serverlog_totals* last, uint64_t in_conn,
                                               uint64_t out_conn, int nat_status,
                                               const std::string& box_id);
// The report the timer sends: reads and resets the connection counters, advances the totals.
sk_backend_uptimeStats sk_serverlog_takeReport();

// --- Test seam
// Forgets the counters and the timer (without destroying it).
void sk_serverlog_resetForTest();
// Waits until every queued report has been sent (or has failed).
void sk_serverlog_flushForTest();
