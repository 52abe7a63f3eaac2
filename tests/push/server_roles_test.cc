// Server roles on a local network, tried as an attacker would: a small client of our own makes
// the handshake, the key agreement and the login itself, declares itself a buddy server and
// sends what only servers may send. Beside it the honest paths: the real servers, whose
// certificates the network's operator key signed, still publish, push and withdraw.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"
#include "framework/connection/fake_peer_testing.h"
#include "framework/connection/server_proof.h"
#include "portability/pt_file.h"
#include "portability/pt_random.h"
#include "tests/overlay/localnet.h"

namespace {

namespace fs = std::filesystem;
using sk::fw::CertificateBytes;
using sk::fw::SigningKey;
using sk::fw::X25519Key;
using sk::fw::testing::PeerFrame;
using sk::fw::testing::PeerSession;
using sk_overlay_test::LocalNet;
using sk_overlay_test::write_filler;
using namespace std::chrono_literals;

const std::string kMovie = "c-000000461-b000461-roles";
const std::string kAttack = "c-000000666-b000666-attack";
// Addresses: ss .1, bs1 .2, rn1 .3, rn2 .4.
const std::string kBase = "127.0.46.1";
constexpr int kRegular = 2;
constexpr uint16_t kPort = 42042;

std::string rn(int i) { return "rn" + std::to_string(i); }

// The names of the files below `store` that start with `prefix`.
std::set<std::string> files_of(const fs::path& store, const std::string& prefix) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store, ec))
        if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0)
            names.insert(e.path().filename().string());
    return names;
}

std::vector<uint8_t> crid_field(const std::string& crid) {
    std::vector<uint8_t> f(CRIDSIZE, 0);
    std::copy(crid.begin(), crid.end(), f.begin());
    return f;
}

// A node id of the attacker's making: type BS, the network's net id, a box id of its own (or
// the one given), on an address of no node.
sk_nodeid_t declared_buddy_server(const sk_boxid_t* box = nullptr) {
    sk_nodeid_t id{};
    sk_nodeid_create(&id, NODEID_NODE_TYPE_BS, 17);
    sk_boxid_t own{};
    sk_boxid_createIntermediate(&own);
    sk_nodeid_set_boxid(&id, box != nullptr ? box : &own);
    sk_nodeid_set_global_ip(&id, 0x7F002E32);  // 127.0.46.50
    return id;
}

// The attacker's client: connects, logs in as `id`, and speaks frames.
class Visitor {
  public:
    Visitor(uint32_t address, const sk_nodeid_t& id) : id_(id) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // No row waits for an answer longer than this.
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        sa.sin_addr.s_addr = htonl(address);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        session_.emplace(fd, sk::fw::testing::default_mask());
        logged_in_ = connected && session_->handshake(kHandshakeOutgoing, kHandshakeIncoming) &&
                     session_->write_frame("D8", {id.bytes, NODEID_SIZE});
        const auto login = logged_in_ ? session_->read_frame() : std::nullopt;
        logged_in_ = login && login->type == "42";
    }
    bool logged_in() const { return logged_in_; }
    const sk_nodeid_t& id() const { return id_; }
    PeerSession& session() { return *session_; }

    // A SERVER_PROOF signed by `key` over the keys of the connection `connecting` -> `accepting`.
    void prove(const SigningKey& key, const CertificateBytes& cert, const X25519Key& connecting,
               const X25519Key& accepting) {
        session_->write_frame("S1", *sk::fw::proof_make(key, cert, connecting, accepting));
    }
    void send(const std::string& type, const std::vector<uint8_t>& payload) {
        session_->write_frame(type.c_str(), payload);
    }
    // The next answer; nullopt when the node closed the connection.
    std::optional<PeerFrame> answer() { return session_->read_frame(); }

  private:
    sk_nodeid_t id_;
    std::optional<PeerSession> session_;
    bool logged_in_ = false;
};

class ServerRoles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sk_server_roles_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        write_filler(root_ / "movie.bin", 1 << 20, 1597334677u);
        net_ = std::make_unique<LocalNet>(
            root_ / "net", 1, kRegular, kBase,
            std::vector<std::string>{
                "--log-level", "INFO", "--grace", "5", "--set", "log/maxfilesize=4194304", "--set",
                "sk_push/loglevel=INFO", "--set", "sk_conn/loglevel=NOTICE",
                // Each regular node keeps a whole copy.
                "--set", "sk_push/nodesPerCopy=1", "--pack",
                "ss," + kMovie + "," + (root_ / "movie.bin").string() + ",262144"});
    }
    void TearDown() override {
        net_.reset();
        if (std::getenv("SK_KEEP") == nullptr) fs::remove_all(root_);
    }

    // The blacklist a node hands out, as any node may ask for it.
    std::vector<std::string> blacklist_of(const std::string& node) {
        Visitor v(net_->address(node), declared_buddy_server());
        if (!v.logged_in()) return {"no login"};
        v.send("74", {});
        const auto list = v.answer();
        if (!list || list->type != "79") return {"no list"};
        std::vector<std::string> out;
        for (size_t at = 0; at + CRIDSIZE <= list->payload.size(); at += CRIDSIZE)
            out.emplace_back(reinterpret_cast<const char*>(list->payload.data() + at));
        return out;
    }

    fs::path root_;
    std::unique_ptr<LocalNet> net_;
};

TEST_F(ServerRoles, DeclaredRolesAreRefusedAndRealServersStillPublishPushAndWithdraw) {
    LocalNet& net = *net_;
    ASSERT_TRUE(net.wait_until(120s, [&] {
        if (net.statuses("bs1").empty() || net.statuses("bs1").back() < 4) return false;
        for (int i = 1; i <= kRegular; ++i)
            if (net.statuses(rn(i)).empty() || net.statuses(rn(i)).back() < 5) return false;
        return true;
    })) << net.transcript();

    // Honest: the super server pushes to the buddy server, which pushes into its cluster; each
    // proved its role to the node it pushed to.
    EXPECT_EQ(net.control("publish " + kMovie + " 100"), "ok 0");
    ASSERT_TRUE(net.poll_until(180s, [&] {
        return net.logged("bs1", "Push has been completed for crid " + kMovie) &&
               net.nodes_that_logged("rn", "Push job for crid " + kMovie + " done").size() ==
                   static_cast<size_t>(kRegular);
    })) << net.log("bs1");
    // The files of the movie each regular node holds (slices, index and tracking file).
    const std::string movie_files =
        sk_storage_fileName(crid_contentKey(kMovie)->value, 0).substr(0, 13);
    std::set<std::string> held[kRegular + 1];
    for (int i = 1; i <= kRegular; ++i) {
        held[i] = files_of(net.dir() / rn(i) / "store", movie_files);
        ASSERT_GT(held[i].size(), 1u) << rn(i);
    }

    // The attacker's own certificate, from the network's operator: a proven server.
    std::string why;
    const auto op = SigningKey::load(net.operator_key().string(), &why);
    ASSERT_TRUE(op) << why;
    const auto own_key = SigningKey::generate();
    const sk_nodeid_t certified = declared_buddy_server();
    sk_boxid_t certified_box{};
    sk_nodeid_get_boxid(&certified, &certified_box);
    const int64_t now = std::time(nullptr);
    const CertificateBytes own_cert =
        sk::fw::certificate_issue(*op, own_key->public_key(), NODEID_NODE_TYPE_BS, 17,
                                  certified_box, 7, now - 60, now + 3600)
            ->encode();
    // The buddy server's certificate and a proof its key made on another connection.
    const fs::path bs_db = net.dir() / "bs1" / "db";
    const auto bs_key = SigningKey::load(sk::fw::server_key_path(bs_db), &why);
    ASSERT_TRUE(bs_key) << why;
    const auto bs_cert = sk::fw::certificate_from_text(
        sk::pt::read_file(sk::fw::server_certificate_path(bs_db)).value_or(""));
    ASSERT_TRUE(bs_cert);
    sk_nodeid_t bs_id{};
    ASSERT_EQ(sk_nodeid_a2b(net.node_id("bs1").c_str(), &bs_id), NODEID_SUCCESS);
    sk_boxid_t bs_box{};
    sk_nodeid_get_boxid(&bs_id, &bs_box);

    // A CRID field of random bytes, terminated inside the field as a CRID is.
    std::vector<uint8_t> random_crids(CRIDSIZE, 0);
    sk::pt::random_bytes(std::span(random_crids).first(100));
    for (size_t i = 0; i < 100; ++i) random_crids[i] |= 0x80;
    using Payload = std::function<std::vector<uint8_t>(const sk_nodeid_t& sender)>;
    const Payload movie = [](const sk_nodeid_t&) { return crid_field(kMovie); };
    const Payload random = [&](const sk_nodeid_t&) { return random_crids; };
    // FEED_CLUSTER_REQUEST naming its sender as publish manager: 1 slice, `mb` MB.
    auto feed_cluster = [](const char* mb) -> Payload {
        return [mb](const sk_nodeid_t& sender) {
            std::string p(CRIDSIZE, '\0');
            p.replace(0, kAttack.size(), kAttack);
            p.append(reinterpret_cast<const char*>(sender.bytes), NODEID_SIZE);
            p += std::string("00001") + mb;
            return std::vector<uint8_t>(p.begin(), p.end());
        };
    };

    enum class Proof { kNone, kOwnCertificate, kReplayedFromBs1 };
    // What came back first: "79" the request was dropped unanswered (the GET_BLACKLIST_REQUEST
    // any node may send behind it was answered instead), or the request's own answer.
    struct Row {
        const char* name;
        const char* target;
        Proof proof;
        const char* type;
        Payload payload;
        std::string first_answer;
    };
    const Row rows[] = {
        {"1: declared BS withdraws a content the regular nodes hold", "bs1", Proof::kNone, "77",
         movie, "79"},
        {"1c: declared BS sends random CRIDs", "bs1", Proof::kNone, "77", random, "79"},
        {"1c: a proven server sends random CRIDs", "bs1", Proof::kOwnCertificate, "77", random,
         "79"},
        {"2: declared BS asks for 999999 MB of push space", "rn1", Proof::kNone, "17",
         feed_cluster("999999"), "79"},
        {"2: a proven server asks for 999999 MB of push space", "rn1", Proof::kOwnCertificate, "17",
         feed_cluster("999999"), "81"},
        {"2c: declared BS asks for 1 MB", "rn1", Proof::kNone, "17", feed_cluster("     1"), "79"},
        {"the buddy server's proof replayed from another connection", "rn1",
         Proof::kReplayedFromBs1, "17", feed_cluster("     1"), "79"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const sk_nodeid_t id = r.proof == Proof::kOwnCertificate    ? certified
                               : r.proof == Proof::kReplayedFromBs1 ? declared_buddy_server(&bs_box)
                                                                    : declared_buddy_server();
        Visitor v(net.address(r.target), id);
        ASSERT_TRUE(v.logged_in());
        PeerSession& s = v.session();
        if (r.proof == Proof::kOwnCertificate)
            v.prove(*own_key, own_cert, s.public_key(), s.peer_key());
        if (r.proof == Proof::kReplayedFromBs1) {
            // Made by the buddy server's key for a connection to this node, but not this one.
            v.prove(*bs_key, bs_cert->encode(), sk::fw::KeyPair::generate()->public_key(),
                    s.peer_key());
        }
        v.send(r.type, r.payload(id));
        v.send("74", {});
        const auto first = v.answer();
        EXPECT_EQ(first ? first->type : "closed", r.first_answer);
        if (first && first->type == "81") {
            EXPECT_EQ(first->payload.at(0), '0');  // refused
        }
    }

    // Refused, store unchanged: nothing was listed, no job taken, no file deleted.
    EXPECT_EQ(blacklist_of("bs1"), std::vector<std::string>{});
    for (int i = 1; i <= kRegular; ++i)
        EXPECT_EQ(files_of(net.dir() / rn(i) / "store", movie_files), held[i]) << rn(i);
    EXPECT_FALSE(net.logged("rn1", "participate in a push job for crid " + kAttack));
    EXPECT_TRUE(net.logged("bs1", "Refused DO_BLACKLIST_REQUEST (77, 136 bytes) from "));
    EXPECT_TRUE(net.logged("rn1", "Refused FEED_CLUSTER_REQUEST (17, 207 bytes) from "));

    // Honest: new certificates for every server, taken without a restart; with its new one the
    // super server withdraws the content, and the buddy server lists it.
    auto certificates_read = [&](const std::string& node) {
        const std::string log = net.log(node);
        int n = 0;
        for (size_t at = log.find("Server certificate "); at != std::string::npos;
             at = log.find("Server certificate ", at + 1))
            ++n;
        return n;
    };
    const int read_before = certificates_read("ss");
    net.command("renew");
    ASSERT_TRUE(net.wait_until(
        30s, [&] { return net.transcript().find(" RENEWED") != std::string::npos; }));
    EXPECT_EQ(net.control("withdraw " + kMovie), "ok 1");
    EXPECT_TRUE(net.poll_until(
        30s, [&] { return blacklist_of("bs1") == std::vector<std::string>{kMovie}; }));
    EXPECT_EQ(certificates_read("ss"), read_before + 1) << net.log("ss");
}

}  // namespace
