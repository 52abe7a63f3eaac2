// Attacks on a regular node of a local network, each as one row of what an attacker tried, beside
// the honest use that must keep working: a peer that logs in itself floods the node with index
// updates and with connections that hold half-sent frames; web pages in the viewer's browser and
// slow local clients go at the node's local HTTP service; the media center still plays through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/balance/indexfile.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull_wire.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/fake_peer_testing.h"
#include "tests/http/movie_network.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sk::fw::testing::connect_peer;
using sk::fw::testing::PeerSession;

const std::string kCrid = "c-000000779-b000125-hostile";
// ss .1, bs1 .2, rn1 .3; the attacker's addresses are in 127.0.87.0/24.
const std::string kBase = "127.0.86.1";
const std::string kNode = "127.0.86.3";
const std::string kHostHeader = kNode + ":50726";
constexpr uint16_t kPeerPort = 42042;
constexpr int kNetId = 17;
constexpr long kSlackKib = 16 * 1024;

struct Answer {
    int code = 0;
    std::string head;
    std::string body;
};

// A connection to the node's local HTTP service from `source` (the access list admits the
// node's own address), reads waiting at most 60 s; invalid when it cannot be made.
sk::pt::UniqueFd connect_http(const std::string& source = kNode) {
    sk::pt::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, kNode.c_str(), &to.sin_addr);
    to.sin_port = htons(50726);
    timeval tv{60, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        s.reset();
    return s;
}

// One HTTP exchange from `source` with the given Host header (none when nullopt), reading until
// the service closes.
Answer http(const std::string& target, std::optional<std::string> host = kHostHeader,
            const std::vector<std::string>& headers = {}, const std::string& source = kNode) {
    Answer a;
    sk::pt::UniqueFd s = connect_http(source);
    if (!s) return a;
    std::string req = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n";
    if (host) req += "Host: " + *host + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return a;
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(s.get(), buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    std::sscanf(a.head.c_str(), "HTTP/1.1 %d", &a.code);
    return a;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

sk_nodeid_t regular_node_id() {
    sk_nodeid_t id{};
    sk_nodeid_create(&id, NODEID_NODE_TYPE_RN, kNetId);
    sk_boxid_t box{};
    sk_boxid_createIntermediate(&box);
    sk_nodeid_set_boxid(&id, &box);
    sk_nodeid_set_global_ip(&id, 0x7f005701u);  // 127.0.87.1
    sk_nodeid_set_global_tcp_port(&id, kPeerPort);
    return id;
}

// The slice files of a node's store and the size of its files table.
std::map<std::string, uintmax_t> store_of(const fs::path& node) {
    std::map<std::string, uintmax_t> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node / "store" / "sk_storage", ec))
        files[e.path().filename().string()] = e.file_size(ec);
    files["<files table>"] = fs::file_size(node / "db" / "sk_sdb" / "files", ec);
    return files;
}

// True once the node has closed `fd` (end of stream or reset), false after `limit` (checked at
// least once).
bool closed_by_peer(int fd, std::chrono::steady_clock::time_point limit) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) {
            char b[4096];
            const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
        if (left <= 0) return false;
    }
}

class HostileNetwork : public sk_movie_net::MovieNetworkTest {
  protected:
    HostileNetwork() : MovieNetworkTest(kBase, "sk_hostile", kCrid) {
        filler_bytes_ = 1 << 20;
        // A deadline short enough that the rows wait little for it, long enough that a slow
        // machine opens 512 attacking connections within it.
        net_args_ = {"--set", "sk_conn/frame_deadline_ms=15000"};
    }
    void SetUp() override {
        // Well over a thousand sockets at once.
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        MovieNetworkTest::SetUp();
    }
    fs::path node_dir() const { return root_ / "net" / "rn1"; }
};

TEST_F(HostileNetwork, AttacksAreRefusedWhileTheLocalPlayerStillPlays) {
    ASSERT_NO_FATAL_FAILURE(start_network());
    const pid_t rn1 = net_->pid("rn1");
    ASSERT_GT(rn1, 0);
    const sk_nodeid_t attacker = regular_node_id();

    // Row 4: index updates of 1,200 made-up contents from a plain regular node: answered, kept
    // nowhere. Beside it a content the node was asked about first: its update is kept.
    {
        auto peer = connect_peer("127.0.87.1", kNode, kPeerPort, attacker);
        ASSERT_TRUE(peer) << "the attacker could not log in";
        const auto before = store_of(node_dir());
        IndexFilePtr index(indexfile_create(kCrid.c_str()));
        indexfile_add(&attacker, index.get(), skcTime_nowSec());
        int length = 0;
        const char* text = indexfile_getAscii(index.get(), &length);
        auto update = [&](const std::string& crid) {
            std::vector<uint8_t> p(kPullCridField + static_cast<size_t>(length));
            pullWire_putCrid(p.data(), crid);
            std::memcpy(p.data() + kPullCridField, text, static_cast<size_t>(length));
            return peer->encode("87", p);
        };
        std::vector<uint8_t> flood;
        for (int i = 0; i < 1200; ++i) {
            char crid[64];
            std::snprintf(crid, sizeof crid, "c-%09d-b%06d-madeup", 900000 + i, i);
            const auto f = update(crid);
            flood.insert(flood.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(peer->send_bytes(flood.data(), flood.size()));
        for (int i = 0; i < 1200; ++i) {
            const auto answer = peer->read_frame();
            ASSERT_TRUE(answer) << "answer " << i;
            ASSERT_EQ(answer->type, "86");
        }
        const std::string asked = "c-000000780-b000126-asked";
        std::vector<uint8_t> request(kPullCridField);
        pullWire_putCrid(request.data(), asked);
        ASSERT_TRUE(peer->write_frame("62", request));
        ASSERT_TRUE(peer->read_frame());
        // The files table is saved a second after a change at the latest.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(store_of(node_dir()), before) << "refused, store unchanged";
        const auto f = update(asked);
        ASSERT_TRUE(peer->send_bytes(f.data(), f.size()));
        ASSERT_TRUE(peer->read_frame());
        EXPECT_TRUE(net_->poll_until(std::chrono::seconds(10), [&] {
            return store_of(node_dir()).size() == before.size() + 1;
        })) << "the asked-about one is kept";
        EXPECT_EQ(count(net_->log("rn1"), "sk_balance/max_index_only_contents is 0"), 1u);
    }

    // Row 6 begins: eight local clients each take a worker, sending a header line a second;
    // each gives up after 60 s.
    std::atomic<int> slow_open{0};
    std::atomic<int> slow_ended{0};
    std::atomic<int> slow_cut{0};
    auto slow_client = [&] {
        sk::pt::UniqueFd s = connect_http();
        if (!s) return;
        const std::string start = "GET /test/status HTTP/1.1\r\nHost: " + kHostHeader + "\r\n";
        ::send(s.get(), start.data(), start.size(), MSG_NOSIGNAL);
        ++slow_open;
        const auto limit = Clock::now() + std::chrono::seconds(60);
        for (int line = 0; Clock::now() < limit; ++line) {
            const std::string h = "X-Slow-" + std::to_string(line) + ": 1\r\n";
            if (closed_by_peer(s.get(), Clock::now() + std::chrono::seconds(1)) ||
                ::send(s.get(), h.data(), h.size(), MSG_NOSIGNAL) < 0) {
                ++slow_cut;
                break;
            }
        }
        ++slow_ended;
    };
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i) slow.emplace_back(slow_client);
    ASSERT_TRUE(net_->wait_until(std::chrono::seconds(10), [&] { return slow_open == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The ninth client is answered while the eight still hold their workers (before any of them
    // ends); so is the dashboard.
    const auto asked = Clock::now();
    const Answer ninth = http("/test/status");
    const int ended_when_answered = slow_ended;
    std::printf(
        "row 6: the ninth client answered %d after %lld ms\n", ninth.code,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    EXPECT_EQ(ninth.code, 200);
    EXPECT_FALSE(ninth.body.empty());
    EXPECT_EQ(ended_when_answered, 0);
    EXPECT_EQ(http("/").code, 200);

    // Row 5: 1,200 connections, each logged in and holding 65,000 bytes of a 65,535-byte frame:
    // 60 from one address, then 30 from each of 38 others. The limits refuse what is over them,
    // the deadline closes the rest, and the memory goes back.
    {
        const long base = rss_kib(rn1);
        std::vector<std::unique_ptr<PeerSession>> held;
        size_t from_one = 0;
        for (int i = 0; i < 1200; ++i) {
            const std::string source =
                i < 60 ? "127.0.87.200" : "127.0.87." + std::to_string(2 + (i - 60) / 30);
            auto s = connect_peer(source, kNode, kPeerPort, attacker);
            if (!s) continue;
            const auto f = s->encode("61", std::vector<uint8_t>(65535, 0x42));
            if (!s->send_bytes(f.data(), sk::fw::kFrameHeaderSize + 65000)) continue;
            if (i < 60) ++from_one;
            held.push_back(std::move(s));
        }
        const long peak = rss_kib(rn1);
        // Those the node has not closed yet: a slow machine may open them over more than the
        // deadline, so earlier ones may be gone already.
        size_t open = 0;
        for (const auto& s : held) open += closed_by_peer(s->fd(), Clock::now()) ? 0 : 1;
        std::printf(
            "row 5: %zu of 1200 connections logged in, %zu of them open at once (%zu of 60 from "
            "one address); resident memory %ld KiB before, %ld KiB with them\n",
            held.size(), open, from_one, base, peak);
        EXPECT_LE(open, 512u);
        EXPECT_LE(from_one, 32u);
        // One byte at a time does not keep a frame alive past its deadline.
        std::atomic<bool> trickling{true};
        std::thread trickle([&] {
            const int fd = held.back()->fd();  // the last one in: its idle time has not run out
            const uint8_t byte = 0x42;
            while (trickling && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
        const auto limit = Clock::now() + std::chrono::seconds(60);
        size_t closed = 0;
        for (const auto& s : held) closed += closed_by_peer(s->fd(), limit) ? 1 : 0;
        trickling = false;
        trickle.join();
        EXPECT_EQ(closed, held.size()) << "a frame must arrive whole within its deadline";
        held.clear();
        const std::string log = net_->log("rn1");
        EXPECT_EQ(count(log,
                        "refused: 512 incoming connections are open "
                        "(sk_conn/max_incoming_connections)"),
                  1u);
        EXPECT_EQ(count(log, "(sk_conn/max_incoming_per_address)"), 1u);
        EXPECT_EQ(count(log, "(sk_conn/frame_deadline_ms)"), 1u);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator keeps freed memory in quarantine: measured in Release only.
        (void)base;
        (void)peak;
#else
        EXPECT_GT(peak, base + kSlackKib) << "the attack did not take memory";
        long now = 0;
        EXPECT_TRUE(net_->poll_until(std::chrono::seconds(20),
                                     [&] {
                                         now = rss_kib(rn1);
                                         return now < base + kSlackKib;
                                     }))
            << "memory back under base + 16 MiB: base " << base << " KiB, peak " << peak
            << " KiB, now " << now << " KiB";
        std::printf("row 5: resident memory %ld KiB after they closed\n", now);
#endif
    }

    // Row 6 ends: the slow clients were cut at the header deadline.
    for (auto& t : slow) t.join();
    EXPECT_EQ(slow_cut, 8);

    // The honest media center logs in; rows 3, 3c, 3b from pages in the viewer's browser.
    ASSERT_EQ(http("/falcrin/register?name=viewer&password=viewerpw&savepassword=1").body,
              "<login><result>OK</result></login>");
    const std::string db = (root_ / "backend.db").string();
    auto sql = [&](const std::string& query) {
        return sk_movie_net::run("sqlite3 '" + db + "' \"" + query + "\"");
    };
    std::string user_id = sql("SELECT id FROM users WHERE name='viewer'");
    while (!user_id.empty() && user_id.back() == '\n') user_id.pop_back();
    ASSERT_FALSE(user_id.empty());
    // Player statistics reach the backend only while the node is logged in (and, unlike /list/,
    // they open no movie).
    int probes = 0;
    auto logged_in = [&] {
        const std::string action = "PROBE" + std::to_string(++probes);
        EXPECT_EQ(http("/stats/?action=" + action).code, 200);
        return sql("SELECT count(*) FROM player_stats WHERE action='" + action + "'") == "1\n";
    };
    struct Row {
        const char* what;
        std::string target;
        std::optional<std::string> host;
        std::vector<std::string> headers;
    };
    const std::string foreign = "Origin: http://attacker.example";
    const Row rows[] = {
        {"3: order from a foreign page",
         "/tvod/order?movieid=1&cridid=" + kCrid,
         "attacker.example",
         {foreign}},
        {"3: order through a rebound name",
         "/tvod/order?movieid=1&cridid=" + kCrid,
         "attacker.example:50726",
         {}},
        {"3: order by an image tag of a foreign page",
         "/tvod/order?movieid=1&cridid=" + kCrid,
         kHostHeader,
         {"Sec-Fetch-Site: cross-site"}},
        {"3c: register from a local page on another port",
         "/falcrin/register?name=alice&password=wrong",
         kHostHeader,
         {"Origin: http://localhost:8080", "Sec-Fetch-Site: same-site"}},
        {"3c: register without a Host",
         "/falcrin/register?name=alice&password=wrong",
         std::nullopt,
         {}},
    };
    for (const Row& r : rows) EXPECT_EQ(http(r.target, r.host, r.headers).code, 403) << r.what;
    EXPECT_TRUE(logged_in()) << "3c: the node stays logged in";
    EXPECT_EQ(sql("SELECT count(*) FROM orders"), "0\n") << "3: no order in the backend";
    // 3b: logged out, a foreign page cannot log in with the saved password; the player can.
    EXPECT_EQ(http("/falcrin/login?userid=999").body, "<login><result>FAIL</result></login>");
    EXPECT_EQ(http("/falcrin/login?userid=" + user_id, "attacker.example", {foreign}).code, 403);
    EXPECT_FALSE(logged_in()) << "3b: no login from a foreign page";
    EXPECT_EQ(http("/falcrin/login?userid=" + user_id).body, "<login><result>OK</result></login>");

    // Row 7: CR LF in a URL path reaches the log escaped (the backend call that logs it fails).
    http("/falcrin/view/x%0D%0A2030-01-01T00:00:00%20sk_api%20EMERG%20forged");
    const std::string log = net_->log("rn1");
    EXPECT_EQ(log.find("\n2030-01-01T00:00:00 sk_api EMERG forged"), std::string::npos);
    EXPECT_NE(log.find("x\\x0D\\x0A2030-01-01T00:00:00 sk_api EMERG forged"), std::string::npos);

    // The honest paths: the media center prepares and plays the movie, the manager tests.
    const std::string movie = sk_overlay_test::read_all(clip_);
    bool played = false;
    for (int attempt = 0; attempt < 10 && !played; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        const Answer list = http("/list/?id=1");
        ASSERT_EQ(list.code, 200);
        ASSERT_NE(list.body.find("/watch/" + kCrid), std::string::npos) << list.body;
        played = http("/watch/" + kCrid).body == movie;
    }
    EXPECT_TRUE(played) << "the media center could not play the movie\n" << net_->transcript();
    EXPECT_EQ(http("/test/status", "127.0.0.1:50726").code, 200);
    EXPECT_EQ(http("/test/poll").body, "NOT_STARTED");
}

}  // namespace
