#include "framework/connection/connection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "falcrin_net/base/sk_fw_wake.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection_testing.h"
#include "framework/connection/frame.h"
#include "framework/connection/message_internal.h"
#include "framework/connection/server_proof.h"
#include "framework/connection/session_crypto.h"
#include "framework/connection/upload_pacer.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/interface/sk_fw_inet.h"
#include "framework/interface/sk_fw_interface.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"
#include "portability/pt_thread.h"

namespace sk::fw {
namespace {

constexpr int kDefaultTimeoutMs = 10000;
constexpr uint16_t kDefaultFirstPort = 42042;
constexpr int kDefaultPortCount = 10;
// Per pass and connection: bytes read or written before the next connection gets its turn.
constexpr size_t kIoBudget = 256 * 1024;
constexpr int kAcceptsPerPass = 64;
// After an accept failed for want of descriptors or memory, the listener rests this long: the
// connection waits in the backlog, and a listener that stays readable would otherwise have the
// loop spin on the failing accept.
constexpr int64_t kAcceptRestMs = 250;
// One read takes the rest of the frame being received plus up to this many further bytes, from
// which every complete frame is decoded (decrypted straight out of this buffer).
constexpr size_t kReadBufferSize = 128 * 1024;
// Frames queued together are encoded into one buffer and written with one call, up to this many
// bytes (a single larger frame goes alone): two of the largest frames per call, while a congested
// connection holds at most this much encoded output.
constexpr size_t kWriteBatchBytes = 128 * 1024;
constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;
// The heap is handed back to the system (malloc_trim) once this many connections have closed
// since the table was last this much larger: after a burst of peers the freed frame buffers lie
// all over the heap, below the trim threshold of the heap top.
constexpr size_t kTrimAfterClosed = 64;
// Limits on peers (section sk_conn). Incoming connections stay well below the 1024 descriptors
// a process gets by default; nodes behind one NAT share an address.
constexpr int kDefaultMaxIncoming = 512;
constexpr int kDefaultMaxIncomingPerAddress = 32;
// A frame, and an incoming connection's set-up up to its login, must be complete this long after
// its first byte: a peer cannot hold a connection open by trickling bytes.
constexpr int kDefaultFrameDeadlineMs = 30000;
constexpr int kDatagramsPerPass = 64;
constexpr char kLoginRequest[] = "D8";
constexpr char kLoginResponse[] = "42";
constexpr char kMediatedSetup[] = "G1";
// Key-agreement keys of proven servers remembered at most (the soonest to expire goes first).
constexpr size_t kMaxProvenKeys = 256;

enum class Kind {
    kListener = kConnKindListener,
    kIncoming = kConnKindIncoming,
    kOutgoing = kConnKindOutgoing
};
enum class State {
    kCreated = kConnStateCreated,
    kConnecting = kConnStateConnecting,
    kConnected = kConnStateConnected,
    kHandshakeSent = kConnStateHandshakeSent,
    kKeySent = kConnStateKeySent,
    kKeysSet = kConnStateKeysSet,
    kLoginSent = kConnStateLoginSent,
    kReady = kConnStateReady,
    kPendingDestruction = kConnStatePendingDestruction,
};

struct QueueEntry {
    sk_handle_t msg = kInvalidHandle;
    // Encoded into the connection's write batch.
    bool encoded = false;
    // Written completely.
    bool sent = false;
    // Of a type that is never answered (the message table's row, noted when encoded).
    bool one_way = false;
};

// Frames encoded for the socket, in queue order, written in as many pieces as it takes.
class WriteBatch {
  public:
    static constexpr size_t kMaxBatchSize = std::max(kWriteBatchBytes, frame_size(kMaxPayloadSize));

    bool empty() const { return ends_.empty(); }
    // Room for `n` more bytes at the end; the storage is kept between batches.
    uint8_t* append(size_t n) {
        if (size_ + n > capacity_) {
            // Doubling, but never past what one batch can need.
            const size_t cap = std::max(size_ + n, std::min(2 * capacity_, kMaxBatchSize));
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
            if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
            bytes_ = std::move(grown);
            capacity_ = cap;
        }
        uint8_t* p = bytes_.get() + size_;
        size_ += n;
        return p;
    }
    // Marks the end of the frame appended last.
    void end_frame() { ends_.push_back(size_); }
    size_t size() const { return size_; }
    std::span<const uint8_t> unsent() const { return {bytes_.get() + sent_, size_ - sent_}; }
    // Counts `n` written bytes; returns how many frames they completed.
    size_t written(size_t n) {
        sent_ += n;
        size_t completed = 0;
        while (done_ < ends_.size() && ends_[done_] <= sent_) {
            ++done_;
            ++completed;
        }
        if (sent_ == size_) {
            size_ = sent_ = done_ = 0;
            ends_.clear();
        }
        return completed;
    }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
    size_t size_ = 0;
    size_t sent_ = 0;
    std::vector<size_t> ends_;
    size_t done_ = 0;
};

struct Connection {
    sk_handle_t handle = kInvalidHandle;
    Kind kind = Kind::kOutgoing;
    State state = State::kCreated;
    sk::pt::UniqueFd sock;
    sk_nodeid_t peer{};
    sk_nodeid_t target{};
    bool has_target = false;
    sk_handle_t timer = kInvalidHandle;
    int timeout_ms = kDefaultTimeoutMs;
    // The time the timer was last set to: the time-out, or what is left of a deadline.
    int armed_ms = kDefaultTimeoutMs;
    // Ticks (us) by which the set-up (incoming, until login) and the frame being read must be
    // complete; 0 when none runs.
    int64_t setup_deadline_us = 0;
    int64_t frame_deadline_us = 0;
    void* param = nullptr;
    int64_t last_send_us = 0;
    int latency_ms = 0;
    int close_reason = kCloseNone;
    sockaddr_in peer_addr{};
    std::deque<QueueEntry> queue;
    sk_handle_t login_msg = kInvalidHandle;
    // The role the peer proved on this connection (a regular node until it does), and whether
    // it has tried: one proof per connection.
    int proven_type = NODEID_NODE_TYPE_RN;
    bool proof_seen = false;
    // Key exchange.
    X25519Key peer_key{};
    size_t peer_key_have = 0;
    std::unique_ptr<BlockCipher> cipher;
    std::optional<FrameDecoder> decoder;
    WriteBatch out;
};

enum class Action {
    kAccept,
    kConnectDone,
    kSendHandshake,
    kReadHandshake,
    kReadKey,
    kReadFrames,
    kLogin,
    kWriteFrames
};

struct PendingAction {
    Action action;
    sk_handle_t conn;
};

const char* err_text(int e) { return std::strerror(e); }

std::string ip_text(const sockaddr_in& a) {
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d:%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                  ip & 255, ntohs(a.sin_port));
    return buf;
}

uint64_t get_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void put_be(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int access_flags(const sk_nodeid_t& id) { return id.bytes[sk_nodeid_layout::kTypeAndFlags] & 15; }

bool is_empty(const sk_nodeid_t& id) {
    for (uint8_t b : id.bytes)
        if (b != 0) return false;
    return true;
}

void set_nodelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void* handle_arg(sk_handle_t h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

// The earlier of two deadlines, where 0 is none.
int64_t earliest(int64_t a, int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

struct PeerLimits {
    int max_incoming = kDefaultMaxIncoming;
    int max_per_address = kDefaultMaxIncomingPerAddress;
    int frame_deadline_ms = kDefaultFrameDeadlineMs;
};

class ConnectionLayer {
  public:
    // --- Set-up and stop
    // `with_sockets` false: no listening or UDP socket, and the connections this node opens wait
    // for a test to answer or refuse them (connection_testing.h).
    int init(bool with_sockets);
    void stop();

    // --- Connections without a listener (tests and fuzzing)
    sk_handle_t adopt(int fd);
    sk_handle_t adopt_logged_in(const sk_nodeid_t& peer, int proven_type);
    void receive(sk_handle_t conn, MessageType type, std::span<const uint8_t> payload);
    bool answer(const char* request, MessageType type, std::span<const uint8_t> payload);
    bool refuse(const char* request);

    // --- Public operations
    sk_handle_t create(const sk_nodeid_t* target, void* param);
    int send(sk_handle_t conn, sk_handle_t msg);
    int destroy(sk_handle_t conn);
    int set_timeout(sk_handle_t conn, int ms);
    int poll(int max_wait_ms);
    void nuke(sk_handle_t conn);
    // Queues `msg` on `conn` when a timer of `delay_ms` fires (send_due).
    int send_later(sk_handle_t conn, sk_handle_t msg, int delay_ms);
    void send_due(sk_handle_t timer);

    template <class F>
    auto with(sk_handle_t h, F&& f) -> decltype(f(std::declval<Connection&>())) {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(h);
        if (c == nullptr) return decltype(f(std::declval<Connection&>()))();
        return f(*c);
    }
    bool exists(sk_handle_t h) {
        sk::pt::MutexLock lock(mutex_);
        return find(h) != nullptr;
    }
    int count() {
        sk::pt::MutexLock lock(mutex_);
        return static_cast<int>(table_.size());
    }
    void set_accept(sk_fw_accept_fn fn) { accept_fn_ = fn != nullptr ? fn : ::accept4; }

    // --- Login and proof (run from message handlers on the loop thread)
    void on_login_request(sk_handle_t msg, sk_handle_t conn);
    void on_login_response(sk_handle_t msg, sk_handle_t conn);
    void on_server_proof(sk_handle_t msg, sk_handle_t conn);

  private:
    Connection* find(sk_handle_t h) REQUIRES(mutex_) {
        auto it = table_.find(h);
        return it == table_.end() ? nullptr : it->second.get();
    }
    Connection* insert(std::unique_ptr<Connection> c) REQUIRES(mutex_);
    // Enters an accepted socket as an incoming connection, with its idle timer running; nullptr
    // when the timer cannot be made.
    Connection* enter_incoming(int fd, const sockaddr_in& from) REQUIRES(mutex_);
    // The first outgoing connection, in the order they were opened, that is not pending
    // destruction and whose first request waiting to be sent (one-way messages aside) is of type
    // `request`; nullptr when there is none.
    Connection* waiting_with(const char* request) REQUIRES(mutex_);
    // The listening and the UDP socket on a port of the configured range.
    void open_sockets();
    // Marks the connection for tear-down at the next timer poll.
    void fail(Connection& c, int reason) REQUIRES(mutex_);
    // Restarts the idle timer, cut short by a running deadline.
    void touch(Connection& c) REQUIRES(mutex_);
    // Counts an incoming connection in (+1) or out (-1) of the peer limits.
    void count_incoming(const Connection& c, int delta) REQUIRES(mutex_);
    // True when an incoming connection from `from` would exceed a limit (logged once when hit).
    bool over_limit(const sockaddr_in& from) REQUIRES(mutex_);
    void wake_if_foreign();

    // Socket steps, each taking the mutex and re-checking the connection.
    void run(const PendingAction& a);
    void accept_pending(sk_handle_t listener);
    void start_connect(Connection& c) REQUIRES(mutex_);
    void connect_done(sk_handle_t h);
    void send_handshake(Connection& c) REQUIRES(mutex_);
    void read_handshake(sk_handle_t h);
    void read_key(sk_handle_t h);
    void queue_login(sk_handle_t h);
    void write_frames(sk_handle_t h);
    // Encodes the next eligible messages into the write batch. False when there is nothing to
    // write or encoding failed (the connection is then failed).
    bool fill_batch(Connection& c) REQUIRES(mutex_);
    // Bookkeeping of one completely written frame.
    void frame_written(Connection& c) REQUIRES(mutex_);
    void read_frames(sk_handle_t h);
    void dispatch(sk_handle_t conn, sk_handle_t msg);
    // The message table's checks of a request on an incoming connection: true when its handler
    // may run; otherwise the refusal is logged and the request dropped unanswered, as one of a
    // type the node does not serve.
    bool admit(Connection& c, const MessageRule& rule, const char* type, int size) REQUIRES(mutex_);
    // Puts this node's server proof first among the unsent messages of a connection it opened
    // and that just became ready, when it holds a certificate.
    void queue_proof(Connection& c) REQUIRES(mutex_);
    // On a connection this node opened and that just became ready: counts the peer as the
    // server whose proven key it presented, when its login names the same box id and type and
    // the certificate has not ended.
    void recognise_proven_key(Connection& c) REQUIRES(mutex_);
    void udp_pass();
    void send_probe(Connection& c);
    bool eligible_to_write(const Connection& c) const;
    // True while the upload cap allows no frame bytes: frame writes wait for the bucket, not
    // for POLLOUT.
    bool paced_out() REQUIRES(mutex_);

    sk::pt::Mutex mutex_;
    std::unordered_map<sk_handle_t, std::unique_ptr<Connection>> table_ GUARDED_BY(mutex_);
    sk_handle_t counter_ GUARDED_BY(mutex_) = 0;
    PeerLimits limits_;
    int incoming_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<in_addr_t, int> per_address_ GUARDED_BY(mutex_);
    // The largest table since the heap was last trimmed.
    size_t trim_watermark_ GUARDED_BY(mutex_) = 0;
    sk_log_limit total_limit_log_;
    sk_log_limit address_limit_log_;
    sk_log_limit deadline_log_;
    FrameMask mask_{};
    std::optional<KeyPair> keys_;
    // The operator keys this node believes, and its own server identity (servers only).
    TrustAnchors trust_;
    ServerIdentity identity_;
    // The X25519 public keys with which peers proved a server role on connections they opened.
    // Only the holder of a key's private half completes a key agreement with it, so a connection
    // this node opens and on which the peer presents such a key reaches that server.
    struct ProvenKey {
        int node_type;
        sk_boxid_t box;
        int64_t valid_until;
    };
    std::map<X25519Key, ProvenKey> proven_keys_ GUARDED_BY(mutex_);
    sk::pt::UniqueFd udp_;
    bool offline_ = false;
    // Messages waiting for their delayed send, by the handle of the timer that sends them; what
    // still waits at stop() is destroyed with its timer.
    struct Delayed {
        sk_handle_t conn;
        sk_handle_t msg;
    };
    std::unordered_map<sk_handle_t, Delayed> delayed_ GUARDED_BY(mutex_);
    // Written by the loop thread, read by any thread that queues work.
    std::atomic<std::thread::id> loop_thread_{};
    size_t poll_offset_ = 0;
    // Reused between passes; the loop thread alone touches them.
    std::vector<uint8_t> read_buf_ = std::vector<uint8_t>(kReadBufferSize);
    std::vector<pollfd> fds_;
    std::vector<sk_handle_t> fd_owner_;
    std::vector<sk_handle_t> pending_;
    std::vector<Connection*> live_;
    std::vector<PendingAction> reads_;
    std::vector<PendingAction> writes_;
    std::atomic<sk_fw_accept_fn> accept_fn_{::accept4};
    // Tick (ms) before which the listener is not polled (see kAcceptRestMs); loop thread only.
    int64_t accept_rest_until_ms_ = 0;
    // The user's upload cap over every frame byte written (sk_conn/uploadRateKbit, 0: none).
    UploadPacer pacer_ GUARDED_BY(mutex_);
    // Where the next pass starts writing, so that under the cap no connection always goes first.
    size_t write_turn_ = 0;
};

ConnectionLayer& layer() {
    static ConnectionLayer l;
    return l;
}

sk_log_info* lh() { return conn_log(); }

void on_login_request_cb(sk_handle_t msg, sk_handle_t conn) { layer().on_login_request(msg, conn); }
void on_login_response_cb(sk_handle_t msg, sk_handle_t conn) {
    layer().on_login_response(msg, conn);
}
void on_server_proof_cb(sk_handle_t msg, sk_handle_t conn) { layer().on_server_proof(msg, conn); }
void on_login_error_cb(sk_handle_t msg, sk_handle_t conn, int reason) {
    SK_LOG(lh(), kLogDebug, "Entering loginErrorHandler(msg: %lld, conn: %lld, errType: %d)",
           static_cast<long long>(msg), static_cast<long long>(conn), reason);
}

int config_int(const char* key, int fallback, const char* missing_warning) {
    int32_t v = 0;
    if (configFile_getInt("sk_conn", key, &v) != 0) {
        if (missing_warning != nullptr) SK_LOG(lh(), kLogWarning, missing_warning, fallback);
        return fallback;
    }
    return v;
}

// --- Set-up

int ConnectionLayer::init(bool with_sockets) {
    sk_log_initLog(lh(), "sk_conn");
    SK_LOG(lh(), kLogInfo, "Initializing connections");
    stop();

    std::string mask_text;
    configFile_getString("sk_conn", "frame_mask", &mask_text);
    auto mask = parse_frame_mask(mask_text);
    if (!mask) {
        SK_LOG(lh(), kLogEmerg, "sk_conn/frame_mask must be 48 hex digits");
        sk_fw_fatalStop();
        return -1;
    }
    mask_ = *mask;

    std::string keys_text, revoked_text, why;
    configFile_getString("sk_conn", "operator_keys", &keys_text);
    configFile_getString("sk_conn", "revoked_certificates", &revoked_text);
    auto trust = trust_parse(keys_text, revoked_text, &why);
    if (!trust) {
        SK_LOG(lh(), kLogEmerg,
               "sk_conn/operator_keys and revoked_certificates take 64 and 16 hex digits, not "
               "\"%s\"",
               why.c_str());
        sk_fw_fatalStop();
        return -1;
    }
    trust_ = std::move(*trust);
    // Servers prove their role with the key and certificate in their database root.
    sk_nodeid_t own{};
    std::string dbroot;
    const int own_type = sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS ? sk_nodeid_get_nodetype(&own)
                                                                      : NODEID_NODE_TYPE_RN;
    if (own_type == NODEID_NODE_TYPE_BS || own_type == NODEID_NODE_TYPE_SS)
        configFile_getString("sk_storage", "dbroot", &dbroot);
    identity_.configure(dbroot);

    const int upload_kbit = config_int("uploadRateKbit", 0, nullptr);
    {
        sk::pt::MutexLock lock(mutex_);
        pacer_.set_rate(static_cast<int64_t>(std::max(0, upload_kbit)) * 1000 / 8,
                        skcTime_tickUsec());
    }
    if (upload_kbit > 0) SK_LOG(lh(), kLogNotice, "Upload capped at %d kbit/s", upload_kbit);

    sk_fw_setRequestHandler(kLoginRequest, on_login_request_cb);
    sk_fw_setRequestHandler(kServerProofType, on_server_proof_cb);

    limits_.max_incoming = config_int("max_incoming_connections", kDefaultMaxIncoming, nullptr);
    limits_.max_per_address =
        config_int("max_incoming_per_address", kDefaultMaxIncomingPerAddress, nullptr);
    limits_.frame_deadline_ms = config_int("frame_deadline_ms", kDefaultFrameDeadlineMs, nullptr);

    offline_ = !with_sockets;
    if (with_sockets) open_sockets();

    SK_LOG(lh(), kLogInfo, "About to generate public/private keys");
    keys_ = KeyPair::generate();
    if (!keys_) {
        SK_LOG(lh(), kLogEmerg, "Unable to generate the key pair");
        sk_fw_fatalStop();
        return -1;
    }
    SK_LOG(lh(), kLogInfo, "Public/private keys generated");
    // Frames of up to 64 KiB are allocated and freed at a high rate; by default the allocator
    // hands the top of the heap back to the system whenever 128 KiB are free there, so every
    // few frames cost a brk call and fresh page faults. Keep up to 64 MiB instead.
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    sk_fw_interface_setIoPoll(sk_fw_connection_poll);
    return 0;
}

void ConnectionLayer::open_sockets() {
    int32_t user_defined = 0;
    if (configFile_getInt("sk_conn", "user_defined_ports", &user_defined) != 0) {
        SK_LOG(lh(), kLogWarning, "user defined ports not defined - will use default");
        user_defined = 0;
    }
    const int first = config_int("first_port_in_range", kDefaultFirstPort,
                                 "first_port_in_range not defined - will use default %i");
    const int count = config_int("number_of_ports_in_range", kDefaultPortCount,
                                 "number_of_ports_in_range not defined - will use default %i");
    uint16_t port = 0;
    sk_nodeid_get_global_tcp_port(nullptr, &port);
    SK_LOG(lh(), kLogDebug, "Old port is %i", port);
    if (user_defined == 1 && (port < first || port >= first + count)) port = 0;

    const int listen_fd = sk_fw_inet_setupListenSocket(&port, static_cast<uint16_t>(first), count);
    if (listen_fd >= 0) {
        sk_nodeid_set_global_tcp_port(nullptr, port);
        SK_LOG(lh(), kLogDebug, "Bound to port %d", port);
        auto c = std::make_unique<Connection>();
        c->kind = Kind::kListener;
        c->state = State::kReady;
        c->sock.reset(listen_fd);
        sk::pt::MutexLock lock(mutex_);
        insert(std::move(c));
    }
    udp_.reset(sk_fw_inet_setupUdpSocket(port));
    if (udp_)
        sk_nodeid_set_global_udp_port(nullptr, port);
    else
        SK_LOG(lh(), kLogCrit, "failed to set up UDP socket at port %d!", port);
}

void ConnectionLayer::stop() {
    std::unordered_map<sk_handle_t, std::unique_ptr<Connection>> old;
    std::unordered_map<sk_handle_t, Delayed> delayed;
    {
        sk::pt::MutexLock lock(mutex_);
        old.swap(table_);
        delayed.swap(delayed_);
        incoming_ = 0;
        per_address_.clear();
        trim_watermark_ = 0;
        proven_keys_.clear();
    }
    for (auto& [timer, d] : delayed) {
        sk_fw_timer_destroy(timer);
        sk_fw_message_destroy(d.msg);
    }
    for (auto& [h, c] : old) {
        if (c->timer != kInvalidHandle) sk_fw_timer_destroy(c->timer);
        for (const QueueEntry& e : c->queue) sk_fw_message_destroy(e.msg);
        if (c->sock) ::shutdown(c->sock.get(), SHUT_RDWR);
    }
    udp_.reset();
}

Connection* ConnectionLayer::insert(std::unique_ptr<Connection> c) {
    c->handle = ++counter_;
    Connection* raw = c.get();
    table_.emplace(raw->handle, std::move(c));
    trim_watermark_ = std::max(trim_watermark_, table_.size());
    SK_LOG(lh(), kLogDebug, "connection count: %d\n", static_cast<int>(table_.size()));
    return raw;
}

void ConnectionLayer::count_incoming(const Connection& c, int delta) {
    if (c.kind != Kind::kIncoming) return;
    incoming_ += delta;
    const in_addr_t a = c.peer_addr.sin_addr.s_addr;
    if ((per_address_[a] += delta) <= 0) per_address_.erase(a);
}

bool ConnectionLayer::over_limit(const sockaddr_in& from) {
    if (limits_.max_incoming > 0 && incoming_ >= limits_.max_incoming) {
        if (total_limit_log_.hit())
            SK_LOG(lh(), kLogErr,
                   "Incoming connection from %s refused: %d incoming connections are open "
                   "(sk_conn/max_incoming_connections); further refusals are not logged",
                   ip_text(from).c_str(), incoming_);
        return true;
    }
    auto it = per_address_.find(from.sin_addr.s_addr);
    if (limits_.max_per_address > 0 && it != per_address_.end() &&
        it->second >= limits_.max_per_address) {
        if (address_limit_log_.hit())
            SK_LOG(lh(), kLogErr,
                   "Incoming connection from %s refused: %d connections from that address are "
                   "open (sk_conn/max_incoming_per_address); further refusals are not logged",
                   ip_text(from).c_str(), it->second);
        return true;
    }
    return false;
}

void ConnectionLayer::wake_if_foreign() {
    if (std::this_thread::get_id() != loop_thread_) sk_fw_interface_wake();
}

void ConnectionLayer::fail(Connection& c, int reason) {
    if (c.state == State::kPendingDestruction) return;
    c.state = State::kPendingDestruction;
    c.close_reason = reason;
    if (c.timer != kInvalidHandle) sk_fw_timer_setTime(c.timer, 0);
}

void ConnectionLayer::touch(Connection& c) {
    if (c.state == State::kPendingDestruction || c.timer == kInvalidHandle) return;
    int ms = c.timeout_ms;
    if (const int64_t deadline = earliest(c.setup_deadline_us, c.frame_deadline_us); deadline) {
        const int64_t left_ms = (deadline - skcTime_tickUsec() + 999) / 1000;
        if (left_ms < ms) ms = static_cast<int>(std::max<int64_t>(left_ms, 0));
    }
    if (ms != c.armed_ms) {
        sk_fw_timer_setTime(c.timer, ms);
        c.armed_ms = ms;
    }
    sk_fw_timer_start(c.timer);
}

// --- Opening

sk_handle_t ConnectionLayer::create(const sk_nodeid_t* target, void* param) {
    if (target == nullptr) {
        SK_LOG(lh(), kLogDebug, "trying to connect to NULL");
        return kInvalidHandle;
    }
    char text[ASCII_NODEID_SIZE + 1] = "INVALID";
    if (sk_log_wouldLog(lh(), kLogDebug)) sk_nodeid_b2a(target, text);
    SK_LOG(lh(), kLogDebug, "Entering sk_fw_connection_create (nodeid: %s)", text);
    const int t = access_flags(*target);
    if (t == 1) {
        SK_LOG(lh(), kLogDebug, "trying to connect to nated node");
        return kInvalidHandle;
    }
    sk_nodeid_t own{};
    const bool have_own = sk_nodeid_get_nodeid(&own) == NODEID_SUCCESS;
    const int o = have_own ? access_flags(own) : 0;
    const bool mediated = t >= 2 && o == 0;
    if (t != 0 && !mediated) return kInvalidHandle;

    sk_handle_t h = kInvalidHandle;
    try {
        auto c = std::make_unique<Connection>();
        c->kind = Kind::kOutgoing;
        c->target = *target;
        c->peer = *target;
        c->has_target = !is_empty(*target);
        c->param = param;
        c->timeout_ms = config_int("default_timeout", kDefaultTimeoutMs, nullptr);
        if (mediated) c->timeout_ms = kConnMediatedTimeoutMs;
        c->armed_ms = c->timeout_ms;
        c->peer_addr.sin_family = AF_INET;
        std::memcpy(&c->peer_addr.sin_addr.s_addr, target->bytes + sk_nodeid_layout::kAccessIp, 4);
        std::memcpy(&c->peer_addr.sin_port, target->bytes + sk_nodeid_layout::kAccessTcpPort, 2);

        sk::pt::MutexLock lock(mutex_);
        Connection* rec = insert(std::move(c));
        h = rec->handle;
        rec->timer = sk_fw_timer_create(rec->timeout_ms, sk_fw_connection_nuke, handle_arg(h), 0);
        if (rec->timer == kInvalidHandle) {
            table_.erase(h);
            return kInvalidHandle;
        }
        sk_fw_timer_start(rec->timer);
        // Without a UDP socket no probe can be sent nor its echo heard: connect at once rather
        // than wait in the created state for the time-out. Offline, the connection waits for the
        // test to answer or refuse it, or for its time-out.
        if (!mediated && !offline_) {
            if (udp_)
                send_probe(*rec);
            else
                start_connect(*rec);
        }
    } catch (const std::bad_alloc&) {
        SK_LOG(lh(), kLogEmerg, "Calloc failed: possibly out of memory!");
        sk_fw_fatalStop();
        return kInvalidHandle;
    }

    if (mediated) {
        // The mediator relays our node id to the target; this connection waits (30 s) in the
        // created state for the target's side of the set-up.
        sk_nodeid_t mediator = *target;
        uint8_t* b = mediator.bytes;
        b[sk_nodeid_layout::kTypeAndFlags] &= 0xF0;
        std::memcpy(b + sk_nodeid_layout::kAccessIp, target->bytes + sk_nodeid_layout::kMediatorIp,
                    4);
        std::memcpy(b + sk_nodeid_layout::kAccessTcpPort,
                    target->bytes + sk_nodeid_layout::kMediatorTcpPort, 2);
        std::memcpy(b + sk_nodeid_layout::kAccessUdpPort,
                    target->bytes + sk_nodeid_layout::kMediatorUdpPort, 2);
        std::memset(b + sk_nodeid_layout::kBoxIdFirst, 0, 8);
        std::memset(b + sk_nodeid_layout::kBoxIdLast, 0, 8);
        const sk_handle_t via = create(&mediator, nullptr);
        if (via != kInvalidHandle) {
            const sk_handle_t g1 =
                sk_fw_message_create(kMediatedSetup, own.bytes, NODEID_SIZE, nullptr, nullptr);
            if (g1 != kInvalidHandle) send(via, g1);
        }
    }
    SK_LOG(lh(), kLogDebug, "Leaving sk_fw_connection_create (conn: %lld)",
           static_cast<long long>(h));
    wake_if_foreign();
    return h;
}

void ConnectionLayer::send_probe(Connection& c) {
    if (!udp_) return;
    uint8_t probe[kProbeSize];
    put_be(probe, kProbeMagicRequest, 4);
    put_be(probe + 4, c.handle, 8);
    put_be(probe + 12, static_cast<uint64_t>(skcTime_tickUsec()), 8);
    sockaddr_in to = c.peer_addr;
    std::memcpy(&to.sin_port, c.target.bytes + sk_nodeid_layout::kAccessUdpPort, 2);
    const ssize_t n = ::sendto(udp_.get(), probe, sizeof probe, MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n != kProbeSize) {
        const int e = errno;
        SK_LOG(lh(), kLogErr, "Failed to send the udp message. size: %d, sentSize: %d, error: %s",
               kProbeSize, static_cast<int>(n), err_text(e));
        char text[ASCII_NODEID_SIZE + 1] = "INVALID";
        sk_nodeid_b2a(&c.target, text);
        SK_LOG(lh(), kLogErr, "port %d, nodeId %s", ntohs(to.sin_port), text);
        return;
    }
    SK_LOG(lh(), kLogNotice, "Ping message sent (%d bytes)", static_cast<int>(n));
}

void ConnectionLayer::start_connect(Connection& c) {
    sk::pt::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        const int e = errno;
        SK_LOG(lh(), kLogErr, "connect failed! %s", err_text(e));
        fail(c, kCloseConnectFailed);
        return;
    }
    set_nodelay(s.get());
    const in_addr_t bind_addr = sk_fw_inet_bindAddress();
    if (bind_addr != htonl(INADDR_ANY)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = bind_addr;
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    const int r = ::connect(s.get(), reinterpret_cast<sockaddr*>(&c.peer_addr), sizeof c.peer_addr);
    c.sock = std::move(s);
    if (r == 0) {
        c.state = State::kConnected;
        SK_LOG(lh(), kLogDebug, "connected succesfully, state: HANDSHAKING");
    } else if (errno == EINPROGRESS) {
        c.state = State::kConnecting;
        SK_LOG(lh(), kLogDebug, "still trying, state: CONNECTING");
    } else {
        const int e = errno;
        SK_LOG(lh(), kLogErr, "connect failed! %s", err_text(e));
        fail(c, kCloseConnectFailed);
    }
}

// --- Public operations

int ConnectionLayer::send(sk_handle_t conn, sk_handle_t msg) {
    if (sk_fw_message_isValid(msg) == 0) {
        SK_LOG(lh(), kLogErr, "Trying to send an invalid message(%lld)",
               static_cast<long long>(msg));
        return -1;
    }
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr || c->kind == Kind::kListener) {
            SK_LOG(lh(), kLogErr,
                   "Sendmessage failed to send message on connection %lld as it does not exist!",
                   static_cast<long long>(conn));
            sk_fw_message_destroy(msg);
            return -1;
        }
        c->queue.push_back({.msg = msg});
    }
    wake_if_foreign();
    return 0;
}

int ConnectionLayer::destroy(sk_handle_t conn) {
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr) {
            SK_LOG(lh(), kLogErr, "No such connection (conn: %lld)", static_cast<long long>(conn));
            return -1;
        }
        fail(*c, kCloseDestroyed);
    }
    wake_if_foreign();
    return 0;
}

int ConnectionLayer::set_timeout(sk_handle_t conn, int ms) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(conn);
    if (c == nullptr) return -1;
    c->timeout_ms = ms;
    touch(*c);
    return 0;
}

void ConnectionLayer::nuke(sk_handle_t conn) {
    int reason = kCloseNone;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr) return;
        const int64_t deadline = earliest(c->setup_deadline_us, c->frame_deadline_us);
        if (c->state != State::kPendingDestruction && deadline != 0 &&
            skcTime_tickUsec() >= deadline && deadline_log_.hit())
            SK_LOG(lh(), kLogErr,
                   "Connection %lld with %s closed: %s not complete %d ms after its first byte "
                   "(sk_conn/frame_deadline_ms); further cases are not logged",
                   static_cast<long long>(conn), ip_text(c->peer_addr).c_str(),
                   deadline == c->frame_deadline_us ? "a frame was" : "the login was",
                   limits_.frame_deadline_ms);
        c->state = State::kPendingDestruction;
        reason = c->close_reason;
    }
    // Error handlers run with the record still present (so they can query it) and outside the
    // mutex; a handler may queue more messages, which get the same treatment.
    for (;;) {
        std::deque<QueueEntry> queued;
        {
            sk::pt::MutexLock lock(mutex_);
            Connection* c = find(conn);
            if (c == nullptr) return;
            queued.swap(c->queue);
        }
        if (queued.empty()) break;
        for (const QueueEntry& e : queued) {
            message_callErrorHandler(e.msg, conn, reason);
            sk_fw_message_destroy(e.msg);
        }
    }
    std::unique_ptr<Connection> victim;
    bool trim = false;
    {
        sk::pt::MutexLock lock(mutex_);
        auto it = table_.find(conn);
        if (it == table_.end()) return;
        victim = std::move(it->second);
        table_.erase(it);
        count_incoming(*victim, -1);
        if (table_.size() + kTrimAfterClosed <= trim_watermark_) {
            trim = true;
            trim_watermark_ = table_.size();
        }
        SK_LOG(lh(), kLogDebug, "connection count: %d\n", static_cast<int>(table_.size()));
    }
    if (sk_fw_timer_destroy(victim->timer) != kTimerOk)
        SK_LOG(lh(), kLogErr, "Couldn't destroy timer %lld!",
               static_cast<long long>(victim->timer));
    if (victim->sock) ::shutdown(victim->sock.get(), SHUT_RDWR);
    victim.reset();
    if (trim) malloc_trim(0);
}

// --- The poll

bool ConnectionLayer::eligible_to_write(const Connection& c) const {
    if (!c.out.empty()) return true;
    if (c.state != State::kReady && c.state != State::kLoginSent) return false;
    for (const QueueEntry& e : c.queue) {
        if (e.sent || e.encoded) continue;
        // Before login completes only the login request itself may go out.
        return c.state == State::kReady || e.msg == c.login_msg;
    }
    return false;
}

bool ConnectionLayer::paced_out() { return pacer_.allowance(skcTime_tickUsec()) == 0; }

int ConnectionLayer::poll(int max_wait_ms) {
    loop_thread_ = std::this_thread::get_id();
    // Output queued since the last pass (by handlers, timers or other threads) is written before
    // waiting: a socket with room takes it now, and only what is left waits for POLLOUT.
    pending_.clear();
    {
        sk::pt::MutexLock lock(mutex_);
        for (auto& [h, c] : table_)
            if (c->sock && c->kind != Kind::kListener && c->state != State::kPendingDestruction &&
                eligible_to_write(*c))
                pending_.push_back(h);
    }
    const size_t writers = pending_.size();
    const size_t first_writer = writers > 0 ? write_turn_++ % writers : 0;
    for (size_t i = 0; i < writers; ++i) write_frames(pending_[(first_writer + i) % writers]);
    fds_.clear();
    fd_owner_.clear();
    fds_.push_back({sk_fw_interface_wakeFd(), POLLIN, 0});
    fd_owner_.push_back(kInvalidHandle);
    const bool with_udp = static_cast<bool>(udp_);
    if (with_udp) {
        fds_.push_back({udp_.get(), POLLIN, 0});
        fd_owner_.push_back(kInvalidHandle);
    }
    const size_t first_conn = fds_.size();
    {
        sk::pt::MutexLock lock(mutex_);
        // Under the cap with the bucket empty, frames wait for the bucket: the socket's room
        // would wake the loop at once and for nothing.
        const bool paced = paced_out();
        bool paced_waiting = false;
        std::vector<Connection*>& live = live_;
        live.clear();
        for (auto& [h, c] : table_)
            if (c->sock && c->state != State::kPendingDestruction) live.push_back(c.get());
        size_t start = 0;
        size_t n = live.size();
        if (n > static_cast<size_t>(kConnPollMaxSockets)) {
            SK_LOG(lh(), kLogWarning, "To many connections for FD_SET %d\n", static_cast<int>(n));
            start = poll_offset_ % n;
            poll_offset_ = start + kConnPollMaxSockets;
            n = kConnPollMaxSockets;
        }
        const bool listener_rests = skcTime_tickUsec() / 1000 < accept_rest_until_ms_;
        for (size_t i = 0; i < n; ++i) {
            Connection* c = live[(start + i) % live.size()];
            short ev = 0;
            if (c->state != State::kCreated && c->state != State::kConnecting &&
                c->state != State::kConnected && !(c->kind == Kind::kListener && listener_rests))
                ev |= POLLIN;
            if (c->state == State::kConnecting || c->state == State::kConnected ||
                (c->state == State::kKeysSet && c->kind == Kind::kOutgoing))
                ev |= POLLOUT;
            else if (eligible_to_write(*c) && c->kind != Kind::kListener) {
                if (paced)
                    paced_waiting = true;
                else
                    ev |= POLLOUT;
            }
            fds_.push_back({c->sock.get(), ev, 0});
            fd_owner_.push_back(c->handle);
        }
        if (paced_waiting) {
            const int refill_ms = pacer_.wait_ms(skcTime_tickUsec());
            max_wait_ms = max_wait_ms < 0 ? 0 : std::min(max_wait_ms, refill_ms);
        }
    }

    const int ready = ::poll(fds_.data(), fds_.size(), max_wait_ms < 0 ? 0 : max_wait_ms);
    if (ready <= 0) return 0;
    if (fds_[0].revents != 0) sk_fw_interface_drainWake();
    if (with_udp && fds_[1].revents != 0) udp_pass();

    // The action lists keep their storage between passes; taken out of the members while
    // handlers run, so that a handler re-entering the poll cannot disturb them.
    std::vector<PendingAction> reads;
    std::vector<PendingAction> writes;
    reads.swap(reads_);
    writes.swap(writes_);
    reads.clear();
    writes.clear();
    {
        sk::pt::MutexLock lock(mutex_);
        for (size_t i = first_conn; i < fds_.size(); ++i) {
            const short rev = fds_[i].revents;
            if (rev == 0) continue;
            Connection* c = find(fd_owner_[i]);
            if (c == nullptr || c->state == State::kPendingDestruction) continue;
            if (rev & POLLNVAL) {
                SK_LOG(lh(), kLogCrit, "Bad file descriptor in select()\a");
                c->sock.reset();
                fail(*c, kCloseBadSocket);
                continue;
            }
            const bool readable = rev & (POLLIN | POLLHUP | POLLERR);
            const bool writable = rev & (POLLOUT | POLLERR | POLLHUP);
            if (readable && (fds_[i].events & POLLIN)) {
                switch (c->kind) {
                    case Kind::kListener:
                        SK_LOG(lh(), kLogDebug, "Listen socket has connections to accept");
                        reads.push_back({Action::kAccept, c->handle});
                        break;
                    case Kind::kIncoming:
                    case Kind::kOutgoing:
                        if (c->state == State::kHandshakeSent)
                            reads.push_back({Action::kReadHandshake, c->handle});
                        else if (c->state == State::kKeySent)
                            reads.push_back({Action::kReadKey, c->handle});
                        else
                            reads.push_back({Action::kReadFrames, c->handle});
                        break;
                    default:
                        SK_LOG(lh(), kLogErr, "Undefined connection");
                }
            }
            if (writable && (fds_[i].events & POLLOUT)) {
                if (c->state == State::kConnecting)
                    writes.push_back({Action::kConnectDone, c->handle});
                else if (c->state == State::kConnected)
                    writes.push_back({Action::kSendHandshake, c->handle});
                else if (c->state == State::kKeysSet && c->kind == Kind::kOutgoing)
                    writes.push_back({Action::kLogin, c->handle});
                else
                    writes.push_back({Action::kWriteFrames, c->handle});
            }
        }
    }
    for (const PendingAction& a : reads) run(a);
    for (const PendingAction& a : writes) run(a);
    reads_.swap(reads);
    writes_.swap(writes);
    return ready;
}

void ConnectionLayer::run(const PendingAction& a) {
    switch (a.action) {
        case Action::kAccept:
            accept_pending(a.conn);
            break;
        case Action::kConnectDone:
            connect_done(a.conn);
            break;
        case Action::kSendHandshake:
            with(a.conn, [&](Connection& c) REQUIRES(mutex_) {
                if (c.state == State::kConnected) send_handshake(c);
                return 0;
            });
            break;
        case Action::kReadHandshake:
            read_handshake(a.conn);
            break;
        case Action::kReadKey:
            read_key(a.conn);
            break;
        case Action::kReadFrames:
            read_frames(a.conn);
            break;
        case Action::kLogin:
            queue_login(a.conn);
            break;
        case Action::kWriteFrames:
            write_frames(a.conn);
            break;
    }
}

void ConnectionLayer::accept_pending(sk_handle_t listener) {
    sk::pt::MutexLock lock(mutex_);
    Connection* l = find(listener);
    if (l == nullptr) return;
    const int listen_fd = l->sock.get();
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd = accept_fn_.load()(listen_fd, reinterpret_cast<sockaddr*>(&from), &len,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK)
                SK_LOG(lh(), kLogErr, "Accept failed on incoming connection: %s", err_text(e));
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
                accept_rest_until_ms_ = skcTime_tickUsec() / 1000 + kAcceptRestMs;
            return;
        }
        if (over_limit(from)) {
            ::close(fd);
            continue;
        }
        set_nodelay(fd);
        enter_incoming(fd, from);
    }
}

Connection* ConnectionLayer::enter_incoming(int fd, const sockaddr_in& from) {
    auto c = std::make_unique<Connection>();
    c->kind = Kind::kIncoming;
    c->state = State::kConnected;
    c->sock.reset(fd);
    c->peer_addr = from;
    c->timeout_ms = config_int("default_timeout", kDefaultTimeoutMs, nullptr);
    c->armed_ms = c->timeout_ms;
    if (limits_.frame_deadline_ms > 0)
        c->setup_deadline_us = skcTime_tickUsec() + int64_t{limits_.frame_deadline_ms} * 1000;
    Connection* rec = insert(std::move(c));
    SK_LOG(lh(), kLogDebug, "connection count: %d accept listener\n",
           static_cast<int>(table_.size()));
    rec->timer =
        sk_fw_timer_create(rec->timeout_ms, sk_fw_connection_nuke, handle_arg(rec->handle), 0);
    if (rec->timer == kInvalidHandle) {
        table_.erase(rec->handle);
        return nullptr;
    }
    count_incoming(*rec, +1);
    touch(*rec);
    return rec;
}

// --- Connections without a listener

sk_handle_t ConnectionLayer::adopt(int fd) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = enter_incoming(fd, sockaddr_in{});
    return c != nullptr ? c->handle : kInvalidHandle;
}

sk_handle_t ConnectionLayer::adopt_logged_in(const sk_nodeid_t& peer, int proven_type) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, peer.bytes + sk_nodeid_layout::kAccessIp, 4);
    std::memcpy(&from.sin_port, peer.bytes + sk_nodeid_layout::kAccessTcpPort, 2);
    sk::pt::MutexLock lock(mutex_);
    Connection* c = enter_incoming(-1, from);
    if (c == nullptr) return kInvalidHandle;
    // Logged in: the set-up deadline is met.
    c->state = State::kReady;
    c->peer = peer;
    c->proven_type = proven_type;
    c->setup_deadline_us = 0;
    touch(*c);
    return c->handle;
}

void ConnectionLayer::receive(sk_handle_t conn, MessageType type,
                              std::span<const uint8_t> payload) {
    if (payload.size() > kMaxPayloadSize) return;
    auto bytes = std::make_unique<uint8_t[]>(payload.size() + 1);
    if (!payload.empty()) std::memcpy(bytes.get(), payload.data(), payload.size());
    const sk_handle_t msg = message_adopt(type, std::move(bytes), static_cast<int>(payload.size()));
    if (msg != kInvalidHandle) dispatch(conn, msg);
}

Connection* ConnectionLayer::waiting_with(const char* request) {
    std::map<sk_handle_t, Connection*> in_order;
    for (auto& [h, c] : table_)
        if (c->kind == Kind::kOutgoing && c->state != State::kPendingDestruction)
            in_order.emplace(h, c.get());
    for (auto& [h, c] : in_order) {
        for (const QueueEntry& e : c->queue) {
            if (e.sent) continue;
            const char* type = sk_fw_message_getType(e.msg);
            if (message_rule(type).one_way) continue;
            if (type[0] == request[0] && type[1] == request[1]) return c;
            break;
        }
    }
    return nullptr;
}

bool ConnectionLayer::answer(const char* request, MessageType type,
                             std::span<const uint8_t> payload) {
    sk_handle_t h = kInvalidHandle;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = waiting_with(request);
        if (c == nullptr) return false;
        // The peer logged in as the node it was asked for, and took the first request; what is
        // never answered (one-way) is done once written.
        c->state = State::kReady;
        for (auto it = c->queue.begin(); it != c->queue.end();) {
            if (it->sent) {
                ++it;
                continue;
            }
            it->sent = it->encoded = true;
            if (!message_rule(sk_fw_message_getType(it->msg)).one_way) break;
            sk_fw_message_destroy(it->msg);
            it = c->queue.erase(it);
        }
        h = c->handle;
    }
    receive(h, type, payload);
    return true;
}

bool ConnectionLayer::refuse(const char* request) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = waiting_with(request);
    if (c == nullptr) return false;
    fail(*c, kCloseConnectFailed);
    return true;
}

void ConnectionLayer::connect_done(sk_handle_t h) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(h);
    if (c == nullptr || c->state != State::kConnecting) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c->sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        SK_LOG(lh(), kLogErr, "connect failed! %s", err_text(err));
        fail(*c, kCloseConnectFailed);
        return;
    }
    c->state = State::kConnected;
    SK_LOG(lh(), kLogDebug, "connected succesfully, state: HANDSHAKING");
    send_handshake(*c);
}

void ConnectionLayer::send_handshake(Connection& c) {
    const uint8_t byte = c.kind == Kind::kOutgoing ? kHandshakeOutgoing : kHandshakeIncoming;
    const ssize_t n = ::send(c.sock.get(), &byte, 1, MSG_NOSIGNAL);
    if (n == 1) {
        c.state = State::kHandshakeSent;
        touch(c);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int e = errno;
        SK_LOG(lh(), kLogErr, "Send failed: %s", err_text(e));
        fail(c, kCloseReadError);
    }
}

void ConnectionLayer::read_handshake(sk_handle_t h) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(h);
    if (c == nullptr || c->state != State::kHandshakeSent) return;
    uint8_t byte = 0;
    const ssize_t n = ::recv(c->sock.get(), &byte, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        fail(*c, kCloseReadError);
        return;
    }
    sk_fw_bandwidth_addReceived(1);
    const uint8_t expected = c->kind == Kind::kOutgoing ? kHandshakeIncoming : kHandshakeOutgoing;
    if (byte != expected) {
        const uint32_t ip = ntohl(c->peer_addr.sin_addr.s_addr);
        if (c->kind == Kind::kOutgoing)
            SK_LOG(lh(), kLogErr,
                   "Inappropriate handshake received when attempting to connect to "
                   "%d.%d.%d.%d:%d",
                   ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                   ntohs(c->peer_addr.sin_port));
        else
            SK_LOG(lh(), kLogWarning, "Inappropriate handshake received from %d.%d.%d.%d:%d",
                   ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
                   ntohs(c->peer_addr.sin_port));
        fail(*c, kCloseRejected);
        return;
    }
    const X25519Key& pub = keys_->public_key();
    // 32 bytes on a fresh socket always fit its send buffer; anything else is a broken socket.
    if (::send(c->sock.get(), pub.data(), pub.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(pub.size())) {
        const int e = errno;
        SK_LOG(lh(), kLogErr, "Send failed: %s", err_text(e));
        fail(*c, kCloseReadError);
        return;
    }
    sk_fw_bandwidth_addSent(static_cast<uint32_t>(pub.size()) + 1);
    c->state = State::kKeySent;
    touch(*c);
}

void ConnectionLayer::read_key(sk_handle_t h) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(h);
    if (c == nullptr || c->state != State::kKeySent) return;
    const ssize_t n = ::recv(c->sock.get(), c->peer_key.data() + c->peer_key_have,
                             c->peer_key.size() - c->peer_key_have, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        fail(*c, kCloseReadError);
        return;
    }
    sk_fw_bandwidth_addReceived(static_cast<uint32_t>(n));
    c->peer_key_have += static_cast<size_t>(n);
    touch(*c);
    if (c->peer_key_have < c->peer_key.size()) return;
    auto secret = keys_->agree(c->peer_key);
    std::optional<BlockCipher> cipher;
    if (secret) cipher = BlockCipher::create(*secret);
    if (!cipher) {
        SK_LOG(lh(), kLogWarning, "Unusable public key from %s", ip_text(c->peer_addr).c_str());
        fail(*c, kCloseRejected);
        return;
    }
    c->cipher = std::make_unique<BlockCipher>(std::move(*cipher));
    c->decoder.emplace(mask_, c->cipher.get());
    c->state = State::kKeysSet;
}

void ConnectionLayer::queue_login(sk_handle_t h) {
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) {
        SK_LOG(lh(), kLogErr, "Couldn't read own nodeID");
        sk::pt::MutexLock lock(mutex_);
        if (Connection* c = find(h)) fail(*c, kCloseRejected);
        return;
    }
    const sk_handle_t msg = sk_fw_message_create(kLoginRequest, own.bytes, NODEID_SIZE,
                                                 on_login_response_cb, on_login_error_cb);
    if (msg == kInvalidHandle) return;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(h);
        if (c == nullptr || c->state != State::kKeysSet) {
            sk_fw_message_destroy(msg);
            return;
        }
        c->queue.push_front({.msg = msg});
        c->login_msg = msg;
        c->state = State::kLoginSent;
    }
    write_frames(h);
}

void ConnectionLayer::write_frames(sk_handle_t h) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(h);
    if (c == nullptr) return;
    if (c->state == State::kPendingDestruction) {
        SK_LOG(lh(), kLogDebug, "Connection is pending destruction, ignoring send");
        return;
    }
    size_t budget = std::min(kIoBudget, pacer_.allowance(skcTime_tickUsec()));
    while (budget > 0) {
        if (c->out.empty() && !fill_batch(*c)) return;
        const std::span<const uint8_t> left = c->out.unsent();
        const size_t want = std::min(left.size(), budget);
        const ssize_t n = ::send(c->sock.get(), left.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK)
                SK_LOG(lh(), kLogErr, "Send failed: %s", err_text(e));
            return;
        }
        sk_fw_bandwidth_addSent(static_cast<uint32_t>(n));
        pacer_.spend(static_cast<size_t>(n));
        budget -= std::min(budget, static_cast<size_t>(n));
        for (size_t done = c->out.written(static_cast<size_t>(n)); done > 0; --done)
            frame_written(*c);
        if (static_cast<size_t>(n) < want) return;  // the rest at the next pass
    }
}

bool ConnectionLayer::fill_batch(Connection& c) {
    if (c.kind == Kind::kIncoming) {
        while (!c.queue.empty() && c.queue.front().sent) {
            sk_fw_message_destroy(c.queue.front().msg);
            c.queue.pop_front();
        }
    }
    if (!eligible_to_write(c)) return false;
    for (auto it = c.queue.begin(); it != c.queue.end();) {
        if (it->sent || it->encoded) {
            ++it;
            continue;
        }
        // Before login completes only the login request itself may go out.
        if (c.state != State::kReady && it->msg != c.login_msg) break;
        auto rec = message_lookup(it->msg);
        if (!rec) {
            // Destroyed behind the connection's back: nothing to send.
            it = c.queue.erase(it);
            continue;
        }
        const size_t n = frame_size(static_cast<size_t>(rec->size));
        if (!c.out.empty() && c.out.size() + n > kWriteBatchBytes) break;
        if (!frame_encode_to(mask_, *c.cipher, {rec->type[0], rec->type[1]}, rec->handle,
                             rec->bytes(), c.out.append(n))) {
            fail(c, kCloseBadProtocol);
            return false;
        }
        c.out.end_frame();
        it->encoded = true;
        it->one_way = message_rule(rec->type).one_way;
        ++it;
    }
    return !c.out.empty();
}

void ConnectionLayer::frame_written(Connection& c) {
    c.last_send_us = skcTime_tickUsec();
    sk_fw_bandwidth_countMessageSent();
    // Frames are written in queue order: this one belongs to the first encoded, unsent entry.
    for (auto it = c.queue.begin(); it != c.queue.end(); ++it) {
        if (!it->encoded || it->sent) continue;
        // A response, or a one-way message, waits for nothing: it is done once written.
        if (c.kind == Kind::kIncoming || it->one_way) {
            sk_fw_message_destroy(it->msg);
            c.queue.erase(it);
        } else {
            it->sent = true;
        }
        break;
    }
    touch(c);
}

void ConnectionLayer::read_frames(sk_handle_t h) {
    std::vector<sk_handle_t> arrived;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(h);
        if (c == nullptr || c->state == State::kPendingDestruction || !c->decoder) return;
        FrameDecoder& d = *c->decoder;
        // Takes one decoder result; false when reading must stop.
        auto settle = [&](FrameDecoder::Status st) REQUIRES(mutex_) {
            if (st == FrameDecoder::Status::kMalformed) {
                if (d.fault() == FrameDecoder::Fault::kBadZeroField)
                    SK_LOG(lh(), kLogWarning, "Peer has a bad protocol version!");
                else
                    SK_LOG(lh(), kLogWarning, "Peer sent a bad frame header (conn: %lld)",
                           static_cast<long long>(h));
                fail(*c, kCloseBadProtocol);
                return false;
            }
            if (st == FrameDecoder::Status::kComplete) {
                c->frame_deadline_us = 0;
                const int size = static_cast<int>(d.payload_size());
                const sk_handle_t msg = message_adopt(d.type(), d.take_payload(), size);
                d.next();
                if (c->last_send_us != 0)
                    c->latency_ms = static_cast<int>((skcTime_tickUsec() - c->last_send_us) / 1000);
                if (msg != kInvalidHandle) arrived.push_back(msg);
            }
            return true;
        };
        size_t budget = kIoBudget;
        bool got_any = false;
        bool go_on = true;
        while (go_on && budget > 0) {
            // One call takes the rest of a frame whose header is in straight into the frame's
            // buffer, and what follows into the read buffer, which then yields every complete
            // frame it holds.
            iovec iov[2];
            int parts = 0;
            const std::span<uint8_t> direct = d.room();
            if (!direct.empty()) iov[parts++] = {direct.data(), direct.size()};
            iov[parts++] = {read_buf_.data(), read_buf_.size()};
            const size_t ask = direct.size() + read_buf_.size();
            const ssize_t n = ::readv(c->sock.get(), iov, parts);
            if (n < 0) {
                const int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    if (!got_any) {
                        SK_LOG(lh(), kLogDebug, "Can't read header yet, try again %s", err_text(e));
                        touch(*c);
                    }
                    break;
                }
                SK_LOG(lh(), kLogErr, "Something went wrong with connection %lld, closing it: %s",
                       static_cast<long long>(h), err_text(e));
                fail(*c, kCloseReadError);
                break;
            }
            if (n == 0) {
                if (d.at_frame_start()) {
                    SK_LOG(lh(), kLogNotice,
                           "Peer has performed an orderly shutdown, destroying connection");
                } else {
                    SK_LOG(lh(), kLogErr, "Read failed: %s", "connection closed");
                    SK_LOG(lh(), kLogCrit, "the 1:10 bug in action");
                }
                fail(*c, kCloseReadError);
                break;
            }
            got_any = true;
            const size_t got = static_cast<size_t>(n);
            sk_fw_bandwidth_addReceived(static_cast<uint32_t>(got));
            budget -= std::min(budget, got);
            const size_t into_frame = std::min(got, direct.size());
            if (into_frame > 0) go_on = settle(d.commit(into_frame));
            const size_t buffered = got - into_frame;
            size_t pos = 0;
            while (go_on && pos < buffered) {
                size_t used = 0;
                go_on = settle(d.feed({read_buf_.data() + pos, buffered - pos}, &used));
                pos += used;
            }
            // A short read drained the socket: the next poll says when more is there.
            if (got < ask) break;
        }
        // A frame begun must be complete by its deadline, however slowly its bytes come.
        if (got_any && c->state != State::kPendingDestruction) {
            if (d.at_frame_start())
                c->frame_deadline_us = 0;
            else if (c->frame_deadline_us == 0 && limits_.frame_deadline_ms > 0)
                c->frame_deadline_us =
                    skcTime_tickUsec() + int64_t{limits_.frame_deadline_ms} * 1000;
            touch(*c);
        }
    }
    for (sk_handle_t msg : arrived) dispatch(h, msg);
}

void ConnectionLayer::dispatch(sk_handle_t conn, sk_handle_t msg) {
    sk_handle_t request = kInvalidHandle;
    sk_fw_request_handler_t handler = nullptr;
    Kind kind;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr || c->state == State::kPendingDestruction) {
            sk_fw_message_destroy(msg);
            return;
        }
        kind = c->kind;
        const char* type = sk_fw_message_getType(msg);
        if (kind == Kind::kIncoming) {
            // Nothing but the login is served before the peer has said who it is.
            if (c->state != State::kReady && std::strcmp(type, kLoginRequest) != 0) {
                SK_LOG(lh(), kLogErr, "Request %c%c before login on connection %lld, closing it",
                       type[0], type[1], static_cast<long long>(conn));
                fail(*c, kCloseRejected);
                sk_fw_message_destroy(msg);
                return;
            }
            const MessageEntry entry = message_entry(type);
            if (!admit(*c, *entry.rule, type, sk_fw_message_getPayloadSize(msg))) {
                sk_fw_message_destroy(msg);
                return;
            }
            handler = entry.handler;
            if (handler == nullptr) {
                SK_LOG(lh(), kLogErr, "Couldn't find a request handler %c%c, ignoring request.",
                       type[0], type[1]);
                sk_fw_message_destroy(msg);
                return;
            }
        } else if (kind == Kind::kOutgoing) {
            for (auto it = c->queue.begin(); it != c->queue.end(); ++it) {
                if (!it->sent) continue;
                request = it->msg;
                c->queue.erase(it);
                break;
            }
            if (request == kInvalidHandle) {
                SK_LOG(lh(), kLogErr,
                       "No message could be removed after receiving the response, things will "
                       "probably blow up horribly in a second");
                sk_fw_message_destroy(msg);
                return;
            }
        } else {
            SK_LOG(lh(), kLogErr,
                   "Received a message on an unknown type of connection. This is probably "
                   "extremely bad.");
            sk_fw_message_destroy(msg);
            return;
        }
    }
    if (kind == Kind::kIncoming) {
        handler(msg, conn);
    } else {
        sk_fw_bandwidth_countResponseReceived();
        sk_fw_message_responseHandler(request, msg, conn);
        sk_fw_message_destroy(request);
    }
    sk_fw_message_destroy(msg);
}

void ConnectionLayer::udp_pass() {
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        uint8_t buf[kProbeSize + 1];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK) {
                SK_LOG(lh(), kLogErr, "udp select failed: %s", err_text(e));
                SK_LOG(lh(), kLogErr, "UDP ACHTUNG!");
            }
            return;
        }
        if (n != kProbeSize) {
            SK_LOG(lh(), kLogDebug, "Crazy magic!");
            continue;
        }
        const uint32_t magic = static_cast<uint32_t>(get_be64(buf) >> 32);
        if (magic == kProbeMagicRequest) {
            SK_LOG(lh(), kLogDebug,
                   "Received a ping request, sending package back whence it came.");
            put_be(buf, kProbeMagicEcho, 4);
            ::sendto(udp_.get(), buf, kProbeSize, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                     len);
        } else if (magic == kProbeMagicEcho) {
            const sk_handle_t h = get_be64(buf + 4);
            const int64_t sent_us = static_cast<int64_t>(get_be64(buf + 12));
            sk::pt::MutexLock lock(mutex_);
            Connection* c = find(h);
            if (c == nullptr) {
                SK_LOG(lh(), kLogNotice, "Received a non-existant connection handle: %lld",
                       static_cast<long long>(h));
            } else if (c->state == State::kCreated && c->kind == Kind::kOutgoing) {
                SK_LOG(lh(), kLogDebug,
                       "Received a good udp ping response in %d ms on connection %lld! Yay us!",
                       static_cast<int>((skcTime_tickUsec() - sent_us) / 1000),
                       static_cast<long long>(h));
                start_connect(*c);
            } else {
                SK_LOG(lh(), kLogDebug,
                       "Received a ping response on a connection in the wrong state!");
            }
        } else {
            SK_LOG(lh(), kLogDebug, "Crazy magic!");
        }
    }
}

// --- Login

void ConnectionLayer::on_login_request(sk_handle_t msg, sk_handle_t conn) {
    if (sk_fw_message_getPayloadSize(msg) != NODEID_SIZE) {
        SK_LOG(lh(), kLogErr, "Bad login message size received! (msg: %lld, conn: %lld)",
               static_cast<long long>(msg), static_cast<long long>(conn));
        return;
    }
    sk_nodeid_t peer{};
    std::memcpy(peer.bytes, sk_fw_message_getPayload(msg), NODEID_SIZE);
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) {
        SK_LOG(lh(), kLogErr, "Couldn't read own nodeID");
        return;
    }
    uint16_t own_net = 0;
    uint16_t peer_net = 0;
    sk_nodeid_get_netid(&own, &own_net);
    sk_nodeid_get_netid(&peer, &peer_net);
    // A peer of another network gets no answer: its login ends in a time-out.
    if (own_net != 0 && own_net != peer_net) return;
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr || c->state != State::kKeysSet) return;
        c->peer = peer;
        c->state = State::kReady;
        c->setup_deadline_us = 0;
        touch(*c);
    }
    const sk_handle_t resp =
        sk_fw_message_create(kLoginResponse, own.bytes, NODEID_SIZE, nullptr, nullptr);
    if (resp != kInvalidHandle) send(conn, resp);
}

void ConnectionLayer::on_login_response(sk_handle_t msg, sk_handle_t conn) {
    sk::pt::MutexLock lock(mutex_);
    Connection* c = find(conn);
    if (c == nullptr) {
        SK_LOG(lh(), kLogErr, "Bad connection (msg: %lld, conn: %lld)", static_cast<long long>(msg),
               static_cast<long long>(conn));
        return;
    }
    if (sk_fw_message_getPayloadSize(msg) != NODEID_SIZE) {
        SK_LOG(lh(), kLogErr, "Bad login message size received! (msg: %lld, conn: %lld)",
               static_cast<long long>(msg), static_cast<long long>(conn));
        fail(*c, kCloseRejected);
        return;
    }
    sk_nodeid_t peer{};
    std::memcpy(peer.bytes, sk_fw_message_getPayload(msg), NODEID_SIZE);
    sk_boxid_t got{};
    if (sk_nodeid_get_boxid(&peer, &got) != NODEID_SUCCESS || !sk_boxid_isValid(got)) {
        SK_LOG(lh(), kLogErr, "Bad login message payload received! (msg: %lld, conn: %lld)",
               static_cast<long long>(msg), static_cast<long long>(conn));
        fail(*c, kCloseRejected);
        return;
    }
    sk_boxid_t expected{};
    sk_nodeid_get_boxid(&c->target, &expected);
    if (c->has_target && !(expected == sk_boxid_t{}) && !(expected == got)) {
        SK_LOG(lh(), kLogErr,
               "Different BoxID than expected at remote address! Expected=%s, Remote=%s",
               sk_boxid_toHex(expected).c_str(), sk_boxid_toHex(got).c_str());
        fail(*c, kCloseRejected);
        return;
    }
    c->peer = peer;
    if (c->state != State::kLoginSent) return;
    c->state = State::kReady;
    recognise_proven_key(*c);
    queue_proof(*c);
}

void ConnectionLayer::recognise_proven_key(Connection& c) {
    auto it = proven_keys_.find(c.peer_key);
    if (it == proven_keys_.end()) return;
    const ProvenKey& k = it->second;
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&c.peer, &box);
    if (!(box == k.box) || sk_nodeid_get_nodetype(&c.peer) != k.node_type ||
        skcTime_nowSec() > k.valid_until + kCertificateClockSkewSeconds)
        return;
    c.proven_type = k.node_type;
}

void ConnectionLayer::queue_proof(Connection& c) {
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) return;
    const auto proof = identity_.proof(own, keys_->public_key(), c.peer_key, skcTime_nowSec());
    if (!proof) return;
    const sk_handle_t msg = sk_fw_message_create(kServerProofType, proof->data(),
                                                 static_cast<int>(proof->size()), nullptr, nullptr);
    if (msg == kInvalidHandle) return;
    // Ahead of every request queued while the login was under way: those the peer may serve
    // only to a proven server must find the proof already checked.
    auto first_unsent = std::find_if(c.queue.begin(), c.queue.end(),
                                     [](const QueueEntry& e) { return !e.sent && !e.encoded; });
    c.queue.insert(first_unsent, {.msg = msg});
}

bool ConnectionLayer::admit(Connection& c, const MessageRule& rule, const char* type, int size) {
    const char* why = nullptr;
    if (rule.server_only && c.proven_type == NODEID_NODE_TYPE_RN)
        why = "the peer has not proven a server role";
    else if (size < rule.min_payload)
        why = "payload too short";
    if (why == nullptr) return true;
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&c.peer, &box);
    SK_LOG(lh(), kLogWarning,
           "Refused %s (%c%c, %d bytes) from %s, box id %s, on connection %lld: %s; dropped",
           rule.name, type[0], type[1], size, ip_text(c.peer_addr).c_str(),
           sk_boxid_toHex(box).c_str(), static_cast<long long>(c.handle), why);
    return false;
}

void ConnectionLayer::on_server_proof(sk_handle_t msg, sk_handle_t conn) {
    sk_nodeid_t peer{};
    X25519Key connecting{};
    sockaddr_in from{};
    {
        sk::pt::MutexLock lock(mutex_);
        Connection* c = find(conn);
        if (c == nullptr || c->kind != Kind::kIncoming) return;
        // One proof per connection: each costs two signature checks.
        if (c->proof_seen) {
            SK_LOG(lh(), kLogWarning, "Second server proof from %s on connection %lld, closing it",
                   ip_text(c->peer_addr).c_str(), static_cast<long long>(conn));
            fail(*c, kCloseRejected);
            return;
        }
        c->proof_seen = true;
        peer = c->peer;
        connecting = c->peer_key;
        from = c->peer_addr;
    }
    const uint8_t* p = sk_fw_message_getPayload(msg);
    const int size = sk_fw_message_getPayloadSize(msg);
    const ProofCheck check =
        proof_verify({p, static_cast<size_t>(std::max(size, 0))}, peer, connecting,
                     keys_->public_key(), trust_, skcTime_nowSec());
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&peer, &box);
    if (check.fault != ProofFault::kNone) {
        SK_LOG(lh(), kLogWarning,
               "Server proof from %s, box id %s, refused: %s; the peer counts as a regular node",
               ip_text(from).c_str(), sk_boxid_toHex(box).c_str(), proof_fault_text(check.fault));
        return;
    }
    SK_LOG(lh(), kLogInfo, "%s, box id %s, proved its role %s with certificate %016llx",
           ip_text(from).c_str(), sk_boxid_toHex(box).c_str(),
           check.node_type == NODEID_NODE_TYPE_SS ? "SS" : "BS",
           static_cast<unsigned long long>(check.serial));
    sk::pt::MutexLock lock(mutex_);
    if (Connection* c = find(conn)) c->proven_type = check.node_type;
    if (proven_keys_.size() >= kMaxProvenKeys && !proven_keys_.contains(connecting)) {
        auto soonest = std::min_element(proven_keys_.begin(), proven_keys_.end(),
                                        [](const auto& a, const auto& b) {
                                            return a.second.valid_until < b.second.valid_until;
                                        });
        proven_keys_.erase(soonest);
    }
    proven_keys_[connecting] = {check.node_type, box, check.valid_until};
}

// --- Delayed send

void on_delayed_send(uint64_t timer, void* /*arg*/) { layer().send_due(timer); }

int ConnectionLayer::send_later(sk_handle_t conn, sk_handle_t msg, int delay_ms) {
    sk::pt::MutexLock lock(mutex_);
    const sk_handle_t t = sk_fw_timer_create(delay_ms, on_delayed_send, nullptr, 0);
    if (t == kInvalidHandle) {
        SK_LOG(lh(), kLogErr, "Couldn't send message due to a timer error");
        return -1;
    }
    try {
        delayed_.emplace(t, Delayed{conn, msg});
    } catch (const std::bad_alloc&) {
        sk_fw_timer_destroy(t);
        SK_LOG(lh(), kLogErr, "Couldn't send message due to a timer error");
        return -1;
    }
    sk_fw_timer_start(t);
    return 0;
}

void ConnectionLayer::send_due(sk_handle_t timer) {
    Delayed d{};
    {
        sk::pt::MutexLock lock(mutex_);
        auto it = delayed_.find(timer);
        if (it == delayed_.end()) return;
        d = it->second;
        delayed_.erase(it);
    }
    sk_fw_timer_destroy(timer);
    send(d.conn, d.msg);
}

}  // namespace
}  // namespace sk::fw

using sk::fw::Connection;
using sk::fw::layer;

int sk_fw_connection_init_function() { return layer().init(true); }

namespace sk::fw::testing {

int connection_init_offline() { return layer().init(false); }
sk_handle_t connection_adopt(int fd) { return layer().adopt(fd); }
sk_handle_t connection_adopt_logged_in(const sk_nodeid_t& peer, int proven_type) {
    return layer().adopt_logged_in(peer, proven_type);
}
void connection_receive(sk_handle_t conn, MessageType type, std::span<const uint8_t> payload) {
    layer().receive(conn, type, payload);
}
bool connection_answer(const char* request, MessageType type, std::span<const uint8_t> payload) {
    return layer().answer(request, type, payload);
}
bool connection_refuse(const char* request) { return layer().refuse(request); }

}  // namespace sk::fw::testing

sk_handle_t sk_fw_connection_create(const sk_nodeid_t* nodeid, void* param) {
    return layer().create(nodeid, param);
}

sk_handle_t sk_fw_connection_create_port(const sk_nodeid_t* nodeid, void* param, int /*unused*/) {
    return layer().create(nodeid, param);
}

int sk_fw_connection_sendMessage(sk_handle_t conn, sk_handle_t msg) {
    return layer().send(conn, msg);
}

int sk_fw_connection_delayedSendMessage(sk_handle_t conn, sk_handle_t msg, int delay_ms) {
    return layer().send_later(conn, msg, delay_ms);
}

int sk_fw_connection_destroy(sk_handle_t conn) { return layer().destroy(conn); }

int sk_fw_connection_setTimeout(sk_handle_t conn, int timeout_ms) {
    return layer().set_timeout(conn, timeout_ms);
}

int sk_fw_connection_poll(int max_wait_ms) { return layer().poll(max_wait_ms); }

int sk_fw_connection_getPeerNodeId(sk_handle_t conn, sk_nodeid_t* out) {
    if (out == nullptr) return -1;
    return layer().with(conn,
                        [&](Connection& c) {
                            *out = c.peer;
                            return 1;
                        }) == 1
               ? 0
               : -1;
}

bool sk_fw_connection_peerIsServer(sk_handle_t conn) {
    return layer().with(conn, [&](Connection& c) {
        return c.state == sk::fw::State::kReady && c.proven_type != NODEID_NODE_TYPE_RN ? 1 : 0;
    }) == 1;
}

int sk_fw_connection_getPeerInfo(sk_handle_t conn, in_addr_t* ip, in_port_t* port) {
    return layer().with(conn,
                        [&](Connection& c) {
                            if (ip != nullptr) *ip = c.peer_addr.sin_addr.s_addr;
                            if (port != nullptr) *port = c.peer_addr.sin_port;
                            return 1;
                        }) == 1
               ? 0
               : -1;
}

int sk_fw_connection_getSockInfo(sk_handle_t conn, in_addr_t* ip, in_port_t* port) {
    return layer().with(
               conn,
               [&](Connection& c) {
                   sockaddr_in sa{};
                   socklen_t len = sizeof sa;
                   if (!c.sock ||
                       ::getsockname(c.sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
                       const int e = errno;
                       SK_LOG(sk::fw::conn_log(), kLogErr,
                              "Unable to get socket info (conn: %lld): %s",
                              static_cast<long long>(conn), std::strerror(e));
                       return -1;
                   }
                   if (ip != nullptr) *ip = sa.sin_addr.s_addr;
                   if (port != nullptr) *port = sa.sin_port;
                   return 1;
               }) == 1
               ? 0
               : -1;
}

int sk_fw_connection_getLatency(sk_handle_t conn) {
    return layer().with(conn, [](Connection& c) { return c.latency_ms + 1; }) - 1;
}

void* sk_fw_connection_getParam(sk_handle_t conn) {
    return layer().with(conn, [](Connection& c) { return c.param; });
}

int sk_fw_connection_isValid(sk_handle_t conn) { return layer().exists(conn) ? 1 : 0; }

int sk_fw_connection_getState(sk_handle_t conn) {
    return layer().with(conn, [](Connection& c) { return static_cast<int>(c.state); }) - 0;
}

int sk_fw_connection_count() { return layer().count(); }

void sk_fw_connection_setAcceptFunction(sk_fw_accept_fn fn) { layer().set_accept(fn); }

void sk_fw_connection_nuke(uint64_t /*timer*/, void* conn_handle) {
    layer().nuke(static_cast<sk_handle_t>(reinterpret_cast<uintptr_t>(conn_handle)));
}

int sk_fw_connection_stop_function() {
    layer().stop();
    return 0;
}
