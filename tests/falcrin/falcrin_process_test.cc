// Black-box tests of the `falcrin` program: a real process on a throw-away configuration,
// stopped by signals as a terminal or systemd would stop it.
#include "tests/falcrin/falcrin_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace sk::test;
namespace fs = std::filesystem;

// Each test gets its own temporary directory holding a config whose store, database and DEBUG log
// all live inside it; TearDown deletes it.
class FalcrinProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves `dir_` empty, so TearDown has nothing to remove.
        if (::access(kFalcrin.c_str(), X_OK) != 0) GTEST_SKIP() << kFalcrin << " is not built";
        // mkdtemp overwrites the XXXXXX in place, so `tmpl` then holds the created path.
        char tmpl[] = "/tmp/sk_falcrin_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_throwaway_config(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::vector<std::string> args() const {
        // The lock is placed under `dir_`, so runs in different temporary directories do not count
        // as the same instance.
        return {"-c", (dir_ / "config.xml").string(), "-L", (dir_ / "lock").string()};
    }
    std::string log() const { return slurp(dir_ / "db" / "skyrel.log"); }
    bool nodeRunning() const {
        // Reads the whole log again on every poll; readiness is a single line written once
        // initialisation has finished.
        return log().find("all module init functions called") != std::string::npos;
    }

    fs::path dir_;
};

TEST_F(FalcrinProcessTest, StopsCleanlyOnSignalAndKeepsItsNodeId) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // The log lives under db, so removing db keeps this iteration from matching lines left by
        // the previous signal.
        fs::remove_all(dir_ / "db");
        Process node(dir_, "node", args());
        ASSERT_TRUE(node.started());
        ASSERT_TRUE(wait_for([&] { return nodeRunning(); }, std::chrono::seconds(20)))
            << node.err() << log();

        node.signal(sig);
        EXPECT_EQ(node.wait(std::chrono::seconds(5)), 0) << node.err();
        const std::string text = log();
        EXPECT_NE(text.find("Service is stopping"), std::string::npos) << text;
        EXPECT_NE(text.find("Service stopped"), std::string::npos) << text;
        EXPECT_LT(text.find("Service is stopping"), text.find("Service stopped"));
        // Every stop function ran, in the chain's order, between the two.
        size_t at = text.find("Service is stopping");
        for (const char* step : {"sk_cc", "sk_pull", "sk_push", "sk_api", "sk_balance",
                                 "sk_serverlog", "sk_storage", "sk_fw"}) {
            const size_t next = text.find(std::string(step) + "_stop_function returned 0", at);
            ASSERT_NE(next, std::string::npos) << step << "\n" << text;
            at = next;
        }
        EXPECT_LT(at, text.find("Service stopped"));

        const std::string id = slurp(dir_ / "db" / "sk_nodeId");
        // Only the first line of the id file counts; its length must be exactly 193 characters.
        std::string trimmed = id.substr(0, id.find_first_of("\r\n"));
        EXPECT_EQ(trimmed.size(), 193u) << id;
    }
}

TEST_F(FalcrinProcessTest, SecondInstanceWithTheSameLockExitsZero) {
    Process first(dir_, "first", args());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for([&] { return nodeRunning(); }, std::chrono::seconds(20))) << first.err();

    // An empty string adds no flag, so the second instance is tried bare and with -i and -u; each
    // must exit 0 and print the message on standard output.
    for (const char* extra : {"", "-i", "-u"}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> a = args();
        if (*extra) a.emplace_back(extra);
        Process second(dir_, "second", a);
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
        EXPECT_EQ(second.out(), "An instance of the application is already running.\n");
    }

    // Another lock directory is another machine-wide name: it may run (and is stopped at once).
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(std::chrono::seconds(5)), 0) << first.err();
}

// Stands in for systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) : path_(path.string()) {
        // A datagram socket: each recv returns one whole message from the child, so `messages`
        // holds one entry per notification.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // Collects messages until one contains `what`, within `limit`.
    bool waitFor(const std::string& what, std::chrono::milliseconds limit) {
        return wait_for(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                // Drains every queued datagram with a zero-timeout poll; `messages` keeps growing
                // across calls, so a match may come from an earlier call.
                while (::poll(&p, 1, 0) > 0) {
                    char buf[512];
                    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                    // Datagrams longer than 512 bytes are cut to 512.
                    if (n <= 0) break;
                    messages.emplace_back(buf, static_cast<size_t>(n));
                }
                for (const std::string& m : messages) {
                    if (m.find(what) != std::string::npos) return true;
                }
                return false;
            },
            limit);
    }
    int count(const std::string& what) const {
        int n = 0;
        // Exact equality, unlike the substring match of waitFor, so "WATCHDOG=1" counts only
        // standalone pings.
        for (const std::string& m : messages) n += m == what;
        return n;
    }

    std::vector<std::string> messages;

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(FalcrinProcessTest, ServiceModeNotifiesSystemdAndKeepsTheWatchdogAlive) {
    NotifySocket notify(dir_ / "notify");
    ASSERT_TRUE(notify.bound());
    // A 200 ms watchdog: the work loop pings every 100 ms.
    Process node(dir_, "service", args(),
                 {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=200000"});
    ASSERT_TRUE(node.started());
    // READY=1 is sent together with STATUS=Running in a single datagram, hence a substring wait.
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(20))) << node.err();
    ASSERT_TRUE(wait_for([&] { return nodeRunning(); }, std::chrono::seconds(20))) << log();
    EXPECT_TRUE(wait_for(
        [&] {
            // Called only to drain the socket into `messages`; the zero limit returns at once.
            notify.waitFor("<none>", std::chrono::milliseconds(0));
            return notify.count("WATCHDOG=1") >= 3;
        },
        std::chrono::seconds(10)));

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(std::chrono::seconds(5)), 0) << node.err();
    EXPECT_TRUE(notify.waitFor("STATUS=Stopped", std::chrono::seconds(1)));
    // Watchdog pings interleave with the state messages at any point, so they are removed before
    // the exact sequence is compared: two stopping messages, first extending the timeout by 3 s
    // and then by 10 s.
    std::vector<std::string> states;
    for (const std::string& m : notify.messages) {
        if (m != "WATCHDOG=1") states.push_back(m);
    }
    const std::vector<std::string> expected = {
        "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000",
        "READY=1\nSTATUS=Running",
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000",
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
        "STATUS=Stopped",
    };
    EXPECT_EQ(states, expected);
    EXPECT_NE(log().find("Stop received"), std::string::npos) << log();
}

TEST_F(FalcrinProcessTest, HelpAndVersionRunNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out_contains;
        const char* err_contains;
    };
    // An empty substring is always found, so "" leaves that stream unchecked; a bare -c exits 2
    // with its complaint on standard error.
    const Case cases[] = {
        {{"--help"}, 0, "Usage:", ""},
        {{"--version"}, 0, "4066", ""},
        {{"-c"}, 2, "", "needs a value"},
    };
    for (const Case& c : cases) {
        Process p(dir_, "cli", c.args);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait(std::chrono::seconds(5)), c.status);
        EXPECT_NE(p.out().find(c.out_contains), std::string::npos) << p.out();
        EXPECT_NE(p.err().find(c.err_contains), std::string::npos) << p.err();
    }
    EXPECT_FALSE(fs::exists(dir_ / "lock"));
}

}  // namespace
