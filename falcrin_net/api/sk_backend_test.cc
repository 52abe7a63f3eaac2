/*
 * Tests the backend web client in two layers: the pure functions (request bodies, escaping, answer
 * parsers, user agent) are called directly and compared with exact texts, and the calls that
 * transfer run against real sockets. For the transfer tests, BackendCallTest writes a
 * configuration document that points both base URLs either at a dead loopback port or at a
 * FixedServer on an ephemeral port. It then searches the log file written to a per-process temp
 * directory. Each test must call configure() before any call that reads the configuration, and
 * TearDown resets log and configuration so later tests start with neither.
 */
#include "falcrin_net/api/sk_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "falcrin_net/api/sk_backend_internal.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"

namespace fs = std::filesystem;

namespace {

// A pre-movie request with only the CRID set: movie and media_prefix stay empty and watch_url
// keeps kBackendDefaultWatchUrl.
sk_backend_preMovieRequest cridOnly(const char* crid) {
    sk_backend_preMovieRequest r;
    r.crid = crid;
    return r;
}

// Every value here appears verbatim in the expected bodies below (id=42, session=abc123, age=30,
// rights=7, gender=F), so changing one means changing those texts too.
sk_backend_session sample_session() {
    sk_backend_session s;
    s.user_id = "42";
    s.session_key = "abc123";
    s.age = "30";
    s.rights = "7";
    s.gender = "F";
    s.location = "SE";
    return s;
}

// --- Bodies

struct BodyCase {
    // Streamed into the failure message so a failing case can be told apart from the others.
    const char* name;
    // Deferred so each body is built inside the comparison loop, after `s` and `pre` exist.
    std::function<std::string()> make;
    const char* expected;
};

TEST(BackendBody, EveryCallFormatsItsFields) {
    sk_backend_session s = sample_session();
    // watch_url is left at its default, so the url field shows kBackendDefaultWatchUrl.
    // media_prefix "/m/" yields black=/m/black.avi and p=/m/pause.flv.
    sk_backend_preMovieRequest pre{.crid = "CR:1", .movie = "7", .media_prefix = "/m/"};
    const BodyCase cases[] = {
        {"login", [] { return sk_backend_loginBody("anna", "pw"); },
         "username=anna&password=pw&location=SE"},
        {"auth", [&] { return sk_backend_authBody(s); }, "id=42&session=abc123&location=SE"},
        {"pre-movie", [&] { return sk_backend_preMovieBody(s, pre); },
         "crid=CR:1&movie=7&id=42&rights=7&location=SE&gender=F&age=30&session=abc123"
         "&url=http://127.0.0.1:50726/watch/&black=/m/black.avi&p=/m/pause.flv"},
        {"payment", [&] { return sk_backend_paymentBody(s, "7", "CR:1"); },
         "userid=42&sessionid=abc123&movieid=7&cridid=CR:1"},
        {"profile", [&] { return sk_backend_profileBody("view=new&page=2", s); },
         "view=new&page=2&age=30&rights=7"},
        {"save time", [] { return sk_backend_saveMovieTimeBody("CR:1", "7", "93", "42"); },
         "crid=CR:1&movie=7&time=93&id=42"},
        {"rating", [] { return sk_backend_ratingBody("42", "7", "4"); }, "id=42&movie=7&rating=4"},
        {"download",
         [] {
             // total_content_size 5000000000 is beyond 32-bit range, so this checks it is written
             // as a full 64-bit number; revision=4066 is appended from kBackendBuildNumber.
             return sk_backend_downloadBody({.crid = "CR:1",
                                             .total_content_size = 5000000000LL,
                                             .bs_count = 1,
                                             .rn_count = 2,
                                             .me_count = 3,
                                             .rncount_100 = 4,
                                             .rncount_75 = 5,
                                             .rncount_50 = 6,
                                             .rncount_25 = 7});
         },
         "crid=CR:1&totalContentSize=5000000000&bs_count=1&rn_count=2&me_count=3&rncount_100=4"
         "&rncount_75=5&rncount_50=6&rncount_25=7&revision=4066"},
        {"player",
         [] {
             // crid "NO CRID" shows that a space becomes %20 rather than '+'.
             return sk_backend_playerBody({.user_id = "42",
                                           .action = "STOP",
                                           .from_time = "1",
                                           .to_time = "2",
                                           .total_time = "3",
                                           .movie = "7",
                                           .crid = "NO CRID",
                                           .session_key = "k",
                                           .box_id = "b",
                                           .ctx_id = "42_1"});
         },
         "userid=42&action=STOP&fromtime=1&totime=2&totaltime=3&movie=7&crid=NO%20CRID"
         "&sessionkey=k&boxid=b&ctxid=42_1"},
        {"router",
         [] {
             // The int flags are written as plain digits; revision comes right after boxid, unlike
             // the download body where it comes last.
             return sk_backend_routerBody({.box_id = "b",
                                           .is_unnated = 1,
                                           .is_upnped = 0,
                                           .model_name = "R",
                                           .model_num = "9",
                                           .manufacturer = "M",
                                           .major = "1",
                                           .minor = "0"});
         },
         "boxid=b&revision=4066&is_unnated=1&is_upnped=0&model_name=R&model_num=9"
         "&manufacturer=M&major=1&minor=0"},
        {"uptime",
         [] {
             // upb is the largest uint64_t value (18446744073709551615), which checks unsigned
             // formatting with no sign and no truncation.
             return sk_backend_uptimeBody({.box_id = "b",
                                           .upc = 1,
                                           .downc = 2,
                                           .upb = 18446744073709551615ULL,
                                           .downb = 4,
                                           .interval = 1800,
                                           .is_unnated = 0,
                                           .in_conn = 5,
                                           .out_conn = 6});
         },
         "boxid=b&upc=1&downc=2&upb=18446744073709551615&downb=4&interval=1800&revision=4066"
         "&is_unnated=0&in_conn=5&out_conn=6"},
    };
    // A single loop so one malformed body does not hide the others.
    for (const BodyCase& c : cases) EXPECT_EQ(c.make(), c.expected) << c.name;
}

// '&', '=', '+', '%' and space are all percent-escaped, so "a&admin=1" stays the single username
// value. The "%s" inside the password comes out as %25s, so values are never read as format text.
TEST(BackendBody, ValuesCannotAddFields) {
    EXPECT_EQ(sk_backend_loginBody("a&admin=1", "p=q+r%s 50%"),
              "username=a%26admin%3D1&password=p%3Dq%2Br%25s%2050%25&location=SE");
    // Bytes at or above 0x80, newline, '#' and '?' are escaped, with uppercase hex digits.
    EXPECT_EQ(sk_backend_escape("\xc3\xa5\n#?"), "%C3%A5%0A%23%3F");
}

// --- Answers

TEST(BackendAnswer, Login) {
    // Expected result plus the two session fields checked for every body; the remaining fields are
    // checked only for the first case.
    struct Case {
        const char* body;
        int result;
        const char* user_id;
        const char* key;
    } cases[] = {
        {"<access_root><session_key>S1</session_key><user_id>42</user_id><user_sex>M</user_sex>"
         "<user_age>30</user_age><rights>7</rights></access_root>",
         kBackendOk, "42", "S1"},
        {"<?xml version=\"1.0\"?><reply><access_root><user_id>5</user_id></access_root></reply>",
         kBackendOk, "5", ""},
        {"<error_root><error>bad password</error></error_root>", kBackendRefused, "", ""},
        {"<reply><unexpected/></reply>", kBackendFailed, "", ""},
        {"<access_root><session_key>", kBackendFailed, "", ""},
        {"", kBackendFailed, "", ""},
        {"\x00\xff garbage", kBackendFailed, "", ""},
    };
    // The second case shows that access_root is found when nested under another root, and that a
    // missing session_key leaves the field empty while the result is still kBackendOk.
    for (const Case& c : cases) {
        sk_backend_loginAnswer a = sk_backend_parseLogin(c.body);
        EXPECT_EQ(a.result, c.result) << c.body;
        EXPECT_EQ(a.session.user_id, c.user_id) << c.body;
        EXPECT_EQ(a.session.session_key, c.key) << c.body;
    }
    // user_sex fills gender and user_age fills age; only this first case carries them.
    sk_backend_loginAnswer full = sk_backend_parseLogin(cases[0].body);
    EXPECT_EQ(full.session.gender, "M");
    EXPECT_EQ(full.session.age, "30");
    EXPECT_EQ(full.session.rights, "7");
}

// An error_root anywhere in the document gives kBackendRefused; a well-formed body without one
// gives kBackendOk whatever its other elements say.
TEST(BackendAnswer, AuthAndContentList) {
    EXPECT_EQ(sk_backend_parseAuth("<auth_root><result>OK</result></auth_root>"), kBackendOk);
    EXPECT_EQ(sk_backend_parseAuth("<x><error_root/></x>"), kBackendRefused);
    EXPECT_EQ(sk_backend_parseAuth("not xml <"), kBackendFailed);

    // Pre-filled so the test shows the list is replaced, not appended to.
    std::vector<std::string> crids{"stale"};
    EXPECT_TRUE(sk_backend_parseContentList(
        "<crid_list><crid>A</crid><crid></crid><other>X</other><crid>B</crid></crid_list>",
        &crids));
    // The empty <crid></crid> and the <other> child are both skipped.
    EXPECT_EQ(crids, (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(sk_backend_parseContentList("<list><crid>A</crid></list>", &crids));
    EXPECT_TRUE(crids.empty());
    // A crid_list inside truncated XML fails too.
    EXPECT_FALSE(sk_backend_parseContentList("<crid_list><crid>A</crid>", &crids));
}

// Text before the first "<?xml" is ignored, so output printed ahead of the answer does not spoil
// it.
TEST(BackendAnswer, PreMovieReadsFromFirstXmlDeclaration) {
    std::string body =
        "Notice: debug output before the answer\n"
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><premovie>"
        "<playlist>&lt;ASX&gt;x&lt;/ASX&gt;</playlist><movie>7</movie><key>00ff</key>"
        "<crid>CR:1</crid><pauseAd>ad1</pauseAd><user_rated>4</user_rated><payment>1</payment>"
        "<price>29</price></premovie>";
    // Entities are decoded: the playlist text arrives as "<ASX>x</ASX>". The pauseAd element fills
    // pause_ad, and the numeric elements become ints.
    sk_backend_preMovieAnswer a = sk_backend_parsePreMovie(body);
    EXPECT_TRUE(a.parsed);
    EXPECT_EQ(a.playlist, "<ASX>x</ASX>");
    EXPECT_EQ(a.movie, "7");
    EXPECT_EQ(a.key, "00ff");
    EXPECT_EQ(a.crid, "CR:1");
    EXPECT_EQ(a.pause_ad, "ad1");
    EXPECT_EQ(a.user_rated, 4);
    EXPECT_EQ(a.payment, 1);
    EXPECT_EQ(a.price, 29);

    // Elements the answer lacks keep their defaults: empty strings and 0, with parsed still true.
    sk_backend_preMovieAnswer sparse =
        sk_backend_parsePreMovie("<premovie><crid>C</crid></premovie>");
    EXPECT_TRUE(sparse.parsed);
    EXPECT_EQ(sparse.crid, "C");
    EXPECT_EQ(sparse.playlist, "");
    EXPECT_EQ(sparse.price, 0);

    // Empty text, a bare declaration, unclosed tags and mismatched tags all leave parsed false and
    // every field empty.
    for (const char* bad : {"", "<?xml", "<premovie><playlist>", "<?xml?><a></b>"}) {
        sk_backend_preMovieAnswer b = sk_backend_parsePreMovie(bad);
        EXPECT_FALSE(b.parsed) << bad;
        EXPECT_EQ(b.playlist, "") << bad;
    }
}

// A missing reference is an empty string with parsed true; only malformed XML such as "<<<" clears
// parsed.
TEST(BackendAnswer, OrderWithoutReferenceIsEmptyNotFailure) {
    sk_backend_orderAnswer a = sk_backend_parseOrder("<order><status>OK</status></order>");
    EXPECT_TRUE(a.parsed);
    EXPECT_EQ(a.status, "OK");
    EXPECT_EQ(a.reference, "");
    a = sk_backend_parseOrder("<order><status>OK</status><reference>R-1</reference></order>");
    EXPECT_EQ(a.reference, "R-1");
    a = sk_backend_parseOrder("<<<");
    EXPECT_FALSE(a.parsed);
    EXPECT_EQ(a.status, "");
}

// --- User agent

TEST(BackendUserAgent, SystemDescription) {
    // Only PRETTY_NAME is used; its quotes are stripped, the NAME line is ignored, and machine
    // x86_64 counts as 64-bit.
    EXPECT_EQ(sk_backend_describeSystem(
                  "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                  "Linux", "6.1.0-18-amd64", "x86_64"),
              "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64), 64-bit");
    // An unquoted value is taken as it is, and i686 counts as 32-bit.
    EXPECT_EQ(sk_backend_describeSystem("PRETTY_NAME=Alpine", "Linux", "5.4", "i686"),
              "Alpine (Linux 5.4), 32-bit");
    // With empty inputs both the name and the system name fall back to "Linux", the empty release
    // is omitted, and aarch64 counts as 64-bit.
    EXPECT_EQ(sk_backend_describeSystem("", "", "", "aarch64"), "Linux (Linux), 64-bit");
}

// The logged-in user is process-wide state, so the test clears it first and again at the end to
// leave an anonymous agent for the other tests.
TEST(BackendUserAgent, CarriesTheLoggedInUser) {
    sk_backend_setLoggedInUser("");
    std::string anonymous = sk_backend_userAgent();
    EXPECT_TRUE(anonymous.starts_with("Skyrel/1.1.4066 ")) << anonymous;
    EXPECT_NE(anonymous.find("-bit"), std::string::npos);

    // CR and LF are dropped and the other characters are kept, so the id cannot start a new header
    // line.
    sk_backend_setLoggedInUser("42\r\nX-Injected: 1");
    std::string user = sk_backend_userAgent();
    EXPECT_TRUE(user.starts_with("Skyrel/1.1.4066.42X-Injected: 1 ")) << user;
    EXPECT_EQ(user.find('\r'), std::string::npos);

    // A 400-character id pushes the agent past the limit, and it is cut to exactly 255 characters.
    sk_backend_setLoggedInUser(std::string(400, 'u'));
    EXPECT_EQ(sk_backend_userAgent().size(), 255u);
    sk_backend_setLoggedInUser("");
}

// --- URLs and transfers

// A loopback HTTP server that answers every request with one fixed body and keeps what it got.
class FixedServer {
  public:
    // The address is zero-initialised, so the port is 0 and the kernel picks a free one, which
    // getsockname reads back. The server thread starts last, once fd_ and port_ are set.
    explicit FixedServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept fail, so serve() returns. The join comes before close so
    // the thread never touches a closed descriptor.
    ~FixedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Locked because serve() writes last_ from its own thread.
    std::string last_request() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    // Handles one request per connection and answers with the fixed body and "Connection: close",
    // so every client request opens a fresh connection.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            // Headers, then the body announced by Content-Length.
            while (true) {
                // A failed or closed recv ends the read with whatever has arrived; that partial
                // text is still recorded and answered.
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                // Only once the header end is seen can the body length be checked. Example:
                // headers ending at index 100 with "Content-Length: 37" need at least 100 + 4 + 37
                // = 141 bytes.
                std::size_t end = req.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::size_t cl = req.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul reads the digits and stops at the
                // following CR.
                std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                if (req.size() >= end + 4 + want) break;
            }
            {
                std::lock_guard lock(mutex_);
                // The raw request with request line, headers and body, as last_request() returns
                // it.
                last_ = req;
            }
            std::string resp =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
            ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while serve() reads it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

// Each test gets a directory named after the process id that holds both the log file and the
// storage root.
class BackendCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sk_backend_test_" + std::to_string(::getpid()));
        // Clears anything left from an earlier run that had the same pid.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Log and configuration are reset before the directory is removed, so nothing writes into
        // it afterwards and the next test starts unconfigured.
        sk_log_reset();
        configFile_reset();
        fs::remove_all(dir_);
    }
    // Points both bases at `base`, logs everything of the client to a file.
    void configure(const std::string& base, const std::string& stat_base) {
        // The file level DEBUG sends every message of the client to node.log, which the secret
        // checks search. timeoutMs 5000 bounds each transfer.
        std::string doc =
            "<config><log><globallevel>ERR</globallevel><consolelevel>ERR"
            "</consolelevel><filelevel>DEBUG</filelevel><filepath>node.log"
            "</filepath></log><sk_storage><dbroot>" +
            dir_.string() +
            "</dbroot></sk_storage><sk_api><loglevel>DEBUG</loglevel>"
            "<metadataBaseUrl>" +
            base + "</metadataBaseUrl><statBaseUrl>" + stat_base +
            "</statBaseUrl><timeoutMs>5000</timeoutMs></sk_api></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        // The log is reset so S_log_init reads this document. Stderr is captured and discarded to
        // hide init output, and sk_backend_initLog registers the client's module after the log is
        // up.
        sk_log_reset();
        testing::internal::CaptureStderr();
        S_log_init();
        sk_backend_initLog();
        testing::internal::GetCapturedStderr();
    }
    // An empty string when no log file was written.
    std::string log_text() { return sk::pt::read_file((dir_ / "node.log").string()).value_or(""); }
    fs::path dir_;
};

TEST_F(BackendCallTest, UrlsJoinBaseAndPathAsTheyAre) {
    configure("http://h/skyrel2", "http://s/skstats");
    EXPECT_EQ(sk_backend_metadataUrl("/index/login"), "http://h/skyrel2/index/login");
    EXPECT_EQ(sk_backend_statUrl("uptime_stats.php"), "http://s/skstatsuptime_stats.php");
    configFile_reset();
    EXPECT_EQ(sk_backend_metadataUrl("/x"), "https://metadata.skyrel.example/skyrel2/x");
    EXPECT_EQ(sk_backend_statUrl("a.php"), "http://stats.skyrel.example/skstatsa.php");
    ASSERT_EQ(configFile_initFromStrings(configFile_builtinDocument(), ""), 0);
    EXPECT_EQ(sk_backend_statUrl("a.php"), "http://stats.skyrel.example/skstats/a.php");
}

// With no listener, every call returns kBackendFailed, the statistics reports included, because
// the transfer never completes.
TEST_F(BackendCallTest, BackendDownGivesFixedResultsAndLogsNoSecret) {
    // Port 1 on loopback: nothing listens there.
    configure("http://127.0.0.1:1/skyrel2", "http://127.0.0.1:1/skstats/");
    sk_backend_session s = sample_session();
    s.session_key = "SESSIONSECRET77";
    std::string text = "kept";
    EXPECT_NE(sk_backend_request(sk_backend_metadataUrl("/index/login"), "x", &text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(sk_backend_login("anna", "PASSWORDSECRET99", &s), kBackendFailed);
    EXPECT_EQ(sk_backend_authenticateUser(s), kBackendFailed);
    sk_backend_preMovieAnswer pre;
    pre.playlist = "stale";
    EXPECT_EQ(sk_backend_preMovie(s, cridOnly("C"), &pre), kBackendFailed);
    EXPECT_EQ(pre.playlist, "");
    std::string status, reference;
    EXPECT_EQ(sk_backend_paymentOrder(s, "1", "C", &status, &reference), kBackendFailed);
    EXPECT_EQ(sk_backend_paymentStatus(s, "1", "C", &text), kBackendFailed);
    EXPECT_EQ(sk_backend_fetch("/view/menu-list", "", &text), kBackendFailed);
    EXPECT_EQ(sk_backend_fetchWithProfile("/falcrin/view/all", "a=1", s, &text), kBackendFailed);
    EXPECT_EQ(sk_backend_saveMovieTime("C", "1", "5", "42"), kBackendFailed);
    EXPECT_EQ(sk_backend_setRating("42", "1", "5"), kBackendFailed);
    std::vector<std::string> crids;
    EXPECT_EQ(sk_backend_getContentList(&crids), kBackendFailed);
    sk_backend_playerStats player_stats;
    player_stats.session_key = "SESSIONSECRET77";
    EXPECT_EQ(sk_backend_reportPlayer(player_stats), kBackendFailed);
    EXPECT_EQ(sk_backend_reportUptime(sk_backend_uptimeStats{}), kBackendFailed);

    // The log names the failing path ("/index/login) failed") but must contain neither the
    // password nor the session key.
    std::string log = log_text();
    EXPECT_NE(log.find("/index/login) failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("PASSWORDSECRET99"), std::string::npos);
    EXPECT_EQ(log.find("SESSIONSECRET77"), std::string::npos);
}

TEST_F(BackendCallTest, GarbageAnswersGiveFixedResults) {
    // An HTML error page that is not even well-formed, answered to every call.
    FixedServer server("<html><body>502 Bad Gateway</b");
    configure(server.base() + "/skyrel2", server.base() + "/skstats/");
    sk_backend_session s = sample_session();
    EXPECT_EQ(sk_backend_login("anna", "pw", &s), kBackendFailed);
    // A failed login leaves the caller's session as it was.
    EXPECT_EQ(s.session_key, "abc123");  // untouched
    EXPECT_EQ(sk_backend_authenticateUser(s), kBackendFailed);
    sk_backend_preMovieAnswer pre;
    EXPECT_EQ(sk_backend_preMovie(s, cridOnly("C"), &pre), kBackendFailed);
    std::string status = "x", reference = "y";
    // The payment order counts a completed transfer as success even when the answer is not XML;
    // status and reference are overwritten with empty strings.
    EXPECT_EQ(sk_backend_paymentOrder(s, "1", "C", &status, &reference), kBackendOk);
    EXPECT_EQ(status, "");
    EXPECT_EQ(reference, "");
    std::vector<std::string> crids;
    EXPECT_EQ(sk_backend_getContentList(&crids), kBackendFailed);
    // Answers passed on as they are.
    std::string text;
    EXPECT_EQ(sk_backend_paymentStatus(s, "1", "C", &text), kBackendOk);
    EXPECT_EQ(text, "<html><body>502 Bad Gateway</b");
}

// No user is logged in, so the agent has the anonymous form ending in a space after the build
// number.
TEST_F(BackendCallTest, RequestCarriesPostBodyAndUserAgent) {
    FixedServer server(
        "<access_root><session_key>K</session_key><user_id>9</user_id>"
        "</access_root>");
    configure(server.base() + "/skyrel2", server.base() + "/skstats/");
    sk_backend_session s;
    ASSERT_EQ(sk_backend_login("anna", "p&w", &s), kBackendOk);
    EXPECT_EQ(s.user_id, "9");
    EXPECT_EQ(s.session_key, "K");
    std::string req = server.last_request();
    EXPECT_TRUE(req.starts_with("POST /skyrel2/index/login HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: Skyrel/1.1.4066 "), std::string::npos) << req;
    // The '&' in the password reaches the server escaped as %26.
    EXPECT_TRUE(req.ends_with("\r\n\r\nusername=anna&password=p%26w&location=SE")) << req;

    sk_backend_downloadStats download;
    download.crid = "C";
    ASSERT_EQ(sk_backend_reportDownload(download), kBackendOk);
    // The statistics base ends in '/', so the script path joins as /skstats/download_stats.php.
    EXPECT_TRUE(server.last_request().starts_with("POST /skstats/download_stats.php "));
}

// An HTTPS server with a self-signed certificate: verification must refuse it unless switched
// off by the setting.
TEST_F(BackendCallTest, CertificatesAreVerifiedUnlessSwitchedOff) {
    // Skipped, not failed, on machines without the openssl tool.
    if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    std::string cert = (dir_ / "c.pem").string();
    std::string key = (dir_ / "k.pem").string();
    std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
        "-keyout " +
        key + " -out " + cert + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The child sends stdout to the pipe and stderr to /dev/null, then runs s_server on a
    // kernel-chosen port; _exit(127) is reached only if exec fails.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
        execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
               "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // "ACCEPT 127.0.0.1:<port>"
    FILE* f = fdopen(out[0], "r");
    int port = 0;
    char line[256];
    // Reads lines until the ACCEPT line yields the port. If the server exits first, fgets returns
    // null, port stays 0 and the assertion fails.
    while (port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port);
    }
    ASSERT_GT(port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    struct Case {
        const char* verify;  // empty: the built-in default
        int expected;
    } cases[] = {{"", -1}, {"<verifyPeer>1</verifyPeer>", -1}, {"<verifyPeer>0</verifyPeer>", 0}};
    for (const Case& c : cases) {
        // The user document overrides the built-in one, pointing the probe at the local server
        // with this case's setting.
        std::string user = std::string("<config><sk_api><connectivityTestUrl>") + url +
                           "</connectivityTestUrl>" + c.verify + "</sk_api></config>";
        ASSERT_EQ(configFile_initFromStrings(configFile_builtinDocument(), user), 0);
        EXPECT_EQ(sk_backend_checkConnectivity(), c.expected) << c.verify;
    }
    // Terminates and reaps the server, then closes the pipe's reading end.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(f);
}

}  // namespace
