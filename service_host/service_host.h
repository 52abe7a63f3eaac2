// The process entry of the node and its service host.
//
// `falcrin` guards against a second instance, installs or removes the systemd service when asked
// on the command line, and otherwise hosts the node: one worker thread runs sk_main while the
// host thread only waits for a stop. A stop comes from systemd (service mode: SIGTERM) or from
// the terminal (console mode: SIGINT, SIGTERM, SIGHUP); signal handlers only note the signal,
// and a control thread passes it to ServiceCtrlHandler or ConsoleCtrlHandler.
//
// Service mode is chosen when systemd started the process (NOTIFY_SOCKET, or INVOCATION_ID
// without a terminal); states then reach systemd through sd_notify.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portability/pt_fd.h"
#include "portability/pt_thread.h"
#include "service_host/service_control.h"

namespace sk::service {

// --- Exit statuses of the process
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
// The worker did not end within the stop time and was abandoned.
inline constexpr int kExitWorkerAbandoned = 3;
// The node ended without a stop request (a fatal stop); systemd restarts it.
inline constexpr int kExitNodeStopped = 4;
// Install and uninstall failures.
inline constexpr int kExitActionFailed = 1;

inline constexpr char kAlreadyRunning[] = "An instance of the application is already running.";
// The lock file's name in the lock directory: one per machine, like the named mutex it replaces.
inline constexpr char kInstanceLockName[] = "Skyrel{C546D78B-7959-41cc-9B06-420AEE8713F5}.lock";
inline constexpr char kDefaultLockDir[] = "/run/lock";
inline constexpr std::chrono::milliseconds kStopWait{10000};

// --- States and controls, numbered as the service manager of the original platform numbers them
enum class ServiceState : uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4
};
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kAcceptStop = 1;

struct ServiceStatus {
    ServiceState current_state = ServiceState::kStopped;
    uint32_t controls_accepted = 0;
    uint32_t exit_code = 0;
    uint32_t specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
};

// --- Command line
struct CommandLine {
    enum class Action {
        kRun,
        kInstall,
        kUninstall,
        kHelp,
        kVersion,
        kBadUsage,
        kPrintUnit,    // --print-unit EXE: the unit `-i` would write, started as EXE
        kPrintConfig,  // --print-config: the built-in configuration document
    };
    Action action = Action::kRun;
    std::string user_config;      // -c FILE
    std::string deployment;       // -D FILE
    std::string lock_dir;         // -L DIR
    std::string unit_executable;  // --print-unit EXE
    std::string error;            // for kBadUsage
};
// "-i", "-I", "/i", "/I" install; "-u", "-U", "/u", "/U" uninstall (the first decides); "-c FILE",
// "-D FILE", "-L DIR" take a value that is never read as an action; anything else is ignored.
CommandLine parseCommandLine(int argc, const char* const* argv);
std::string usageText(const char* program);

// --- The host
struct HostOptions {
    std::string lock_dir = kDefaultLockDir;
    // What the worker runs; the node by default.
    std::function<int()> node_main;
    std::chrono::milliseconds stop_wait = kStopWait;
    // The words ExecStart= gets after the executable's path (absolute option values).
    std::vector<std::string> service_args;
    // Empty: the running executable (tests name another path).
    std::string executable_path;
};

class ServiceHost {
  public:
    ServiceHost(SystemdControl& systemd, std::ostream& out, HostOptions options);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // The whole program for a parsed command line; returns the exit status.
    int main(const CommandLine& cmd, int argc, const char* const* argv);

    // Single instance: true when this process now holds the lock. Otherwise prints the
    // already-running message on standard output and standard error.
    bool acquireInstanceMutex();
    void releaseInstanceMutex();

    // Install and uninstall print to `out` only and return an exit status.
    int installService();
    int uninstallService();
    bool isServiceInstalled();

    void serviceMain(int argc, const char* const* argv);
    // 0, or the system error of a failed thread creation.
    int initService();
    void runService();
    int workerThreadProc();
    uint32_t serviceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                void* context);
    bool consoleCtrlHandler(int signal_number);
    void requestStop();
    void reportServiceStatus(ServiceState state, uint32_t wait_hint);

    void setServiceMode(bool on) { service_mode_ = on; }
    bool serviceMode() const { return service_mode_; }
    ServiceStatus status() const EXCLUDES(status_mutex_) {
        pt::MutexLock lock(status_mutex_);
        return status_;
    }
    // After runService: the process's exit status, and whether the worker was left running.
    int exitStatus() const { return exit_status_; }
    bool workerAbandoned() const { return worker_abandoned_; }

  private:
    struct Worker;
    bool installHandlers();
    void removeHandlers();
    void setStopEvent() EXCLUDES(stop_mutex_);
    std::string unitPath() const;

    SystemdControl& systemd_;
    std::ostream& out_;
    HostOptions options_;
    pt::UniqueFd instance_lock_;
    bool service_mode_ = false;
    mutable pt::Mutex status_mutex_;
    ServiceStatus status_ GUARDED_BY(status_mutex_);
    uint32_t check_point_ GUARDED_BY(status_mutex_) = 1;

    std::shared_ptr<Worker> worker_;
    pt::Mutex stop_mutex_;
    std::condition_variable_any stop_cv_;
    bool stop_event_ GUARDED_BY(stop_mutex_) = false;
    bool stop_requested_ GUARDED_BY(stop_mutex_) = false;

    std::thread control_thread_;
    pt::UniqueFd control_quit_;
    int exit_status_ = kExitOk;
    bool worker_abandoned_ = false;
};

// True when systemd started this process as a service.
bool startedBySystemd();

// Backtrace to standard error, then the default action, on SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT. Also gives the calling thread an alternate signal stack so a stack overflow reports.
void installFatalSignalHandlers();
void installAlternateSignalStack();

// The host the process-wide entry points below act on; set by `falcrin`'s main.
void setCurrentHost(ServiceHost* host);

}  // namespace sk::service

// --- Entry points under their platform names, acting on the current host
void ServiceMain(int argc, const char* const* argv);
int InitService();
void RunService();
int WorkerThreadProc(void* parameter);
uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data, void* context);
bool ConsoleCtrlHandler(int signal_number);
void RequestStop();
int InstallService();
int UninstallService();
bool IsServiceInstalled();
void ReportServiceStatus(sk::service::ServiceState state, uint32_t wait_hint);
bool AcquireInstanceMutex();

// The program `falcrin`: parses the command line and runs the host on the real system.
int falcrin_main(int argc, const char* const* argv);
