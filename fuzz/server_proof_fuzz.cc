// libFuzzer target of what a peer sends to claim a server role: the node id of its login and
// the SERVER_PROOF payload that follows.
//
// The input is the 60-byte login node id followed by the proof payload, checked against the
// documented example's trust and connection keys (docs/protocol.md, section 7), so that the seed
// (a valid proof) lets mutations reach every check. The same bytes are also read as a certificate
// file and as the deployment document's trust texts. A proof may be accepted only for the node
// type its certificate names, and only when the certificate names the peer's box id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/server_proof.h"

namespace {

using sk::fw::TrustAnchors;
using sk::fw::X25519Key;

std::array<uint8_t, 32> counting(uint8_t first) {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct Example {
    TrustAnchors trust;
    X25519Key connecting;
    X25519Key accepting;
};

const Example& example() {
    static const Example e = [] {
        Example x;
        x.trust.operator_keys.push_back(
            sk::fw::SigningKey::from_seed(counting(0x00))->public_key());
        x.trust.revoked.push_back(0x5e);
        x.connecting = sk::fw::KeyPair::from_private(counting(0x40))->public_key();
        x.accepting = sk::fw::KeyPair::from_private(counting(0x60))->public_key();
        return x;
    }();
    return e;
}

constexpr int64_t kNow = 1700300000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sk_nodeid_t peer{};
    std::memcpy(peer.bytes, data, std::min<size_t>(size, NODEID_SIZE));
    // What the login handlers do with a peer's id: its box id, net id and type, its text form.
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&peer, &box);
    (void)sk_boxid_isValid(box);
    char text[ASCII_NODEID_SIZE + 1];
    (void)sk_nodeid_b2a(&peer, text);

    const std::span<const uint8_t> payload = size > NODEID_SIZE
                                                 ? std::span(data + NODEID_SIZE, size - NODEID_SIZE)
                                                 : std::span<const uint8_t>();
    const Example& e = example();
    const auto check =
        sk::fw::proof_verify(payload, peer, e.connecting, e.accepting, e.trust, kNow);
    if (check.fault == sk::fw::ProofFault::kNone) {
        const auto cert = sk::fw::Certificate::decode(payload.first(sk::fw::cert_layout::kSize));
        if (!cert || cert->node_type != check.node_type || !(cert->box_id == box) ||
            (check.node_type != NODEID_NODE_TYPE_BS && check.node_type != NODEID_NODE_TYPE_SS))
            std::abort();
    }

    const std::string_view as_text(reinterpret_cast<const char*>(data), size);
    if (auto cert = sk::fw::certificate_from_text(as_text)) {
        // A certificate read from its file writes back to the same bytes.
        const auto again = sk::fw::certificate_from_text(sk::fw::certificate_text(*cert));
        if (!again || again->encode() != cert->encode()) std::abort();
    }
    const size_t half = size / 2;
    (void)sk::fw::trust_parse(as_text.substr(0, half), as_text.substr(half), nullptr);
    return 0;
}
