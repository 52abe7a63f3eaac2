#include "framework/connection/server_proof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "falcrin_net/time/skc_time.h"
#include "framework/connection/message_internal.h"
#include "framework/connection/server_proof_testing.h"
#include "portability/pt_file.h"

namespace {

namespace fs = std::filesystem;
using sk::fw::Certificate;
using sk::fw::CertificateBytes;
using sk::fw::Ed25519PublicKey;
using sk::fw::KeyPair;
using sk::fw::ProofFault;
using sk::fw::SigningKey;
using sk::fw::TrustAnchors;
using sk::fw::X25519Key;
using sk::fw::testing::TestOperator;

std::array<uint8_t, 32> counting(uint8_t first) {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

sk_nodeid_t node_of(int type, uint8_t box_seed) {
    sk_nodeid_t id{};
    sk_nodeid_create(&id, type, 17);
    sk_boxid_t box{};
    for (int i = 0; i < BOXID_SIZE; ++i) box.bytes[i] = static_cast<uint8_t>(box_seed + i);
    box.bytes[BOXID_SIZE - 1] |= 1;  // a box id of kind 1
    sk_nodeid_set_boxid(&id, &box);
    sk_nodeid_set_global_ip(&id, INADDR_LOOPBACK);
    return id;
}

X25519Key x25519_public(uint8_t first) {
    return KeyPair::from_private(counting(first))->public_key();
}

// The documented example (docs/protocol.md, "Server proof"): every input fixed, so the bytes are.
TEST(ServerProofFormat, WorkedExampleOfTheProtocolDocument) {
    const auto op = SigningKey::from_seed(counting(0x00));
    const auto server = SigningKey::from_seed(counting(0x20));
    ASSERT_TRUE(op && server);
    const sk_nodeid_t bs = node_of(NODEID_NODE_TYPE_BS, 0xA0);
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&bs, &box);
    const auto cert = sk::fw::certificate_issue(*op, server->public_key(), NODEID_NODE_TYPE_BS, 17,
                                                box, 0x0123456789abcdefULL, 1700000000, 1700604800);
    ASSERT_TRUE(cert);
    const X25519Key connecting = x25519_public(0x40);
    const X25519Key accepting = x25519_public(0x60);
    const auto proof = sk::fw::proof_make(*server, cert->encode(), connecting, accepting);
    ASSERT_TRUE(proof);

    EXPECT_EQ(sk::fw::hex_encode(op->public_key()),
              "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
    EXPECT_EQ(sk::fw::hex_encode(server->public_key()),
              "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7");
    EXPECT_EQ(sk::fw::hex_encode(connecting),
              "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
    EXPECT_EQ(sk::fw::hex_encode(accepting),
              "675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f");
    EXPECT_EQ(sk::fw::certificate_text(*cert),
              "534b4331"
              "01"
              "00"
              "0011"
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
              "0123456789abcdef"
              "000000006553f100"
              "00000000655d2b80"
              "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7"
              "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
              "c0c0334165f4442fbda581a5b36df0cb74050c5db03f46e212d2996c3869ae7e"
              "689bd8e83b40d7d18c1bb95b4851a38db43e150715ea5948f5332ef84bf86a03\n");
    EXPECT_EQ(sk::fw::hex_encode(std::span(*proof).subspan(sk::fw::proof_layout::kSignature)),
              "0d9ac1df6a2e21bffd1653d6b0488855d6e26491a062acf51e9230789ed6781a"
              "dc321e5996be732c68ec7b89f8b7460b8a0b9a51b08f77999a29c5b5049b4c0e");

    // The fields come back as they went in, and the proof verifies at a time inside the window.
    const auto back = Certificate::decode(cert->encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encode(), cert->encode());
    EXPECT_EQ(back->serial, 0x0123456789abcdefULL);
    EXPECT_EQ(back->valid_until, 1700604800);
    const TrustAnchors trust{{op->public_key()}, {}};
    const auto check = sk::fw::proof_verify(*proof, bs, connecting, accepting, trust, 1700300000);
    EXPECT_EQ(check.fault, ProofFault::kNone);
    EXPECT_EQ(check.node_type, NODEID_NODE_TYPE_BS);
}

// Every reason a proof is refused, each from a valid proof with one thing changed.
TEST(ServerProofFormat, VerifyRefusesEveryFault) {
    const auto op = SigningKey::from_seed(counting(0x00));
    const auto stranger = SigningKey::from_seed(counting(0x80));
    const auto server = SigningKey::from_seed(counting(0x20));
    const sk_nodeid_t bs = node_of(NODEID_NODE_TYPE_BS, 0xA0);
    const X25519Key conn = x25519_public(0x40);
    const X25519Key acc = x25519_public(0x60);
    const X25519Key other = x25519_public(0x90);
    constexpr int64_t kNow = 1700300000;
    const TrustAnchors trust{{stranger->public_key(), op->public_key()}, {0x77}};
    auto cert_for = [&](const SigningKey& issuer, int type, uint64_t serial, int64_t from,
                        int64_t until) {
        sk_boxid_t box{};
        sk_nodeid_get_boxid(&bs, &box);
        // A certificate for a regular node cannot be issued: made by hand for the check.
        Certificate c = *sk::fw::certificate_issue(
            issuer, server->public_key(), NODEID_NODE_TYPE_BS, 17, box, serial, from, until);
        c.node_type = type;
        if (type != NODEID_NODE_TYPE_BS) {
            const CertificateBytes b = c.encode();
            c.signature = *issuer.sign({b.data(), sk::fw::cert_layout::kSignature});
        }
        return c.encode();
    };
    const CertificateBytes good = cert_for(*op, NODEID_NODE_TYPE_BS, 1, kNow - 10, kNow + 10);
    auto proof_of = [&](const CertificateBytes& c, const X25519Key& a, const X25519Key& b) {
        const auto p = sk::fw::proof_make(*server, c, a, b);
        return std::vector<uint8_t>(p->begin(), p->end());
    };
    const auto valid = proof_of(good, conn, acc);
    ASSERT_EQ(sk::fw::proof_verify(valid, bs, conn, acc, trust, kNow).fault, ProofFault::kNone);

    auto flipped = [&](size_t at) {
        auto p = valid;
        p[at] ^= 1;
        return p;
    };
    const TrustAnchors nobody{};
    struct Case {
        const char* name;
        std::vector<uint8_t> proof;
        sk_nodeid_t peer;
        int64_t now;
        const TrustAnchors* trust;
        ProofFault fault;
    };
    const sk_nodeid_t rn = node_of(NODEID_NODE_TYPE_RN, 0xA0);
    const sk_nodeid_t other_box = node_of(NODEID_NODE_TYPE_BS, 0xB0);
    const Case cases[] = {
        {"empty", {}, bs, kNow, &trust, ProofFault::kSize},
        {"one byte short", {valid.begin(), valid.end() - 1}, bs, kNow, &trust, ProofFault::kSize},
        {"bad magic", flipped(0), bs, kNow, &trust, ProofFault::kFormat},
        {"zero byte set", flipped(sk::fw::cert_layout::kZero), bs, kNow, &trust,
         ProofFault::kFormat},
        {"regular node's certificate",
         proof_of(cert_for(*op, NODEID_NODE_TYPE_RN, 1, kNow - 10, kNow + 10), conn, acc), bs, kNow,
         &trust, ProofFault::kNotServer},
        {"no operator key trusted", valid, bs, kNow, &nobody, ProofFault::kUnknownIssuer},
        {"revoked serial",
         proof_of(cert_for(*op, NODEID_NODE_TYPE_BS, 0x77, kNow - 10, kNow + 10), conn, acc), bs,
         kNow, &trust, ProofFault::kRevoked},
        {"before its time", valid, bs, kNow - 10 - sk::fw::kCertificateClockSkewSeconds - 1, &trust,
         ProofFault::kNotYetValid},
        {"after its time", valid, bs, kNow + 10 + sk::fw::kCertificateClockSkewSeconds + 1, &trust,
         ProofFault::kExpired},
        {"peer logged in as a regular node", valid, rn, kNow, &trust, ProofFault::kOtherNode},
        {"peer of another box id", valid, other_box, kNow, &trust, ProofFault::kOtherNode},
        {"serial changed after signing", flipped(sk::fw::cert_layout::kSerial + 7), bs, kNow,
         &trust, ProofFault::kCertificateSignature},
        {"signature of the connection altered", flipped(sk::fw::proof_layout::kSignature), bs, kNow,
         &trust, ProofFault::kProofSignature},
        // Replays: proofs this server gave on other connections.
        {"made for a connection to another node", proof_of(good, conn, other), bs, kNow, &trust,
         ProofFault::kProofSignature},
        {"made for another node's connection to us", proof_of(good, other, acc), bs, kNow, &trust,
         ProofFault::kProofSignature},
        {"sides swapped", proof_of(good, acc, conn), bs, kNow, &trust, ProofFault::kProofSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sk::fw::proof_verify(c.proof, c.peer, conn, acc, *c.trust, c.now).fault, c.fault);
    }
    // A stranger's certificate for this node proves nothing while the stranger is not trusted.
    const auto strangers =
        proof_of(cert_for(*stranger, NODEID_NODE_TYPE_BS, 1, kNow - 10, kNow + 10), conn, acc);
    const TrustAnchors only_op{{op->public_key()}, {}};
    EXPECT_EQ(sk::fw::proof_verify(strangers, bs, conn, acc, only_op, kNow).fault,
              ProofFault::kUnknownIssuer);
}

TEST(ServerProofFormat, TrustTextsAndCertificateFiles) {
    const std::string key(64, 'a');
    const struct {
        const char* keys;
        const char* revoked;
        size_t n_keys, n_revoked;
    } good[] = {
        {"", "", 0, 0},
        {"  \n ", " ", 0, 0},
        {key.c_str(), "00000000000000ff", 1, 1},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.keys);
        auto t = sk::fw::trust_parse(g.keys, g.revoked, nullptr);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->operator_keys.size(), g.n_keys);
        EXPECT_EQ(t->revoked.size(), g.n_revoked);
    }
    auto two =
        sk::fw::trust_parse(key + ",\n" + std::string(64, 'B'), "ff00000000000000 1", nullptr);
    EXPECT_FALSE(two);  // "1" is no serial
    two = sk::fw::trust_parse(key + ",\n" + std::string(64, 'B'), "ff00000000000000", nullptr);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->operator_keys.size(), 2u);
    EXPECT_EQ(two->revoked, std::vector<uint64_t>{0xff00000000000000ULL});
    const std::string bad_keys[] = {"abc", std::string(63, 'a'), std::string(62, 'a') + "zz",
                                    "0x" + std::string(62, 'a')};
    for (const std::string& k : bad_keys) {
        std::string why;
        EXPECT_FALSE(sk::fw::trust_parse(k + " " + key, "", &why)) << k;
        EXPECT_EQ(why, k);
    }

    const auto op = SigningKey::from_seed(counting(0));
    sk_boxid_t box{};
    const auto cert =
        sk::fw::certificate_issue(*op, op->public_key(), NODEID_NODE_TYPE_SS, 3, box, 9, 1, 2);
    ASSERT_TRUE(cert);
    const std::string text = sk::fw::certificate_text(*cert);
    EXPECT_EQ(text.size(), 2 * sk::fw::cert_layout::kSize + 1);
    ASSERT_TRUE(sk::fw::certificate_from_text(" \n" + text + "\n"));
    EXPECT_EQ(sk::fw::certificate_from_text(text)->encode(), cert->encode());
    const std::string refused[] = {"", text.substr(2), text + "00", "x" + text.substr(1)};
    for (const std::string& r : refused) EXPECT_FALSE(sk::fw::certificate_from_text(r)) << r;
    // Nothing is issued for a regular node or an empty validity.
    EXPECT_FALSE(
        sk::fw::certificate_issue(*op, op->public_key(), NODEID_NODE_TYPE_RN, 3, box, 9, 1, 2));
    EXPECT_FALSE(
        sk::fw::certificate_issue(*op, op->public_key(), NODEID_NODE_TYPE_BS, 3, box, 9, 2, 2));
}

class ProofFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sk_proof_files_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sk_log_initLog(sk::fw::conn_log(), "sk_conn");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ProofFiles, KeysAreWrittenAndReadForTheOwnerOnly) {
    const auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    const std::string path = sk::fw::server_key_path(dir_.string());
    ASSERT_TRUE(key->save(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string why;
    const auto back = SigningKey::load(path, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->public_key(), key->public_key());
    // Signatures of the key read back verify under the key written.
    const std::string m = "message";
    const auto sig = back->sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sk::fw::ed25519_verify(
        key->public_key(), {reinterpret_cast<const uint8_t*>(m.data()), m.size()}, *sig));

    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(SigningKey::load(path, &why));
    EXPECT_NE(why.find("0600"), std::string::npos) << why;
    ::chmod(path.c_str(), 0600);
    sk::pt::write_file_atomic(path, "-----BEGIN PRIVATE KEY-----\nnonsense\n", ".tmp", 0600);
    EXPECT_FALSE(SigningKey::load(path, &why));
    EXPECT_FALSE(SigningKey::load((dir_ / "missing").string(), &why));
}

TEST_F(ProofFiles, IdentityTakesARenewedCertificateWithoutRestart) {
    const TestOperator op;
    const sk_nodeid_t own = node_of(NODEID_NODE_TYPE_BS, 0x10);
    const std::string db = dir_.string();
    const int64_t now = skcTime_nowSec();
    const X25519Key conn = x25519_public(0x40);
    const X25519Key acc = x25519_public(0x60);
    const TrustAnchors trust{{op.key().public_key()}, {}};
    auto verifies = [&](const std::optional<sk::fw::ProofBytes>& p) {
        return p && sk::fw::proof_verify(*p, own, conn, acc, trust, now).fault == ProofFault::kNone;
    };
    sk::fw::ServerIdentity id;
    id.configure(db);
    EXPECT_FALSE(id.proof(own, conn, acc, now));  // no key, no certificate

    // Expired: nothing is sent. Renewed in place: the next connection proves.
    op.enroll(db, own, now - 7200, now - 3600);
    EXPECT_FALSE(id.proof(own, conn, acc, now));
    op.enroll(db, own, now - 60, now + 3600, 2);
    EXPECT_TRUE(verifies(id.proof(own, conn, acc, now)));
    // The same files a day later: expired again, without anything being reread.
    EXPECT_FALSE(id.proof(own, conn, acc, now + 86400));

    // A certificate of another key, or of another node, is not used.
    const auto stray = SigningKey::generate();
    sk::pt::write_file_atomic(
        sk::fw::server_certificate_path(db),
        sk::fw::certificate_text(op.certify(stray->public_key(), own, now - 60, now + 3600, 3)));
    EXPECT_FALSE(id.proof(own, conn, acc, now));
    op.enroll(db, node_of(NODEID_NODE_TYPE_BS, 0x30), now - 60, now + 3600, 4);
    EXPECT_FALSE(id.proof(own, conn, acc, now));
    op.enroll(db, own, now - 60, now + 3600, 5);
    EXPECT_TRUE(verifies(id.proof(own, conn, acc, now)));

    // No database root: a regular node, which never proves.
    id.configure("");
    EXPECT_FALSE(id.proof(own, conn, acc, now));
}

}  // namespace
