// An incoming connection from its first byte: the handshake byte, the peer's public key, the
// login and the frames after it, read by the connection layer's own state machine from a socket
// pair (no network). Whatever the peer sends, the node must end the connection or keep it, and
// every byte it writes back must be its handshake byte, its public key and then well-formed
// frames.
//
// Input: first byte even, the rest is written to the node as it stands. Odd: this target plays a
// well-behaved peer up to the key agreement (the right handshake byte; as its public key the 32
// bytes that follow when the first byte is 1 mod 4, else one of its own) and then sends frames
// of records: 2 bytes type, 2 bytes big-endian size (cut to what is left), the payload.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/connection_testing.h"
#include "framework/connection/frame.h"
#include "framework/connection/message.h"
#include "framework/connection/session_crypto.h"
#include "framework/timer/timer.h"

namespace {

using sk::fw::BlockCipher;
using sk::fw::FrameDecoder;
using sk::fw::X25519Key;

constexpr int kPollPasses = 64;

struct Node {
    sk::fw::FrameMask mask{};
};

const Node& node() {
    static const Node n = [] {
        Node x;
        skcTime_init();
        if (configFile_initFromStrings(configFile_builtinDocument(), "") != 0) std::abort();
        sk_nodeid_t own{};
        sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
        sk_boxid_t box{};
        box.bytes[0] = 0xb0;
        box.bytes[15] = 0x03;
        sk_nodeid_set_boxid(&own, &box);
        sk_nodeid_set_nodeid(&own);
        sk_fw_timer_init_function();
        if (sk::fw::testing::connection_init_offline() != 0) std::abort();
        sk_fw_message_init_function();
        std::string mask;
        configFile_getString("sk_conn", "frame_mask", &mask);
        x.mask = *sk::fw::parse_frame_mask(mask);
        return x;
    }();
    return n;
}

// Lets the node run: reads, writes and the tear-downs its timers decide.
void turn(sk_handle_t conn) {
    for (int i = 0; i < kPollPasses && sk_fw_connection_isValid(conn) == 1; ++i) {
        sk_fw_connection_poll(0);
        sk_fw_timer_poll();
    }
}

// Everything the node wrote so far (it never blocks: the peer's end is read before it fills).
void drain(int fd, std::vector<uint8_t>* out) {
    uint8_t buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        out->insert(out->end(), buf, buf + n);
}

void send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w <= 0) return;  // the node closed, or its buffer is full: the rest is not sent
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// What the node wrote: its handshake byte, its public key, then only whole, sound frames.
void check_output(const std::vector<uint8_t>& out, std::optional<BlockCipher>* cipher,
                  const sk::fw::FrameMask& mask) {
    if (out.empty()) return;
    if (out[0] != kHandshakeIncoming) std::abort();
    if (out.size() <= 1 + sk::fw::kX25519KeySize || !cipher->has_value()) return;
    FrameDecoder d(mask, &**cipher);
    std::span<const uint8_t> rest(out.data() + 1 + sk::fw::kX25519KeySize,
                                  out.size() - 1 - sk::fw::kX25519KeySize);
    while (!rest.empty()) {
        size_t used = 0;
        const auto st = d.feed(rest, &used);
        rest = rest.subspan(used);
        if (st == FrameDecoder::Status::kMalformed) std::abort();
        if (st == FrameDecoder::Status::kComplete) d.next();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Node& n = node();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    const int peer = fds[1];
    const sk_handle_t conn = sk::fw::testing::connection_adopt(fds[0]);
    std::vector<uint8_t> out;
    std::optional<BlockCipher> their_cipher;  // decodes what the node writes
    const uint8_t* p = data + 1;
    size_t left = size - 1;

    if (data[0] % 2 == 0) {
        send_all(peer, p, left);
        turn(conn);
        drain(peer, &out);
    } else {
        // The handshake byte, then the node's byte and public key.
        const uint8_t hello = kHandshakeOutgoing;
        send_all(peer, &hello, 1);
        turn(conn);
        drain(peer, &out);
        std::optional<sk::fw::KeyPair> keys;
        X25519Key peer_public{};
        if (data[0] % 4 == 1 && left >= peer_public.size()) {
            std::copy(p, p + peer_public.size(), peer_public.begin());
            p += peer_public.size();
            left -= peer_public.size();
        } else {
            X25519Key priv{};
            priv[0] = data[0];
            keys = sk::fw::KeyPair::from_private(priv);
            peer_public = keys->public_key();
        }
        send_all(peer, peer_public.data(), peer_public.size());
        turn(conn);
        drain(peer, &out);
        std::optional<BlockCipher> ours;
        if (keys && out.size() >= 1 + sk::fw::kX25519KeySize) {
            X25519Key node_public{};
            std::copy(out.begin() + 1, out.begin() + 1 + node_public.size(), node_public.begin());
            if (auto secret = keys->agree(node_public)) {
                ours = BlockCipher::create(*secret);
                their_cipher = BlockCipher::create(*secret);
            }
        }
        // The records as frames (in the clear when no key was agreed: the node must refuse them).
        std::vector<uint8_t> frames;
        for (uint64_t handle = 1; left >= 4; ++handle) {
            const sk::fw::MessageType type{static_cast<char>(p[0]), static_cast<char>(p[1])};
            const size_t len = std::min<size_t>(static_cast<size_t>(p[2]) << 8 | p[3], left - 4);
            const std::span<const uint8_t> payload(p + 4, len);
            p += 4 + len;
            left -= 4 + len;
            std::vector<uint8_t> frame;
            if (ours)
                sk::fw::frame_encode(n.mask, *ours, type, handle, payload, &frame);
            else
                frame.assign(payload.begin(), payload.end());
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        send_all(peer, frames.data(), frames.size());
        turn(conn);
        drain(peer, &out);
    }
    check_output(out, &their_cipher, n.mask);

    if (sk_fw_connection_isValid(conn) == 1) sk_fw_connection_destroy(conn);
    sk_fw_timer_poll();
    ::close(peer);
    return 0;
}
