// Scripted peers for tests, speaking the node protocol (or breaking it) with plain blocking
// sockets, step by step as the test says: FakePeer answers the UDP probe and accepts one TCP
// connection; connect_peer opens a connection to a node and logs in itself, as an attacker would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/connection.h"
#include "framework/connection/frame.h"
#include "framework/connection/session_crypto.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"

namespace sk::fw::testing {

// Turns the work loop (timer poll, connection poll) until `done` holds; false after 10 s.
inline bool turn_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sk_fw_timer_poll();
        sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(10));
    }
    return true;
}

// The built-in mask of the sk_conn section.
inline FrameMask default_mask() {
    return *parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f");
}

struct PeerFrame {
    std::string type;
    std::vector<uint8_t> payload;
};

// One accepted connection, from the peer's side.
class PeerSession {
  public:
    PeerSession(int fd, FrameMask mask) : fd_(fd), mask_(mask) {}

    int fd() const { return fd_.get(); }

    bool send_bytes(const void* p, size_t n) {
        return sk::pt::write_all(fd_.get(), {static_cast<const uint8_t*>(p), n});
    }
    // Reads one byte; -1 at end of stream.
    int read_byte() {
        uint8_t b = 0;
        return sk::pt::read_full(fd_.get(), {&b, 1}) == 1 ? b : -1;
    }

    // Handshake as the accepting side (default: sends `byte`, expects 0xF2) or, with `expect`
    // 0x42, as the connecting side; then swaps public keys, its own made from `private_key`
    // when one is given.
    bool handshake(uint8_t byte = kHandshakeIncoming, int expect = kHandshakeOutgoing,
                   std::optional<X25519Key> private_key = std::nullopt) {
        if (!send_bytes(&byte, 1) || read_byte() != expect) return false;
        keys_ = private_key ? KeyPair::from_private(*private_key) : KeyPair::generate();
        if (!send_bytes(keys_->public_key().data(), kX25519KeySize)) return false;
        X25519Key& peer = peer_key_;
        if (sk::pt::read_full(fd_.get(), peer) != static_cast<long>(peer.size())) return false;
        auto secret = keys_->agree(peer);
        if (!secret) return false;
        enc_ = std::make_unique<BlockCipher>(*BlockCipher::create(*secret));
        dec_ = std::make_unique<BlockCipher>(*BlockCipher::create(*secret));
        decoder_.emplace(mask_, dec_.get());
        return true;
    }

    // The key-agreement public keys of this session (after handshake()).
    const X25519Key& public_key() const { return keys_->public_key(); }
    const X25519Key& peer_key() const { return peer_key_; }

    std::optional<PeerFrame> read_frame() {
        for (;;) {
            std::span<uint8_t> dst = decoder_->want();
            const ssize_t n = ::recv(fd_.get(), dst.data(), dst.size(), 0);
            if (n <= 0) return std::nullopt;
            const auto st = decoder_->commit(static_cast<size_t>(n));
            if (st == FrameDecoder::Status::kMalformed) return std::nullopt;
            if (st == FrameDecoder::Status::kComplete) {
                PeerFrame f{std::string(decoder_->type().data(), 2),
                            {decoder_->payload().begin(), decoder_->payload().end()}};
                decoder_->next();
                return f;
            }
        }
    }

    std::vector<uint8_t> encode(const char* type, std::span<const uint8_t> payload) {
        std::vector<uint8_t> out;
        frame_encode(mask_, *enc_, {type[0], type[1]}, ++sent_, payload, &out);
        return out;
    }
    bool write_frame(const char* type, std::span<const uint8_t> payload) {
        const auto f = encode(type, payload);
        return send_bytes(f.data(), f.size());
    }

    // Logs in as the connecting side with `own`; true once the node answered.
    bool login(const sk_nodeid_t& own) {
        if (!write_frame("D8", {own.bytes, NODEID_SIZE})) return false;
        auto f = read_frame();
        return f && f->type == "42" && f->payload.size() == NODEID_SIZE;
    }

    // Reads the login request and answers it with `own`.
    bool answer_login(const sk_nodeid_t& own) {
        auto f = read_frame();
        if (!f || f->type != "D8" || f->payload.size() != NODEID_SIZE) return false;
        return write_frame("42", {own.bytes, NODEID_SIZE});
    }

    // A raw header announcing `size` payload bytes (masked and encrypted as a sender would).
    std::vector<uint8_t> raw_header(uint32_t size) {
        std::vector<uint8_t> h(kFrameHeaderSize, 0);
        h[0] = size >> 24, h[1] = size >> 16, h[2] = size >> 8, h[3] = size;
        h[4] = '3', h[5] = '7';
        h[18] = 4066 >> 8, h[19] = 4066 & 0xFF;
        for (size_t i = 0; i < kFrameHeaderSize; ++i) h[i] ^= mask_[i];
        enc_->encrypt({h.data() + 8, 16});
        return h;
    }

  private:
    sk::pt::UniqueFd fd_;
    FrameMask mask_;
    std::optional<KeyPair> keys_;
    std::unique_ptr<BlockCipher> enc_;
    std::unique_ptr<BlockCipher> dec_;
    std::optional<FrameDecoder> decoder_;
    X25519Key peer_key_{};
    uint64_t sent_ = 0;
};

// The sockets of a scripted peer on `ip` (TCP listening and UDP, ephemeral ports) and the id of
// a regular node that names them.
struct PeerEndpoint {
    explicit PeerEndpoint(const char* ip, int backlog = 4) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sa.sin_addr);
        tcp.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(tcp.get(), backlog);
        ::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        sk_nodeid_create(&id, NODEID_NODE_TYPE_RN, 17);
        sk_boxid_t box{};
        sk_boxid_createIntermediate(&box);
        sk_nodeid_set_boxid(&id, &box);
        sk_nodeid_set_global_ip(&id, ntohl(sa.sin_addr.s_addr));
        sk_nodeid_set_global_tcp_port(&id, port_of(tcp.get()));
        sk_nodeid_set_global_udp_port(&id, port_of(udp.get()));
    }

    // Echoes UDP probes until `stop` is set; while `mute` is set they go unanswered.
    void echo_probes(const std::atomic<bool>& stop, const std::atomic<bool>* mute = nullptr) {
        while (!stop) {
            pollfd p{udp.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[kProbeSize];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                           &len) != kProbeSize ||
                (mute != nullptr && *mute))
                continue;
            buf[3] = 0x02;  // request magic 0x42000001 -> echo 0x42000002
            ::sendto(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    static uint16_t port_of(int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    sk::pt::UniqueFd tcp;
    sk::pt::UniqueFd udp;
    sk_nodeid_t id{};
};

// A peer that opens a connection to a node itself, as an attacker would: from `source` (an address
// of this machine) to `ip`:`port`, the connecting side's handshake and key agreement, then the
// login with `own`. Reads wait at most `timeout_ms`. nullptr when the node refused or closed the
// connection at any step.
inline std::unique_ptr<PeerSession> connect_peer(const std::string& source, const std::string& ip,
                                                 uint16_t port, const sk_nodeid_t& own,
                                                 FrameMask mask = default_mask(),
                                                 int timeout_ms = 10000) {
    sk::pt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
        return nullptr;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return nullptr;
    auto s = std::make_unique<PeerSession>(fd.release(), mask);
    if (!s->handshake(kHandshakeOutgoing, kHandshakeIncoming) || !s->login(own)) return nullptr;
    return s;
}

// Listens on `ip` (TCP and UDP, ephemeral ports) and runs `script` on the first connection in a
// thread of its own; UDP probes are echoed until the peer is destroyed.
class FakePeer {
  public:
    using Script = std::function<void(PeerSession&)>;

    explicit FakePeer(const char* ip, FrameMask mask = default_mask()) : mask_(mask), end_(ip) {}
    ~FakePeer() {
        stop_ = true;
        ::shutdown(end_.tcp.get(), SHUT_RDWR);
        if (udp_thread_.joinable()) udp_thread_.join();
        if (tcp_thread_.joinable()) tcp_thread_.join();
    }

    const sk_nodeid_t& node_id() const { return end_.id; }
    // Logs in as a node of `type` with `box` (by default: a regular node, a box id of its own).
    void claim(int type, const sk_boxid_t& box) {
        sk_nodeid_set_nodetype(&end_.id, type);
        sk_nodeid_set_boxid(&end_.id, &box);
    }

    void run(Script script) {
        udp_thread_ = std::thread([this] { end_.echo_probes(stop_); });
        tcp_thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(end_.tcp.get(), nullptr, nullptr);
            if (fd < 0) return;
            PeerSession s(fd, mask_);
            script(s);
        });
    }

  private:
    FrameMask mask_;
    PeerEndpoint end_;
    std::atomic<bool> stop_{false};
    std::thread udp_thread_;
    std::thread tcp_thread_;
};

}  // namespace sk::fw::testing
