// Server roles proven by key.
//
// The network's operator holds an Ed25519 signing key; the public half (several, for rotation)
// is named in the deployment document together with the serials of revoked certificates. Every
// buddy or super server keeps a long-term Ed25519 key in its database root and a certificate in
// which the operator binds that key to the server's node type, net id and box id for a short time.
// On each connection a server opens it proves its role once the login is answered: it signs both
// sides' X25519 public keys of this connection and sends the signature with its certificate in a
// SERVER_PROOF message. The key agreement stays as it is; the signature only vouches for it.
//
// Certificate, 176 bytes, numbers big-endian:
//
//   offset  size  field
//        0     4  magic "SKC1"
//        4     1  node type: 1 buddy server, 2 super server
//        5     1  zero
//        6     2  net id
//        8    16  box id (node id bytes 1-8, then 51-58)
//       24     8  serial number
//       32     8  valid from, Unix seconds
//       40     8  valid until, Unix seconds
//       48    32  the server's Ed25519 public key
//       80    32  the issuing operator's Ed25519 public key
//      112    64  the operator's Ed25519 signature over bytes 0-111
//
// SERVER_PROOF payload, 240 bytes: the certificate, then the server's Ed25519 signature over
//
//   "SKP1" | side (0: the prover opened the connection) | certificate (176 bytes)
//          | connecting side's X25519 public key (32) | accepting side's X25519 public key (32)
//
// A proof names the X25519 key of the prover's own side, which only the holder of its private key
// can use on a connection: replayed on another connection it proves nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/session_crypto.h"

namespace sk::fw {

// --- Layouts
namespace cert_layout {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kNodeType = 4;
inline constexpr size_t kZero = 5;
inline constexpr size_t kNetId = 6;
inline constexpr size_t kBoxId = 8;
inline constexpr size_t kSerial = 24;
inline constexpr size_t kValidFrom = 32;
inline constexpr size_t kValidUntil = 40;
inline constexpr size_t kServerKey = 48;
inline constexpr size_t kIssuerKey = 80;
inline constexpr size_t kSignature = 112;
inline constexpr size_t kSize = 176;
inline constexpr char kMagicText[] = "SKC1";
}  // namespace cert_layout

namespace proof_layout {
inline constexpr size_t kCertificate = 0;
inline constexpr size_t kSignature = cert_layout::kSize;
inline constexpr size_t kSize = kSignature + 64;
inline constexpr char kContext[] = "SKP1";
inline constexpr uint8_t kSideConnecting = 0;
}  // namespace proof_layout

// SERVER_PROOF: one-way, sent by a server on a connection it opened, right after the login.
inline constexpr char kServerProofType[] = "S1";

// Certificates are short-lived: the operator command issues for 7 days unless told otherwise
// and never for more than 90; a verifier allows this much clock difference at either end.
inline constexpr int64_t kCertificateDefaultSeconds = 7 * 86400;
inline constexpr int64_t kCertificateMaxSeconds = 90 * 86400;
inline constexpr int64_t kCertificateClockSkewSeconds = 300;

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using CertificateBytes = std::array<uint8_t, cert_layout::kSize>;
using ProofBytes = std::array<uint8_t, proof_layout::kSize>;

// --- Keys
// An Ed25519 signing key (the operator's, or a server's long-term key).
class SigningKey {
  public:
    // nullopt when the random source or OpenSSL fails.
    static std::optional<SigningKey> generate();
    // The key of a 32-byte seed: the same seed gives the same key and signatures (fixed vectors).
    static std::optional<SigningKey> from_seed(std::span<const uint8_t, 32> seed);
    // Reads a PEM private key file written by save(). nullopt, with the reason in `*error`, when
    // the file is missing, unreadable, not an Ed25519 key, or readable by others than its owner.
    static std::optional<SigningKey> load(const std::string& path, std::string* error);
    // Writes the key as PEM, mode 0600, through a temporary file. False on failure.
    bool save(const std::string& path) const;

    const Ed25519PublicKey& public_key() const { return public_; }
    // nullopt when OpenSSL fails.
    std::optional<Ed25519Signature> sign(std::span<const uint8_t> message) const;

  private:
    SigningKey() = default;
    // Takes ownership of `key` (which may be null); nullopt unless it is an Ed25519 key.
    static std::optional<SigningKey> adopt(evp_pkey_st* key);
    std::unique_ptr<evp_pkey_st, EvpPkeyFree> key_;
    Ed25519PublicKey public_{};
};

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature);

// --- Certificates
struct Certificate {
    int node_type = 0;
    uint16_t net_id = 0;
    sk_boxid_t box_id{};
    uint64_t serial = 0;
    int64_t valid_from = 0;
    int64_t valid_until = 0;
    Ed25519PublicKey server_key{};
    Ed25519PublicKey issuer_key{};
    Ed25519Signature signature{};

    CertificateBytes encode() const;
    // The fields of `bytes` (exactly cert_layout::kSize); nullopt for another size, a wrong magic
    // or a non-zero zero byte. Signatures are not checked here.
    static std::optional<Certificate> decode(std::span<const uint8_t> bytes);
};

// Signs a certificate for `server_key` with `operator_key` (the issuer). nullopt for a node type
// other than BS or SS, an empty or reversed validity, or a signing failure.
std::optional<Certificate> certificate_issue(const SigningKey& operator_key,
                                             const Ed25519PublicKey& server_key, int node_type,
                                             uint16_t net_id, const sk_boxid_t& box_id,
                                             uint64_t serial, int64_t valid_from,
                                             int64_t valid_until);

// The certificate file: its bytes as lower-case hex on one line. certificate_from_text takes
// surrounding white space and refuses anything else.
std::string certificate_text(const Certificate& cert);
std::optional<Certificate> certificate_from_text(std::string_view text);

// --- Trust
// The operator keys a node believes and the serials it no longer believes.
struct TrustAnchors {
    std::vector<Ed25519PublicKey> operator_keys;
    std::vector<uint64_t> revoked;
};
// From the deployment document's texts: 64-hex-digit keys and 16-hex-digit serials, separated by
// white space or commas. nullopt, with the first bad word in `*error`, when one does not parse.
std::optional<TrustAnchors> trust_parse(std::string_view keys, std::string_view revoked,
                                        std::string* error);

// --- Proofs
// The proof a server holding `server_key` and `cert` gives on a connection it opened.
std::optional<ProofBytes> proof_make(const SigningKey& server_key, const CertificateBytes& cert,
                                     const X25519Key& connecting, const X25519Key& accepting);

enum class ProofFault {
    kNone,
    kSize,
    kFormat,
    kNotServer,
    kUnknownIssuer,
    kRevoked,
    kNotYetValid,
    kExpired,
    kOtherNode,
    kCertificateSignature,
    kProofSignature,
};
const char* proof_fault_text(ProofFault fault);

struct ProofCheck {
    ProofFault fault = ProofFault::kSize;
    // On success: the proven node type (BS or SS), the certificate's serial and its end.
    int node_type = NODEID_NODE_TYPE_RN;
    uint64_t serial = 0;
    int64_t valid_until = 0;
};

// Checks a SERVER_PROOF payload received on a connection whose peer opened it and logged in as
// `peer`: the certificate is issued by a trusted operator key, not revoked, valid at `now`, names
// the peer's node type, net id and box id, and the server's key signed this connection's keys.
// The cheap checks run before the signatures.
ProofCheck proof_verify(std::span<const uint8_t> payload, const sk_nodeid_t& peer,
                        const X25519Key& connecting, const X25519Key& accepting,
                        const TrustAnchors& trust, int64_t now);

// --- A server's own identity
// The files of a server's identity in its database root.
std::string server_key_path(const std::string& dbroot);
std::string server_certificate_path(const std::string& dbroot);

// The key and certificate a server proves itself with. The certificate file is looked at again
// whenever a proof is made and read anew when it changed, so a renewed certificate takes effect
// without a restart. Not thread-safe: the connection layer calls it under its mutex.
class ServerIdentity {
  public:
    // `dbroot` empty: no identity (a regular node proves nothing).
    void configure(std::string dbroot);
    // The proof for a connection this node opened, or nullopt when it holds no usable
    // certificate for `own` at `now` (why is logged once per change of the files).
    std::optional<ProofBytes> proof(const sk_nodeid_t& own, const X25519Key& connecting,
                                    const X25519Key& accepting, int64_t now);

  private:
    void reload();

    std::string dbroot_;
    // What the files were when last read: inode, size, modification time in ns.
    std::array<int64_t, 3> stamp_{-1, -1, -1};
    std::optional<SigningKey> key_;
    std::optional<Certificate> cert_;
    CertificateBytes cert_bytes_{};
    // The last reason given for not proving, so that it is logged once.
    std::string refused_;
};

// --- Text helpers shared with the operator command
std::string hex_encode(std::span<const uint8_t> bytes);
// Exactly `out.size()` bytes from 2 * out.size() hex digits (either case); false otherwise.
bool hex_decode(std::string_view text, std::span<uint8_t> out);
// "2026-01-31 12:00:00Z".
std::string utc_text(int64_t seconds);

}  // namespace sk::fw
