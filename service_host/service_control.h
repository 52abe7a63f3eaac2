// The node's view of systemd: where the unit lives, how systemctl and the account tools are run,
// and how states reach the service manager.
//
// Every call the service host makes to the system goes through SystemdControl, so tests point the
// unit directory at a temporary folder and record the commands instead of running them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk::service {

// --- Names
inline constexpr char kServiceName[] = "Skyrel";
inline constexpr char kServiceDescription[] = "Provides access to movies on Skyrel.";
inline constexpr char kUnitName[] = "skyrel.service";
// The unprivileged system account the service runs as.
inline constexpr char kServiceAccount[] = "skyrel";
// Under /var/lib: the built-in storage and database root.
inline constexpr char kStateDirName[] = "falcrin";
inline constexpr char kSystemUnitDir[] = "/etc/systemd/system";
// The watchdog timeout of the unit; the work loop pings at half of it.
inline constexpr int kWatchdogSec = 60;

// --- The system interface
class SystemdControl {
  public:
    virtual ~SystemdControl() = default;

    // Directory the unit file is written to and removed from.
    virtual std::string unitDir() const = 0;
    // True when systemd runs as the service manager (daemon-reload and stop make sense).
    virtual bool managerRunning() = 0;
    // Runs `systemctl <args>` without a shell; its exit status, or -1 when it could not run.
    virtual int systemctl(const std::vector<std::string>& args) = 0;
    virtual bool accountExists(const std::string& name) = 0;
    // Creates the unprivileged system account with a group of the same name, no login shell,
    // home at the state directory. 0, or the tool's exit status (-1 when it could not run).
    virtual int createAccount(const std::string& name) = 0;
    // Sends a state text ("READY=1\nSTATUS=...") to the service manager.
    virtual void notify(const std::string& state) = 0;
};

// The real system: /etc/systemd/system, /usr/bin/systemctl, useradd, sd_notify.
SystemdControl& systemSystemd();

// --- The unit
struct UnitOptions {
    // Absolute path of the executable and the arguments it is started with.
    std::vector<std::string> command;
    std::string account = kServiceAccount;
    // Directory of the single-instance lock file, writable inside the sandbox.
    std::string lock_dir;
};

// The text of skyrel.service.
std::string unitText(const UnitOptions& options);

// The unit text with its User= and Group= set to `account`, everything else unchanged; nullopt
// when the text has no [Service] section.
std::optional<std::string> unitWithAccount(std::string_view unit, std::string_view account);

// A command line word quoted for an ExecStart= line.
std::string unitQuote(std::string_view word);

}  // namespace sk::service
