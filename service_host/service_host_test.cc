/*
 * Tests the command-line parser and ServiceHost, which installs and removes a systemd unit, keeps
 * a single instance per lock directory and hosts a node loop until it is told to stop.
 * RecordingSystemd implements SystemdControl: it logs every systemctl and useradd call as one
 * string in `calls`, answers each from `results` keyed by that same string, and collects notify
 * states under a mutex. HostFixture gives each test a fresh temporary directory with a units
 * subdirectory, a recorder pointed at it, and an ostringstream that captures everything the host
 * prints. The hosting tests run serviceMain on a thread with FakeNode, which loops until the
 * global sk_runFlag is cleared, then check the exit status, the abandoned flag and the reported
 * states.
 */
#include "service_host/service_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "falcrin_net/base/sk_runflag.h"
#include "portability/pt_file.h"

namespace sk::service {
namespace {

namespace fs = std::filesystem;
using Action = CommandLine::Action;

// --- Command line

struct ArgsCase {
    // Arguments after the program name; the loop below puts a program name in front of them as
    // argv[0].
    std::vector<const char*> args;
    Action action;
    // An empty string means the case expects that option to stay unset.
    std::string user_config = {};
    std::string deployment = {};
    std::string lock_dir = {};
};

// Each case is parsed on its own. "-c -i" consumes "-i" as the config value, so the action stays
// kRun. "--help -i" gives kHelp. "-x -i" shows an unknown flag is ignored, and "-u -i" gives
// kUninstall. An option left without its value, as in "-c" or "-i -L", gives kBadUsage.
TEST(CommandLineTest, ActionsAndOptions) {
    const ArgsCase cases[] = {
        {.args = {}, .action = Action::kRun},
        {.args = {"-i"}, .action = Action::kInstall},
        {.args = {"/i"}, .action = Action::kInstall},
        {.args = {"-I"}, .action = Action::kInstall},
        {.args = {"/I"}, .action = Action::kInstall},
        {.args = {"-install"}, .action = Action::kInstall},
        {.args = {"-u"}, .action = Action::kUninstall},
        {.args = {"/u"}, .action = Action::kUninstall},
        {.args = {"-U"}, .action = Action::kUninstall},
        {.args = {"-x"}, .action = Action::kRun},
        {.args = {"-x", "-i"}, .action = Action::kInstall},
        {.args = {"-u", "-i"}, .action = Action::kUninstall},
        // A path is never read as "/u" or "/i".
        {.args = {"/usr/share/x"}, .action = Action::kRun},
        {.args = {"-c", "/usr/local/etc/c.xml"},
         .action = Action::kRun,
         .user_config = "/usr/local/etc/c.xml"},
        {.args = {"-c", "-i"}, .action = Action::kRun, .user_config = "-i"},
        {.args = {"-D", "/idep.xml", "-L", "/tmp/l", "-i"},
         .action = Action::kInstall,
         .deployment = "/idep.xml",
         .lock_dir = "/tmp/l"},
        {.args = {"--help", "-i"}, .action = Action::kHelp},
        {.args = {"--version"}, .action = Action::kVersion},
        {.args = {"--print-unit", "/usr/bin/falcrin", "-c", "/etc/c.xml", "-i"},
         .action = Action::kPrintUnit,
         .user_config = "/etc/c.xml"},
        {.args = {"--print-config", "-i"}, .action = Action::kPrintConfig},
        {.args = {"--print-unit"}, .action = Action::kBadUsage},
        {.args = {"-c"}, .action = Action::kBadUsage},
        {.args = {"-i", "-L"}, .action = Action::kBadUsage},
    };
    for (const ArgsCase& c : cases) {
        std::vector<const char*> argv = {"falcrin"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // argc comes from the vector itself, so it always matches the number of entries handed
        // over.
        const CommandLine cmd = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        std::string label;
        // The joined arguments label each expectation, so a failure names the case that broke.
        for (const char* a : c.args) label += std::string(a) + " ";
        EXPECT_EQ(cmd.action, c.action) << label;
        EXPECT_EQ(cmd.user_config, c.user_config) << label;
        EXPECT_EQ(cmd.deployment, c.deployment) << label;
        EXPECT_EQ(cmd.lock_dir, c.lock_dir) << label;
    }
}

// --- A recording systemd

class RecordingSystemd final : public SystemdControl {
  public:
    // The host writes units into whatever directory this returns, so the tests never touch the
    // real systemd unit directory.
    explicit RecordingSystemd(std::string unit_dir) : unit_dir_(std::move(unit_dir)) {}

    std::string unitDir() const override { return unit_dir_; }
    bool managerRunning() override { return manager_running; }
    // Arguments are joined with single spaces so tests can match exact strings such as "systemctl
    // enable skyrel.service"; a command with no entry in results returns 0.
    int systemctl(const std::vector<std::string>& args) override {
        std::string line = "systemctl";
        for (const std::string& a : args) line += " " + a;
        calls.push_back(line);
        auto it = results.find(line);
        return it == results.end() ? 0 : it->second;
    }
    bool accountExists(const std::string& name) override { return accounts.count(name) != 0; }
    // The account is recorded only when useradd_result is 0, so after a failed creation
    // accountExists stays false.
    int createAccount(const std::string& name) override {
        calls.push_back("useradd " + name);
        if (useradd_result == 0) accounts.insert({name, 1});
        return useradd_result;
    }
    // notify can run on the thread that executes serviceMain, so the lock serialises writes to
    // notes.
    void notify(const std::string& state) override {
        std::lock_guard lock(mutex);
        notes.push_back(state);
    }

    // Knobs a test sets before building a ServiceHost. manager_running decides whether
    // daemon-reload and "--now" appear in the expected calls.
    bool manager_running = false;
    std::map<std::string, int> results;
    // Used as a set of account names; the mapped value is never read.
    std::map<std::string, int> accounts;
    int useradd_result = 0;
    std::vector<std::string> calls;
    std::mutex mutex;
    std::vector<std::string> notes;

  private:
    std::string unit_dir_;
};

class HostFixture : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the name of the directory it
        // created.
        char tmpl[] = "/tmp/sk_service_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        unit_dir_ = root_ + "/units";
        ASSERT_TRUE(pt::make_dirs(unit_dir_));
        systemd_ = std::make_unique<RecordingSystemd>(unit_dir_);
    }
    // remove_all also clears the lock directory and anything a failed case left behind.
    void TearDown() override { fs::remove_all(root_); }

    // The lock directory lies under the temporary root but is not created here. executable_path
    // and service_args become the unit's ExecStart line, and node_main returns at once.
    HostOptions options() {
        HostOptions o;
        o.lock_dir = root_ + "/lock";
        o.executable_path = "/opt/skyrel/bin/falcrin";
        o.service_args = {"-c", "/etc/skyrel/config.xml"};
        o.node_main = [] { return 0; };
        return o;
    }
    std::string unitPath() const { return unit_dir_ + "/skyrel.service"; }
    std::string unitFile() const { return pt::read_file(unitPath()).value_or("<none>"); }

    std::string root_;
    std::string unit_dir_;
    std::unique_ptr<RecordingSystemd> systemd_;
    std::ostringstream out_;
};

// --- Install, reinstall, uninstall

TEST_F(HostFixture, InstallWritesEnablesAndCreatesTheAccount) {
    // Both branches of managerRunning are covered; "systemctl daemon-reload" is expected only when
    // the manager is running.
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "systemd running" : "systemd offline");
        // The reset makes the second pass a fresh install, with no unit and no account.
        fs::remove(unitPath());
        systemd_->calls.clear();
        systemd_->accounts.clear();
        systemd_->manager_running = manager;
        out_.str("");
        ServiceHost host(*systemd_, out_, options());
        EXPECT_FALSE(host.isServiceInstalled());

        EXPECT_EQ(host.installService(), kExitOk);
        EXPECT_EQ(out_.str(), "Service installed successfully\n");
        // Required order: the account is created first, then systemd is reloaded if it is running,
        // then the unit is enabled.
        std::vector<std::string> expected = {"useradd skyrel"};
        if (manager) expected.push_back("systemctl daemon-reload");
        expected.push_back("systemctl enable skyrel.service");
        EXPECT_EQ(systemd_->calls, expected);
        EXPECT_TRUE(host.isServiceInstalled());

        const std::string unit = unitFile();
        EXPECT_NE(unit.find("Description=Provides access to movies on Skyrel.\n"),
                  std::string::npos);
        EXPECT_NE(unit.find("ExecStart=/opt/skyrel/bin/falcrin -c /etc/skyrel/config.xml\n"),
                  std::string::npos);
        EXPECT_NE(unit.find("User=skyrel\nGroup=skyrel\n"), std::string::npos);
        EXPECT_NE(unit.find("ReadWritePaths=-" + root_ + "/lock\n"), std::string::npos);
        // No leftover ".new" file shows that the unit is written to a temporary name and then
        // moved into place.
        EXPECT_FALSE(fs::exists(unitPath() + ".new"));
    }
}

// With both the unit and the account already present, install rewrites only User= and Group= in
// [Service]. Every other line, including the edited ExecStart and Nice=5, is kept as it was, and
// no systemctl call runs.
TEST_F(HostFixture, ReinstallOnlySwitchesTheAccount) {
    const std::string edited =
        "[Unit]\nDescription=Provides access to movies on Skyrel.\n\n"
        "[Service]\nExecStart=/usr/bin/falcrin\nUser=root\nGroup=root\nNice=5\n\n"
        "[Install]\nWantedBy=multi-user.target\n";
    ASSERT_TRUE(pt::write_file_atomic(unitPath(), edited));
    systemd_->accounts["skyrel"] = 1;
    ServiceHost host(*systemd_, out_, options());

    EXPECT_EQ(host.installService(), kExitOk);
    EXPECT_EQ(out_.str(), "Configuring service account...\nService configured successfully\n");
    EXPECT_EQ(unitFile(),
              "[Unit]\nDescription=Provides access to movies on Skyrel.\n\n"
              "[Service]\nExecStart=/usr/bin/falcrin\nUser=skyrel\nGroup=skyrel\nNice=5\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    EXPECT_TRUE(systemd_->calls.empty());  // not enabled again, no account made
}

// With a running manager, uninstall uses "disable --now" and then daemon-reload. Offline it uses a
// plain disable. The unit file is removed in both cases.
TEST_F(HostFixture, UninstallDisablesAndRemoves) {
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "systemd running" : "systemd offline");
        ASSERT_TRUE(pt::write_file_atomic(unitPath(), std::string_view("[Service]\n")));
        systemd_->calls.clear();
        systemd_->manager_running = manager;
        out_.str("");
        ServiceHost host(*systemd_, out_, options());

        EXPECT_EQ(host.uninstallService(), kExitOk);
        EXPECT_EQ(out_.str(), "Service deleted successfully\n");
        EXPECT_FALSE(fs::exists(unitPath()));
        const std::vector<std::string> expected =
            manager ? std::vector<std::string>{"systemctl disable --now skyrel.service",
                                               "systemctl daemon-reload"}
                    : std::vector<std::string>{"systemctl disable skyrel.service"};
        EXPECT_EQ(systemd_->calls, expected);
        EXPECT_TRUE(systemd_->accounts.empty());  // the account and its data stay
    }
}

// setup changes the fixture or the recorder before the host is built. install picks installService
// or uninstallService. output is the exact printed text, and unit_afterwards says whether the unit
// file must still exist.
struct FailureCase {
    const char* name;
    std::function<void(HostFixture&, RecordingSystemd&)> setup;
    bool install;
    std::string output;
    bool unit_afterwards;
};

// Every failure returns kExitActionFailed and prints a fixed label with a code in parentheses. The
// code is 2 for a missing unit directory or unit, the useradd result (9), or the failing systemctl
// result (1).
TEST_F(HostFixture, FailuresPrintTheirMessage) {
    const std::string installed = "[Service]\nUser=root\n";
    const FailureCase cases[] = {
        {"no unit directory",
         [](HostFixture& f, RecordingSystemd&) { fs::remove_all(f.unit_dir_); }, true,
         "OpenSCManager failed (2)\n", false},
        {"no unit directory, uninstall",
         [](HostFixture& f, RecordingSystemd&) { fs::remove_all(f.unit_dir_); }, false,
         "OpenSCManager failed (2)\n", false},
        {"account cannot be created",
         [](HostFixture&, RecordingSystemd& s) { s.useradd_result = 9; }, true,
         "CreateService failed (9)\n", false},
        {"enable fails: the unit is taken back",
         [](HostFixture&, RecordingSystemd& s) {
             // The account already exists, so install reaches enable; enable then fails and the
             // unit it wrote is removed again.
             s.accounts["skyrel"] = 1;
             s.results["systemctl enable skyrel.service"] = 1;
         },
         true, "CreateService failed (1)\n", false},
        {"reinstall, account cannot be created",
         [&](HostFixture& f, RecordingSystemd& s) {
             // A unit that is already in place makes this a reinstall. The failed account creation
             // leaves the unit on disk.
             pt::write_file_atomic(f.unitPath(), installed);
             s.useradd_result = 9;
         },
         true, "Configuring service account...\nChangeServiceConfig failed (9)\n", true},
        {"uninstall without a unit", [](HostFixture&, RecordingSystemd&) {}, false,
         "OpenService failed (2)\n", false},
        {"disable fails: the unit stays",
         [&](HostFixture& f, RecordingSystemd& s) {
             pt::write_file_atomic(f.unitPath(), installed);
             // disable fails, so uninstall stops before deleting the unit.
             s.results["systemctl disable skyrel.service"] = 1;
         },
         false, "DeleteService failed (1)\n", true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the unit directory and uses its own recorder, so no calls, results or
        // accounts carry over between cases.
        fs::remove_all(unit_dir_);
        pt::make_dirs(unit_dir_);
        RecordingSystemd systemd(unit_dir_);
        out_.str("");
        c.setup(*this, systemd);
        ServiceHost host(systemd, out_, options());
        EXPECT_EQ(c.install ? host.installService() : host.uninstallService(), kExitActionFailed);
        EXPECT_EQ(out_.str(), c.output);
        EXPECT_EQ(fs::exists(unitPath()), c.unit_afterwards);
        EXPECT_FALSE(fs::exists(unitPath() + ".new"));
    }
}

// The host calls accountExists after it has found no unit; this fake writes a unit at that moment.
// Install then fails, prints its message without a trailing newline and leaves the other writer's
// content in place.
TEST_F(HostFixture, InstallRaceWithAnotherInstallerKeepsTheirUnit) {
    // The unit appears between the check and the creation: link() refuses to replace it.
    struct RacingSystemd final : SystemdControl {
        RacingSystemd(std::string dir) : dir_(std::move(dir)) {}
        std::string unitDir() const override { return dir_; }
        bool managerRunning() override { return false; }
        int systemctl(const std::vector<std::string>&) override { return 0; }
        bool accountExists(const std::string&) override {
            pt::write_file_atomic(dir_ + "/skyrel.service", std::string_view("theirs"));
            return true;
        }
        int createAccount(const std::string&) override { return 0; }
        void notify(const std::string&) override {}
        std::string dir_;
    } racing(unit_dir_);
    ServiceHost host(racing, out_, options());
    EXPECT_EQ(host.installService(), kExitActionFailed);
    EXPECT_EQ(out_.str(), "Service is already installed.");
    EXPECT_EQ(unitFile(), "theirs");
}

// --- The generated unit, checked by systemd's own tools

bool have_systemd_analyze() { return ::access("/usr/bin/systemd-analyze", X_OK) == 0; }

// Runs the command through the shell with stderr merged in and appends "<exit N>", so callers can
// look for "<exit 0>". Returns "<popen failed>" if no process could be started.
std::string run(const std::string& command) {
    std::string output;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    const int status = ::pclose(p);
    return output + "\n<exit " + std::to_string(WEXITSTATUS(status)) + ">";
}

// Skipped where systemd-analyze is absent. The unit comes straight from unitText, and its config
// path holds a space, so verify also checks the quoting. "--threshold=50" makes security exit
// non-zero when the exposure score exceeds 50.
TEST_F(HostFixture, SystemdAcceptsTheUnitAndRatesItsExposure) {
    if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
    UnitOptions u;
    u.command = {"/bin/true", "-c", "/etc/skyrel/config file.xml"};
    u.lock_dir = "/run/lock";
    ASSERT_TRUE(pt::write_file_atomic(unitPath(), unitText(u)));

    const std::string verify = run("/usr/bin/systemd-analyze verify " + unitPath());
    EXPECT_NE(verify.find("<exit 0>"), std::string::npos) << verify;

    const std::string security =
        run("/usr/bin/systemd-analyze security --offline=true --threshold=50 " + unitPath());
    // Printed so the exposure rating shows in the test log even when the test passes.
    std::printf("%s\n", security.c_str());
    EXPECT_NE(security.find("<exit 0>"), std::string::npos) << security;
    const bool rated_ok =
        security.find("OK") != std::string::npos || security.find("MEDIUM") != std::string::npos;
    EXPECT_TRUE(rated_ok) << security;
}

TEST(UnitTextTest, QuotingAndAccountRewrite) {
    EXPECT_EQ(unitQuote("/usr/bin/falcrin"), "/usr/bin/falcrin");
    EXPECT_EQ(unitQuote("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(unitQuote("50%$x\"\\"), "\"50%%$$x\\\"\\\\\"");
    EXPECT_EQ(unitQuote(""), "\"\"");

    // A unit without a [Service] section cannot be rewritten, so the result is nullopt.
    EXPECT_EQ(unitWithAccount("[Unit]\nA=1\n", "skyrel"), std::nullopt);
    // No account lines yet: they are added to the [Service] section.
    EXPECT_EQ(unitWithAccount("[Service]\nType=notify\n[Install]\nX=1\n", "skyrel"),
              "[Service]\nType=notify\nUser=skyrel\nGroup=skyrel\n[Install]\nX=1\n");
    // User= in another section is not touched.
    EXPECT_EQ(unitWithAccount("[Unit]\nUser=a\n[Service]\nUser=b\n", "skyrel"),
              "[Unit]\nUser=a\n[Service]\nUser=skyrel\nGroup=skyrel\n");
}

// --- Single instance

TEST_F(HostFixture, SecondInstanceWithTheSameLockDirIsRefused) {
    // second shares first's lock directory; third uses its own.
    std::ostringstream out2;
    ServiceHost first(*systemd_, out_, options());
    ServiceHost second(*systemd_, out2, options());
    HostOptions elsewhere = options();
    elsewhere.lock_dir = root_ + "/other";
    ServiceHost third(*systemd_, out2, elsewhere);

    ASSERT_TRUE(first.acquireInstanceMutex());  // also creates the lock directory
    EXPECT_FALSE(second.acquireInstanceMutex());
    EXPECT_EQ(out2.str(), "An instance of the application is already running.\n");
    // The lock is per lock directory, so third succeeds while first still holds its lock.
    EXPECT_TRUE(third.acquireInstanceMutex());

    first.releaseInstanceMutex();
    // Once first releases, second can take the lock. first printed nothing along the way.
    EXPECT_TRUE(second.acquireInstanceMutex());
    EXPECT_TRUE(out_.str().empty());
}

// When a second instance gets "-i", main prints the already-running message and returns kExitOk.
// It writes no unit and makes no systemd calls.
TEST_F(HostFixture, SecondInstanceDoesNotInstall) {
    ServiceHost first(*systemd_, out_, options());
    ASSERT_TRUE(first.acquireInstanceMutex());
    std::ostringstream out2;
    ServiceHost second(*systemd_, out2, options());
    const char* argv[] = {"falcrin", "-i"};
    EXPECT_EQ(second.main(parseCommandLine(2, argv), 2, argv), kExitOk);
    EXPECT_EQ(out2.str(), "An instance of the application is already running.\n");
    EXPECT_FALSE(fs::exists(unitPath()));
    EXPECT_TRUE(systemd_->calls.empty());
}

// --- Hosting: a stand-in node that runs until the run flag is cleared

class FakeNode {
  public:
    // Sets sk_runFlag to 1 itself, signals that it is running, then polls every 5 ms. It leaves
    // only when the flag is 0 and hang_ is false, so setting hang_ imitates a worker that ignores
    // the stop.
    int run() {
        sk_runFlag.store(1);
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        cv_.notify_all();
        std::unique_lock lock(mutex_);
        // A timed wait is needed because the flag is cleared elsewhere without notifying cv_.
        while (sk_runFlag.load() != 0 || hang_) {
            cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        ended_ = true;
        cv_.notify_all();
        return 0;
    }
    // The 10 s limit makes a broken host fail the test instead of hanging it.
    bool waitRunning() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return running_; });
    }
    void setHang(bool on) {
        std::lock_guard lock(mutex_);
        hang_ = on;
    }
    bool waitEnded() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
    bool hang_ = false;
    bool ended_ = false;
};

// Each of SIGINT, SIGTERM and SIGHUP, sent to this process, clears the run flag, lets the node
// return and ends serviceMain with kExitOk. The worker is not abandoned.
TEST_F(HostFixture, ConsoleSignalsStopTheNode) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        FakeNode node;
        HostOptions o = options();
        o.node_main = [&] { return node.run(); };
        ServiceHost host(*systemd_, out_, o);
        // serviceMain blocks until the node stops, so it runs on its own thread. The signal waits
        // for waitRunning, because the node's own store(1) would otherwise overwrite an earlier
        // clear.
        std::thread t([&] { host.serviceMain(0, nullptr); });
        ASSERT_TRUE(node.waitRunning());
        ::kill(::getpid(), sig);
        t.join();
        EXPECT_EQ(sk_runFlag.load(), 0);
        EXPECT_EQ(host.exitStatus(), kExitOk);
        EXPECT_FALSE(host.workerAbandoned());
    }
    EXPECT_TRUE(systemd_->notes.empty());  // console mode reports nothing
}

// Signals that are not stop requests are declined with false.
TEST_F(HostFixture, ConsoleHandlerTakesOnlyStopEvents) {
    ServiceHost host(*systemd_, out_, options());
    EXPECT_FALSE(host.consoleCtrlHandler(SIGUSR1));
    EXPECT_FALSE(host.consoleCtrlHandler(SIGWINCH));
}

// In service mode, every state change is sent through notify. Starting carries a 3 s extension and
// Running appears twice. The two stop reports carry 3 s and then 10 s extensions, and Stopped
// comes last.
TEST_F(HostFixture, ServiceModeReportsEveryState) {
    FakeNode node;
    HostOptions o = options();
    o.node_main = [&] { return node.run(); };
    ServiceHost host(*systemd_, out_, o);
    host.setServiceMode(true);
    std::thread t([&] { host.serviceMain(0, nullptr); });
    ASSERT_TRUE(node.waitRunning());
    // Anything but a stop only reports the state again.
    EXPECT_EQ(host.serviceCtrlHandler(kControlInterrogate, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(host.status().current_state, ServiceState::kRunning);
    ::kill(::getpid(), SIGTERM);
    t.join();
    EXPECT_EQ(host.exitStatus(), kExitOk);

    const std::vector<std::string> expected = {
        "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000",
        "READY=1\nSTATUS=Running",
        "READY=1\nSTATUS=Running",
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000",
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
        "STATUS=Stopped",
    };
    EXPECT_EQ(systemd_->notes, expected);
    EXPECT_EQ(host.status().current_state, ServiceState::kStopped);
    EXPECT_EQ(host.status().controls_accepted, kAcceptStop);
    EXPECT_EQ(host.status().check_point, 0u);
}

// The check point counts pending reports across states: start pending gives 1, the two
// stop-pending reports give 2 and 3, and running or stopped show 0. controls_accepted is 0 only
// while start is pending, and wait_hint is passed through unchanged.
TEST_F(HostFixture, CheckPointsCountOnlyPendingStates) {
    ServiceHost host(*systemd_, out_, options());
    host.setServiceMode(true);
    struct Step {
        ServiceState state;
        uint32_t check_point;
        uint32_t accepted;
    };
    const Step steps[] = {
        {ServiceState::kStartPending, 1, 0},          {ServiceState::kRunning, 0, kAcceptStop},
        {ServiceState::kStopPending, 2, kAcceptStop}, {ServiceState::kStopPending, 3, kAcceptStop},
        {ServiceState::kStopped, 0, kAcceptStop},
    };
    for (const Step& s : steps) {
        host.reportServiceStatus(s.state, 7);
        EXPECT_EQ(host.status().current_state, s.state);
        EXPECT_EQ(host.status().check_point, s.check_point);
        EXPECT_EQ(host.status().controls_accepted, s.accepted);
        EXPECT_EQ(host.status().wait_hint, 7u);
    }
}

// With stop_wait at 100 ms and a node that ignores the stop, serviceMain gives up waiting. It
// marks the worker abandoned and returns kExitWorkerAbandoned.
TEST_F(HostFixture, HungWorkerIsAbandonedAfterTheStopWait) {
    FakeNode node;
    node.setHang(true);
    HostOptions o = options();
    o.node_main = [&] { return node.run(); };
    o.stop_wait = std::chrono::milliseconds(100);
    {
        ServiceHost host(*systemd_, out_, o);
        std::thread t([&] { host.serviceMain(0, nullptr); });
        ASSERT_TRUE(node.waitRunning());
        host.requestStop();
        t.join();
        EXPECT_TRUE(host.workerAbandoned());
        EXPECT_EQ(host.exitStatus(), kExitWorkerAbandoned);
    }
    // The abandoned node outlives its host without touching it.
    node.setHang(false);
    EXPECT_TRUE(node.waitEnded());
}

TEST_F(HostFixture, NodeThatStopsItselfEndsTheHostWithAFailureStatus) {
    HostOptions o = options();
    // The node returns before any stop request, so the host ends with kExitNodeStopped rather than
    // kExitOk.
    o.node_main = [] { return 0; };  // a fatal stop: the loop ended without a stop request
    ServiceHost host(*systemd_, out_, o);
    host.serviceMain(0, nullptr);
    EXPECT_EQ(host.exitStatus(), kExitNodeStopped);
    EXPECT_FALSE(host.workerAbandoned());
}

// The flag is atomic because node_main would run on the worker thread.
TEST_F(HostFixture, WorkerIsNotStartedBeforeTheHostRuns) {
    std::atomic<bool> started{false};
    HostOptions o = options();
    o.node_main = [&] {
        started = true;
        return 0;
    };
    {
        ServiceHost host(*systemd_, out_, o);
        ASSERT_EQ(host.initService(), 0);
        // Destroyed without runService: the worker is cancelled, the node never starts.
    }
    EXPECT_FALSE(started);
}

}  // namespace
}  // namespace sk::service
