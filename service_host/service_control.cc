/*
 * Implements the systemd side of the service host. A process-wide RealSystemd, reached through
 * systemSystemd(), runs systemctl and useradd through posix_spawn without a shell, checks accounts
 * and the manager, and sends sd_notify states. unitText builds the whole unit file from
 * UnitOptions and quotes each ExecStart word with unitQuote. unitWithAccount rewrites only the
 * User= and Group= lines of an existing unit text.
 */
#include "service_host/service_control.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

extern char** environ;

namespace sk::service {
namespace {

// Runs the program with `args` and waits for it; its exit status, or -1.
int run_program(const char* path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv[0] is the path itself, and the array ends with the null pointer that posix_spawn
    // expects.
    argv.push_back(const_cast<char*>(path));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried; a child ended by a signal gives -1 rather than a
    // status.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first existing program of the candidates (merged /usr or not).
const char* find_program(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        if (::access(c, X_OK) == 0) return c;
    }
    // When no candidate is executable, the first is still returned and the failure is left to the
    // spawn.
    return *candidates.begin();
}

class RealSystemd final : public SystemdControl {
  public:
    std::string unitDir() const override { return kSystemUnitDir; }

    bool managerRunning() override {
        struct stat st {};
        // systemd creates this directory while it is the running manager; lstat keeps a symlink
        // from counting.
        return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
    }

    int systemctl(const std::vector<std::string>& args) override {
        return run_program(find_program({"/usr/bin/systemctl", "/bin/systemctl"}), args);
    }

    bool accountExists(const std::string& name) override {
        return ::getpwnam(name.c_str()) != nullptr;
    }

    int createAccount(const std::string& name) override {
        return run_program(find_program({"/usr/sbin/useradd", "/sbin/useradd"}),
                           {"--system", "--user-group", "--no-create-home", "--home-dir",
                            std::string("/var/lib/") + kStateDirName, "--shell",
                            "/usr/sbin/nologin", "--comment", "Skyrel node", name});
    }

    // The first argument 0 leaves NOTIFY_SOCKET set, so later notifications still reach the
    // manager.
    void notify(const std::string& state) override { ::sd_notify(0, state.c_str()); }
};

// Words made only of these characters go into ExecStart= unquoted. An empty word is not plain, so
// it is quoted and still counts as an argument.
bool plain_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-' ||
                        c == '+' || c == '=' || c == ':' || c == ',' || c == '@';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

SystemdControl& systemSystemd() {
    // A function-local static is built on the first call and shared by every caller after it.
    static RealSystemd real;
    return real;
}

std::string unitQuote(std::string_view word) {
    if (plain_word(word)) return std::string(word);
    // Percent and dollar signs are doubled because systemd expands specifiers and variables even
    // inside quotes; "50% off" becomes "50%% off" with the quotes.
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '%':
                out += "%%";
                break;  // specifier escape
            case '$':
                out += "$$";
                break;  // variable expansion escape
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string unitText(const UnitOptions& options) {
    std::ostringstream exec;
    for (size_t i = 0; i < options.command.size(); ++i) {
        if (i) exec << ' ';
        exec << unitQuote(options.command[i]);
    }
    std::ostringstream u;
    u << "[Unit]\n"
      << "Description=" << kServiceDescription << "\n"
      << "Wants=network-online.target\n"
      << "After=network-online.target\n"
      << "\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      << "ExecStart=" << exec.str() << "\n"
      << "User=" << options.account << "\n"
      << "Group=" << options.account
      << "\n"
      // The built-in storage and database root; relative log paths land here too.
      << "StateDirectory=" << kStateDirName << "\n"
      << "StateDirectoryMode=0750\n"
      << "WorkingDirectory=%S/" << kStateDirName << "\n"
      << "UMask=0027\n"
      << "Restart=on-failure\n"
      << "RestartSec=5s\n"
      << "WatchdogSec=" << kWatchdogSec << "s\n"
      << "TimeoutStartSec=30s\n"
      // The host gives the worker 10 s after a stop.
      << "TimeoutStopSec=20s\n"
      << "ProtectSystem=strict\n";
    // The leading '-' makes systemd ignore the path when it does not exist.
    if (!options.lock_dir.empty()) u << "ReadWritePaths=-" << unitQuote(options.lock_dir) << "\n";
    u << "ProtectHome=yes\n"
      << "PrivateTmp=yes\n"
      << "PrivateDevices=yes\n"
      << "PrivateUsers=yes\n"
      << "NoNewPrivileges=yes\n"
      << "CapabilityBoundingSet=\n"
      << "AmbientCapabilities=\n"
      << "ProtectClock=yes\n"
      << "ProtectHostname=yes\n"
      << "ProtectKernelTunables=yes\n"
      << "ProtectKernelModules=yes\n"
      << "ProtectKernelLogs=yes\n"
      << "ProtectControlGroups=yes\n"
      << "ProtectProc=invisible\n"
      << "ProcSubset=pid\n"
      << "RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK\n"
      << "RestrictNamespaces=yes\n"
      << "RestrictRealtime=yes\n"
      << "RestrictSUIDSGID=yes\n"
      << "LockPersonality=yes\n"
      << "MemoryDenyWriteExecute=yes\n"
      << "RemoveIPC=yes\n"
      << "DevicePolicy=closed\n"
      << "SystemCallArchitectures=native\n"
      << "SystemCallFilter=@system-service\n"
      << "SystemCallFilter=~@privileged @resources\n"
      << "SystemCallErrorNumber=EPERM\n"
      << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
    return u.str();
}

std::optional<std::string> unitWithAccount(std::string_view unit, std::string_view account) {
    std::string out;
    bool in_service = false;
    bool seen_service = false;
    bool wrote_account = false;
    // Writes both lines and records that the account has been placed, so later User= or Group=
    // lines in the section are dropped.
    auto write_account = [&] {
        out.append("User=").append(account).append("\n");
        out.append("Group=").append(account).append("\n");
        wrote_account = true;
    };
    size_t pos = 0;
    while (pos < unit.size()) {
        size_t end = unit.find('\n', pos);
        if (end == std::string_view::npos) end = unit.size();
        const std::string_view line = unit.substr(pos, end - pos);
        // After the final line, pos passes the size and ends the loop. Every copied line gets a
        // newline, including a last line that had none.
        pos = end + 1;
        if (!line.empty() && line.front() == '[') {
            // A [Service] section without User= or Group= gets both lines just before the next
            // header.
            if (in_service && !wrote_account) write_account();
            in_service = line == "[Service]";
            seen_service = seen_service || in_service;
            out.append(line).append("\n");
            continue;
        }
        if (in_service && (line.starts_with("User=") || line.starts_with("Group="))) {
            if (!wrote_account) write_account();
            continue;
        }
        out.append(line).append("\n");
    }
    // Without a [Service] header there is nowhere for the account to go, so the caller gets
    // nullopt.
    if (!seen_service) return std::nullopt;
    if (!wrote_account) write_account();
    return out;
}

}  // namespace sk::service
