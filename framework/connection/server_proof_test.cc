#include "framework/connection/server_proof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/connection/connection.h"
#include "framework/connection/fake_peer_testing.h"
#include "framework/connection/message.h"
#include "framework/connection/message_internal.h"
#include "framework/connection/server_proof_testing.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/timer/timer.h"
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
using sk::fw::testing::FakePeer;
using sk::fw::testing::PeerFrame;
using sk::fw::testing::PeerSession;
using sk::fw::testing::TestOperator;
using sk::fw::testing::turn_until;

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

// --- Over real connections

int g_server_only_served = 0;
void server_only_handler(sk_handle_t msg, sk_handle_t conn) {
    ++g_server_only_served;
    const sk_handle_t r = sk_fw_message_create("72", nullptr, 0, nullptr, nullptr);
    sk_fw_connection_sendMessage(conn, r);
    (void)msg;
}
std::vector<std::string> g_answers;
void on_answer(sk_handle_t resp, sk_handle_t) {
    g_answers.emplace_back(reinterpret_cast<const char*>(sk_fw_message_getPayload(resp)));
}
void echo(sk_handle_t msg, sk_handle_t conn) {
    sk_fw_connection_sendMessage(
        conn, sk_fw_message_create("T2", sk_fw_message_getPayload(msg),
                                   sk_fw_message_getPayloadSize(msg), nullptr, nullptr));
}

constexpr uint64_t kRevokedSerial = 0x5e;

class ProofOnTheWire : public ::testing::Test {
  protected:
    // This node: a regular node unless `own_type` says otherwise, trusting `op_`, with "77"
    // (which only servers may send) answered by a counting handler.
    void start(int own_type) {
        dir_ = fs::temp_directory_path() / ("sk_proof_wire_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        std::string doc = configFile_builtinDocument();
        auto set = [&doc](const std::string& key, const std::string& value) {
            const size_t a = doc.find("<" + key + " ");
            const size_t b = doc.find("</" + key + ">", a);
            doc.replace(a, b - a, "<" + key + " final=\"0\">" + value);
        };
        set("operator_keys", op_.public_hex());
        set("revoked_certificates", "000000000000005e");
        set("dbroot", dir_.string());
        set("bind_address", "127.0.0.1");
        set("first_port_in_range", "46500");
        set("number_of_ports_in_range", "40");
        ASSERT_EQ(configFile_initFromStrings(doc, "<config></config>"), 0);
        own_ = node_of(own_type, 0x50);
        sk_nodeid_set_nodeid(&own_);
        if (own_type != NODEID_NODE_TYPE_RN) op_.enroll(dir_.string(), own_);
        sk_fw_timer_init_function();
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        sk_fw_message_init_function();
        sk_fw_bandwidth_init_function();
        sk_nodeid_get_nodeid(&own_);
        sk_fw_setRequestHandler("77", server_only_handler);
        sk_fw_setRequestHandler("T1", echo);
        g_server_only_served = 0;
        g_answers.clear();
    }
    void TearDown() override {
        sk_fw_connection_stop_function();
        sk_fw_message_stop_function();
        sk_fw_bandwidth_stop_function();
        sk_fw_timer_stop_function();
        sk_nodeid_forget();
        configFile_reset();
        fs::remove_all(dir_);
    }

    // Connects to this node as `peer`, logs in, sends what `script` makes of the session, and
    // returns the type of the first answer: "" when the node closed the connection instead.
    std::string visit(const sk_nodeid_t& peer, const std::function<void(PeerSession&)>& script,
                      std::optional<X25519Key> private_key = std::nullopt) {
        std::atomic<bool> done{false};
        std::string answer = "no login";
        uint16_t port = 0;
        sk_nodeid_get_global_tcp_port(&own_, &port);
        std::thread client([&] {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                PeerSession s(fd, sk::fw::testing::default_mask());
                if (s.handshake(kHandshakeOutgoing, kHandshakeIncoming, private_key) &&
                    s.write_frame("D8", {peer.bytes, NODEID_SIZE})) {
                    auto login = s.read_frame();
                    if (login && login->type == "42") {
                        script(s);
                        auto f = s.read_frame();
                        answer = f ? f->type : "";
                    }
                }
            } else {
                ::close(fd);
            }
            done = true;
        });
        EXPECT_TRUE(turn_until([&] { return done.load(); }));
        client.join();
        return answer;
    }

    TestOperator op_;
    fs::path dir_;
    sk_nodeid_t own_{};
};

TEST_F(ProofOnTheWire, ServerOnlyRequestsNeedAProofMadeForThisConnection) {
    start(NODEID_NODE_TYPE_RN);
    const std::vector<uint8_t> crid(CRIDSIZE, 'c');
    const auto server_key = SigningKey::generate();
    const sk_nodeid_t bs = node_of(NODEID_NODE_TYPE_BS, 0x70);
    const int64_t now = skcTime_nowSec();
    auto cert = [&](int64_t from, int64_t until, uint64_t serial, const TestOperator& by) {
        return by.certify(server_key->public_key(), bs, from, until, serial).encode();
    };
    const CertificateBytes good = cert(now - 60, now + 3600, 1, op_);
    // How the visitor proves: the certificate, and whose keys its signature covers.
    enum class Keys { kThisConnection, kAnotherNode, kTheNodeSwapped };
    // What comes back first: "72" the request was served; "T2" it was dropped unanswered (the
    // request any node may send behind it was answered instead); "" the connection was closed.
    struct Case {
        const char* name;
        int proofs;  // how many times the proof is sent
        std::optional<CertificateBytes> cert;
        Keys keys;
        size_t payload;
        std::string first_answer;
    };
    const TestOperator stranger;
    const Case cases[] = {
        {"declared a buddy server, proved nothing", 0, std::nullopt, Keys::kThisConnection,
         CRIDSIZE, "T2"},
        {"proved for this connection", 1, good, Keys::kThisConnection, CRIDSIZE, "72"},
        {"proof replayed from its connection to another node", 1, good, Keys::kAnotherNode,
         CRIDSIZE, "T2"},
        {"proof with the keys swapped", 1, good, Keys::kTheNodeSwapped, CRIDSIZE, "T2"},
        {"expired certificate", 1, cert(now - 7200, now - 3600, 2, op_), Keys::kThisConnection,
         CRIDSIZE, "T2"},
        {"certificate of an operator this network does not name", 1,
         cert(now - 60, now + 3600, 3, stranger), Keys::kThisConnection, CRIDSIZE, "T2"},
        {"revoked certificate", 1, cert(now - 60, now + 3600, kRevokedSerial, op_),
         Keys::kThisConnection, CRIDSIZE, "T2"},
        {"proved, but the payload is short", 1, good, Keys::kThisConnection, CRIDSIZE - 1, "T2"},
        {"proved twice", 2, good, Keys::kThisConnection, CRIDSIZE, ""},
    };
    const X25519Key other = x25519_public(0x90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = g_server_only_served;
        const std::string answer = visit(bs, [&](PeerSession& s) {
            for (int i = 0; i < c.proofs; ++i) {
                const X25519Key& a =
                    c.keys == Keys::kTheNodeSwapped ? s.peer_key() : s.public_key();
                const X25519Key& b = c.keys == Keys::kAnotherNode      ? other
                                     : c.keys == Keys::kTheNodeSwapped ? s.public_key()
                                                                       : s.peer_key();
                const auto p = sk::fw::proof_make(*server_key, *c.cert, a, b);
                s.write_frame("S1", *p);
            }
            s.write_frame("77", {crid.data(), c.payload});
            s.write_frame("T1", {});
        });
        EXPECT_EQ(answer, c.first_answer);
        EXPECT_EQ(g_server_only_served - before, c.first_answer == "72" ? 1 : 0);
    }
    // Requests any node may send are served whether or not the peer proved anything.
    EXPECT_EQ(visit(bs, [](PeerSession& s) { s.write_frame("T1", {}); }), "T2");
}

// Whether the peer counted as a server when its answer arrived.
std::vector<bool> g_server_seen;
void note_server_answering(sk_handle_t, sk_handle_t conn) {
    g_server_seen.push_back(sk_fw_connection_peerIsServer(conn));
}

// A node believes an answer only a server may give (the blacklist a regular node polls) on a
// connection it opened only when the peer presents a key-agreement key with which that server
// proved its role on a connection of its own.
TEST_F(ProofOnTheWire, AServerIsKnownByTheKeyItProvedItsRoleWith) {
    start(NODEID_NODE_TYPE_RN);
    const auto server_key = SigningKey::generate();
    const sk_nodeid_t bs = node_of(NODEID_NODE_TYPE_BS, 0x70);
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&bs, &box);
    const int64_t now = skcTime_nowSec();
    const CertificateBytes cert =
        op_.certify(server_key->public_key(), bs, now - 60, now + 3600).encode();
    const X25519Key key = counting(0xC0);
    const X25519Key other_key = counting(0xE0);
    sk_boxid_t other_box = box;
    other_box.bytes[0] ^= 1;
    // Connects to a peer that logs in as `type` with `box_id` and key-agreement key `private_key`.
    auto peer_is_server = [&](const X25519Key& private_key, const sk_boxid_t& box_id, int type) {
        FakePeer peer("127.0.0.1");
        peer.claim(type, box_id);
        std::atomic<bool> done{false};
        peer.run([&](PeerSession& s) {
            if (s.handshake(kHandshakeIncoming, kHandshakeOutgoing, private_key) &&
                s.answer_login(peer.node_id()))
                if (auto f = s.read_frame()) s.write_frame("T2", f->payload);
            done = true;
        });
        g_server_seen.clear();
        const sk_handle_t conn = sk_fw_connection_create(&peer.node_id(), nullptr);
        sk_fw_connection_sendMessage(
            conn, sk_fw_message_create("T1", "x", 1, note_server_answering, nullptr));
        EXPECT_TRUE(turn_until([&] { return g_server_seen.size() == 1 && done.load(); }));
        sk_fw_connection_destroy(conn);
        return !g_server_seen.empty() && g_server_seen[0];
    };
    EXPECT_FALSE(peer_is_server(key, box, NODEID_NODE_TYPE_BS));  // nothing proven yet
    // The server connects and proves its role with that key.
    const std::string answer = visit(
        bs,
        [&](PeerSession& s) {
            s.write_frame("S1",
                          *sk::fw::proof_make(*server_key, cert, s.public_key(), s.peer_key()));
            s.write_frame("77", std::vector<uint8_t>(CRIDSIZE, 'c'));
        },
        key);
    EXPECT_EQ(answer, "72");
    EXPECT_TRUE(peer_is_server(key, box, NODEID_NODE_TYPE_BS));
    EXPECT_FALSE(peer_is_server(other_key, box, NODEID_NODE_TYPE_BS));
    EXPECT_FALSE(peer_is_server(key, other_box, NODEID_NODE_TYPE_BS));
    EXPECT_FALSE(peer_is_server(key, box, NODEID_NODE_TYPE_SS));
}

// What a node itself puts on the wire after the login, as the accepting peer reads it.
class ProofSent : public ProofOnTheWire, public ::testing::WithParamInterface<int> {};

TEST_P(ProofSent, ServerProvesFirstARegularNodeSendsNothingNew) {
    const int type = GetParam();
    start(type);
    FakePeer peer("127.0.0.1");
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    sk::fw::ProofCheck check;
    peer.run([&](PeerSession& s) {
        if (s.handshake() && s.answer_login(peer.node_id())) {
            for (auto f = s.read_frame(); f; f = s.read_frame()) {
                seen.push_back(f->type);
                if (f->type == "S1") {
                    const TrustAnchors trust{{op_.key().public_key()}, {}};
                    check = sk::fw::proof_verify(f->payload, own_, s.peer_key(), s.public_key(),
                                                 trust, skcTime_nowSec());
                }
                if (f->type == "T1") s.write_frame("T2", f->payload);
                if (seen.size() == (type == NODEID_NODE_TYPE_RN ? 2u : 3u)) break;
            }
        }
        done = true;
    });
    const sk_handle_t conn = sk_fw_connection_create(&peer.node_id(), nullptr);
    // Queued before the login: the proof still goes ahead of them.
    for (const char* p : {"one", "two"})
        sk_fw_connection_sendMessage(conn, sk_fw_message_create("T1", p, 3, on_answer, nullptr));
    ASSERT_TRUE(turn_until([&] { return g_answers.size() == 2; }));
    // The one-way proof is not taken for a request waiting for its answer.
    EXPECT_EQ(g_answers, (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(turn_until([&] { return done.load(); }));
    if (type == NODEID_NODE_TYPE_RN) {
        EXPECT_EQ(seen, (std::vector<std::string>{"T1", "T1"}));
    } else {
        EXPECT_EQ(seen, (std::vector<std::string>{"S1", "T1", "T1"}));
        EXPECT_EQ(check.fault, ProofFault::kNone);
        EXPECT_EQ(check.node_type, type);
    }
    sk_fw_connection_destroy(conn);
}

INSTANTIATE_TEST_SUITE_P(Types, ProofSent,
                         ::testing::Values(NODEID_NODE_TYPE_RN, NODEID_NODE_TYPE_BS,
                                           NODEID_NODE_TYPE_SS));

}  // namespace
