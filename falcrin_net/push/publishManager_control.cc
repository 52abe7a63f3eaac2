/*
 * Runs a local control socket for publish and withdraw commands. A listener thread serves one
 * connection at a time: it checks the peer's uid, reads one line, parses it into a ControlCommand
 * and hands it to the work loop through a zero-delay timer, then writes back one answer line. The
 * server state is a single function-local static shared by the start, loop-ready and stop calls
 * and the listener thread. Commands are refused until pushControl_loopReady has run and sk_runFlag
 * is non-zero. pushControl_request is the client side: it sends a line and waits longer than the
 * server's own loop wait for the reply.
 */
#include "falcrin_net/push/publishManager_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/push/sk_push.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"
#include "portability/pt_thread.h"

namespace {

constexpr std::size_t kMaxLine = 512;
constexpr int kIoTimeoutMs = 5000;
// A command waits this long for the loop; a loop that does not turn in that time is stuck.
constexpr auto kLoopWait = std::chrono::seconds(10);

// Shared through shared_ptr between the waiting socket thread and the timer callback on the loop,
// so a callback that runs after the waiter gave up still writes into live memory.
struct Handover {
    ControlCommand command;  // set before the hand-over, read on the loop
    sk::pt::Mutex mutex;
    std::condition_variable_any done_cv;
    bool done GUARDED_BY(mutex) = false;
    std::string answer GUARDED_BY(mutex);
};

struct ServerState {
    sk::pt::UniqueFd listener;
    std::string path;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> loop_ready{false};
};

// Built on first use; the listener thread and the start, loop-ready and stop functions all see
// this one instance.
ServerState& server() {
    static ServerState s;
    return s;
}

// Unknown codes fall to "refused"; the numeric code is appended by pushControl_execute, so the
// text never has to carry it.
const char* start_refusal(int rc) {
    switch (rc) {
        case PUMA_RESULT_BAD_ARGUMENT:
            return "bad argument";
        case PUMA_RESULT_FAILED_BEFORE:
            return "a failed push of this CRID is on record";
        case PUMA_RESULT_COMPLETED:
            return "a push of this CRID has completed already";
        case PUMA_RESULT_NOT_STARTED:
            return "the publish manager is not running";
        case PUMA_RESULT_INSERT_FAILED:
            return "the push could not be recorded";
        case PUMA_RESULT_NOT_HELD:
            return "this node does not hold the content";
        default:
            return "refused";
    }
}

// The unique_ptr takes over the heap shared_ptr made by run_on_loop, so the callback's reference
// is dropped on return. The timer serves this one command and is destroyed at once. The answer and
// done are set under the mutex so the waiter's predicate sees both together.
void on_handover_timer(uint64_t timer, void* arg) {
    std::unique_ptr<std::shared_ptr<Handover>> holder(static_cast<std::shared_ptr<Handover>*>(arg));
    sk_fw_timer_destroy(timer);
    Handover& h = **holder;
    std::string answer = pushControl_execute(h.command);
    sk::pt::MutexLock lock(h.mutex);
    h.answer = std::move(answer);
    h.done = true;
    h.done_cv.notify_all();
}

// Hands the command to the loop and waits for its answer.
std::string run_on_loop(const ControlCommand& command) {
    // loop_ready is set by pushControl_loopReady and cleared by pushControl_stopServer; until then
    // nothing reaches the loop.
    if (!server().loop_ready || sk_runFlag == 0) return "error the node is not running yet";
    auto h = std::make_shared<Handover>();
    h->command = command;
    // Heap copy of the shared_ptr handed to the timer as its argument; from here the callback owns
    // it, and it is deleted here only when no timer could be made.
    auto* arg = new std::shared_ptr<Handover>(h);
    const sk_handle_t timer = sk_fw_timer_create(0, on_handover_timer, arg, 0);
    if (timer == kInvalidHandle) {
        delete arg;
        return "error the node cannot take commands";
    }
    sk_fw_timer_start(timer);
    sk::pt::RelockableLock lock(h->mutex);
    // On a timeout the Handover stays alive through the callback's copy, so a late answer is
    // stored and then dropped with it.
    if (!h->done_cv.wait_for(lock, kLoopWait, [&]() REQUIRES(h->mutex) { return h->done; }))
        return "error the node did not answer in time";
    return h->answer;
}

bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // A failed getsockopt refuses the peer; otherwise only root or the uid this process runs as is
    // let through.
    return cred.uid == 0 || cred.uid == geteuid();
}

// Bounds each recv and send to 5 s, so a peer that connects and stays silent holds the single
// serving thread for a limited time.
void set_timeouts(int fd) {
    timeval tv{kIoTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to the first line feed, at most kMaxLine bytes. False when none came.
bool read_line(int fd, std::string* line) {
    char buf[kMaxLine];
    std::size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (std::memchr(buf, '\n', have) != nullptr) break;
    }
    const void* nl = std::memchr(buf, '\n', have);
    if (nl == nullptr) return false;
    // The line excludes its feed; a trailing '\r' stays and is stripped by pushControl_parse.
    line->assign(buf, static_cast<std::size_t>(static_cast<const char*>(nl) - buf));
    return true;
}

// Every accepted connection gets exactly one answer line, error or not, in the order of the checks
// below.
void serve_one(int fd) {
    set_timeouts(fd);
    std::string answer;
    std::string line;
    std::string error;
    if (!peer_allowed(fd)) {
        answer = "error not allowed";
    } else if (!read_line(fd, &line)) {
        answer = "error expected one line of at most 511 characters";
    } else if (auto command = pushControl_parse(line, &error)) {
        answer = run_on_loop(*command);
    } else {
        answer = "error " + error;
    }
    answer += '\n';
    sk::pt::write_all(fd, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
}

// The 200 ms poll timeout lets the loop see stop without a connection arriving. Each connection is
// closed when conn leaves scope after its answer.
void serve() {
    ServerState& s = server();
    while (!s.stop) {
        pollfd p{s.listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        sk::pt::UniqueFd conn(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() >= 0) serve_one(conn.get());
    }
}

// sun_path must keep room for a terminating NUL, so the path must be shorter than the array; an
// empty path is refused too.
bool make_address(const std::string& path, sockaddr_un* sa) {
    *sa = {};
    sa->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
    std::memcpy(sa->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

// Words are split on any whitespace, so tabs and repeated spaces are accepted. The kind and word
// count are checked first, then the number, then the CRID.
std::optional<ControlCommand> pushControl_parse(std::string_view line, std::string* error) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) words.push_back(w);
    auto fail = [&](const char* why) -> std::optional<ControlCommand> {
        *error = why;
        return std::nullopt;
    };
    if (words.empty()) return fail("empty command");
    ControlCommand c;
    if (words[0] == "publish") {
        if (words.size() != 3) return fail("usage: publish <CRID> <nodesToUse>");
        c.kind = ControlCommand::Kind::kPublish;
        const std::string& n = words[2];
        // "0050" fails the length check, "-5" and "5x" the digit check, and "0" or "101" the range
        // check below.
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
            return fail("nodesToUse must be a whole number from 1 to 100");
        // Cannot throw: n is one to three digits.
        c.nodesToUse = std::stoi(n);
        if (c.nodesToUse < 1 || c.nodesToUse > 100)
            return fail("nodesToUse must be a whole number from 1 to 100");
    } else if (words[0] == "withdraw") {
        if (words.size() != 2) return fail("usage: withdraw <CRID>");
        c.kind = ControlCommand::Kind::kWithdraw;
    } else {
        return fail("unknown command (publish or withdraw)");
    }
    c.crid = words[1];
    // A published content is reported to the rights program: its CRID must be safe to pass.
    if (!crid_isValid(c.crid) || !puma_cridSafeForCommand(c.crid)) return fail("not a CRID");
    return c;
}

// Publish answers "ok 0" on success; withdraw answers with the count of buddy servers its request
// was sent to, and zero or less is an error.
std::string pushControl_execute(const ControlCommand& command) {
    if (command.kind == ControlCommand::Kind::kPublish) {
        const int rc = sk_push_startLocalPush(command.crid.c_str(), command.nodesToUse);
        if (rc == 0) return "ok 0";
        return "error publish refused: " + std::string(start_refusal(rc)) + " (" +
               std::to_string(rc) + ")";
    }
    const int sent = sk_push_withdraw(command.crid.c_str());
    if (sent > 0) return "ok " + std::to_string(sent);
    return "error no buddy server reached";
}

// "/var/db" and "/var/db/" both give "/var/db/control.sock"; an empty dbroot gives
// "/control.sock".
std::string pushControl_socketPath(const std::string& dbroot) {
    if (!dbroot.empty() && dbroot.back() == '/') return dbroot + "control.sock";
    return dbroot + "/control.sock";
}

// A second start is refused while the listener is open. lstat does not follow symlinks, so a
// symlink at the path is reported as not a socket and left in place.
int pushControl_startServer(const std::string& path, std::string* error) {
    ServerState& s = server();
    if (s.listener.get() >= 0) {
        *error = "already running";
        return -1;
    }
    sockaddr_un sa{};
    if (!make_address(path, &sa)) {
        *error = "socket path too long: " + path;
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        ::unlink(path.c_str());
    }
    sk::pt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Created owner-only from the start: no moment in which another user could connect.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // errno is kept from bind itself so the umask restore cannot alter it before the message is
    // built.
    const int bind_errno = errno;
    ::umask(old);
    if (rc != 0) {
        *error = std::string("bind ") + path + ": " + std::strerror(bind_errno);
        return -1;
    }
    // With the umask 0177 above, bind already creates the file as 0666 & ~0177 = 0600; chmod sets
    // it again. On failure the socket file is removed.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        *error = std::string("listen ") + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return -1;
    }
    // State is committed only after every step succeeded; stop is cleared because a previous
    // stopServer left it true.
    s.listener = std::move(fd);
    s.path = path;
    s.stop = false;
    s.thread = std::thread(serve);
    return 0;
}

int pushControl_loopReady() {
    server().loop_ready = true;
    return 0;
}

// Callable when never started. The thread leaves within one 200 ms poll, or after the connection
// it is serving. The file is unlinked only while the listener is open, and loop_ready is cleared
// so a restarted server refuses commands until loopReady runs again.
void pushControl_stopServer() {
    ServerState& s = server();
    s.stop = true;
    if (s.thread.joinable()) s.thread.join();
    if (s.listener.get() >= 0) ::unlink(s.path.c_str());
    s.listener.reset();
    s.loop_ready = false;
}

int pushControl_request(const std::string& path, const std::string& line, std::string* answer) {
    sockaddr_un sa{};
    if (!make_address(path, &sa)) {
        *answer = "error socket path too long: " + path;
        return -1;
    }
    sk::pt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *answer = "error cannot reach " + path + ": " + std::strerror(errno);
        return -1;
    }
    // The node may wait for its loop before it answers.
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kLoopWait).count() + 5, 0};
    // 10 s of loop wait plus 5 gives 15 s, so the server's own "did not answer in time" reply
    // arrives before this side gives up.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string out = line + "\n";
    if (!sk::pt::write_all(fd.get(), {reinterpret_cast<const uint8_t*>(out.data()), out.size()})) {
        *answer = std::string("error cannot send: ") + std::strerror(errno);
        return -1;
    }
    // The same 511-character line limit applies to the answer.
    if (!read_line(fd.get(), answer)) {
        *answer = "error no answer from " + path;
        return -1;
    }
    return 0;
}
