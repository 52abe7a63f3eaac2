/*
 * Runs the node in the foreground or as a systemd service, and installs or removes its unit.
 * falcrin_main parses the command line and answers the print-only actions itself, then builds a
 * ServiceHost whose main takes a per-machine flock and then either edits the unit or calls
 * serviceMain. serviceMain starts a control thread that turns stop signals, read from a self-pipe,
 * into control-handler calls, and initService creates a worker thread that waits until runService
 * releases it to run node_main. runService waits on stop_event_, which requestStop or the worker's
 * own end sets, gives the worker stop_wait to finish, and turns the outcome into the exit status.
 * A worker that overruns is abandoned and the process ends through _Exit; the free functions at
 * the end forward to the host registered by setCurrentHost.
 */
#include "service_host/service_host.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "falcrin_net/base/sk_fw_wake.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "framework/sk_main.h"
#include "framework/sk_watchdog.h"
#include "portability/pt_file.h"

namespace sk::service {

namespace {

// Printed by --version and by nothing else in the code.
constexpr int kProductVersion = 4066;
// Wait hints in milliseconds; reportServiceStatus sends them as EXTEND_TIMEOUT_USEC, so 3000
// becomes 3000000.
constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kStopControlWaitHintMs = 3000;
constexpr uint32_t kStopRequestWaitHintMs = 10000;

// Each entry point at the end dereferences it without a check, so they may only be called while
// falcrin_main has a host registered.
ServiceHost* g_current_host = nullptr;

// --- Stop signals: the handler only writes the signal number into a pipe; the host's control
// thread reads it and runs the control handler on an ordinary thread, where logging and locking
// are allowed.
int g_signal_pipe[2] = {-1, -1};
// In service mode the control thread treats SIGHUP as an interrogate, not a stop.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// errno is saved and restored because the handler can run between a failing call and the read of
// its errno. The pipe is non-blocking, so when it is full the byte is dropped instead of blocking
// the handler.
void on_stop_signal(int signal_number) {
    const int saved = errno;
    // Every stop signal number fits in one byte, and the control thread reads the bytes back one
    // signal at a time.
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// The pipe is made once per process and reused by later hosts. Its non-blocking read end lets
// installHandlers drain it without stalling.
bool open_signal_pipe() {
    if (g_signal_pipe[0] >= 0) return true;
    return ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

// --- Fatal signals
[[maybe_unused]] constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A bare write keeps this async-signal-safe; short or failed writes are ignored.
void write_stderr(const char* text) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Returns string literals, so the handler needs no allocation; any other signal is printed as
// "signal".
const char* fatal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Runs on the alternate stack (SA_ONSTACK), so a SIGSEGV from stack overflow still reports.
// SA_NODEFER leaves the signal unblocked, so the raise below is delivered at once with the default
// action restored by SA_RESETHAND.
[[maybe_unused]] void on_fatal_signal(int signal_number) {
    // Only async-signal-safe calls: write, backtrace (preloaded), backtrace_symbols_fd, raise.
    write_stderr("falcrin: fatal ");
    write_stderr(fatal_name(signal_number));
    write_stderr(", backtrace:\n");
    void* frames[64];
    // At most 64 frames; a deeper stack shows only its innermost 64.
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // SA_RESETHAND restored the default action: the process ends with this signal (core dump).
    ::raise(signal_number);
}

// Only the number is shown, so EACCES prints as 13.
std::string errno_text(int err) { return std::to_string(err); }

}  // namespace

// --- Command line

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine cmd;
    bool action_decided = false;
    // Words are scanned left to right. --help, --version and --print-config return at once, so "-i
    // --help" prints help.
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes empty and is skipped by the size test below.
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--help" || arg == "-h") {
            cmd.action = CommandLine::Action::kHelp;
            return cmd;
        }
        if (arg == "--version") {
            cmd.action = CommandLine::Action::kVersion;
            return cmd;
        }
        if (arg == "--print-config") {
            cmd.action = CommandLine::Action::kPrintConfig;
            return cmd;
        }
        if (arg == "--print-unit") {
            if (i + 1 >= argc) {
                cmd.action = CommandLine::Action::kBadUsage;
                cmd.error = "option --print-unit needs a value";
                return cmd;
            }
            // The next word is taken as the value even when it looks like an option, so
            // "--print-unit -i" names "-i" as the executable.
            cmd.unit_executable = argv[++i];
            cmd.action = CommandLine::Action::kPrintUnit;
            // This test comes before the action_decided check, so --print-unit replaces an earlier
            // -i or -u, while a later -i or -u no longer changes it.
            action_decided = true;
            continue;
        }
        if (arg == "-c" || arg == "-D" || arg == "-L") {
            if (i + 1 >= argc) {
                cmd.action = CommandLine::Action::kBadUsage;
                cmd.error = std::string("option ") + std::string(arg) + " needs a value";
                return cmd;
            }
            // Repeated value options overwrite, so the last "-c FILE" wins.
            std::string& target = arg == "-c"   ? cmd.user_config
                                  : arg == "-D" ? cmd.deployment
                                                : cmd.lock_dir;
            target = argv[++i];
            continue;
        }
        // Once an action is decided, only value options and the immediate-return options still
        // count; one-character words never count.
        if (action_decided || arg.size() < 2) continue;
        // "/x" forms must be exactly two characters so that a path such as "/usr/..." is never
        // taken for an action.
        if (arg[0] == '/' && arg.size() != 2) continue;
        if (arg[0] != '-' && arg[0] != '/') continue;
        // Only the second character is tested, so "-install" or "-Ux" also select an action.
        if (arg[1] == 'i' || arg[1] == 'I') {
            cmd.action = CommandLine::Action::kInstall;
            action_decided = true;
        } else if (arg[1] == 'u' || arg[1] == 'U') {
            cmd.action = CommandLine::Action::kUninstall;
            action_decided = true;
        }
    }
    return cmd;
}

std::string usageText(const char* program) {
    // A null program name falls back to the default name in the text.
    std::string p = program != nullptr ? program : "falcrin";
    return "Usage: " + p +
           " [-c FILE] [-D FILE] [-L DIR] [-i | -u]\n"
           "Runs the Skyrel node in the foreground, or as the skyrel.service systemd service.\n"
           "  -c FILE   user configuration (default: config.xml beside the program)\n"
           "  -D FILE   deployment document replacing the built-in configuration\n"
           "  -L DIR    directory of the single-instance lock file (default: " +
           std::string(kDefaultLockDir) +
           ")\n"
           "  -i        install (or re-configure) the service and enable it\n"
           "  -u        disable and remove the service\n"
           "  --help    this text\n"
           "  --version the program's version\n"
           "  --print-unit EXE  print the unit -i would write, started as EXE with the options\n"
           "  --print-config    print the built-in configuration document\n";
}

bool startedBySystemd() {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    // A non-empty NOTIFY_SOCKET is enough on its own.
    if (notify != nullptr && *notify != '\0') return true;
    // INVOCATION_ID alone is inherited by shells of terminals that run as user services.
    const char* invocation = std::getenv("INVOCATION_ID");
    // A service's standard input is normally not a terminal, which tells it apart from such a
    // shell.
    return invocation != nullptr && *invocation != '\0' && !::isatty(STDIN_FILENO);
}

// Each thread gets its stack once; a second call on the same thread returns early.
void installAlternateSignalStack() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer gives each thread an alternate stack of its own.
    return;
#else
    // One per thread, switched off before its memory goes with the thread.
    constexpr size_t kSize = 64 * 1024;
    // The destructor body disables the stack before the member unique_ptr frees its memory, so the
    // kernel never keeps a stack that has gone.
    struct AltStack {
        std::unique_ptr<char[]> memory;
        ~AltStack() {
            if (!memory) return;
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    };
    // thread_local: destroyed at the end of its own thread, one instance per calling thread.
    thread_local AltStack alt;
    if (alt.memory) return;
    alt.memory = std::make_unique<char[]>(kSize);
    // Zero ss_flags enables the stack; a failing sigaltstack is ignored and the memory stays
    // allocated.
    stack_t ss{};
    ss.ss_sp = alt.memory.get();
    ss.ss_size = kSize;
    ::sigaltstack(&ss, nullptr);
#endif
}

// falcrin_main calls this before anything else, so only the main thread gets a stack here; the
// worker calls installAlternateSignalStack itself.
void installFatalSignalHandlers() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own reports are more useful than a plain backtrace.
    return;
#else
    // The first backtrace() loads the unwinder; doing it here keeps the handler free of malloc.
    void* frame[1];
    ::backtrace(frame, 1);
    installAlternateSignalStack();
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND makes the handler one-shot; a second fatal signal gets the default action
    // directly.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);
#endif
}

// nullptr unregisters; falcrin_main does so before the host goes out of scope.
void setCurrentHost(ServiceHost* host) { g_current_host = host; }

// --- The worker: created before the node may start, released by runService.

struct ServiceHost::Worker {
    // A copy of options_.node_main, so the thread never reads the host's options.
    std::function<int()> node_main;
    std::thread thread;  // the host thread's
    pt::Mutex mutex;
    std::condition_variable_any cv;
    // Set by runService; until then the thread waits.
    bool released GUARDED_BY(mutex) = false;
    // Set by the destructor when the thread was never released; the thread then returns without
    // running the node.
    bool cancelled GUARDED_BY(mutex) = false;
    // done and result are written by the worker after node_main returns; runService waits on done.
    bool done GUARDED_BY(mutex) = false;
    int result GUARDED_BY(mutex) = 0;
    // runService also clears it when it abandons the worker.
    ServiceHost* host GUARDED_BY(mutex) = nullptr;  // cleared when the host goes away first
};

ServiceHost::ServiceHost(SystemdControl& systemd, std::ostream& out, HostOptions options)
    : systemd_(systemd), out_(out), options_(std::move(options)) {
    // Without a node_main the host runs sk_main.
    if (!options_.node_main) options_.node_main = sk_main;
}

// Handlers are removed first, so the control thread cannot call into a host that is being
// destroyed. The worker then loses its host pointer, so a late finish never sets the stop event of
// freed memory; an abandoned worker is detached, because joining it could block for as long as the
// node runs.
ServiceHost::~ServiceHost() {
    removeHandlers();
    if (worker_) {
        pt::RelockableLock lock(worker_->mutex);
        worker_->host = nullptr;
        if (!worker_->released) worker_->cancelled = true;
        worker_->cv.notify_all();
        lock.unlock();
        // Not joinable when runService already joined the worker.
        if (worker_->thread.joinable()) {
            if (worker_abandoned_) {
                worker_->thread.detach();
            } else {
                worker_->thread.join();
            }
        }
    }
}

int ServiceHost::main(const CommandLine& cmd, int argc, const char* const* argv) {
    // A second instance ends with kExitOk after the message. The lock is also held during -i and
    // -u, so a running node blocks them.
    if (!acquireInstanceMutex()) return kExitOk;
    int status = kExitOk;
    if (cmd.action == CommandLine::Action::kInstall) {
        status = installService();
    } else if (cmd.action == CommandLine::Action::kUninstall) {
        status = uninstallService();
    } else {
        // Service mode is decided only for hosting; install and uninstall never notify systemd.
        service_mode_ = startedBySystemd();
        serviceMain(argc, argv);
        status = exit_status_;
    }
    releaseInstanceMutex();
    return status;
}

// --- Single instance

bool ServiceHost::acquireInstanceMutex() {
    // The result of make_dirs is not checked; a missing directory shows up as the open failure
    // below.
    const std::string dir = options_.lock_dir.empty() ? kDefaultLockDir : options_.lock_dir;
    pt::make_dirs(dir);
    const std::string path = dir + "/" + kInstanceLockName;
    // O_NOFOLLOW: the lock directory is usually world-writable.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A lock file created by another account can still be locked through a read-only open.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    pt::UniqueFd lock(fd);
    // An open failure also ends in the already-running message and a false return.
    if (!lock) {
        std::fprintf(stderr, "Cannot open the instance lock %s: %s\n", path.c_str(),
                     std::strerror(errno));
    } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        instance_lock_ = std::move(lock);
        return true;
    }
    out_ << kAlreadyRunning << "\n" << std::flush;
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    return false;
}

void ServiceHost::releaseInstanceMutex() {
    // Closing the descriptor drops the lock; the file stays so that no two processes ever lock
    // different files of the same name.
    instance_lock_.reset();
}

// --- Install and uninstall

std::string ServiceHost::unitPath() const { return systemd_.unitDir() + "/" + kUnitName; }

// R_OK: a unit that exists but cannot be read counts as not installed.
bool ServiceHost::isServiceInstalled() { return ::access(unitPath().c_str(), R_OK) == 0; }

// An existing unit is only re-pointed at the service account; otherwise the account and a new unit
// are created and the unit is enabled.
int ServiceHost::installService() {
    std::string exe = options_.executable_path;
    if (exe.empty()) {
        std::error_code ec;
        // Without a given path the running binary is used; if it cannot be resolved, the function
        // fails without a message.
        exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) return kExitActionFailed;
    }
    const std::string dir = systemd_.unitDir();
    // Fails early, with access's errno, when the unit directory cannot be written.
    if (::access(dir.c_str(), W_OK) != 0) {
        out_ << "OpenSCManager failed (" << errno_text(errno) << ")\n" << std::flush;
        return kExitActionFailed;
    }
    const std::string path = unitPath();

    if (isServiceInstalled()) {
        std::optional<std::string> current = pt::read_file(path);
        if (!current) {
            out_ << "OpenService failed (" << errno_text(errno) << ")\n" << std::flush;
            return kExitActionFailed;
        }
        out_ << "Configuring service account...\n";
        int rc = 0;
        // rc carries the first failure through the steps below, so later steps are skipped once
        // one fails.
        if (!systemd_.accountExists(kServiceAccount)) rc = systemd_.createAccount(kServiceAccount);
        std::optional<std::string> changed;
        if (rc == 0) {
            changed = unitWithAccount(*current, kServiceAccount);
            // A unit that unitWithAccount cannot change is reported as EINVAL.
            if (!changed) rc = EINVAL;
        }
        // A failed write with errno still zero is reported as EIO.
        if (rc == 0 && !pt::write_file_atomic(path, *changed)) rc = errno != 0 ? errno : EIO;
        if (rc != 0) {
            out_ << "ChangeServiceConfig failed (" << rc << ")\n" << std::flush;
            return kExitActionFailed;
        }
        // The reload is skipped when managerRunning reports false.
        if (systemd_.managerRunning()) systemd_.systemctl({"daemon-reload"});
        out_ << "Service configured successfully\n" << std::flush;
        return kExitOk;
    }

    if (!systemd_.accountExists(kServiceAccount)) {
        if (int rc = systemd_.createAccount(kServiceAccount); rc != 0) {
            out_ << "CreateService failed (" << rc << ")\n" << std::flush;
            return kExitActionFailed;
        }
    }
    UnitOptions unit;
    // ExecStart becomes the executable followed by service_args, for example "/opt/n -c
    // /etc/n.xml".
    unit.command.push_back(exe);
    unit.command.insert(unit.command.end(), options_.service_args.begin(),
                        options_.service_args.end());
    unit.lock_dir = options_.lock_dir.empty() ? kDefaultLockDir : options_.lock_dir;
    // Written under a temporary name and linked into place, so that a unit that appeared in the
    // meantime is never overwritten.
    const std::string tmp = path + ".new";
    if (!pt::write_file_atomic(tmp, unitText(unit))) {
        out_ << "CreateService failed (" << errno_text(errno) << ")\n" << std::flush;
        return kExitActionFailed;
    }
    // link fails with EEXIST when the unit exists, unlike a rename; the temporary name is removed
    // either way.
    const int link_rc = ::link(tmp.c_str(), path.c_str());
    // Saved before unlink, which may change errno.
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (link_rc != 0) {
        if (link_errno == EEXIST) {
            out_ << "Service is already installed." << std::flush;
        } else {
            out_ << "CreateService failed (" << errno_text(link_errno) << ")\n" << std::flush;
        }
        return kExitActionFailed;
    }
    // The directory is synced so that the new entry persists.
    pt::sync_parent_dir(path);
    if (systemd_.managerRunning()) systemd_.systemctl({"daemon-reload"});
    // An enable failure removes the unit again and reloads, so no unit is left installed but not
    // enabled.
    if (int rc = systemd_.systemctl({"enable", kUnitName}); rc != 0) {
        ::unlink(path.c_str());
        if (systemd_.managerRunning()) systemd_.systemctl({"daemon-reload"});
        out_ << "CreateService failed (" << rc << ")\n" << std::flush;
        return kExitActionFailed;
    }
    out_ << "Service installed successfully\n" << std::flush;
    return kExitOk;
}

// Disables first and removes the unit file only when that succeeds.
int ServiceHost::uninstallService() {
    const std::string dir = systemd_.unitDir();
    if (::access(dir.c_str(), W_OK) != 0) {
        out_ << "OpenSCManager failed (" << errno_text(errno) << ")\n" << std::flush;
        return kExitActionFailed;
    }
    const std::string path = unitPath();
    if (::access(path.c_str(), F_OK) != 0) {
        out_ << "OpenService failed (" << errno_text(errno) << ")\n" << std::flush;
        return kExitActionFailed;
    }
    const bool running = systemd_.managerRunning();
    std::vector<std::string> disable = {"disable"};
    // With a running manager, --now also stops the service before the file goes.
    if (running) disable.push_back("--now");
    disable.push_back(kUnitName);
    int rc = systemd_.systemctl(disable);
    if (rc == 0 && ::unlink(path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        out_ << "DeleteService failed (" << rc << ")\n" << std::flush;
        return kExitActionFailed;
    }
    pt::sync_parent_dir(path);
    if (running) systemd_.systemctl({"daemon-reload"});
    out_ << "Service deleted successfully\n" << std::flush;
    return kExitOk;
}

// --- Hosting the node

void ServiceHost::serviceMain(int /*argc*/, const char* const* /*argv*/) {
    // Without handlers no stop can reach the host. Service mode therefore gives up, while console
    // mode runs on with only a warning.
    SK_LOG(sk_log_global(), kLogInfo, "Service starting");
    if (!installHandlers()) {
        if (service_mode_) {
            SK_LOG(sk_log_global(), kLogErr, "Failed to register service control handler.");
            return;
        }
        SK_LOG(sk_log_global(), kLogWarning, "Failed to register console control handler.");
    }
    if (service_mode_) {
        uint64_t usec = 0;
        // usec is the watchdog interval in microseconds, and usec / 2000 is half of it in
        // milliseconds: WatchdogSec=20 gives 20000000 and a ping every 10000 ms.
        if (::sd_watchdog_enabled(0, &usec) > 0) {
            sk_fw_watchdogSetup(static_cast<int64_t>(usec / 2000),
                                [] { ::sd_notify(0, "WATCHDOG=1"); });
        }
    }
    // runService runs only after a successful initService; handlers are removed in both cases.
    if (initService() == 0) runService();
    removeHandlers();
    SK_LOG(sk_log_global(), kLogInfo, "Service stopped");
}

int ServiceHost::initService() {
    SK_LOG(sk_log_global(), kLogDebug, "Initializing service");
    reportServiceStatus(ServiceState::kStartPending, kStartWaitHintMs);
    // Shared by host and thread, so the Worker lives as long as either one needs it.
    auto worker = std::make_shared<Worker>();
    worker->node_main = options_.node_main;
    {
        pt::MutexLock lock(worker->mutex);  // not shared yet: only for the analysis
        worker->host = this;
    }
    {
        pt::MutexLock lock(stop_mutex_);
        // Both flags are cleared for this run before the thread exists.
        stop_event_ = false;
        stop_requested_ = false;
    }
    try {
        // The lambda captures the shared_ptr, not this, so it never touches the host before its
        // release.
        worker->thread = std::thread([worker] {
            ServiceHost* host = nullptr;
            {
                pt::RelockableLock lock(worker->mutex);
                worker->cv.wait(lock, [&]() REQUIRES(worker->mutex) {
                    return worker->released || worker->cancelled;
                });
                if (worker->cancelled) return;
                // host is read under the lock that the destructor and runService use to clear it.
                host = worker->host;
            }
            installAlternateSignalStack();
            const int result = host->workerThreadProc();
            pt::MutexLock lock(worker->mutex);
            worker->done = true;
            worker->result = result;
            worker->cv.notify_all();
            // The worker's end wakes runService even without a stop request; runService then tells
            // a requested stop from a self-stop by stop_requested_.
            if (worker->host != nullptr) worker->host->setStopEvent();
        });
    } catch (const std::system_error& e) {
        // std::thread reports a failed creation this way; a zero code still becomes EAGAIN, so
        // callers always see non-zero.
        const int err = e.code().value();
        reportServiceStatus(ServiceState::kStopped, 0);
        return err != 0 ? err : EAGAIN;
    }
    worker_ = std::move(worker);
    SK_LOG(sk_log_global(), kLogDebug, "Service initialized");
    return 0;
}

// Requires a successful initService, since worker_ is used unchecked.
void ServiceHost::runService() {
    // Reported and logged before the node starts: once the worker runs, it sets logging up, and
    // a stop may arrive at any time.
    reportServiceStatus(ServiceState::kRunning, 0);
    SK_LOG(sk_log_global(), kLogInfo, "Service is running");
    {
        pt::MutexLock lock(worker_->mutex);
        worker_->released = true;
        worker_->cv.notify_all();
    }

    {
        pt::RelockableLock lock(stop_mutex_);
        // stop_event_ is set by requestStop or by the worker's end, whichever comes first.
        stop_cv_.wait(lock, [&]() REQUIRES(stop_mutex_) { return stop_event_; });
    }
    SK_LOG(sk_log_global(), kLogInfo, "Service is stopping");

    pt::RelockableLock lock(worker_->mutex);
    // The worker gets options_.stop_wait (10000 ms by default) to finish.
    const bool ended = worker_->cv.wait_for(
        lock, options_.stop_wait, [&]() REQUIRES(worker_->mutex) { return worker_->done; });
    if (ended) {
        const int result = worker_->result;
        lock.unlock();
        // After done, the thread only releases the lock and sets the stop event, so the join is
        // short.
        worker_->thread.join();
        bool requested = false;
        {
            pt::MutexLock stop_lock(stop_mutex_);
            requested = stop_requested_;
        }
        // A node that ended without being asked to has stopped itself on a fatal error: a
        // non-zero status lets systemd restart it.
        exit_status_ = requested ? result : kExitNodeStopped;
    } else {
        // Cleared under the worker's lock, so a late worker skips setStopEvent on this host.
        worker_->host = nullptr;
        lock.unlock();
        // Makes the destructor detach the thread and falcrin_main end the process through _Exit.
        worker_abandoned_ = true;
        exit_status_ = kExitWorkerAbandoned;
    }
    reportServiceStatus(ServiceState::kStopped, 0);
}

int ServiceHost::workerThreadProc() {
    SK_LOG(sk_log_global(), kLogDebug, "Worker thread is running");
    // The worker's own copy: the node may outlive this host when it is abandoned.
    std::shared_ptr<Worker> worker = worker_;
    // node_main runs here on the worker thread; its return value becomes worker->result.
    return worker->node_main();
}

uint32_t ServiceHost::serviceCtrlHandler(uint32_t control, uint32_t /*event_type*/,
                                         void* /*event_data*/, void* /*context*/) {
    // Anything other than a stop only re-reports the current state.
    if (control == kControlStop) {
        SK_LOG(sk_log_global(), kLogDebug, "Stop received");
        // requestStop at once reports again with the 10000 ms hint, so that extension is the one
        // sent last.
        reportServiceStatus(ServiceState::kStopPending, kStopControlWaitHintMs);
        requestStop();
        return 0;
    }
    ServiceState current;
    {
        pt::MutexLock lock(status_mutex_);
        current = status_.current_state;
    }
    reportServiceStatus(current, 0);
    return 0;
}

// Returns whether the signal was handled; other signals do nothing.
bool ServiceHost::consoleCtrlHandler(int signal_number) {
    switch (signal_number) {
        case SIGINT:   // Ctrl+C
        case SIGTERM:  // shut-down
        case SIGHUP:   // terminal closed, log-off
            requestStop();
            return true;
        default:
            return false;
    }
}

void ServiceHost::requestStop() {
    reportServiceStatus(ServiceState::kStopPending, kStopRequestWaitHintMs);
    // Noted before the run flag is cleared: the node may end at once, and the host must then
    // see a requested stop, not a node that stopped itself.
    {
        pt::MutexLock lock(stop_mutex_);
        stop_requested_ = true;
    }
    // Clearing sk_runFlag and waking through sk_fw_interface_wake lets node_main return, and
    // setStopEvent releases runService's first wait.
    sk_runFlag.store(0);
    sk_fw_interface_wake();
    setStopEvent();
}

void ServiceHost::setStopEvent() {
    pt::MutexLock lock(stop_mutex_);
    stop_event_ = true;
    stop_cv_.notify_all();
}

void ServiceHost::reportServiceStatus(ServiceState state, uint32_t wait_hint) {
    // In console mode nothing is recorded either, so status() keeps its defaults.
    if (!service_mode_) return;
    std::string text;
    {
        pt::MutexLock lock(status_mutex_);
        status_.current_state = state;
        // Stop is not accepted while starting.
        status_.controls_accepted = state == ServiceState::kStartPending ? 0 : kAcceptStop;
        status_.exit_code = 0;
        status_.specific_exit_code = 0;
        status_.wait_hint = wait_hint;
        const bool settled = state == ServiceState::kRunning || state == ServiceState::kStopped;
        // Pending states take 1, 2, 3 and so on in order; running and stopped report 0.
        status_.check_point = settled ? 0 : check_point_++;
    }
    const std::string extend =
        "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(wait_hint) * 1000);
    switch (state) {
        case ServiceState::kStartPending:
            text = "STATUS=Starting" + extend;
            break;
        case ServiceState::kRunning:
            // READY=1 is sent only here, so systemd sees start-up finished only when the worker is
            // released.
            text = "READY=1\nSTATUS=Running";
            break;
        case ServiceState::kStopPending:
            text = "STOPPING=1\nSTATUS=Stopping" + extend;
            break;
        case ServiceState::kStopped:
            text = "STATUS=Stopped";
            break;
    }
    systemd_.notify(text);
}

// --- Control thread

bool ServiceHost::installHandlers() {
    // A second call keeps the running thread.
    if (control_thread_.joinable()) return true;
    if (!open_signal_pipe()) return false;
    pt::UniqueFd quit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!quit) return false;
    // Drop signals noted while no host listened.
    unsigned char drain[64];
    // Empties bytes left from a run of an earlier host.
    while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
    }
    const int quit_fd = quit.get();
    try {
        control_thread_ = std::thread([this, quit_fd] {
            for (;;) {
                pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {quit_fd, POLLIN, 0}};
                // Waits without a timeout; EINTR retries, and any other error ends the thread
                // without a message.
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                // The quit event is checked first, so pending signals are dropped once
                // removeHandlers asks to stop.
                if (fds[1].revents != 0) return;
                unsigned char signals[16];
                // A read of the non-blocking pipe may return -1, which the loop below treats as no
                // signals.
                const ssize_t n = ::read(g_signal_pipe[0], signals, sizeof signals);
                for (ssize_t i = 0; i < n; ++i) {
                    const int s = signals[i];
                    if (!service_mode_) {
                        consoleCtrlHandler(s);
                    } else if (s == SIGHUP) {
                        serviceCtrlHandler(kControlInterrogate, 0, nullptr, nullptr);
                    } else {
                        serviceCtrlHandler(kControlStop, 0, nullptr, nullptr);
                    }
                }
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    // Stored after the thread starts; the thread holds its own copy of the descriptor number.
    control_quit_ = std::move(quit);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Stop signals leave their default action only once the control thread runs; SA_RESTART
    // resumes interrupted calls on other threads.
    for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
    return true;
}

void ServiceHost::removeHandlers() {
    // Does nothing when installHandlers never started the thread.
    if (!control_thread_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The defaults come back before the thread ends, so a later SIGINT or SIGTERM ends the process
    // instead of filling the pipe.
    for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
    const uint64_t one = 1;
    // Writing 1 to the eventfd makes it readable, which wakes the poll.
    [[maybe_unused]] ssize_t n = ::write(control_quit_.get(), &one, sizeof one);
    control_thread_.join();
    control_quit_.reset();
}

}  // namespace sk::service

// --- Entry points under their platform names

using sk::service::g_current_host;

// Each entry point below forwards to the registered host with the same arguments.
void ServiceMain(int argc, const char* const* argv) { g_current_host->serviceMain(argc, argv); }
int InitService() { return g_current_host->initService(); }
void RunService() { g_current_host->runService(); }
int WorkerThreadProc(void*) { return g_current_host->workerThreadProc(); }
uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data,
                            void* context) {
    return g_current_host->serviceCtrlHandler(control, event_type, event_data, context);
}
bool ConsoleCtrlHandler(int signal_number) {
    return g_current_host->consoleCtrlHandler(signal_number);
}
void RequestStop() { g_current_host->requestStop(); }
int InstallService() { return g_current_host->installService(); }
int UninstallService() { return g_current_host->uninstallService(); }
bool IsServiceInstalled() { return g_current_host->isServiceInstalled(); }
void ReportServiceStatus(sk::service::ServiceState state, uint32_t wait_hint) {
    g_current_host->reportServiceStatus(state, wait_hint);
}
bool AcquireInstanceMutex() { return g_current_host->acquireInstanceMutex(); }

int falcrin_main(int argc, const char* const* argv) {
    using namespace sk::service;
    // Done first, so faults during parsing also print a backtrace.
    installFatalSignalHandlers();
    const CommandLine cmd = parseCommandLine(argc, argv);
    switch (cmd.action) {
        case CommandLine::Action::kHelp:
            std::cout << usageText(argc > 0 ? argv[0] : nullptr);
            return kExitOk;
        case CommandLine::Action::kVersion:
            std::cout << "falcrin (Skyrel) version " << kProductVersion << "\n";
            return kExitOk;
        case CommandLine::Action::kPrintConfig:
            std::cout << configFile_builtinDocument();
            return kExitOk;
        case CommandLine::Action::kBadUsage:
            std::cerr << "falcrin: " << cmd.error << "\n"
                      << usageText(argc > 0 ? argv[0] : nullptr);
            return kExitUsage;
        default:
            break;
    }

    HostOptions options;
    if (!cmd.lock_dir.empty()) options.lock_dir = cmd.lock_dir;
    // The service is started with the same files, named absolutely.
    auto absolute = [](const std::string& p) {
        std::error_code ec;
        auto a = std::filesystem::absolute(p, ec);
        return ec ? p : a.lexically_normal().string();
    };
    if (!cmd.user_config.empty()) {
        configFile_setUserPath(cmd.user_config);
        options.service_args.insert(options.service_args.end(), {"-c", absolute(cmd.user_config)});
    }
    if (!cmd.deployment.empty()) {
        configFile_setDeploymentPath(cmd.deployment);
        options.service_args.insert(options.service_args.end(), {"-D", absolute(cmd.deployment)});
    }
    if (!cmd.lock_dir.empty()) {
        options.lock_dir = absolute(cmd.lock_dir);
        options.service_args.insert(options.service_args.end(), {"-L", options.lock_dir});
    }

    // Handled after the options are built, so the printed unit carries -c, -D and -L, and no
    // instance lock is taken.
    if (cmd.action == CommandLine::Action::kPrintUnit) {
        UnitOptions unit;
        unit.command.push_back(cmd.unit_executable);
        unit.command.insert(unit.command.end(), options.service_args.begin(),
                            options.service_args.end());
        unit.lock_dir = options.lock_dir;
        std::cout << unitText(unit);
        return kExitOk;
    }

    ServiceHost host(systemSystemd(), std::cout, std::move(options));
    setCurrentHost(&host);
    const int status = host.main(cmd, argc, argv);
    // Only set when runService abandoned the worker.
    if (host.workerAbandoned()) {
        // The node still runs on the worker; ending the process here keeps it from meeting the
        // destruction of what it uses.
        std::fflush(nullptr);
        // _Exit skips stdio flushing and destructors, hence the fflush just before.
        std::_Exit(status);
    }
    // Unregistered before host is destroyed at the end of this scope.
    setCurrentHost(nullptr);
    return status;
}
