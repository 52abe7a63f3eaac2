// Black-box tests of the `falcrin` program: a real process on a throw-away configuration,
// stopped by signals as a terminal or systemd would stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kFalcrin = std::string(SK_BINARY_DIR) + "/falcrin";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `done` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Process {
public:
    // Starts falcrin with `args`; standard output and error go to files named after `tag`.
    Process(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {})
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv = {const_cast<char*>(kFalcrin.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Not a systemd service, whatever the test runner is.
        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=")) continue;
            env_store.emplace_back(v);
        }
        env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> env;
        for (std::string& s : env_store) env.push_back(s.data());
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, kFalcrin.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    void signal(int s) { ::kill(pid_, s); }
    // The exit status once the process has ended, within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        wait_for(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class FalcrinProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kFalcrin.c_str(), X_OK) != 0) GTEST_SKIP() << kFalcrin << " is not built";
        char tmpl[] = "/tmp/sk_falcrin_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ / "config.xml")
            << "<config>\n"
               "  <log><globallevel>DEBUG</globallevel><consolelevel>ERR</consolelevel>"
               "<filelevel>DEBUG</filelevel><filepath>skyrel.log</filepath></log>\n"
               "  <sk_storage><root>"
            << (dir_ / "store").string() << "</root><dbroot>" << (dir_ / "db").string()
            << "</dbroot></sk_storage>\n"
               "</config>\n";
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::vector<std::string> args() const {
        return {"-c", (dir_ / "config.xml").string(), "-L", (dir_ / "lock").string()};
    }
    std::string log() const { return slurp(dir_ / "db" / "skyrel.log"); }
    bool nodeRunning() const {
        return log().find("all module init functions called") != std::string::npos;
    }

    fs::path dir_;
};

TEST_F(FalcrinProcessTest, StopsCleanlyOnSignalAndKeepsItsNodeId) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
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

        const std::string id = slurp(dir_ / "db" / "sk_nodeId");
        std::string trimmed = id.substr(0, id.find_first_of("\r\n"));
        EXPECT_EQ(trimmed.size(), 193u) << id;
    }
}

TEST_F(FalcrinProcessTest, SecondInstanceWithTheSameLockExitsZero) {
    Process first(dir_, "first", args());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for([&] { return nodeRunning(); }, std::chrono::seconds(20))) << first.err();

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
                while (::poll(&p, 1, 0) > 0) {
                    char buf[512];
                    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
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
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(20))) << node.err();
    ASSERT_TRUE(wait_for([&] { return nodeRunning(); }, std::chrono::seconds(20))) << log();
    EXPECT_TRUE(wait_for(
        [&] {
            notify.waitFor("<none>", std::chrono::milliseconds(0));
            return notify.count("WATCHDOG=1") >= 3;
        },
        std::chrono::seconds(10)));

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(std::chrono::seconds(5)), 0) << node.err();
    EXPECT_TRUE(notify.waitFor("STATUS=Stopped", std::chrono::seconds(1)));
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
