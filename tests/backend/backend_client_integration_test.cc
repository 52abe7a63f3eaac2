// The node's backend client against a real skyrel-backend on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/api/sk_backend.h"
#include "falcrin_net/api/sk_backend_internal.h"
#include "falcrin_net/api/sk_serverlog.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"

namespace fs = std::filesystem;

namespace {

// kKeyA, 64 'a' characters, is stored as movie A's key and expected back unchanged from pre-movie.
const std::string kBackend = std::string(SK_BINARY_DIR) + "/skyrel-backend";
const std::string kKeyA(64, 'a');

// Forks and execs args[0] directly, with no PATH search and no shell, so arguments with spaces or
// '&' arrive unchanged. Returns the exit code, 127 if exec failed, or -1 if the child did not exit
// normally.
int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // execv takes char*, so const is cast away; the strings stay alive until exec replaces the
        // child.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rows of one table as column -> text maps, oldest first.
std::vector<std::map<std::string, std::string>> rows(const std::string& db_path,
                                                     const std::string& table) {
    // The database is opened read-only with a 5 s busy timeout, so a read during a server write
    // waits instead of failing. An open failure gives an empty result, and a NULL column becomes
    // "".
    std::vector<std::map<std::string, std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so it is closed here as well.
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    // The table name is one of this test's constants.
    std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::map<std::string, std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row[sqlite3_column_name(st, i)] =
                    t != nullptr ? reinterpret_cast<const char*>(t) : "";
            }
            out.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// One backend process and one database serve every test in the suite, so rows written by one test
// stay visible to the others. Table checks expect each stats table to be written by a single test.
class BackendIntegration : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id in the directory name keeps concurrent runs apart.
        dir_ = fs::temp_directory_path() / ("sk_backend_it_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = (dir_ / "backend.db").string();
        // The seed data: anna (later user id "1") and kid, aged 10. Movie A is free with key kKeyA
        // and pause ad "ad1", B is priced at 29, and C requires age 18 and is in "drama". Movie
        // ids 1 to 3 follow insertion order.
        ASSERT_EQ(run({kBackend, "--db", db_, "add-user", "anna", "p&ss w0rd", "--age", "30",
                       "--sex", "F"}),
                  0);
        ASSERT_EQ(run({kBackend, "--db", db_, "add-user", "kid", "kidpw", "--age", "10"}), 0);
        ASSERT_EQ(run({kBackend, "--db", db_, "add-movie", "CRID:A", "Free movie", kKeyA,
                       "--pause-ad", "ad1"}),
                  0);
        ASSERT_EQ(
            run({kBackend, "--db", db_, "add-movie", "CRID:B", "Paid movie", "-", "--price", "29"}),
            0);
        ASSERT_EQ(run({kBackend, "--db", db_, "add-movie", "CRID:C", "Adult movie", "-",
                       "--min-age", "18", "--category", "drama"}),
                  0);
        // Refused input: a duplicate user, a short key.
        ASSERT_NE(run({kBackend, "--db", db_, "add-user", "anna", "x"}), 0);
        ASSERT_NE(run({kBackend, "--db", db_, "add-movie", "CRID:D", "Bad", "abcd"}), 0);
        { std::ofstream(dir_ / "update.bin") << "INSTALLER"; }
        std::string port_file = (dir_ / "port").string();
        // Listening on port 0 lets the system choose a free port. The server writes that port to
        // port_file, which is polled for up to 20 s.
        server_ = fork();
        if (server_ == 0) {
            std::string upd = (dir_ / "update.bin").string();
            execl(kBackend.c_str(), kBackend.c_str(), "--db", db_.c_str(), "serve", "--listen",
                  "127.0.0.1:0", "--port-file", port_file.c_str(), "--update-file", upd.c_str(),
                  "--update-version", "1.2.0.0", static_cast<char*>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the file never appears, port_ stays 0 and the assertion stops the suite.
        std::ifstream(port_file) >> port_;
        ASSERT_GT(port_, 0) << "skyrel-backend did not start";
    }

    static void TearDownTestSuite() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // Every test loads a config that points the metadata, statistics and connectivity URLs at the
    // local server with peer verification off. TearDown resets it.
    void SetUp() override {
        std::string base = "http://127.0.0.1:" + std::to_string(port_);
        std::string doc = "<config><sk_api><metadataBaseUrl>" + base +
                          "/skyrel2</metadataBaseUrl><statBaseUrl>" + base +
                          "/skstats/</statBaseUrl><connectivityTestUrl>" + base +
                          "/skyrel2/index/connectivity-test</connectivityTestUrl>"
                          "<verifyPeer>0</verifyPeer></sk_api></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
    }
    void TearDown() override { configFile_reset(); }

    // EXPECT rather than ASSERT: a failed login is recorded, and the empty session is still
    // returned.
    static sk_backend_session login(const char* name, const char* password) {
        sk_backend_session s;
        EXPECT_EQ(sk_backend_login(name, password, &s), kBackendOk) << name;
        return s;
    }
    static sk_backend_preMovieAnswer pre_movie(const sk_backend_session& s, const char* crid) {
        sk_backend_preMovieRequest req;
        req.crid = crid;
        req.watch_url = "http://127.0.0.7:50726/watch/";
        req.media_prefix = "/media/";
        sk_backend_preMovieAnswer a;
        EXPECT_EQ(sk_backend_preMovie(s, req, &a), kBackendOk) << crid;
        return a;
    }

    // static inline lets SetUpTestSuite fill these without out-of-class definitions.
    static inline fs::path dir_;
    static inline std::string db_;
    static inline pid_t server_ = -1;
    static inline int port_ = 0;
};

TEST_F(BackendIntegration, LoginAndSessions) {
    sk_backend_session anna = login("anna", "p&ss w0rd");
    EXPECT_EQ(anna.user_id, "1");
    EXPECT_EQ(anna.age, "30");
    EXPECT_EQ(anna.gender, "F");
    EXPECT_EQ(anna.rights, "1");
    EXPECT_EQ(anna.location, "SE");
    EXPECT_EQ(anna.session_key.size(), 32u);
    EXPECT_EQ(sk_backend_authenticateUser(anna), kBackendOk);

    struct Refused {
        const char* name;
        const char* password;
    } refused[] = {
        {"anna", "p"}, {"anna", ""}, {"nobody", "x"}, {"anna' OR '1'='1", "x"}, {"anna", "p&ss"}};
    for (const Refused& r : refused) {
        sk_backend_session s;
        EXPECT_EQ(sk_backend_login(r.name, r.password, &s), kBackendRefused) << r.name;
        EXPECT_EQ(s.session_key, "");
    }

    // A key of zeros, or the real key paired with another user id, is refused, so a key is valid
    // only with its own user.
    sk_backend_session forged = anna;
    forged.session_key = "00000000000000000000000000000000";
    EXPECT_EQ(sk_backend_authenticateUser(forged), kBackendRefused);
    sk_backend_session other_user = anna;
    other_user.user_id = "2";
    EXPECT_EQ(sk_backend_authenticateUser(other_user), kBackendRefused);

    // Only digests of session keys are stored.
    for (const auto& row : rows(db_, "sessions")) {
        EXPECT_NE(row.at("key_sha256"), anna.session_key);
    }
    for (const auto& row : rows(db_, "users")) {
        EXPECT_TRUE(row.at("password_hash").starts_with("pbkdf2-sha256$")) << row.at("name");
    }
}

TEST_F(BackendIntegration, MenuViewsAndContentList) {
    std::string menu;
    ASSERT_EQ(sk_backend_fetch("/view/menu-list", "", &menu), kBackendOk);
    EXPECT_NE(menu.find("<title>All movies</title><view>/falcrin/view/all</view>"),
              std::string::npos)
        << menu;

    sk_backend_session anna = login("anna", "p&ss w0rd");
    sk_backend_session kid = login("kid", "kidpw");
    std::string view;
    ASSERT_EQ(sk_backend_fetchWithProfile("/falcrin/view/all", "page=1", anna, &view), kBackendOk);
    EXPECT_NE(view.find("<crid>CRID:C</crid>"), std::string::npos);
    ASSERT_EQ(sk_backend_fetchWithProfile("/falcrin/view/all", "page=1", kid, &view), kBackendOk);
    EXPECT_NE(view.find("<crid>CRID:A</crid>"), std::string::npos);
    // kid, aged 10, does not see movie C, which requires 18. The drama view lists only C.
    EXPECT_EQ(view.find("<crid>CRID:C</crid>"), std::string::npos) << "age filter";
    ASSERT_EQ(sk_backend_fetchWithProfile("/falcrin/view/drama", "", anna, &view), kBackendOk);
    EXPECT_EQ(view.find("<crid>CRID:A</crid>"), std::string::npos);
    EXPECT_NE(view.find("<crid>CRID:C</crid>"), std::string::npos);

    ASSERT_EQ(sk_backend_fetchWithProfile("/meta/movie/1", "", anna, &view), kBackendOk);
    EXPECT_NE(view.find("<title>Free movie</title>"), std::string::npos);
    // Metadata for movie 3 is refused to kid as an error document.
    ASSERT_EQ(sk_backend_fetchWithProfile("/meta/movie/3", "", kid, &view), kBackendOk);
    EXPECT_NE(view.find("<error_root>"), std::string::npos);

    std::vector<std::string> crids;
    ASSERT_EQ(sk_backend_getContentList(&crids), kBackendOk);
    EXPECT_EQ(crids, (std::vector<std::string>{"CRID:A", "CRID:B", "CRID:C"}));

    // An unknown call is no XML answer.
    EXPECT_EQ(sk_backend_fetch("/no/such/call", "", &view), kBackendOk);
    // The transport call succeeds, but the body is plain text instead of XML.
    EXPECT_EQ(view, "unknown call");
}

TEST_F(BackendIntegration, PreMoviePaymentsAndRatings) {
    sk_backend_session anna = login("anna", "p&ss w0rd");
    // Free movie: payment is 1, the key and pause ad come back, and there is no rating yet.
    sk_backend_preMovieAnswer a = pre_movie(anna, "CRID:A");
    EXPECT_NE(a.playlist.find("HREF=\"http://127.0.0.7:50726/watch/CRID:A\""), std::string::npos)
        << a.playlist;
    EXPECT_EQ(a.crid, "CRID:A");
    EXPECT_EQ(a.movie, "1");
    EXPECT_EQ(a.key, kKeyA);
    EXPECT_EQ(a.pause_ad, "ad1");
    EXPECT_EQ(a.payment, 1);
    EXPECT_EQ(a.user_rated, 0);

    // The movie id alone finds the movie too.
    sk_backend_preMovieRequest by_id;
    by_id.movie = "1";
    sk_backend_preMovieAnswer b;
    ASSERT_EQ(sk_backend_preMovie(anna, by_id, &b), kBackendOk);
    EXPECT_EQ(b.crid, "CRID:A");
    EXPECT_NE(b.playlist.find("http://127.0.0.1:50726/watch/CRID:A"), std::string::npos);

    // Ratings: 1..5 kept, the pre-movie answer then carries it.
    EXPECT_EQ(sk_backend_setRating(anna.user_id, "1", "4"), kBackendOk);
    // A rating outside 1 to 5 is answered but not stored, so user_rated stays 4.
    EXPECT_EQ(sk_backend_setRating(anna.user_id, "1", "9"), kBackendOk);  // answered, not kept
    EXPECT_EQ(pre_movie(anna, "CRID:A").user_rated, 4);
    EXPECT_EQ(sk_backend_saveMovieTime("CRID:A", "1", "93", anna.user_id), kBackendOk);
    // This test is the only writer to positions, so exactly one row is expected.
    auto positions = rows(db_, "positions");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].at("time"), "93");
    EXPECT_EQ(positions[0].at("crid"), "CRID:A");

    // A priced movie: no playlist until it is ordered.
    sk_backend_preMovieAnswer paid = pre_movie(anna, "CRID:B");
    EXPECT_EQ(paid.payment, 0);
    EXPECT_EQ(paid.price, 29);
    EXPECT_EQ(paid.playlist, "");
    std::string status_body;
    ASSERT_EQ(sk_backend_paymentStatus(anna, "2", "CRID:B", &status_body), kBackendOk);
    EXPECT_NE(status_body.find("<status>NOT_PAID</status>"), std::string::npos) << status_body;

    std::string status, reference;
    // The order answers "OK" with a reference starting "R-"; afterwards status reads PAID and
    // pre-movie returns a playlist.
    ASSERT_EQ(sk_backend_paymentOrder(anna, "2", "CRID:B", &status, &reference), kBackendOk);
    EXPECT_EQ(status, "OK");
    EXPECT_TRUE(reference.starts_with("R-")) << reference;
    ASSERT_EQ(sk_backend_paymentStatus(anna, "2", "CRID:B", &status_body), kBackendOk);
    EXPECT_NE(status_body.find("<status>PAID</status>"), std::string::npos);
    paid = pre_movie(anna, "CRID:B");
    EXPECT_EQ(paid.payment, 1);
    EXPECT_NE(paid.playlist.find("/watch/CRID:B"), std::string::npos);

    // A forged session: refused order without a reference, no playlist.
    sk_backend_session forged = anna;
    forged.session_key = "nope";
    ASSERT_EQ(sk_backend_paymentOrder(forged, "2", "CRID:B", &status, &reference), kBackendOk);
    EXPECT_EQ(status, "FAIL");
    EXPECT_EQ(reference, "");
    sk_backend_preMovieAnswer refused = pre_movie(forged, "CRID:A");
    EXPECT_EQ(refused.playlist, "");
    EXPECT_EQ(refused.key, "");

    // Too young for the movie.
    EXPECT_EQ(pre_movie(login("kid", "kidpw"), "CRID:C").playlist, "");
}

// Each report becomes one row. The server adds revision "4066" and the caller's address. The
// player session key is stored as 64 characters that differ from the key sent, and "box&1"
// survives encoding.
TEST_F(BackendIntegration, StatisticsReportsLandInTheirTables) {
    sk_backend_downloadStats d;
    d.crid = "CRID:A";
    d.total_content_size = 734562304;
    d.bs_count = 11;
    d.rn_count = 22;
    d.me_count = 33;
    d.rncount_100 = 4;
    d.rncount_75 = 3;
    d.rncount_50 = 2;
    d.rncount_25 = 1;
    ASSERT_EQ(sk_backend_reportDownload(d), kBackendOk);
    sk_backend_playerStats p;
    p.user_id = "1";
    p.action = "EOF";
    p.from_time = "10";
    p.to_time = "20";
    p.total_time = "5400";
    p.movie = "1";
    p.crid = "NO CRID";
    p.session_key = "SECRETKEY";
    p.box_id = "box&1";
    p.ctx_id = "1_3";
    ASSERT_EQ(sk_backend_reportPlayer(p), kBackendOk);
    sk_backend_routerStats r;
    r.box_id = "box";
    r.is_unnated = 1;
    r.is_upnped = 1;
    r.model_name = "Router X";
    r.model_num = "9";
    r.manufacturer = "Maker";
    r.major = "1";
    r.minor = "0";
    ASSERT_EQ(sk_backend_reportRouter(r), kBackendOk);

    auto down = rows(db_, "download_stats");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].at("totalContentSize"), "734562304");
    EXPECT_EQ(down[0].at("me_count"), "33");
    EXPECT_EQ(down[0].at("rncount_25"), "1");
    EXPECT_EQ(down[0].at("revision"), "4066");
    EXPECT_EQ(down[0].at("remote"), "127.0.0.1");
    auto player = rows(db_, "player_stats");
    ASSERT_EQ(player.size(), 1u);
    EXPECT_EQ(player[0].at("crid"), "NO CRID");
    EXPECT_EQ(player[0].at("boxid"), "box&1");
    EXPECT_EQ(player[0].at("totaltime"), "5400");
    EXPECT_EQ(player[0].at("sessionkey").size(), 64u);
    EXPECT_NE(player[0].at("sessionkey"), "SECRETKEY");
    auto router = rows(db_, "router_stats");
    ASSERT_EQ(router.size(), 1u);
    EXPECT_EQ(router[0].at("model_name"), "Router X");
    EXPECT_EQ(router[0].at("is_upnped"), "1");

    // The uptime reporter: a first report of interval 1 and zeros at start, then, when its
    // timer fires, the differences; the timer is armed again.
    int64_t now_us = 1000000;
    // The timer runs on a fake clock starting at 1 s, and 500 uploaded bytes are counted before
    // start. Stdout is captured to show the reporter prints nothing.
    sk_fw_timer_init_function();
    sk_fw_timer_setClockForTest([&now_us] { return now_us; });
    sk_serverlog_resetForTest();
    sk_serverlog_countUpload(500);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sk_serverlog_start_function(), 0);
    // Period in ms times 1000 gives microseconds; the extra 1000 µs puts the clock 1 ms past the
    // timer's expiry, so the poll fires it.
    now_us += static_cast<int64_t>(kServerlogPeriodMs) * 1000 + 1000;
    sk_fw_timer_poll();
    // Both reports go out from the reporting thread.
    sk_serverlog_flushForTest();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // After firing, exactly one timer is armed again, due between one period and one period plus 1
    // ms.
    EXPECT_EQ(sk_fw_timer_count(), 1);
    int next_ms = sk_fw_timer_nextExpiryMs(2 * kServerlogPeriodMs);
    EXPECT_GE(next_ms, kServerlogPeriodMs);
    EXPECT_LE(next_ms, kServerlogPeriodMs + 1);
    sk_serverlog_stop_function();
    sk_fw_timer_stop_function();
    // The real clock and a fresh reporter are restored, so later tests start clean.
    sk_fw_timer_setClockForTest({});
    sk_serverlog_resetForTest();
    auto uptime = rows(db_, "uptime_stats");
    // First report: interval 1 with zero bytes. Second: interval 1800, the 500 counted bytes and
    // upc 1.
    ASSERT_EQ(uptime.size(), 2u);
    EXPECT_EQ(uptime[0].at("interval"), "1");
    EXPECT_EQ(uptime[0].at("upb"), "0");
    EXPECT_EQ(uptime[0].at("revision"), "4066");
    EXPECT_EQ(uptime[1].at("interval"), "1800");
    EXPECT_EQ(uptime[1].at("upb"), "500");
    EXPECT_EQ(uptime[1].at("upc"), "1");
}

TEST_F(BackendIntegration, UpdateEndpointAndConnectivity) {
    // 0 means the connectivity test URL answered.
    EXPECT_EQ(sk_backend_checkConnectivity(), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/skyrel2/index/autoupdate";
    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"?os=linux&version=1.1.0.4066", "INSTALLER"},
        {"?os=linux&version=1.2.0.0", "no update"},
        {"?os=linux&version=2", "no update"},
        {"?os=linux&version=1.x", "bad version"},
        {"?os=linux", "bad version"},
    };
    for (const Case& c : cases) {
        std::string body;
        ASSERT_EQ(sk_backend_request_opts(base + c.query, nullptr, &body, 5000, false), 0);
        EXPECT_EQ(body, c.body) << c.query;
    }
}

}  // namespace

namespace {

// Each malformed request gets a fixed answer. A body over the size limit (70000 bytes) is refused.
// Missing fields, bad percent-encoding or a non-numeric id give an error document, and an order
// without a session gives FAIL. Unknown statistics scripts and paths outside the served prefixes
// are rejected by name.
TEST_F(BackendIntegration, MalformedRequestsGetFixedAnswers) {
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* path;
        std::string body;
        const char* expected;  // contained in the answer
    } cases[] = {
        {"/skyrel2/index/login", std::string(70000, 'x'), "request too large"},
        {"/skyrel2/index/login", "", "<error_root>"},
        {"/skyrel2/index/login", "username=anna&password", "<error_root>"},
        {"/skyrel2/index/pre-movie-request", "crid=CRID:A", "<error_root>"},
        {"/skyrel2/index/pre-movie-request", "id=abc&session=%zz", "<error_root>"},
        {"/skyrel2/index/set-rating", "id=1;DROP TABLE users&movie=1&rating=3", "<error_root>"},
        {"/skyrel2/payment/order", "userid=1", "<status>FAIL</status>"},
        {"/skyrel2/falcrin/view/", "", "<error_root>"},
        {"/skyrel2/meta/movie/999", "", "<error_root>"},
        {"/skstats/other_stats.php", "a=1", "unknown script"},
        {"/skyrel2x/index/login", "", "not found"},
        {"/elsewhere", "", "not found"},
    };
    for (const Case& c : cases) {
        std::string answer;
        ASSERT_EQ(sk_backend_request(base + c.path, c.body, &answer), 0) << c.path;
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.path << ": " << answer;
    }
    // Still serving, users table intact.
    EXPECT_EQ(rows(db_, "users").size(), 2u);
    sk_backend_session s;
    EXPECT_EQ(sk_backend_login("kid", "kidpw", &s), kBackendOk);
}

}  // namespace
