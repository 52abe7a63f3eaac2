// Running the `falcrin` program in black-box tests: a child process with its output in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The caller's environment, which the constructor copies into the child's after dropping two
// systemd variables.
extern char** environ;

namespace sk::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Default binary for every Process; SK_BINARY_DIR is fixed at compile time, so tests run the
// program of the same build tree.
inline const std::string kFalcrin = std::string(SK_BINARY_DIR) + "/falcrin";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so polling a
// log that does not exist yet simply finds no match.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `done` until it holds or `limit` passes.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // A zero limit still calls `done` once before giving up, which callers use to drain pending
    // input without waiting.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // 20 ms between polls, so a limit can be overrun by about one interval plus the time
        // `done` takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Owns one child process: the destructor kills and reaps it unless `wait` has already collected
// its exit status.
class Process {
  public:
    // Starts falcrin with `args`; standard output and error go to files named after `tag`.
    Process(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {}, const std::string& binary = kFalcrin)
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null so the child never waits on a terminal; the output
        // files are truncated, so a tag reused in a loop holds only the latest run.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // argv and env point into strings owned by this constructor, which is enough because
        // posix_spawn copies them into the child before returning.
        std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Not a systemd service, whatever the test runner is.
        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            // NOTIFY_SOCKET and INVOCATION_ID are dropped so the child never reports to the
            // runner's own service manager; `extra_env` is appended afterwards, so a test can
            // still set its own.
            if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=")) continue;
            env_store.emplace_back(v);
        }
        env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> env;
        // `env` holds pointers into `env_store`, which must not grow after this loop.
        for (std::string& s : env_store) env.push_back(s.data());
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() {
        // Only a child whose status was never collected is killed, so an already reaped pid is not
        // signalled.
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
                    // WNOHANG makes each poll non-blocking; death by a signal is reported as 128
                    // plus its number, so SIGKILL (9) gives 137.
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
                return status_.has_value();
            },
            limit);
        // Empty when the limit passes first; a later call can still collect the status.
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

// config.xml in `dir`: storage and database under `dir`, a DEBUG log file db/skyrel.log.
inline void write_throwaway_config(const fs::path& dir) {
    std::ofstream(dir / "config.xml")
        << "<config>\n"
           "  <log><globallevel>DEBUG</globallevel><consolelevel>ERR</consolelevel>"
           "<filelevel>DEBUG</filelevel><filepath>skyrel.log</filepath></log>\n"
           "  <sk_storage><root>"
        << (dir / "store").string() << "</root><dbroot>" << (dir / "db").string()
        << "</dbroot></sk_storage>\n"
           "</config>\n";
}

}  // namespace sk::test
