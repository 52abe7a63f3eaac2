// The node dashboard in a real browser: headless Chromium visits every page of a regular node of
// a local network while the node pulls a movie for a player, through dashboard_browser.py.
// Screenshots go to $SK_SCREENSHOT_DIR, else to <build>/tests/dashboard/screenshots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/http/movie_network.h"

namespace {

namespace fs = std::filesystem;
using sk_movie_net::run;

const std::string kCrid = "c-000000779-b000125-dashboard";
// Addresses: ss .1, bs1 .2, rn1 .3 ...
const std::string kBase = "127.0.61.1";
const std::string kNode = "127.0.61.3";
constexpr int kSkipped = 77;
// 512 slices of 256 KiB; on the loopback the holder sends them all in under a second, which a
// page that redraws once a second can miss, so the holder is slowed down (SlowHolder).
constexpr int kContentMb = 128;
// The player reads at about this many bytes a second.
constexpr int kPlayerRate = 16 * 1024 * 1024;

// Sends one GET to the node from its own address. Gives the answer, or only its header block
// with `headOnly`; with `received` the body is counted there instead of kept, until `stop`.
std::string node_get(const std::string& target, bool headOnly = false,
                     std::atomic<bool>* stop = nullptr, std::atomic<uint64_t>* received = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50726);
    ::inet_pton(AF_INET, kNode.c_str(), &a.sin_addr);
    timeval tv{stop != nullptr ? 1 : 60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A small receive buffer: the node cannot run far ahead of a slow player.
    const int rcvbuf = 32768;
    if (received != nullptr) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: " + kNode + ":50726\r\nConnection: close\r\n\r\n";
        ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n > 0) {
                if (received != nullptr) {
                    *received += static_cast<uint64_t>(n);
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / kPlayerRate));
                } else {
                    out.append(buf, static_cast<std::size_t>(n));
                }
                if (headOnly && out.find("\r\n\r\n") != std::string::npos) break;
            } else if (n == 0 || stop == nullptr || stop->load() || errno != EAGAIN) {
                break;
            }
        }
    }
    ::close(s);
    if (headOnly) return out.substr(0, out.find("\r\n\r\n") + 2);
    const std::size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// A slow link to a holder: the process is stopped for 450 ms of every 500 ms until the object
// goes, which makes the pull last a few seconds instead of a fraction of one.
class SlowHolder {
  public:
    explicit SlowHolder(pid_t pid) : pid_(pid) {
        if (pid_ <= 0) return;
        thread_ = std::thread([this] {
            while (!done_) {
                ::kill(pid_, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(450));
                ::kill(pid_, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~SlowHolder() { release(); }
    SlowHolder(const SlowHolder&) = delete;
    SlowHolder& operator=(const SlowHolder&) = delete;
    void release() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

  private:
    pid_t pid_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The movie network of the end-to-end tests with filler bytes for the movie: the player only
// reads bytes, and a large content makes a pull of many slices that lasts long enough to watch.
class DashboardBrowser : public sk_movie_net::MovieNetworkTest {
  protected:
    DashboardBrowser() : MovieNetworkTest(kBase, "sk_dashboard", kCrid) {
        filler_bytes_ = int64_t{kContentMb} << 20;
        net_args_ = {"--set", "sk_api/loglevel=NOTICE", "--set", "sk_pull/loglevel=NOTICE"};
    }
};

TEST_F(DashboardBrowser, PagesShowTheNodeWhileItPullsAMovie) {
    const std::string chromium = run("command -v chromium");
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(start_network());
    ASSERT_GT(net_->pid("bs1"), 0) << net_->transcript();

    const char* dir = std::getenv("SK_SCREENSHOT_DIR");
    const fs::path shots = dir != nullptr
                               ? fs::path(dir)
                               : fs::path(SK_BINARY_DIR) / "tests" / "dashboard" / "screenshots";
    fs::create_directories(shots);
    const fs::path ready = root_ / "browser.ready";
    // The browser first: it is on the stream page before the pull begins.
    std::string report;
    std::atomic<bool> browser_done{false};
    std::thread browser([&] {
        report = run("python3 '" + std::string(SK_SOURCE_ROOT) +
                     "tests/dashboard/dashboard_browser.py' --url 'http://" + kNode +
                     ":50726/' --out '" + shots.string() + "' --ready-file '" + ready.string() +
                     "' 2>&1; echo \"EXIT $?\"");
        browser_done = true;
    });
    for (int i = 0; i < 1200 && !fs::exists(ready) && !browser_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> played{0};
    std::thread player;
    SlowHolder slow(net_->pid("bs1"));
    if (fs::exists(ready)) {
        EXPECT_EQ(node_get("/falcrin/register?name=viewer&password=viewerpw&savepassword=1"),
                  "<login><result>OK</result></login>");
        // The buddy server has just come back: a pull that finds no node yet is answered with
        // an empty movie, and the player prepares the movie again.
        bool opened = false;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_NE(node_get("/list/?id=1").find("/watch/" + kCrid), std::string::npos);
            const std::string head = node_get("/watch/" + kCrid, true);
            opened = head.find(" 200 ") != std::string::npos &&
                     head.find("Content-Length: 0\r\n") == std::string::npos;
        }
        EXPECT_TRUE(opened) << "the node could not open the movie";
        // The player reads the whole movie once, as fast as the node delivers it.
        if (opened)
            player = std::thread([&] { node_get("/watch/" + kCrid, false, &stop, &played); });
    }
    // Once the whole movie is through, the other pages need no slow holder.
    while (!browser_done && played < (uint64_t{kContentMb} << 20))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.release();
    browser.join();
    stop = true;
    if (player.joinable()) player.join();
    std::printf("%s", report.c_str());
    if (report.find("EXIT " + std::to_string(kSkipped)) != std::string::npos)
        GTEST_SKIP() << report;
    EXPECT_NE(report.find("RESULT PASS"), std::string::npos) << report;
    for (const char* page :
         {"node", "overlay", "stream", "stream-pulling", "storage", "replication"})
        EXPECT_TRUE(fs::exists(shots / (std::string("dashboard-") + page + ".png"))) << page;
    EXPECT_GT(played, 0u);
}

}  // namespace
