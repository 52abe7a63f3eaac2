/*
 * Implements server-role proof with Ed25519. SigningKey wraps an OpenSSL key that can be
 * generated, derived from a seed, loaded from or saved to a PEM file, and used to sign. A
 * Certificate is encoded to a fixed byte layout, and an operator key signs the bytes that come
 * before its signature field. A proof is the certificate bytes plus the server's signature over a
 * context prefix, a side byte, the certificate and the connection's two X25519 keys. proof_verify
 * checks a proof against the trust anchors, the peer's node id and the time. ServerIdentity
 * reloads its key and certificate from dbroot when the certificate file's stat stamp changes, and
 * then builds proofs from them.
 */
#include "framework/connection/server_proof.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "falcrin_net/util/wire_field.h"
#include "framework/connection/message_internal.h"
#include "portability/pt_file.h"

namespace sk::fw {

namespace {

namespace C = cert_layout;
namespace P = proof_layout;

// Reads `bytes` bytes big-endian. For example, {0x01, 0x02} with bytes 2 gives 0x0102 = 258.
uint64_t get_be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Writes the lowest byte last and drops any bits above `bytes` bytes. For example, 258 with bytes
// 2 gives p[0]=0x01 and p[1]=0x02.
void put_be(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// These deleters let the unique_ptr aliases free OpenSSL objects on every early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Only BS and SS count as server roles, both when issuing and when verifying.
bool is_server_type(int type) { return type == NODEID_NODE_TYPE_BS || type == NODEID_NODE_TYPE_SS; }

// Any type other than SS prints as "BS".
const char* type_name(int type) { return type == NODEID_NODE_TYPE_SS ? "SS" : "BS"; }

// The bytes the server signs for one connection.
std::vector<uint8_t> proof_message(uint8_t side, std::span<const uint8_t> cert,
                                   const X25519Key& connecting, const X25519Key& accepting) {
    // The message is the first 4 context bytes, then the side byte, certificate, connecting key
    // and accepting key. proof_make and proof_verify must build it identically for signatures to
    // match.
    std::vector<uint8_t> m(P::kContext, P::kContext + 4);
    m.push_back(side);
    m.insert(m.end(), cert.begin(), cert.end());
    m.insert(m.end(), connecting.begin(), connecting.end());
    m.insert(m.end(), accepting.begin(), accepting.end());
    return m;
}

// The node's node type, net id and box id, as a certificate names them.
struct NodeNames {
    int type;
    uint16_t net;
    sk_boxid_t box;
};
NodeNames names_of(const sk_nodeid_t& id) {
    NodeNames n{sk_nodeid_get_nodetype(&id), 0, {}};
    sk_nodeid_get_netid(&id, &n.net);
    sk_nodeid_get_boxid(&id, &n.box);
    return n;
}
// All three names must match. The same test guards a peer's certificate and this server's own
// certificate.
bool names_match(const Certificate& c, const NodeNames& n) {
    return c.node_type == n.type && c.net_id == n.net && c.box_id == n.box;
}

}  // namespace

// --- Text helpers

std::string utc_text(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    // If gmtime_r fails, the text stays "?". 32 bytes is more than the 20 characters of a
    // four-digit-year timestamp.
    char text[32] = "?";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
    return text;
}

std::string hex_encode(std::span<const uint8_t> bytes) { return wireField_hex(bytes); }

bool hex_decode(std::string_view text, std::span<uint8_t> out) {
    return wireField_unhex(text, out);
}

// --- Keys

std::optional<SigningKey> SigningKey::adopt(evp_pkey_st* key) {
    // The key is owned from here on, so a key of the wrong type is freed when k goes out of scope.
    // A null key, such as from a failed keygen, also gives nullopt.
    SigningKey k;
    k.key_.reset(key);
    if (!k.key_ || EVP_PKEY_get_base_id(k.key_.get()) != EVP_PKEY_ED25519) return std::nullopt;
    // len goes in as the buffer size and comes back as the length written. Anything other than a
    // full public_ is refused.
    size_t len = k.public_.size();
    if (EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &len) != 1 ||
        len != k.public_.size())
        return std::nullopt;
    return k;
}

std::optional<SigningKey> SigningKey::generate() {
    return adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

std::optional<SigningKey> SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
    // The same 32-byte seed always yields the same key pair.
    return adopt(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The checks run in order, and `error` receives the reason of the first one that fails.
std::optional<SigningKey> SigningKey::load(const std::string& path, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<SigningKey> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    struct stat st {};
    // ::stat follows symlinks, so a link to a private regular file passes the checks that follow.
    if (::stat(path.c_str(), &st) != 0) return fail("missing");
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // A signing key others can read is no longer the holder's alone.
    if ((st.st_mode & 077) != 0)
        return fail("readable by others than its owner (mode must be 0600)");
    std::optional<std::string> text = sk::pt::read_file(path);
    if (!text) return fail("unreadable");
    // The memory BIO reads `text` in place, and `text` lives until after the BIO is done.
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    evp_pkey_st* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // The PEM text is wiped whether or not parsing succeeded, before any return.
    OPENSSL_cleanse(text->data(), text->size());
    std::optional<SigningKey> k = adopt(key);
    // A parse failure and a key of another type give the same reason.
    if (!k) return fail("not an Ed25519 private key");
    return k;
}

bool SigningKey::save(const std::string& path) const {
    // Secure memory: the PEM text is wiped when the BIO goes.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char* data = nullptr;
    // `data` points into the BIO's own memory. It stays valid until `bio` is freed on return,
    // which is after the write.
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0 || data == nullptr) return false;
    // Mode 0600 is exactly what load() demands: no group or other bits.
    return sk::pt::write_file_atomic(path, std::string_view(data, static_cast<size_t>(n)), ".tmp",
                                     0600);
}

std::optional<Ed25519Signature> SigningKey::sign(std::span<const uint8_t> message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    size_t len = sig.size();
    // Ed25519 is signed one-shot with no digest. A length other than the signature size counts as
    // failure.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
        len != sig.size())
        return std::nullopt;
    return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature) {
    std::unique_ptr<evp_pkey_st, EvpPkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // Every failure gives false without telling the causes apart: unusable key bytes, allocation
    // failure or a bad signature.
    return pkey && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// --- Certificates

CertificateBytes Certificate::encode() const {
    // b starts zeroed, and encode never writes C::kZero, so that byte stays 0 as decode requires.
    CertificateBytes b{};
    std::memcpy(b.data() + C::kMagic, C::kMagicText, 4);
    b[C::kNodeType] = static_cast<uint8_t>(node_type);
    put_be(b.data() + C::kNetId, net_id, 2);
    std::memcpy(b.data() + C::kBoxId, box_id.bytes, BOXID_SIZE);
    put_be(b.data() + C::kSerial, serial, 8);
    // The times are stored as raw 64-bit patterns, so negative values survive the cast back in
    // decode.
    put_be(b.data() + C::kValidFrom, static_cast<uint64_t>(valid_from), 8);
    put_be(b.data() + C::kValidUntil, static_cast<uint64_t>(valid_until), 8);
    std::memcpy(b.data() + C::kServerKey, server_key.data(), server_key.size());
    std::memcpy(b.data() + C::kIssuerKey, issuer_key.data(), issuer_key.size());
    std::memcpy(b.data() + C::kSignature, signature.data(), signature.size());
    return b;
}

std::optional<Certificate> Certificate::decode(std::span<const uint8_t> b) {
    // decode checks only the size, magic and zero byte. The signature is checked by proof_verify,
    // not here.
    if (b.size() != C::kSize || std::memcmp(b.data() + C::kMagic, C::kMagicText, 4) != 0 ||
        b[C::kZero] != 0)
        return std::nullopt;
    Certificate c;
    c.node_type = b[C::kNodeType];
    c.net_id = static_cast<uint16_t>(get_be(b.data() + C::kNetId, 2));
    std::memcpy(c.box_id.bytes, b.data() + C::kBoxId, BOXID_SIZE);
    c.serial = get_be(b.data() + C::kSerial, 8);
    c.valid_from = static_cast<int64_t>(get_be(b.data() + C::kValidFrom, 8));
    c.valid_until = static_cast<int64_t>(get_be(b.data() + C::kValidUntil, 8));
    std::memcpy(c.server_key.data(), b.data() + C::kServerKey, c.server_key.size());
    std::memcpy(c.issuer_key.data(), b.data() + C::kIssuerKey, c.issuer_key.size());
    std::memcpy(c.signature.data(), b.data() + C::kSignature, c.signature.size());
    return c;
}

std::optional<Certificate> certificate_issue(const SigningKey& operator_key,
                                             const Ed25519PublicKey& server_key, int node_type,
                                             uint16_t net_id, const sk_boxid_t& box_id,
                                             uint64_t serial, int64_t valid_from,
                                             int64_t valid_until) {
    // Non-server types are refused, as are empty or inverted windows: valid_from == valid_until
    // fails.
    if (!is_server_type(node_type) || valid_from >= valid_until) return std::nullopt;
    Certificate c;
    c.node_type = node_type;
    c.net_id = net_id;
    c.box_id = box_id;
    c.serial = serial;
    c.valid_from = valid_from;
    c.valid_until = valid_until;
    c.server_key = server_key;
    c.issuer_key = operator_key.public_key();
    const CertificateBytes unsigned_bytes = c.encode();
    // The signature covers only the bytes before C::kSignature, which is the same prefix
    // proof_verify checks.
    auto sig = operator_key.sign({unsigned_bytes.data(), C::kSignature});
    if (!sig) return std::nullopt;
    c.signature = *sig;
    return c;
}

std::string certificate_text(const Certificate& cert) {
    const CertificateBytes b = cert.encode();
    // A trailing newline is added; certificate_from_text trims such whitespace before decoding.
    return hex_encode(b) + "\n";
}

std::optional<Certificate> certificate_from_text(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    // Empty or all-whitespace text gives nullopt before find_last_not_of could be used.
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    CertificateBytes b{};
    if (!hex_decode(text, b)) return std::nullopt;
    return Certificate::decode(b);
}

// --- Trust

std::optional<TrustAnchors> trust_parse(std::string_view keys, std::string_view revoked,
                                        std::string* error) {
    // Splits on whitespace and commas and skips empty runs. For example, "a, b\n" gives "a" and
    // "b".
    auto words = [](std::string_view text) {
        std::vector<std::string_view> out;
        constexpr std::string_view kSeparators = " \t\r\n,";
        size_t at = 0;
        while ((at = text.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
            // For the last word, find_first_of returns npos, and min clamps it to the text's end.
            const size_t end = std::min(text.find_first_of(kSeparators, at), text.size());
            out.push_back(text.substr(at, end - at));
            at = end;
        }
        return out;
    };
    TrustAnchors t;
    for (std::string_view w : words(keys)) {
        Ed25519PublicKey k{};
        // The first word that does not decode is copied into `error`, and the whole parse fails.
        if (!hex_decode(w, k)) {
            if (error != nullptr) *error = std::string(w);
            return std::nullopt;
        }
        t.operator_keys.push_back(k);
    }
    for (std::string_view w : words(revoked)) {
        std::array<uint8_t, 8> s{};
        if (!hex_decode(w, s)) {
            if (error != nullptr) *error = std::string(w);
            return std::nullopt;
        }
        // Each revoked entry decodes into 8 bytes read big-endian, the same order encode uses for
        // the serial.
        t.revoked.push_back(get_be(s.data(), 8));
    }
    return t;
}

// --- Proofs

std::optional<ProofBytes> proof_make(const SigningKey& server_key, const CertificateBytes& cert,
                                     const X25519Key& connecting, const X25519Key& accepting) {
    // The side byte is always kSideConnecting, matching what proof_verify rebuilds.
    auto sig = server_key.sign(proof_message(P::kSideConnecting, cert, connecting, accepting));
    if (!sig) return std::nullopt;
    ProofBytes out{};
    // The certificate bytes go at P::kCertificate and the signature over this connection's message
    // goes at P::kSignature.
    std::memcpy(out.data() + P::kCertificate, cert.data(), cert.size());
    std::memcpy(out.data() + P::kSignature, sig->data(), sig->size());
    return out;
}

const char* proof_fault_text(ProofFault fault) {
    switch (fault) {
        case ProofFault::kNone:
            return "valid";
        case ProofFault::kSize:
            return "wrong size";
        case ProofFault::kFormat:
            return "not a certificate";
        case ProofFault::kNotServer:
            return "certificate names no server role";
        case ProofFault::kUnknownIssuer:
            return "certificate of an operator key this network does not name";
        case ProofFault::kRevoked:
            return "certificate revoked";
        case ProofFault::kNotYetValid:
            return "certificate not yet valid";
        case ProofFault::kExpired:
            return "certificate expired";
        case ProofFault::kOtherNode:
            return "certificate of another node";
        case ProofFault::kCertificateSignature:
            return "bad certificate signature";
        case ProofFault::kProofSignature:
            return "bad signature over this connection's keys";
    }
    // This is reached only for a value outside the enumerators.
    return "?";
}

ProofCheck proof_verify(std::span<const uint8_t> payload, const sk_nodeid_t& peer,
                        const X25519Key& connecting, const X25519Key& accepting,
                        const TrustAnchors& trust, int64_t now) {
    ProofCheck r;
    // Each failure returns a copy of r with only `fault` set. The other fields are filled only on
    // success.
    auto fault = [&](ProofFault f) {
        r.fault = f;
        return r;
    };
    // The checks run from cheap to costly, and the first failing check names the fault. Both
    // signature verifications come last.
    if (payload.size() != P::kSize) return fault(ProofFault::kSize);
    const auto cert_bytes = payload.subspan(P::kCertificate, C::kSize);
    const std::optional<Certificate> cert = Certificate::decode(cert_bytes);
    if (!cert) return fault(ProofFault::kFormat);
    if (!is_server_type(cert->node_type)) return fault(ProofFault::kNotServer);
    if (std::find(trust.operator_keys.begin(), trust.operator_keys.end(), cert->issuer_key) ==
        trust.operator_keys.end())
        return fault(ProofFault::kUnknownIssuer);
    if (std::find(trust.revoked.begin(), trust.revoked.end(), cert->serial) != trust.revoked.end())
        return fault(ProofFault::kRevoked);
    // The skew allowance S applies on both sides. With valid_from 1000, the certificate is
    // accepted from now = 1000 - S, and it is accepted until valid_until + S.
    if (now < cert->valid_from - kCertificateClockSkewSeconds)
        return fault(ProofFault::kNotYetValid);
    if (now > cert->valid_until + kCertificateClockSkewSeconds) return fault(ProofFault::kExpired);
    // The certificate must name the peer's own type, net id and box id, so a certificate of
    // another node is refused.
    if (!names_match(*cert, names_of(peer))) return fault(ProofFault::kOtherNode);
    if (!ed25519_verify(cert->issuer_key, cert_bytes.first(C::kSignature), cert->signature))
        return fault(ProofFault::kCertificateSignature);
    Ed25519Signature sig{};
    std::memcpy(sig.data(), payload.data() + P::kSignature, sig.size());
    // The server key must have signed this connection's two X25519 keys, which ties the proof to
    // this connection.
    if (!ed25519_verify(cert->server_key,
                        proof_message(P::kSideConnecting, cert_bytes, connecting, accepting), sig))
        return fault(ProofFault::kProofSignature);
    r.fault = ProofFault::kNone;
    r.node_type = cert->node_type;
    r.serial = cert->serial;
    r.valid_until = cert->valid_until;
    return r;
}

// --- A server's own identity

std::string server_key_path(const std::string& dbroot) {
    // A slash is added unless dbroot is empty or already ends in one. "/db" and "/db/" both give
    // "/db/server_key", and "" gives "server_key".
    return dbroot.empty() || dbroot.back() == '/' ? dbroot + "server_key" : dbroot + "/server_key";
}

std::string server_certificate_path(const std::string& dbroot) {
    return dbroot.empty() || dbroot.back() == '/' ? dbroot + "server_cert"
                                                  : dbroot + "/server_cert";
}

void ServerIdentity::configure(std::string dbroot) {
    dbroot_ = std::move(dbroot);
    // The {-1,-1,-1} stamp differs from the {0,0,0} stamp of a missing file, so the first proof()
    // after configure reloads.
    stamp_ = {-1, -1, -1};
    key_.reset();
    cert_.reset();
    refused_.clear();
}

// Runs only when the certificate file's stamp changes. A changed key file alone is not reread.
void ServerIdentity::reload() {
    key_.reset();
    cert_.reset();
    std::string why;
    key_ = SigningKey::load(server_key_path(dbroot_), &why);
    if (!key_) {
        // The key problem is logged here. proof() then returns without logging again.
        refused_.clear();
        SK_LOG(conn_log(), kLogWarning, "Server key %s is %s: this server proves no role",
               server_key_path(dbroot_).c_str(), why.c_str());
        return;
    }
    std::optional<std::string> text = sk::pt::read_file(server_certificate_path(dbroot_));
    // An unreadable or malformed file leaves cert_ empty, and proof() reports that as "no readable
    // certificate".
    if (text) cert_ = certificate_from_text(*text);
    if (!cert_) return;
    // The encoded bytes are cached so each proof reuses them without re-encoding.
    cert_bytes_ = cert_->encode();
    SK_LOG(conn_log(), kLogNotice, "Server certificate %016llx (%s) valid until %s read",
           static_cast<unsigned long long>(cert_->serial), type_name(cert_->node_type),
           utc_text(cert_->valid_until).c_str());
}

std::optional<ProofBytes> ServerIdentity::proof(const sk_nodeid_t& own, const X25519Key& connecting,
                                                const X25519Key& accepting, int64_t now) {
    // With no dbroot there is no identity, so no proof and no log line.
    if (dbroot_.empty()) return std::nullopt;
    struct stat st {};
    std::array<int64_t, 3> stamp{0, 0, 0};
    // The stamp combines inode, size and nanosecond mtime, so replacing or rewriting the file
    // changes it. A missing file gives {0,0,0}.
    if (::stat(server_certificate_path(dbroot_).c_str(), &st) == 0)
        stamp = {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    const bool changed = stamp != stamp_;
    if (changed) {
        stamp_ = stamp;
        reload();
    }
    const char* refused = nullptr;
    if (!key_) {
        return std::nullopt;  // said when the files were read
    } else if (!cert_) {
        refused = "no readable certificate";
    } else if (cert_->server_key != key_->public_key()) {
        refused = "a certificate for another key";
    } else if (!names_match(*cert_, names_of(own))) {
        refused = "a certificate for another node type, net id or box id";
    } else if (now < cert_->valid_from - kCertificateClockSkewSeconds) {
        refused = "a certificate not yet valid";
    } else if (now > cert_->valid_until) {
        refused = "an expired certificate";
    }
    if (refused != nullptr) {
        // A reason is logged only after a reload or when it differs from the last one, so repeated
        // refusals stay quiet.
        if (changed || refused_ != refused)
            SK_LOG(conn_log(), kLogWarning, "Server certificate %s: %s; this server proves no role",
                   server_certificate_path(dbroot_).c_str(), refused);
        refused_ = refused;
        return std::nullopt;
    }
    // Clearing the reason makes the next refusal log again.
    refused_.clear();
    // A fresh signature is made for each connection's key pair from the cached key and certificate
    // bytes.
    return proof_make(*key_, cert_bytes_, connecting, accepting);
}

}  // namespace sk::fw
