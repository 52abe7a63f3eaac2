// skyrel-operator as an operator runs it: keys owner-only and never printed, a certificate a
// node accepts, revocation written into the deployment document, bad input refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/server_proof.h"
#include "portability/pt_file.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string out;
};

// Runs skyrel-operator from SK_BINARY_DIR with stderr merged into stdout, so error messages are
// checked too; status stays -1 if popen fails or the child did not exit normally, and -1 never
// matches an expected 0, 1 or 2.
Ran run(const std::string& args) {
    const std::string command = std::string(SK_BINARY_DIR) + "/skyrel-operator " + args + " 2>&1";
    Ran r{-1, ""};
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
    // pclose waits for the child and returns its raw wait status, so the exit code is only read
    // when WIFEXITED holds.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Keeps only the permission bits, so a regular file with mode 0100600 gives 0600; a failed stat
// gives 0, which never equals 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class OperatorCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory is named after the process id so test processes running side by side keep
        // apart, and it is emptied first in case an earlier run with the same id left files.
        dir_ = fs::temp_directory_path() / ("sk_operator_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "db");
        // A buddy-server node id, number 17, with an intermediate box id, written in ASCII to
        // db/sk_nodeId; the certificate's box id and node type are later checked against it.
        sk_nodeid_t bs{};
        sk_nodeid_create(&bs, NODEID_NODE_TYPE_BS, 17);
        sk_boxid_t box{};
        sk_boxid_createIntermediate(&box);
        sk_nodeid_set_boxid(&bs, &box);
        // One extra zeroed byte for the terminating NUL of the ASCII form.
        char text[ASCII_NODEID_SIZE + 1] = {};
        sk_nodeid_b2a(&bs, text);
        node_id_ = text;
        std::ofstream(dir_ / "db" / "sk_nodeId") << node_id_;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::string node_id_;
};

TEST_F(OperatorCommand, KeysCertificatesAndRevocation) {
    // Keys: 0600, made once, only the public half printed (the same on every later call).
    const Ran op = run("operator-key " + at("op.key"));
    ASSERT_EQ(op.status, 0) << op.out;
    // 65 bytes: 64 hex characters of the public key and a newline, the same form as hex_encode
    // plus newline below.
    ASSERT_EQ(op.out.size(), 65u);
    EXPECT_EQ(mode_of(dir_ / "op.key"), 0600u);
    // The second call finds the file and must print the same key, so the key is not made again.
    EXPECT_EQ(run("operator-key " + at("op.key")).out, op.out);
    // The stored key text is kept to check that no refused command echoes any of it.
    const std::string key_file = *sk::pt::read_file(at("op.key"));
    EXPECT_EQ(op.out.find("PRIVATE"), std::string::npos);
    const Ran server = run("server-key " + at("db"));
    ASSERT_EQ(server.status, 0) << server.out;
    EXPECT_EQ(mode_of(dir_ / "db" / "server_key"), 0600u);

    // A certificate over the server's key and node id, which the node's own check accepts.
    const Ran issued =
        run("issue --operator-key " + at("op.key") + " --dbroot " + at("db") + " --days 2");
    ASSERT_EQ(issued.status, 0) << issued.out;
    const auto cert = sk::fw::certificate_from_text(
        sk::pt::read_file(sk::fw::server_certificate_path(at("db"))).value_or(""));
    ASSERT_TRUE(cert);
    EXPECT_EQ(sk::fw::hex_encode(cert->server_key) + "\n", server.out);
    EXPECT_EQ(sk::fw::hex_encode(cert->issuer_key) + "\n", op.out);
    // Two days are 172800 seconds, allowed to differ by one.
    EXPECT_NEAR(static_cast<double>(cert->valid_until - cert->valid_from), 2 * 86400.0, 1);
    sk_nodeid_t bs{};
    ASSERT_EQ(sk_nodeid_a2b(node_id_.c_str(), &bs), NODEID_SUCCESS);
    sk_boxid_t box{};
    sk_nodeid_get_boxid(&bs, &box);
    EXPECT_EQ(cert->box_id, box);
    EXPECT_EQ(cert->node_type, NODEID_NODE_TYPE_BS);
    const Ran shown = run("show " + sk::fw::server_certificate_path(at("db")));
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("signature    good"), std::string::npos) << shown.out;

    // Revocation lands in the deployment document, once per serial.
    std::ofstream(dir_ / "deployment.xml")
        << "<config><sk_conn><frame_mask final=\"1\">00</frame_mask></sk_conn></config>\n";
    const std::string cert_file = sk::fw::server_certificate_path(at("db"));
    // The same certificate is passed twice; the check below finds its serial right after the
    // opening tag, followed only by the extra serial.
    ASSERT_EQ(run("revoke --document " + at("deployment.xml") + " " + cert_file + " " + cert_file +
                  " 00000000000000ff")
                  .status,
              0);
    const std::string doc = *sk::pt::read_file(at("deployment.xml"));
    char serial[17];
    // Sixteen zero-padded lowercase hex digits, the same form as the literal 00000000000000ff.
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(cert->serial));
    EXPECT_NE(doc.find(std::string(">") + serial + " 00000000000000ff</revoked_certificates>"),
              std::string::npos)
        << doc;

    // Refused: a key others can read, a regular node's id, a validity beyond 90 days, no key.
    ::chmod(at("op.key").c_str(), 0644);
    // Expected codes: 1 for the readable key and the regular node, 2 for 91 days and an unknown
    // command; the regular-node case replaces the two characters at offsets 79 and 80 of the node
    // id with RN.
    const struct {
        const char* name;
        std::string args;
        int status;
    } refused[] = {
        {"operator key readable by others",
         "issue --operator-key " + at("op.key") + " --dbroot " + at("db"), 1},
        {"validity too long",
         "issue --operator-key " + at("op.key") + " --dbroot " + at("db") + " --days 91", 2},
        {"regular node",
         "issue --operator-key " + at("op.key") + " --server-key " + std::string(64, 'a') +
             " --node-id '" + node_id_.substr(0, 79) + "RN" + node_id_.substr(81) + "' --out " +
             at("x"),
         1},
        {"no such command", "sign " + at("op.key"), 2},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const Ran got = run(r.args);
        EXPECT_EQ(got.status, r.status) << got.out;
        // The 20 characters from offset 28 of the key file must not appear in any output.
        EXPECT_EQ(got.out.find(key_file.substr(28, 20)), std::string::npos);
    }
    // The regular-node case asked for output file x; a refused issue leaves no file behind.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

}  // namespace
