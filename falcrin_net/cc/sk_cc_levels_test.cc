/*
 * Tests the per-level tables, how sk_cc_readSettings() reads and repairs them, the closeness
 * weights, the minimum ping span and the exchange period ramp. Each case builds an in-memory
 * configuration through configure() and rereads the settings. TearDown restores the built-in
 * defaults and clears the configuration, so no test sees the values of another.
 */
#include "falcrin_net/cc/sk_cc_levels.h"

#include <gtest/gtest.h>

#include <string>

#include "falcrin_net/cc/cc_test_support.h"
#include "falcrin_net/util/configfile.h"

namespace {

// Wraps the text in an `sk_cc` section and gives an empty second document, then rereads every
// setting from scratch.
void configure(const std::string& cc) {
    configFile_initFromStrings("<config><sk_cc>" + cc + "</sk_cc></config>", "<config/>");
    sk_cc_readSettings();
}

class CcLevels : public ::testing::Test {
  protected:
    void TearDown() override {
        sk_cc_resetSettings();
        configFile_reset();
    }
};

// The expected values follow from make_table. Level 12 gives threshold 340-240=100, up limit
// 1360-960=400, exchange number 680-480=200 and closeness 90+120=210. Levels 0 and 17 give -1 from
// every table, but their period falls back to level 16's 60000.
TEST_F(CcLevels, BuiltInTablesAndTheLevelGuard) {
    configure("");
    struct Case {
        int level, threshold, up_limit, exchange, closeness, period;
    } cases[] = {
        {1, 320, 1280, 640, 100, 600000}, {12, 100, 400, 200, 210, 1200000},
        {16, 20, 80, 40, 250, 60000},     {0, -1, -1, -1, -1, 60000},
        {17, -1, -1, -1, -1, 60000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sk_cc_getClusterSizeThreshold(c.level), c.threshold) << c.level;
        EXPECT_EQ(sk_cc_getClusterSizeUpLimit(c.level), c.up_limit) << c.level;
        EXPECT_EQ(sk_cc_getMaxAliveListExchangeNumber(c.level), c.exchange) << c.level;
        EXPECT_EQ(sk_cc_getClosenessThreshold(c.level), c.closeness) << c.level;
        EXPECT_EQ(sk_cc_getExchangeBasePeriod(c.level), c.period) << c.level;
    }
}

TEST_F(CcLevels, TablesAreReadAndFixedUpSoThresholdBelowExchangeBelowUpLimit) {
    // Level 1 has exchange 50, which is at or below threshold 100, so it becomes 101; up limit 60
    // is then at or below 101, so it becomes 102. Level 3 keeps exchange 125, but up limit 120
    // becomes 126. Level 2 needs no repair and keeps 500.
    configure(
        "<clusterSizeThreshold>100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,"
        "100</clusterSizeThreshold>"
        "<maxAliveListExchangeNumber>50,125,125,125,125,125,125,125,125,125,125,125,125,125,125,"
        "125</maxAliveListExchangeNumber>"
        "<clusterSizeUpLimit>60,500,120,500,500,500,500,500,500,500,500,500,500,500,500,"
        "500</clusterSizeUpLimit>"
        "<closenessThreshold> 1,2,3</closenessThreshold>");  // too short: defaults stay
    EXPECT_EQ(sk_cc_getClusterSizeThreshold(1), 100);
    EXPECT_EQ(sk_cc_getMaxAliveListExchangeNumber(1), 101);
    EXPECT_EQ(sk_cc_getClusterSizeUpLimit(1), 102);
    EXPECT_EQ(sk_cc_getClusterSizeUpLimit(2), 500);
    EXPECT_EQ(sk_cc_getClusterSizeUpLimit(3), 126);
    // The closeness row has only three numbers, so the whole default row stays: 100 at level 1 and
    // 250 at level 16.
    EXPECT_EQ(sk_cc_getClosenessThreshold(1), 100);
    EXPECT_EQ(sk_cc_getClosenessThreshold(16), 250);
}

// With the defaults 70/20/10 and a 100 ms ping: a different country gives 70+10=80 and a different
// ISP gives 70+20=90. The weights 50/30/30 sum to 110, so the defaults come back. With 50/25/25
// both give 75. With "x" the ping weight falls back to 70, and 70+25+5=100 is accepted: 75 and 95.
TEST_F(CcLevels, ClosenessWeightsMustSumToHundred) {
    sk_nodeid_t a = sk_cc_test::make_node(NODEID_NODE_TYPE_RN, 1, 0, "SE", 7);
    sk_nodeid_t other_country = sk_cc_test::make_node(NODEID_NODE_TYPE_RN, 2, 0, "NO", 7);
    sk_nodeid_t other_isp = sk_cc_test::make_node(NODEID_NODE_TYPE_RN, 3, 0, "SE", 8);
    struct Case {
        const char* weights;
        int country_100ms, isp_100ms;
    } cases[] = {
        {"", 80, 90},
        {"<closenessWeightPingTime>50</closenessWeightPingTime><closenessWeightISP>30"
         "</closenessWeightISP><closenessWeightCountry>30</closenessWeightCountry>",
         80, 90},
        {"<closenessWeightPingTime>50</closenessWeightPingTime><closenessWeightISP>25"
         "</closenessWeightISP><closenessWeightCountry>25</closenessWeightCountry>",
         75, 75},
        {"<closenessWeightPingTime>x</closenessWeightPingTime><closenessWeightISP>25"
         "</closenessWeightISP><closenessWeightCountry>5</closenessWeightCountry>",
         75, 95},
    };
    for (const Case& c : cases) {
        configure(c.weights);
        EXPECT_EQ(sk_cc_getCloseness(100, &a, &other_country), c.country_100ms) << c.weights;
        EXPECT_EQ(sk_cc_getCloseness(100, &a, &other_isp), c.isp_100ms) << c.weights;
    }
    // The same node is 0 whatever the ping; a negative ping or a null id gives -1.
    EXPECT_EQ(sk_cc_getCloseness(100, &a, &a), 0);
    EXPECT_EQ(sk_cc_getCloseness(-1, &a, &other_isp), -1);
    EXPECT_EQ(sk_cc_getCloseness(5, nullptr, &a), -1);
}

TEST_F(CcLevels, MinPingRequestTimeSpan) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 30}, {"600", 600}, {"3", 15}, {"5", 15},
                 {"6", 6},      {"0", 30},    {"-4", 30}};
    for (const Case& c : cases) {
        configure(c.value ? std::string("<minPingRequestTimeSpan>") + c.value +
                                "</minPingRequestTimeSpan>"
                          : "");
        EXPECT_EQ(sk_cc_settings().minPingRequestTimeSpan, c.expected)
            << (c.value ? c.value : "missing");
    }
}

// Level 1 steps by 600000/120 = 5000 ms per call. periods[119] is the 120th call and reaches
// 600000; later calls stay there. An invalid level uses 60000/120 = 500, and level 12 starts at
// 1200000/120 = 10000.
TEST_F(CcLevels, ExchangePeriodRampsLinearlyToTheBasePeriod) {
    int counter = 0;
    std::vector<int> periods;
    for (int i = 0; i < 125; ++i) periods.push_back(sk_cc_nextExchangePeriod(&counter, 1));
    EXPECT_EQ(periods[0], 5000);
    EXPECT_EQ(periods[1], 10000);
    EXPECT_EQ(periods[2], 15000);
    EXPECT_EQ(periods[118], 595000);
    EXPECT_EQ(periods[119], 600000);
    EXPECT_EQ(periods[124], 600000);
    EXPECT_EQ(counter, kExchangeRampCycles);
    counter = 0;
    EXPECT_EQ(sk_cc_nextExchangePeriod(&counter, NODEID_TRUST_LEVEL_INVALID), 500);
    counter = 0;
    EXPECT_EQ(sk_cc_nextExchangePeriod(&counter, 12), 10000);
}

}  // namespace
