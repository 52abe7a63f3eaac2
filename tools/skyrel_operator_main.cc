// skyrel-operator: the network operator's keys and the certificates that prove server roles.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "framework/connection/server_proof.h"
#include "portability/pt_file.h"
#include "portability/pt_random.h"

namespace {

using sk::fw::Certificate;
using sk::fw::SigningKey;

// Exit statuses of main: kExitUsage goes with the help text printed by usage(), and kExitFailed
// goes with a one-line reason from failed() or load_key().
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed to standard output for --help, and to standard error after the reason of every usage
// error.
constexpr const char kHelp[] = R"(usage: skyrel-operator operator-key FILE
       skyrel-operator server-key DBROOT
       skyrel-operator issue --operator-key FILE (--dbroot DBROOT | --server-key HEX --node-id TEXT)
                             [--days DAYS] [--out FILE]
       skyrel-operator revoke --document FILE CERTIFICATE|SERIAL...
       skyrel-operator show CERTIFICATE

A buddy or super server proves its role to the nodes it connects to with a certificate of
the network's operator (see docs/operator.md). Private keys are written mode 0600 and are
never printed.

  operator-key FILE  makes the operator's signing key in FILE unless there is one (a key
                     is never replaced) and prints its public key: the value of
                     sk_conn/operator_keys in the deployment document (several keys may be
                     listed, for rotation).
  server-key DBROOT  makes the server's long-term key DBROOT/server_key unless there is one,
                     and prints its public key.
  issue              signs a certificate over the server's public key and its node type, net
                     id and box id: with --dbroot, the key of DBROOT/server_key and the node
                     id of DBROOT/sk_nodeId, written to DBROOT/server_cert; else the given
                     public key and 193-character node id, written to --out. Valid from now
                     for DAYS days (default 7, at most 90). A running server takes a renewed
                     certificate at its next connection, without a restart.
  revoke             adds the serial numbers of the given certificates (files, or 16 hex
                     digits) to sk_conn/revoked_certificates of a deployment document; nodes
                     read it when they start.
  show               prints a certificate's fields and checks its operator signature.
)";

// Returns kExitUsage so a caller can write "return usage(...)" and print the reason and the help
// in one step.
int usage(const std::string& why) {
    std::cerr << "skyrel-operator: " << why << "\n" << kHelp;
    return kExitUsage;
}

int failed(const std::string& why) {
    std::cerr << "skyrel-operator: " << why << "\n";
    return kExitFailed;
}

// Always 16 lowercase hex digits, zero-padded, so serial 0xab gives "00000000000000ab"; the
// 17-byte buffer holds the 16 digits and the terminator. revoke writes serials in this form and
// accepts the same 16 digits back.
std::string serial_text(uint64_t serial) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(serial));
    return text;
}

// A key file, or the reason it cannot be used.
std::optional<SigningKey> load_key(const std::string& path, const char* what) {
    // The reason comes from SigningKey::load and is printed with the label and path here, so
    // callers only return kExitFailed and print nothing more.
    std::string why;
    auto key = SigningKey::load(path, &why);
    if (!key) std::cerr << "skyrel-operator: " << what << " " << path << ": " << why << "\n";
    return key;
}

// A certificate from a file, or from the text itself.
std::optional<Certificate> read_certificate(const std::string& where) {
    // When the argument names a readable file its contents are parsed; otherwise the argument
    // itself is parsed as certificate text, so an unreadable path ends as a parse failure.
    std::optional<std::string> text = sk::pt::read_file(where);
    return sk::fw::certificate_from_text(text ? *text : where);
}

// Makes the key file unless there is one (a key is never replaced) and prints its public key.
int make_key(const std::string& path, const char* what) {
    std::optional<SigningKey> key;
    // A file that can be read is loaded and never regenerated, so running the command again prints
    // the same public key.
    if (sk::pt::read_file(path)) {
        key = load_key(path, what);
        if (!key) return kExitFailed;
    } else {
        key = SigningKey::generate();
        // The parent directory is made first; slash > 0 skips a path such as "/key" whose parent
        // is the root, and a bare file name has no slash at all.
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) sk::pt::make_dirs(path.substr(0, slash));
        // A failed generate and a failed save are both reported as a write failure.
        if (!key || !key->save(path)) return failed("cannot write " + path);
    }
    // Only the public half is printed, as hex; the private key stays in the file.
    std::cout << sk::fw::hex_encode(key->public_key()) << "\n";
    return kExitOk;
}

int issue(const std::vector<std::string>& args) {
    std::string operator_key, dbroot, server_key_hex, node_id_text, out;
    // The default comes from kCertificateDefaultSeconds converted to days, so the help's 7 days
    // holds only while that constant is 7 × 86400.
    double days = sk::fw::kCertificateDefaultSeconds / 86400.0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option takes a value, so the loop consumes two arguments per option and an option
        // with nothing after it is a usage error.
        if (i + 1 >= args.size()) return usage("issue: " + a + " wants a value");
        const std::string& v = args[++i];
        if (a == "--operator-key") {
            operator_key = v;
        } else if (a == "--dbroot") {
            dbroot = v;
        } else if (a == "--server-key") {
            server_key_hex = v;
        } else if (a == "--node-id") {
            node_id_text = v;
        } else if (a == "--out") {
            out = v;
        } else if (a == "--days") {
            char* end = nullptr;
            days = std::strtod(v.c_str(), &end);
            // strtod must consume the whole text and give a finite number; otherwise days becomes
            // -1, which the range check below rejects. For example "7x" stops at 'x' and is
            // rejected, while "1.5" is accepted and later gives 129600 seconds.
            if (end == v.c_str() || *end != '\0' || !std::isfinite(days)) days = -1;
        } else {
            return usage("issue: unknown argument " + a);
        }
    }
    // Upper bound in days derived from kCertificateMaxSeconds; the message below states 90, which
    // matches only while the constant is 90 × 86400.
    const double most = sk::fw::kCertificateMaxSeconds / 86400.0;
    if (operator_key.empty()) return usage("issue: --operator-key is needed");
    if (!(days > 0 && days <= most)) return usage("issue: --days takes more than 0, at most 90");
    // Exactly one source is allowed: the test is true, and so fails, when --dbroot comes with both
    // --server-key and --node-id, or when neither --dbroot nor the full pair is given.
    if (dbroot.empty() == (server_key_hex.empty() || node_id_text.empty()))
        return usage("issue: give --dbroot, or --server-key and --node-id");

    sk::fw::Ed25519PublicKey server{};
    if (!dbroot.empty()) {
        // With --dbroot, the server's public key comes from its stored private key, the node id
        // from DBROOT/sk_nodeId, and the output defaults to the server certificate path.
        auto key = load_key(sk::fw::server_key_path(dbroot), "server key");
        if (!key) return kExitFailed;
        server = key->public_key();
        auto text = sk::pt::read_file(dbroot + "/sk_nodeId");
        if (!text) return failed(dbroot + "/sk_nodeId: no node id (start the server once)");
        node_id_text = *text;
        if (out.empty()) out = sk::fw::server_certificate_path(dbroot);
    } else if (!sk::fw::hex_decode(server_key_hex, server)) {
        return usage("issue: --server-key takes 64 hex digits");
    }
    if (out.empty()) return usage("issue: --out is needed without --dbroot");
    sk_nodeid_t node{};
    // The text must hold at least ASCII_NODEID_SIZE characters, so a longer text, such as a file
    // ending in a newline, passes this check; the error echoes at most that many characters.
    if (node_id_text.size() < ASCII_NODEID_SIZE ||
        sk_nodeid_a2b(node_id_text.c_str(), &node) != NODEID_SUCCESS)
        return failed("not a node id: " + node_id_text.substr(0, ASCII_NODEID_SIZE));
    // Only buddy and super servers get a certificate; the node type, net id and box id read from
    // the node id are the role fields that are signed.
    const int type = sk_nodeid_get_nodetype(&node);
    if (type != NODEID_NODE_TYPE_BS && type != NODEID_NODE_TYPE_SS)
        return failed("the node id is not a buddy or super server's: nothing to certify");
    uint16_t net = 0;
    sk_boxid_t box{};
    sk_nodeid_get_netid(&node, &net);
    sk_nodeid_get_boxid(&node, &box);

    auto op = load_key(operator_key, "operator key");
    if (!op) return kExitFailed;
    // The 8 random bytes are folded big-endian into the serial: bytes 01 02 … 08 give
    // 0x0102030405060708, which is the same folding revoke uses for a hex serial.
    uint8_t serial_bytes[8];
    if (!sk::pt::random_bytes(serial_bytes)) return failed("no random serial number");
    uint64_t serial = 0;
    for (uint8_t b : serial_bytes) serial = serial << 8 | b;
    // Validity runs from now to now plus days × 86400 seconds, truncated to whole seconds; for
    // example --days 0.5 gives 43200 seconds.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const auto cert = sk::fw::certificate_issue(*op, server, type, net, box, serial, now,
                                                now + static_cast<int64_t>(days * 86400));
    if (!cert) return failed("signing failed");
    // Written atomically, so a running server that reads the certificate at its next connection
    // sees either the old file or the new one, never a partial file.
    if (!sk::pt::write_file_atomic(out, sk::fw::certificate_text(*cert)))
        return failed("cannot write " + out);
    std::cout << "certificate " << serial_text(serial) << " for the "
              << (type == NODEID_NODE_TYPE_SS ? "SS" : "BS") << " with box id "
              << sk_boxid_toHex(box) << ", net id " << net << ", valid until "
              << sk::fw::utc_text(cert->valid_until) << ": " << out << "\n";
    return kExitOk;
}

int revoke(const std::vector<std::string>& args) {
    // Needs --document FILE followed by at least one certificate or serial number.
    if (args.size() < 3 || args[0] != "--document") return usage("revoke: --document FILE ...");
    const std::string& path = args[1];
    pugi::xml_document doc;
    // parse_comments keeps the document's comments in the tree, so the save below writes them
    // back.
    if (!doc.load_file(path.c_str(), pugi::parse_default | pugi::parse_comments))
        return failed(path + ": not an XML document");
    pugi::xml_node conn = doc.child("config").child("sk_conn");
    if (!conn) return failed(path + ": no config/sk_conn section");
    pugi::xml_node list = conn.child("revoked_certificates");
    // When the document has no list yet, one is added under sk_conn with the attribute final set
    // to 1.
    if (!list) {
        list = conn.append_child("revoked_certificates");
        list.append_attribute("final") = "1";
    }
    // The existing text is kept verbatim and new serials are appended to it; trust_parse only
    // supplies the serials already listed, so duplicates can be skipped.
    std::string text = list.text().get();
    auto known = sk::fw::trust_parse("", text, nullptr);
    if (!known) return failed(path + ": revoked_certificates does not parse");
    for (size_t i = 2; i < args.size(); ++i) {
        uint64_t serial = 0;
        std::array<uint8_t, 8> raw{};
        // Each argument is tried first as a certificate (a file or the text itself), then as 16
        // hex digits folded big-endian in the same way as issue's serial.
        if (auto cert = read_certificate(args[i])) {
            serial = cert->serial;
        } else if (sk::fw::hex_decode(args[i], raw)) {
            for (uint8_t b : raw) serial = serial << 8 | b;
        } else {
            // Returns before anything is saved, so one bad argument leaves the document unchanged
            // even if earlier arguments were good.
            return failed(args[i] + ": neither a certificate nor a serial number");
        }
        bool listed = false;
        // Adding each new serial to known->revoked as well means that an argument repeated in one
        // call is appended only once.
        for (uint64_t s : known->revoked) listed = listed || s == serial;
        if (!listed) {
            known->revoked.push_back(serial);
            text += (text.empty() ? "" : " ") + serial_text(serial);
        }
        // Printed whether or not the serial was already listed, so the output confirms every
        // argument.
        std::cout << "revoked " << serial_text(serial) << "\n";
    }
    // Saved with two-space indentation and written atomically, so nodes starting at the same time
    // never read a half-written document.
    list.text().set(text.c_str());
    std::ostringstream xml;
    doc.save(xml, "  ");
    if (!sk::pt::write_file_atomic(path, xml.str())) return failed("cannot write " + path);
    return kExitOk;
}

int show(const std::string& where) {
    const auto cert = read_certificate(where);
    if (!cert) return failed(where + ": not a certificate");
    // The signature is checked against the certificate's own issuer_key over the encoded bytes up
    // to kSignature, so "good" means signed by that key; it does not check the key against any
    // operator_keys list.
    const auto bytes = cert->encode();
    const bool signed_ok = sk::fw::ed25519_verify(
        cert->issuer_key, {bytes.data(), sk::fw::cert_layout::kSignature}, cert->signature);
    std::cout << "serial       " << serial_text(cert->serial) << "\n"
              << "role         "
              << (cert->node_type == NODEID_NODE_TYPE_SS   ? "SS"
                  : cert->node_type == NODEID_NODE_TYPE_BS ? "BS"
                                                           : "none")
              << "\n"
              << "net id       " << cert->net_id << "\n"
              << "box id       " << sk_boxid_toHex(cert->box_id) << "\n"
              << "valid from   " << sk::fw::utc_text(cert->valid_from) << "\n"
              << "valid until  " << sk::fw::utc_text(cert->valid_until) << "\n"
              << "server key   " << sk::fw::hex_encode(cert->server_key) << "\n"
              << "operator key " << sk::fw::hex_encode(cert->issuer_key) << "\n"
              << "signature    " << (signed_ok ? "good" : "BAD") << "\n";
    // A bad signature gives kExitFailed, so show can serve as a check in scripts.
    return signed_ok ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // The command is taken out of args, so each handler sees only its own arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("a command is needed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h") {
        std::cout << kHelp;
        return kExitOk;
    }
    // operator-key, server-key and show need exactly one argument and otherwise fall through to
    // the usage error; issue and revoke check their own arguments.
    if (command == "operator-key" && args.size() == 1) return make_key(args[0], "operator key");
    if (command == "server-key" && args.size() == 1)
        return make_key(sk::fw::server_key_path(args[0]), "server key");
    if (command == "issue") return issue(args);
    if (command == "revoke") return revoke(args);
    if (command == "show" && args.size() == 1) return show(args[0]);
    return usage("unknown command or arguments: " + command);
}
