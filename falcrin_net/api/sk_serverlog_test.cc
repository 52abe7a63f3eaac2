#include "falcrin_net/api/sk_serverlog.h"

#include <gtest/gtest.h>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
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
    sk_backend_uptimeStats r = sk_serverlog_makeReport({10, 20, 1000, 2000}, &last, 3, 4, 1, "B");
    EXPECT_EQ(r.upc, 10u);
    EXPECT_EQ(r.downb, 2000u);
    EXPECT_EQ(r.interval, 1800);
    EXPECT_EQ(r.is_unnated, 0);
    EXPECT_EQ(r.in_conn, 3u);
    EXPECT_EQ(r.out_conn, 4u);
    EXPECT_EQ(r.box_id, "B");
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
    sk_backend_uptimeStats r = sk_serverlog_takeReport();
    EXPECT_EQ(r.upc, 2u);
    EXPECT_EQ(r.upb, 150u);
    EXPECT_EQ(r.downc, 1u);
    EXPECT_EQ(r.downb, 7u);
    EXPECT_EQ(r.in_conn, 1u);
    EXPECT_EQ(r.out_conn, 2u);
    EXPECT_EQ(r.is_unnated, 0);
    sk_serverlog_countDownload(3);
    r = sk_serverlog_takeReport();
    EXPECT_EQ(r.upc, 0u);
    EXPECT_EQ(r.downb, 3u);
    EXPECT_EQ(r.in_conn, 0u);
    EXPECT_EQ(r.out_conn, 0u);
    sk_serverlog_resetForTest();
}

TEST(Serverlog, StartWithBackendDownStillArmsTheTimer) {
    std::string doc = "<config><sk_api><statBaseUrl>http://127.0.0.1:1/skstats/</statBaseUrl>"
                      "</sk_api></config>";
    ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
    sk_fw_timer_init_function();
    sk_serverlog_resetForTest();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sk_serverlog_start_function(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "initial curl failed \n");
    EXPECT_EQ(sk_fw_timer_count(), 1);
    EXPECT_GT(sk_fw_timer_nextExpiryMs(kServerlogPeriodMs + 1000), kServerlogPeriodMs - 60000);
    sk_fw_timer_stop_function();
    sk_serverlog_resetForTest();
    sk_log_reset();
    configFile_reset();
}

}  // namespace
