/*
 * Tests of the uptime reporter: the NAT-bit rule and the report arithmetic on their own, then the
 * live counters, the transfer hooks that init installs, and a start against a loopback listener
 * that accepts the backend request and drops it unanswered. Each test that touches global state
 * resets the counters with sk_serverlog_resetForTest and, at its end, undoes the configuration,
 * hooks and start functions it set up.
 */
#include "falcrin_net/api/sk_serverlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/pull/sk_pull_internal.h"
#include "falcrin_net/util/configfile.h"
#include "framework/nat/discovery.h"
#include "framework/timer/timer.h"

namespace {

TEST(Serverlog, IsUnnatedFromLowFourBits) {
    struct Case {
        int status;
        int expected;
    } cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 1}, {15, 1}, {16, 1}, {17, 0}, {0x21, 0}, {-1, 1}};
    for (const Case& c : cases) EXPECT_EQ(sk_serverlog_isUnnated(c.status), c.expected) << c.status;
}

TEST(Serverlog, ReportsDifferencesSinceThePreviousReport) {
    sk_serverlog_totals last{};
    // With last all zero the first report carries the totals themselves; nat 1 gives is_unnated 0.
    sk_backend_uptimeStats r = sk_serverlog_makeReport({10, 20, 1000, 2000}, &last, 3, 4, 1, "B");
    EXPECT_EQ(r.upc, 10u);
    EXPECT_EQ(r.downb, 2000u);
    EXPECT_EQ(r.interval, 1800);
    EXPECT_EQ(r.is_unnated, 0);
    EXPECT_EQ(r.in_conn, 3u);
    EXPECT_EQ(r.out_conn, 4u);
    EXPECT_EQ(r.box_id, "B");
    // Against last, which is now {10, 20, 1000, 2000}: 15-10, 20-20, 1500-1000 and 2600-2000, and
    // nat 2 gives is_unnated 1.
    r = sk_serverlog_makeReport({15, 20, 1500, 2600}, &last, 0, 0, 2, "B");
    EXPECT_EQ(r.upc, 5u);
    EXPECT_EQ(r.downc, 0u);
    EXPECT_EQ(r.upb, 500u);
    EXPECT_EQ(r.downb, 600u);
    EXPECT_EQ(r.is_unnated, 1);
    EXPECT_EQ(last.downb, 2600u);
}

TEST(Serverlog, TakeReportReadsAndResetsTheCounters) {
    sk_serverlog_resetForTest();
    sk_serverlog_countUpload(100);
    sk_serverlog_countUpload(50);
    sk_serverlog_countDownload(7);
    sk_serverlog_countConnection(true);
    sk_serverlog_countConnection(false);
    sk_serverlog_countConnection(false);
    sk_serverlog_setNatStatus(1);
    // Two uploads of 100 and 50 bytes give upc 2 and upb 150.
    sk_backend_uptimeStats r = sk_serverlog_takeReport();
    EXPECT_EQ(r.upc, 2u);
    EXPECT_EQ(r.upb, 150u);
    EXPECT_EQ(r.downc, 1u);
    EXPECT_EQ(r.downb, 7u);
    EXPECT_EQ(r.in_conn, 1u);
    EXPECT_EQ(r.out_conn, 2u);
    EXPECT_EQ(r.is_unnated, 0);
    sk_serverlog_countDownload(3);
    // Totals only advanced, so the second report holds just the new download, and the connection
    // counts were zeroed by the first.
    r = sk_serverlog_takeReport();
    EXPECT_EQ(r.upc, 0u);
    EXPECT_EQ(r.downb, 3u);
    EXPECT_EQ(r.in_conn, 0u);
    EXPECT_EQ(r.out_conn, 0u);
    sk_serverlog_resetForTest();
}

// The pull sits below the reporter and counts through the hooks the reporter's init installs: a
// chunk served and one received land in the report like the reporter's own counts.
TEST(Serverlog, InitCountsThePullsTransfers) {
    ASSERT_EQ(configFile_initFromStrings("<config/>", ""), 0);
    sk_serverlog_resetForTest();
    // Init installs the pull transfer hooks, so pull_countUpload and pull_countDownload feed the
    // reporter's counters.
    ASSERT_EQ(sk_serverlog_init_function(), 0);
    pull_countUpload(51200);
    pull_countDownload(1000);
    pull_countDownload(24);
    sk_backend_uptimeStats r = sk_serverlog_takeReport();
    EXPECT_EQ(r.upc, 1u);
    EXPECT_EQ(r.upb, 51200u);
    EXPECT_EQ(r.downc, 2u);
    EXPECT_EQ(r.downb, 1024u);
    // With the hooks removed, the pull's counts no longer reach the report.
    sk_pull_setTransferHooks(nullptr, nullptr);
    pull_countUpload(5);
    EXPECT_EQ(sk_serverlog_takeReport().upc, 0u);
    sk_serverlog_resetForTest();
    // Init also registered a discovery hook and a start function; both are undone so later tests
    // start clean.
    sk_fw_discovery_setReportHook(nullptr);
    sk_fw_forgetStartFunctions();
    configFile_reset();
}

// The first report goes out from the reporting thread: start returns while the backend has not
// answered, and a backend that then fails is only reported on standard output.
TEST(Serverlog, StartDoesNotWaitForTheBackendAndArmsTheTimer) {
    // Port 0 in the zeroed address lets the system pick a free loopback port, which getsockname
    // reads back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The backend base URL points at the listener, so the report connects but gets no answer.
    std::string doc =
        "<config><sk_api><statBaseUrl>http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
        "/skstats/</statBaseUrl>"
        "<timeoutMs>20000</timeoutMs></sk_api></config>";
    ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
    sk_fw_timer_init_function();
    sk_serverlog_resetForTest();
    // Captures the printf of the reporting thread, which run_reports flushes after each job.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sk_serverlog_start_function(), 0);
    EXPECT_EQ(sk_fw_timer_count(), 1);
    // The next expiry must be later than a minute short of kServerlogPeriodMs, so the timer was
    // just armed with the full period.
    EXPECT_GT(sk_fw_timer_nextExpiryMs(kServerlogPeriodMs + 1000), kServerlogPeriodMs - 60000);
    // The report is still waiting for the backend: take its connection and close it unanswered.
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ::close(conn);
    // Waits for the failed job to finish, so the captured text is complete.
    sk_serverlog_flushForTest();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "initial curl failed \n");
    ::close(listener);
    EXPECT_EQ(sk_serverlog_stop_function(), 0);
    // Stop destroyed the report timer.
    EXPECT_EQ(sk_fw_timer_count(), 0);
    sk_fw_timer_stop_function();
    sk_serverlog_resetForTest();
    sk_log_reset();
    configFile_reset();
}

}  // namespace
