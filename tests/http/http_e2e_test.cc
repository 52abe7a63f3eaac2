// A media client against the local HTTP service of a regular node on a local network: the node
// pulls an encrypted movie from a buddy server while ffmpeg decodes it from /watch/, after a
// login against skyrel-backend. Also the fixed answers to bad input and to a backend that is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/movie_network.h"

namespace {

namespace fs = std::filesystem;
using sk_movie_net::kBin;
using sk_movie_net::read_all;
using sk_movie_net::run;
using sk_overlay_test::LocalNet;

const std::string kCrid = "c-000000778-b000124-e2etest";
// Addresses: ss .1, bs1 .2, rn1 .3 ...
const std::string kBase = "127.0.21.1";
const std::string kNode = "127.0.21.3";
// The balancing test's network: ss .1, bs1 .2, rn1 .3 ..., its second viewer .40.
const std::string kBalanceBase = "127.0.22.1";
const std::string kBalanceNode = "127.0.22.3";
const std::string kBalanceViewer = "127.0.22.40";

struct Answer {
    bool connected = false;
    std::string raw;
    std::string head;  // status line and headers
    std::string body;
    int code = 0;
};

// One HTTP/1.0-style exchange over a plain socket, from `source` (so that the access list sees
// that address), reading until the server closes.
Answer http(const std::string& method, const std::string& target,
            const std::vector<std::string>& headers = {}, const std::string& source = kNode,
            const std::string& host = kNode, int port = 50726, bool head_only = false) {
    Answer a;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return a;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return a;
    }
    a.connected = true;
    std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    // A Host among `headers` replaces the address asked.
    if (std::none_of(headers.begin(), headers.end(),
                     [](const std::string& h) { return h.starts_with("Host:"); }))
        req += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
        ::close(s);
        return a;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) {
        a.raw.append(buf, static_cast<size_t>(n));
        if (head_only && a.raw.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(s);
    const size_t end = a.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        a.head = a.raw.substr(0, end + 2);
        a.body = a.raw.substr(end + 4);
        std::sscanf(a.head.c_str(), "HTTP/1.1 %d", &a.code);
    }
    return a;
}

bool has_header(const Answer& a, const std::string& line) {
    return a.head.find(line + "\r\n") != std::string::npos;
}

// The frame digests of `input` (everything after the header lines), as ffmpeg computes them.
std::vector<std::string> frame_digests(const std::string& input, const std::string& before = "",
                                       const std::string& after = "") {
    const std::string out = run("ffmpeg -nostdin -loglevel error " + before + " -i '" + input +
                                "' " + after + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> digests;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        digests.push_back(line.substr(line.rfind(',') + 1));
    }
    return digests;
}

class HttpEndToEnd : public sk_movie_net::MovieNetworkTest {
  protected:
    HttpEndToEnd() : MovieNetworkTest(kBase, "sk_http_e2e", kCrid) {}
};
// After playback the viewer keeps the rarest half of the movie in push space and tells the
// others; a second viewer that asks only a node which never watched it finds the first viewer
// through the index and tracking files and pulls from it.
class HttpBalancing : public sk_movie_net::MovieNetworkTest {
  protected:
    HttpBalancing() : MovieNetworkTest(kBalanceBase, "sk_http_balance", kCrid) {
        net_args_ = {"--set", "sk_balance/loglevel=NOTICE"};
    }
    static Answer get(const std::string& target) {
        return http("GET", target, {}, kBalanceNode, kBalanceNode);
    }
};

TEST_F(HttpBalancing, AWatchedMovieIsKeptAnnouncedAndServedToTheNextViewer) {
    ASSERT_NO_FATAL_FAILURE(start_network());
    ASSERT_EQ(get("/falcrin/register?name=viewer&password=viewerpw&savepassword=1").body,
              "<login><result>OK</result></login>");
    const std::string clip = read_all(clip_);
    bool played = false;
    for (int attempt = 0; attempt < 10 && !played; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        get("/list/?id=1");
        played = get("/watch/" + kCrid).body == clip;
    }
    ASSERT_TRUE(played) << "the node could not play the movie";

    // Balancing: "Balancing Done for crid <crid>, trackingline <one character per slice>".
    std::string line;
    for (int i = 0; i < 120 && line.empty(); ++i) {
        const std::string log = net_->log("rn1");
        const std::string done = "Balancing Done for crid " + kCrid + ", trackingline ";
        const size_t at = log.find(done);
        if (at != std::string::npos)
            line = log.substr(at + done.size(), log.find('\n', at) - at - done.size());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(line.empty()) << net_->log("rn1");
    const auto kept = std::count(line.begin(), line.end(), '1');
    EXPECT_GT(kept, 0) << line;
    // At most half of the content (pushify_ratio 2), plus the info slice.
    EXPECT_LE(kept, static_cast<long>(line.size() / 2 + 1)) << line;

    // The second viewer asks rn2, which holds no slice of the movie but has heard of rn1.
    const sk_overlay_test::ViewerPull pulled = sk_overlay_test::pull_as_viewer(
        root_ / "viewer", kBalanceViewer, kCrid, net_->node_id("bs1"), {net_->node_id("rn2")});
    ASSERT_TRUE(pulled.ok) << pulled.output;
    // rn1 fed what it kept.
    EXPECT_GT(pulled.rn, 0) << "bs: " << pulled.bs << ", rn: " << pulled.rn;
}

TEST_F(HttpEndToEnd, FfmpegDecodesAnEncryptedMovieThatTheNodePullsWhileItPlays) {
    ASSERT_NO_FATAL_FAILURE(start_network());
    const std::string clip = read_all(clip_);

    EXPECT_EQ(http("GET", "/falcrin/register?name=viewer&password=viewerpw&savepassword=1").body,
              "<login><result>OK</result></login>");
    // The buddy server has just come back: a pull that finds no node yet is answered with an
    // empty movie, and the player prepares the movie again.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        const Answer list = http("GET", "/list/?id=1");
        ASSERT_EQ(list.code, 200) << list.raw;
        EXPECT_TRUE(has_header(list, "Content-Type: video/x-ms-asf"));
        ASSERT_NE(list.body.find("/watch/" + kCrid), std::string::npos) << list.body;
        const Answer first = http("GET", "/watch/" + kCrid, {}, kNode, kNode, 50726, true);
        opened = first.code == 200 && !has_header(first, "Content-Length: 0");
    }
    ASSERT_TRUE(opened) << "the node could not open the movie";

    const std::string url = "http://" + kNode + ":50726/watch/" + kCrid;
    const auto source = frame_digests(clip_.string());
    ASSERT_GT(source.size(), 400u);
    EXPECT_EQ(frame_digests(url), source);

    // A seek into the middle: ffmpeg asks for a byte range and decodes the same frames.
    const auto seek_source = frame_digests(clip_.string(), "-ss 10", "-frames:v 25");
    ASSERT_EQ(seek_source.size(), 25u);
    EXPECT_EQ(frame_digests(url, "-ss 10", "-frames:v 25"), seek_source);
    const std::string log = read_all(root_ / "net" / "rn1" / "skyrel.log");
    EXPECT_NE(log.find("Movie request for " + kCrid + " from byte "), std::string::npos);
    const std::string request_line = "Movie request for " + kCrid + " from byte ";
    size_t ranged = 0;
    for (size_t at = 0; (at = log.find(request_line, at)) != std::string::npos; ++at) {
        if (log.compare(at + request_line.size(), 2, "0 ") != 0) ++ranged;
    }
    EXPECT_GT(ranged, 0u) << "no range request was served";

    // HEAD and Range answers.
    const Answer head = http("HEAD", "/watch/" + kCrid);
    EXPECT_EQ(head.code, 200);
    EXPECT_TRUE(has_header(head, "Content-Length: 734562304"));
    EXPECT_TRUE(head.body.empty());
    const std::string size = std::to_string(clip.size());
    const Answer range = http("GET", "/watch/" + kCrid, {"Range: bytes=1000-"});
    EXPECT_EQ(range.code, 206);
    EXPECT_TRUE(has_header(
        range, "Content-Range: bytes 1000-" + std::to_string(clip.size() - 1) + "/" + size));
    EXPECT_TRUE(has_header(range, "Content-Length: " + std::to_string(clip.size() - 1000)));
    EXPECT_TRUE(has_header(range, "Accept-Ranges: bytes"));
    EXPECT_TRUE(has_header(range, "Cache-Control: no-cache"));
    EXPECT_TRUE(range.body == clip.substr(1000)) << range.body.size();
    const Answer whole = http("GET", "/watch/" + kCrid);
    EXPECT_TRUE(has_header(whole, "Content-Length: " + size));
    EXPECT_TRUE(whole.body == clip);

    // Player statistics (with the node's id as "boxid") and a rating reach the backend's tables;
    // reading to the end reported EOF.
    EXPECT_EQ(http("GET", "/stats/?action=PLAY&fromtime=0&totime=10&totaltime=20&movie=1").code,
              200);
    EXPECT_EQ(http("GET", "/rate/?rating=4").code, 200);
    const std::string db = (root_ / "backend.db").string();
    const auto query = [&](const std::string& sql) {
        return run("sqlite3 '" + db + "' \"" + sql + "\" 2>/dev/null");
    };
    const bool have_sqlite = !run("command -v sqlite3").empty();
    if (have_sqlite) {
        const std::string box = net_->node_id("rn1");
        ASSERT_FALSE(box.empty());
        EXPECT_EQ(query("SELECT action, crid, totime, totaltime, boxid FROM player_stats WHERE "
                        "action='PLAY'"),
                  "PLAY|" + kCrid + "|10|20|" + box + "\n");
        EXPECT_NE(query("SELECT count(*) FROM player_stats WHERE action='EOF' AND crid='" + kCrid +
                        "' AND boxid='" + box + "'"),
                  "0\n");
        EXPECT_EQ(query("SELECT rating FROM ratings"), "4\n");
    }

    // Bad input: each gives its fixed answer; the node keeps serving.
    struct Row {
        const char* what;
        std::string method, target;
        std::vector<std::string> headers;
        int code;
        std::string header;  // expected header line, or ""
        std::string body;    // expected body, or "*" for any
    } rows[] = {
        {"unknown content",
         "GET",
         "/watch/c-000000001-b000001-unknown",
         {},
         404,
         "Content-Length: 0",
         ""},
        {"malformed range is ignored",
         "GET",
         "/watch/" + kCrid,
         {"Range: bytes=abc-"},
         200,
         "Content-Length: " + size,
         clip},
        {"suffix range is ignored",
         "GET",
         "/watch/" + kCrid,
         {"Range: bytes=-500"},
         200,
         "Content-Length: " + size,
         clip},
        {"range past the end",
         "GET",
         "/watch/" + kCrid,
         {"Range: bytes=" + size + "-"},
         416,
         "Content-Range: bytes */" + size,
         ""},
        {"list without id", "GET", "/list/", {}, 200, "Content-Length: 0", ""},
        {"list head", "HEAD", "/list/?id=1", {}, 200, "Content-Length: 747", ""},
        {"login of an unknown user",
         "GET",
         "/falcrin/login?userid=999",
         {},
         200,
         "",
         "<login><result>FAIL</result></login>"},
        {"register with a wrong password",
         "GET",
         "/falcrin/register?name=viewer&password=wrong",
         {},
         200,
         "",
         "<login><result>FAIL</result></login>"},
        {"unknown route", "GET", "/nothing", {}, 404, "", ""},
        {"test poll before a test",
         "GET",
         "/test/poll",
         {},
         200,
         "Content-Type: text/plain",
         "NOT_STARTED"},
    };
    for (const Row& r : rows) {
        const Answer a = http(r.method, r.target, r.headers);
        EXPECT_EQ(a.code, r.code) << r.what << "\n" << a.head;
        if (!r.header.empty()) {
            EXPECT_TRUE(has_header(a, r.header)) << r.what << "\n" << a.head;
        }
        if (r.body != "*") {
            EXPECT_TRUE(a.body == r.body) << r.what << ": " << a.body.substr(0, 200);
        }
    }
    // Another address of this machine is not on the access list: no answer.
    const Answer other = http("GET", "/test/status", {}, "127.0.0.9");
    EXPECT_TRUE(other.raw.empty()) << other.raw;
    // The saved user logs in again without a password (the users file keeps it).
    const fs::path users = root_ / "net" / "rn1" / "store" / "userfile.txt";
    ASSERT_TRUE(fs::exists(users));
    EXPECT_EQ(fs::status(users).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(users).find("viewerpw"), std::string::npos);

    // Closing the stream reports where its bytes came from: the buddy server fed all the slice
    // files (the content and the slices' headers).
    EXPECT_EQ(http("GET", "/test/stop").body, "OK");
    if (have_sqlite) {
        EXPECT_EQ(query("SELECT totalContentSize = " + size + ", bs_count > " + size +
                        ", rn_count, me_count, rncount_100, rncount_75, rncount_50, rncount_25 "
                        "FROM download_stats WHERE crid='" +
                        kCrid + "'"),
                  "1|1|0|0|1|1|1|1\n");
    }

    // The playlist leads to the node's own address whatever name the request used (asked last:
    // preparing the movie again starts its stream afresh; the failed logins above logged out).
    ASSERT_EQ(http("GET", "/falcrin/register?name=viewer&password=viewerpw").body,
              "<login><result>OK</result></login>");
    const Answer named = http("GET", "/list/?id=1", {"Host: localhost:50726"});
    EXPECT_NE(named.body.find("http://" + kNode + ":50726/watch/" + kCrid), std::string::npos)
        << named.body;
    EXPECT_EQ(named.body.find("localhost"), std::string::npos) << named.body;

    // The backend gone: fixed texts and empty lists, never an HTTP error.
    stop_backend();
    struct Down {
        std::string target, body;
    } down[] = {
        {"/falcrin/register?name=viewer&password=viewerpw",
         "<login><result>ERROR</result></login>"},
        {"/view/menu-list",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list><items></items></list>"},
        {"/falcrin/view/all",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list><items></items></list>"},
        {"/tvod?movieid=1&cridid=" + kCrid, "Cannot get movie status from backend."},
        {"/tvod/order?movieid=1&cridid=" + kCrid, "Cannot send order to backend."},
    };
    for (const Down& d : down) {
        const Answer a = http("GET", d.target);
        EXPECT_EQ(a.code, 200) << d.target;
        EXPECT_EQ(a.body, d.body) << d.target;
    }
    EXPECT_EQ(http("GET", "/test/status").code, 200);
}

}  // namespace
