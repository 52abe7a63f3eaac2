#include "framework/interface/sk_fw_inet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "falcrin_net/util/configfile.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "portability/pt_fd.h"

namespace {

using sk::pt::UniqueFd;

in_addr_t loopback(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

class InetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        configFile_initFromStrings(configFile_builtinDocument(),
                                   "<config><sk_conn><bind_address>127.0.0.9</bind_address>"
                                   "</sk_conn></config>");
        // With 1 ms waits, the failing listener below finishes its retries quickly instead of
        // taking 10 s.
        sk_fw_inet_setRetryWaitForTest(1);
    }
    void TearDown() override {
        configFile_reset();
        sk_fw_inet_setRetryWaitForTest(kListenRetryWaitMs);
    }
};

TEST_F(InetTest, RangeIsCappedAtFiftyAndFilledInRandomOrder) {
    // Sixty ports asked: the sockets take fifty different ports, all among the first fifty.
    const uint16_t first = 47100;
    std::vector<UniqueFd> socks;
    std::set<uint16_t> ports;
    // Each socket stays open in socks, so every later call must find a port that none of the
    // earlier sockets hold.
    for (int i = 0; i < 50; ++i) {
        socks.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(sk_fw_bindSocketPortRange(socks.back().get(), loopback("127.0.0.9"), first, 60),
                  0);
        ports.insert(bound_port(socks.back().get()));
    }
    EXPECT_EQ(ports.size(), 50u);
    EXPECT_EQ(*ports.begin(), first);
    EXPECT_EQ(*ports.rbegin(), first + 49);
    UniqueFd extra(socket(AF_INET, SOCK_STREAM, 0));
    // All 50 usable ports are taken, and ports 50 to 59 of the requested range are never tried, so
    // this call fails.
    EXPECT_EQ(sk_fw_bindSocketPortRange(extra.get(), loopback("127.0.0.9"), first, 60), -1);
}

TEST_F(InetTest, ListenerPrefersItsPreviousPortAndFailsWhenTheRangeIsFull) {
    uint16_t port = 47205;
    UniqueFd a(sk_fw_inet_setupListenSocket(&port, 47200, 3));
    ASSERT_TRUE(a);
    EXPECT_EQ(port, 47205);  // a previous port outside the range is still tried first
    EXPECT_EQ(bound_port(a.get()), 47205);

    std::vector<UniqueFd> range;
    // Three listeners with no previous port fill 47200, 47201 and 47202 between them.
    for (int i = 0; i < 3; ++i) {
        uint16_t p = 0;
        range.emplace_back(sk_fw_inet_setupListenSocket(&p, 47200, 3));
        ASSERT_TRUE(range.back());
        EXPECT_GE(p, 47200);
        EXPECT_LT(p, 47203);
    }
    uint16_t p = 47201;
    // The previous port 47201 and the whole range are taken, so every retry fails and *port is
    // cleared.
    EXPECT_EQ(sk_fw_inet_setupListenSocket(&p, 47200, 3), -1);
    EXPECT_EQ(p, 0);

    // The UDP socket shares the TCP port number on the bind address.
    UniqueFd udp(sk_fw_inet_setupUdpSocket(47205));
    // TCP and UDP ports are separate, so the UDP bind on 47205 does not clash with listener a.
    ASSERT_TRUE(udp);
    EXPECT_EQ(bound_port(udp.get()), 47205);
}

TEST(BandwidthTest, MinuteRecordAveragesItsSixtySeconds) {
    // Stopping first clears any rings left by an earlier test, so the counts start from zero.
    sk_fw_bandwidth_stop_function();
    // The init registers the start function; the counters themselves are what is tested here.
    sk_fw_bandwidth_init_function();
    for (int s = 0; s < 60; ++s) {
        // Second s receives s*10 bytes and sends 120.
        sk_fw_bandwidth_addReceived(static_cast<uint32_t>(s * 10));
        sk_fw_bandwidth_addSent(120);
        if (s == 59) {
            uint32_t highest = 0;
            // Before the last tick, slot 59 is current, so three seconds sum slots 59, 58 and 57:
            // 590+580+570 = 1740.
            EXPECT_EQ(sk_fw_bandwidth_sumReceived(3, &highest), 590u + 580u + 570u);
            EXPECT_EQ(highest, 590u);
        }
        sk_fw_bandwidth_tick();
    }
    const sk_fw_bandwidth_minute m = sk_fw_bandwidth_getMinute(0);
    EXPECT_DOUBLE_EQ(m.sent_per_sec, 120.0);
    EXPECT_DOUBLE_EQ(m.received_per_sec, 295.0);  // (0 + 10 + ... + 590) / 60
    EXPECT_EQ(m.highest_second, 590u);
    // The first minute filled record 0, so the next minute fills record 1.
    EXPECT_EQ(sk_fw_bandwidth_minuteIndex(), 1);
    // The received average of 295 beats the sent average of 120.
    EXPECT_DOUBLE_EQ(sk_fw_bandwidth_highestMinute(), 295.0);
    uint64_t in = 0;
    uint64_t out = 0;
    EXPECT_EQ(sk_fw_bandwidth_getTotals(&in, &out), 0);
    // Totals: 10*(0+1+...+59) = 17700 bytes received and 60*120 = 7200 bytes sent.
    EXPECT_EQ(in, 17700u);
    EXPECT_EQ(out, 7200u);
    EXPECT_EQ(sk_fw_bandwidth_getTotals(nullptr, &out), -1);
    // The new current second starts empty.
    EXPECT_EQ(sk_fw_bandwidth_sumReceived(1, nullptr), 0u);
    sk_fw_bandwidth_stop_function();
}

}  // namespace
