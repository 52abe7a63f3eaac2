// The systemctl-based service control with stand-in systemctl and pkexec programs that record
// their arguments and answer from files.
#include "manager/servicecontrol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manager/testsupport.h"

namespace skyrel::manager {
namespace {

namespace fs = std::filesystem;

// The same six words as stateFromSystemd's table, plus an unknown word and the empty string, which
// must both give Other.
TEST(ServiceState, FromSystemdActiveState) {
    struct Row {
        const char* word;
        ServiceState state;
    };
    const Row rows[] = {
        {"active", ServiceState::Running},          {"reloading", ServiceState::Running},
        {"inactive", ServiceState::Stopped},        {"failed", ServiceState::Stopped},
        {"activating", ServiceState::StartPending}, {"deactivating", ServiceState::StopPending},
        {"maintenance", ServiceState::Other},       {"", ServiceState::Other},
    };
    for (const Row& r : rows) EXPECT_EQ(stateFromSystemd(QLatin1String(r.word)), r.state) << r.word;
}

class SystemctlControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is named by process id, so test processes running at the same time do not
        // share files; remove_all clears anything an earlier run with the same id left behind.
        dir_ = fs::temp_directory_path() / ("sk_mgr_systemctl_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Each stand-in appends "<name> <args>" to calls, prints <name>.out, exits <name>.rc.
        for (const char* name : {"systemctl", "pkexec"}) {
            const fs::path p = dir_ / name;
            // Each script logs its own name (not its path) and its arguments to calls, prints
            // <name>.out, sends <name>.err to stderr, and exits with <name>.rc, or with 0 when
            // that file is missing.
            std::ofstream(p) << "#!/bin/sh\n"
                             << "d=" << dir_.string() << "\n"
                             << "echo \"" << name << " $*\" >> \"$d/calls\"\n"
                             << "cat \"$d/" << name << ".out\" 2>/dev/null\n"
                             << "cat \"$d/" << name << ".err\" >&2 2>/dev/null\n"
                             << "exit $(cat \"$d/" << name << ".rc\" 2>/dev/null || echo 0)\n";
            // owner_all includes the execute bit, without which QProcess could not start the
            // scripts.
            fs::permissions(p, fs::perms::owner_all);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Rewrites all three files, so each call replaces the previous answer; err defaults to empty.
    void answer(const char* name, const std::string& out, int rc, const std::string& err = "") {
        std::ofstream(dir_ / (std::string(name) + ".out")) << out;
        std::ofstream(dir_ / (std::string(name) + ".err")) << err;
        std::ofstream(dir_ / (std::string(name) + ".rc")) << rc;
    }
    // Deleting the log after reading it means each check sees only the calls made since the last
    // read.
    std::string calls() {
        std::ifstream in(dir_ / "calls");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(dir_ / "calls");
        return all;
    }
    SystemctlControl control() {
        return SystemctlControl(QStringLiteral("skyrel.service"),
                                QString::fromStdString((dir_ / "systemctl").string()),
                                QString::fromStdString((dir_ / "pkexec").string()));
    }

    fs::path dir_;
};

TEST_F(SystemctlControlTest, QueryReadsTheStateOfALoadedUnitOnly) {
    struct Row {
        const char* out;
        int rc;
        std::optional<ServiceState> state;
    };
    // Line order must not matter; a not-found unit, a missing ActiveState and exit status 1 all
    // read as nullopt.
    const Row rows[] = {
        {"LoadState=loaded\nActiveState=active\n", 0, ServiceState::Running},
        {"ActiveState=inactive\nLoadState=loaded\n", 0, ServiceState::Stopped},
        {"LoadState=loaded\nActiveState=activating\n", 0, ServiceState::StartPending},
        {"LoadState=not-found\nActiveState=inactive\n", 0, std::nullopt},
        {"LoadState=loaded\n", 0, std::nullopt},
        {"", 1, std::nullopt},
    };
    SystemctlControl c = control();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.out);
        answer("systemctl", r.out, r.rc);
        EXPECT_EQ(c.queryState(), r.state);
    }
    // Every row runs the same command, so the log is searched for it once.
    EXPECT_NE(calls().find("systemctl show --property=LoadState,ActiveState -- skyrel.service"),
              std::string::npos);
    // A systemctl path that does not exist must also give nullopt.
    SystemctlControl missing(QStringLiteral("skyrel.service"),
                             QString::fromStdString((dir_ / "none").string()));
    EXPECT_EQ(missing.queryState(), std::nullopt);
}

TEST_F(SystemctlControlTest, DirectAndElevatedCommands) {
    SystemctlControl c = control();
    // No .rc file exists yet, so every script exits 0 and each call reports ok.
    EXPECT_TRUE(c.start().ok);
    EXPECT_TRUE(c.stop().ok);
    EXPECT_TRUE(c.startElevated().ok);
    EXPECT_TRUE(c.stopElevated().ok);
    const std::string sc = (dir_ / "systemctl").string();
    // The elevated lines show pkexec receiving the full systemctl path, and without
    // --no-ask-password.
    EXPECT_EQ(calls(),
              "systemctl --no-ask-password --no-block start -- skyrel.service\n"
              "systemctl --no-ask-password --no-block stop -- skyrel.service\n"
              "pkexec " +
                  sc +
                  " --no-block start -- skyrel.service\n"
                  "pkexec " +
                  sc + " --no-block stop -- skyrel.service\n");
}

TEST_F(SystemctlControlTest, FailuresCarryTheSystemsReason) {
    SystemctlControl c = control();
    // pkexec's 126 and 127 map to fixed reasons without reading stderr.
    answer("pkexec", "", 126);
    EXPECT_EQ(c.startElevated().reason, QStringLiteral("The operation was canceled by the user."));
    answer("pkexec", "", 127);
    EXPECT_EQ(c.stopElevated().reason, QStringLiteral("Not authorized."));
    // The reason must be the first stderr line, with its trailing newline trimmed.
    answer("systemctl", "", 5, "Failed to start skyrel.service: Unit skyrel.service not found.\n");
    ControlResult r = c.start();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason,
              QStringLiteral("Failed to start skyrel.service: Unit skyrel.service not found."));
    // A pkexec path that does not exist fails to start, and Qt's error string must still give a
    // reason.
    SystemctlControl missing(QStringLiteral("skyrel.service"), QStringLiteral("systemctl"),
                             QString::fromStdString((dir_ / "none").string()));
    r = missing.startElevated();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reason.isEmpty());
    // A relative path is refused before any script runs.
    EXPECT_FALSE(c.runElevated(QStringLiteral("relative/installer")).ok);
}

TEST_F(SystemctlControlTest, RunElevatedHandsTheInstallerToPkexec) {
    SystemctlControl c = control();
    ASSERT_TRUE(c.runElevated(QStringLiteral("/tmp/skupd_abc")).ok);
    // runElevated does not wait for pkexec, so the test waits for the log file to appear and then
    // for its first line to be complete.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(dir_ / "calls"); }));
    ASSERT_TRUE(test::waitFor([&] {
        std::ifstream in(dir_ / "calls");
        std::string line;
        std::getline(in, line);
        return line == "pkexec /tmp/skupd_abc";
    }));
}

}  // namespace
}  // namespace skyrel::manager
