/*
 * Tests which lines the parser accepts and refuses, then runs the real socket server in a
 * per-process temporary directory. ask() sends a request on another thread while the test thread
 * polls the timers in place of the work loop, so the handover timer can fire and the command can
 * run. TearDown stops the server, clears sk_runFlag and the timers, and removes the directory, so
 * each test starts clean.
 */
#include "falcrin_net/push/publishManager_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "falcrin_net/base/sk_runflag.h"
#include "framework/timer/timer.h"

namespace {

constexpr const char* kCrid = "c-000004711-b000042-movie";

TEST(PushControlParse, AcceptedCommands) {
    std::string error;
    // The trailing "\r\n" is stripped; 50 lies within 1 to 100.
    auto c = pushControl_parse(std::string("publish ") + kCrid + " 50\r\n", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->kind, ControlCommand::Kind::kPublish);
    EXPECT_EQ(c->crid, kCrid);
    EXPECT_EQ(c->nodesToUse, 50);
    // Leading spaces and a tab between the words are accepted.
    c = pushControl_parse(std::string("  withdraw\t") + kCrid, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->kind, ControlCommand::Kind::kWithdraw);
    EXPECT_EQ(c->crid, kCrid);
}

TEST(PushControlParse, RefusedCommands) {
    const std::string crid = kCrid;
    // One line per refusal: missing or extra words, 0 and 101 out of range, "5x" and "-5" not
    // digits, "0050" longer than three characters, and a leading '-', a malformed or a
    // 140-character CRID failing the CRID checks.
    const std::string bad[] = {
        "",
        "publish",
        "publish " + crid,
        "publish " + crid + " 0",
        "publish " + crid + " 101",
        "publish " + crid + " 5x",
        "publish " + crid + " -5",
        "publish " + crid + " 0050",
        "publish " + crid + " 50 extra",
        "publish -" + crid.substr(1) + " 50",
        "publish not-a-crid 50",
        "publish " + std::string(140, '1') + " 50",
        "withdraw",
        "withdraw " + crid + " 50",
        "frobnicate " + crid,
    };
    for (const std::string& line : bad) {
        std::string error;
        EXPECT_FALSE(pushControl_parse(line, &error)) << line;
        // Every refusal must leave a reason in error.
        EXPECT_FALSE(error.empty()) << line;
    }
}

class PushControlServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid in the name keeps test processes running at the same time apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("sk_push_control_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = pushControl_socketPath(dir_.string());
        // run_on_loop needs the timer system to create its handover timer.
        sk_fw_timer_init_function();
    }
    void TearDown() override {
        pushControl_stopServer();
        // The test sets sk_runFlag to 1; cleared so later tests start with the node not running.
        sk_runFlag = 0;
        sk_fw_timer_stop_function();
        std::filesystem::remove_all(dir_);
    }
    // Sends a line while this thread turns the timers the way the work loop would.
    std::string ask(const std::string& line) {
        auto answer = std::async(std::launch::async, [&] {
            std::string a;
            pushControl_request(path_, line, &a);
            return a;
        });
        // 20 s lies above the client's 15 s receive timeout, so the request ends on its own first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            sk_fw_timer_poll();
        return answer.get();
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(PushControlServer, OwnerOnlySocketAnsweringOneLine) {
    std::string error;
    ASSERT_EQ(pushControl_startServer(path_, &error), 0) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode comes from the umask during bind and the chmod after it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(ask("frobnicate"), "error unknown command (publish or withdraw)");
    EXPECT_EQ(ask("publish bad 50"), "error not a CRID");
    const std::string publish = std::string("publish ") + kCrid + " 50";
    // Before pushControl_loopReady the command is refused without reaching the timers.
    EXPECT_EQ(ask(publish), "error the node is not running yet");

    // Once the loop runs, the command is executed there: no publish manager runs in this test.
    sk_runFlag = 1;
    pushControl_loopReady();
    // -4 is PUMA_RESULT_NOT_STARTED, answered with its text and code.
    EXPECT_EQ(ask(publish), "error publish refused: the publish manager is not running (-4)");

    pushControl_stopServer();
    EXPECT_FALSE(std::filesystem::exists(path_));
    std::string answer;
    // The socket file is gone after stop, so connect fails.
    EXPECT_EQ(pushControl_request(path_, publish, &answer), -1);
    EXPECT_EQ(answer.rfind("error cannot reach", 0), 0u) << answer;
}

TEST_F(PushControlServer, LeavesAnyOtherFileAtThePath) {
    // A regular file at the socket path must survive the failed start.
    std::ofstream(path_) << "keep";
    std::string error;
    EXPECT_EQ(pushControl_startServer(path_, &error), -1);
    EXPECT_NE(error.find("not a socket"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

}  // namespace
