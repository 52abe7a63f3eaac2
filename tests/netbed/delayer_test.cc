// The packet delayer on a real link: two network namespaces joined by a veth pair, the delayer
// holding both directions of one end in netfilter queues. Needs root, `ip`, `iptables` and `tc`;
// skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portability/pt_fd.h"
#include "tools/netbed/delay_schedule.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sk::netbed::DelaySchedule;
using sk::pt::UniqueFd;

// --- The schedule alone

TEST(DelaySchedule, HoldsEachPacketWithinItsBoundsAndKeepsOrder) {
    struct Case {
        const char* name;
        int64_t delay_us;
        int64_t jitter_us;
        int64_t gap_us;  // between arrivals
    };
    const Case cases[] = {
        {.name = "fixed", .delay_us = 40000, .jitter_us = 0, .gap_us = 1000},
        {.name = "jitter, sparse", .delay_us = 40000, .jitter_us = 10000, .gap_us = 30000},
        // Back to back: a later packet may not overtake, so it waits for the one ahead.
        {.name = "jitter, dense", .delay_us = 40000, .jitter_us = 10000, .gap_us = 10},
        {.name = "jitter above delay is cut", .delay_us = 5000, .jitter_us = 9000, .gap_us = 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelaySchedule s(c.delay_us, c.jitter_us, 7);
        const int64_t jitter = std::min(c.jitter_us, c.delay_us);
        int64_t previous_due = 0;
        int64_t lowest = INT64_MAX, highest = 0;
        for (uint32_t id = 0; id < 2000; ++id) {
            const int64_t now = 1000000 + id * c.gap_us;
            const int64_t due = s.hold(id, now);
            EXPECT_GE(due - now, c.delay_us - jitter);
            EXPECT_LE(due - now, c.delay_us + jitter);
            EXPECT_GE(due, previous_due);
            previous_due = due;
            lowest = std::min(lowest, due - now);
            highest = std::max(highest, due - now);
        }
        if (jitter > 0 && c.gap_us > 2 * jitter) {
            // Sparse packets show the whole spread.
            EXPECT_LT(lowest, c.delay_us - jitter / 2);
            EXPECT_GT(highest, c.delay_us + jitter / 2);
        }
        // Released in arrival order, none before its time.
        std::vector<uint32_t> order;
        EXPECT_FALSE(s.release(1000000));
        for (int64_t t = 1000000; s.held() > 0; t += 500)
            while (auto id = s.release(t)) order.push_back(*id);
        ASSERT_EQ(order.size(), 2000u);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

// --- On a real link

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `fn` on a thread that has entered the named network namespace: the sockets it makes
// belong to that namespace.
template <class F>
auto in_namespace(const std::string& ns, F fn) {
    return std::async(std::launch::async, [ns, fn]() {
        UniqueFd nsfd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        if (nsfd.get() < 0 || ::setns(nsfd.get(), CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + ns);
        return fn();
    });
}

constexpr const char* kNear = "198.18.250.1";
constexpr const char* kFar = "198.18.250.2";
constexpr int kPort = 4040;

class DelayedLink : public ::testing::Test {
  protected:
    void SetUp() override {
        delayer_ = fs::path(SK_BINARY_DIR) / "skyrel-delayer";
        if (::getuid() != 0 || !fs::exists(delayer_) || !sh("ip -V") || !sh("iptables -V") ||
            !sh("tc -V"))
            GTEST_SKIP() << "needs root, ip, iptables, tc and skyrel-delayer";
        const std::string tag = std::to_string(::getpid());
        near_ = "nbdl" + tag + "n";
        far_ = "nbdl" + tag + "f";
        delayers_[0].ns = near_;
        delayers_[0].dev = "nbn";
        delayers_[1].ns = far_;
        delayers_[1].dev = "nbf";
        dir_ = fs::temp_directory_path() / ("nb_delayer_" + tag);
        fs::create_directories(dir_);
        ASSERT_TRUE(sh("ip netns add " + near_));
        ASSERT_TRUE(sh("ip netns add " + far_));
        ASSERT_TRUE(sh("ip -n " + near_ + " link add nbn type veth peer name nbf netns " + far_));
        ASSERT_TRUE(sh("ip -n " + near_ + " addr add " + kNear + "/24 dev nbn"));
        ASSERT_TRUE(sh("ip -n " + far_ + " addr add " + kFar + "/24 dev nbf"));
        for (const std::string& ns : {near_, far_}) {
            ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
            ASSERT_TRUE(sh("ip -n " + ns + " link set " + (ns == near_ ? "nbn" : "nbf") + " up"));
        }
    }

    void TearDown() override {
        stop_delayer();
        if (!near_.empty()) {
            sh("ip netns del " + near_);
            sh("ip netns del " + far_);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Delays what arrives at each end by `delay_ms` +- `jitter_ms`, as the test networks do:
    // a delayer per end holds that end's incoming packets (queue 2). Only incoming packets: a
    // packet held on its way out still counts against its sending socket, whose small-queue
    // limit would then stall the connection (a link does not do that).
    void delay(double delay_ms, double jitter_ms) {
        const std::string q = "2:" + std::to_string(delay_ms) + ":" + std::to_string(jitter_ms);
        for (Delayer& d : delayers_) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            d.pid = ::fork();
            if (d.pid == 0) {
                ::dup2(out[1], 1);
                ::close(out[0]);
                ::close(out[1]);
                ::execlp("ip", "ip", "netns", "exec", d.ns.c_str(), delayer_.c_str(), "--seed", "3",
                         q.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            d.out.reset(out[0]);
            ASSERT_NE(read_line(d, 10).find("READY"), std::string::npos);
            ASSERT_TRUE(sh("ip netns exec " + d.ns + " iptables -t raw -A PREROUTING -i " + d.dev +
                           " -j NFQUEUE --queue-num 2"));
        }
    }

    // Stops the delayers and returns their statistics lines.
    std::string stop_delayer() {
        std::string all;
        for (Delayer& d : delayers_) {
            if (d.pid <= 0) continue;
            sh("ip netns exec " + d.ns + " iptables -t raw -F PREROUTING");
            ::kill(d.pid, SIGTERM);
            ::waitpid(d.pid, nullptr, 0);
            d.pid = -1;
            std::string line;
            while (!(line = read_line(d, 5)).empty())
                all += (d.dev == "nbn" ? "near " : "far ") + line;
            d.out.reset();
        }
        return all;
    }

    struct Delayer {
        std::string ns;
        std::string dev;
        pid_t pid = -1;
        UniqueFd out;
    };

    static std::string read_line(Delayer& d, int seconds) {
        std::string line;
        char c = 0;
        pollfd p{d.out.get(), POLLIN, 0};
        while (::poll(&p, 1, seconds * 1000) == 1 && ::read(d.out.get(), &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

    // Packets the kernel queues of both ends dropped (queue full or no reader).
    long long queue_drops() {
        long long drops = 0;
        for (const Delayer& d : delayers_) {
            sh("ip netns exec " + d.ns + " cat /proc/net/netfilter/nfnetlink_queue > " +
               (dir_ / "q").string());
            std::istringstream rows(read_all(dir_ / "q"));
            std::string row;
            while (std::getline(rows, row)) {
                // queue, portid, waiting, copy mode, copy range, dropped, user dropped, id, 1
                std::istringstream f(row);
                long long v[7] = {};
                for (long long& x : v) f >> x;
                drops += v[5] + v[6];
            }
        }
        return drops;
    }

    // Round trips of `count` UDP datagrams from the near end to an echo at the far end, in ms.
    std::vector<double> round_trips(int count) {
        auto echo = in_namespace(far_, [] {
            UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            inet_pton(AF_INET, kFar, &a.sin_addr);
            if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
            char buf[64];
            // Ends on a datagram "end" or after 10 s without one.
            while (true) {
                pollfd p{s.get(), POLLIN, 0};
                if (::poll(&p, 1, 10000) != 1) return false;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(s.get(), buf, sizeof buf, 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n == 3 && std::string(buf, 3) == "end") return true;
                ::sendto(s.get(), buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        auto probe = in_namespace(near_, [count] {
            std::vector<double> rtts;
            UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            inet_pton(AF_INET, kFar, &a.sin_addr);
            ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            for (int i = 0; i < count + 20 && static_cast<int>(rtts.size()) < count; ++i) {
                const auto sent = Clock::now();
                ::send(s.get(), &i, sizeof i, 0);
                // Answers of earlier, timed-out probes are skipped by their number.
                int got = -1;
                pollfd p{s.get(), POLLIN, 0};
                while (got != i && ::poll(&p, 1, 2000) == 1)
                    if (::recv(s.get(), &got, sizeof got, 0) != sizeof got) got = -1;
                if (got == i)
                    rtts.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            ::send(s.get(), "end", 3, 0);
            return rtts;
        });
        std::vector<double> rtts = probe.get();
        echo.get();
        return rtts;
    }

    // Seconds to send `bytes` over TCP from the near end to the far end.
    double transfer(size_t bytes) {
        std::promise<void> listening;
        auto sink = in_namespace(far_, [bytes, &listening] {
            UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
            const int one = 1;
            ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            inet_pton(AF_INET, kFar, &a.sin_addr);
            ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(l.get(), 1);
            listening.set_value();
            UniqueFd c(::accept(l.get(), nullptr, nullptr));
            std::vector<char> buf(1 << 16);
            size_t got = 0;
            while (got < bytes) {
                const ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            return got;
        });
        listening.get_future().wait();
        auto source = in_namespace(near_, [bytes] {
            UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            inet_pton(AF_INET, kFar, &a.sin_addr);
            if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1.0;
            std::vector<char> buf(1 << 16, 'x');
            const auto start = Clock::now();
            size_t sent = 0;
            while (sent < bytes) {
                const ssize_t n =
                    ::send(s.get(), buf.data(), std::min(buf.size(), bytes - sent), 0);
                if (n <= 0) return -1.0;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(s.get(), SHUT_WR);
            char c;
            ::recv(s.get(), &c, 1, 0);  // the far end closes once it has everything
            return std::chrono::duration<double>(Clock::now() - start).count();
        });
        const double seconds = source.get();
        EXPECT_EQ(sink.get(), bytes);
        return seconds;
    }

    fs::path delayer_;
    fs::path dir_;
    std::string near_, far_;
    Delayer delayers_[2];
};

TEST_F(DelayedLink, RoundTripTakesTheDelayBothWaysWithJitterInItsBounds) {
    struct Case {
        double delay_ms;
        double jitter_ms;
    };
    for (const Case c : {Case{20, 0}, Case{30, 10}}) {
        SCOPED_TRACE(testing::Message() << c.delay_ms << " ms +- " << c.jitter_ms);
        delay(c.delay_ms, c.jitter_ms);
        const std::vector<double> rtts = round_trips(40);
        const std::string stats = stop_delayer();
        ASSERT_GE(rtts.size(), 35u) << stats;
        // Each end holds what it receives: a round trip waits twice.
        const double low = 2 * (c.delay_ms - c.jitter_ms);
        const double high = 2 * (c.delay_ms + c.jitter_ms);
        // Never early. A loaded machine can only add to a round trip, so the bound above is
        // asked of the fastest of them: the link itself adds no more than its delay.
        for (double rtt : rtts) EXPECT_GE(rtt, low - 0.5);
        const auto [lo, hi] = std::minmax_element(rtts.begin(), rtts.end());
        EXPECT_LE(*lo, high + 20);
        if (c.jitter_ms > 0) {
            EXPECT_GE(*hi - *lo, c.jitter_ms) << "no visible jitter";
        }
        const double mean = std::accumulate(rtts.begin(), rtts.end(), 0.0) / rtts.size();
        std::printf("delay %.0f +- %.0f ms: round trips %.1f .. %.1f ms, mean %.1f ms\n%s",
                    c.delay_ms, c.jitter_ms, *lo, *hi, mean, stats.c_str());
    }
}

TEST_F(DelayedLink, KeepsUpWithAHundredMegabitLink) {
    // The near end's uplink is 100 Mbit/s; the same bulk transfer runs once without and once
    // with 5 ms at each end (a 10 ms round trip), and the delayed one must reach most of the plain
    // one's rate and lose nothing in its queues (a delayer that falls behind shows as queue drops
    // and a low rate).
    ASSERT_TRUE(sh("ip netns exec " + near_ +
                   " tc qdisc add dev nbn root tbf rate 100mbit burst 128kb latency 50ms"));
    constexpr size_t kBytes = 48 << 20;
    const double plain = transfer(kBytes);
    ASSERT_GT(plain, 0);
    delay(5, 0);
    const double delayed = transfer(kBytes);
    const long long drops = queue_drops();
    const std::string stats = stop_delayer();
    ASSERT_GT(delayed, 0);
    const double plain_mbit = kBytes * 8 / plain / 1e6;
    const double delayed_mbit = kBytes * 8 / delayed / 1e6;
    std::printf("100 Mbit/s link: plain %.1f Mbit/s, 5 ms each way %.1f Mbit/s (%.2f)\n%s",
                plain_mbit, delayed_mbit, delayed_mbit / plain_mbit, stats.c_str());
    EXPECT_EQ(drops, 0);
    EXPECT_GE(delayed_mbit / plain_mbit, 0.7);
}

}  // namespace
