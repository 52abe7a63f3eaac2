// A network operator for tests: a signing key of its own, and the server keys and certificates
// it issues into a node's database root, so that a test node proves a server role for real.
#pragma once

#include <filesystem>
#include <string>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/time/skc_time.h"
#include "framework/connection/server_proof.h"
#include "portability/pt_file.h"

namespace sk::fw::testing {

class TestOperator {
  public:
    TestOperator() : key_(*SigningKey::generate()) {}

    const SigningKey& key() const { return key_; }
    // The `sk_conn`/`operator_keys` value that trusts this operator.
    std::string public_hex() const { return hex_encode(key_.public_key()); }

    // A certificate of this operator for `server` naming `node`'s type, net id and box id.
    Certificate certify(const Ed25519PublicKey& server, const sk_nodeid_t& node, int64_t valid_from,
                        int64_t valid_until, uint64_t serial = 1) const {
        uint16_t net = 0;
        sk_boxid_t box{};
        sk_nodeid_get_netid(&node, &net);
        sk_nodeid_get_boxid(&node, &box);
        return *certificate_issue(key_, server, sk_nodeid_get_nodetype(&node), net, box, serial,
                                  valid_from, valid_until);
    }

    // Gives `dbroot` a server key (kept when there is one) and a certificate for `node`, valid
    // for an hour from a minute ago unless told otherwise. The key's public half.
    Ed25519PublicKey enroll(const std::string& dbroot, const sk_nodeid_t& node,
                            int64_t valid_from = skcTime_nowSec() - 60,
                            int64_t valid_until = skcTime_nowSec() + 3600,
                            uint64_t serial = 1) const {
        std::filesystem::create_directories(dbroot);
        std::optional<SigningKey> server = SigningKey::load(server_key_path(dbroot), nullptr);
        if (!server) {
            server = SigningKey::generate();
            server->save(server_key_path(dbroot));
        }
        sk::pt::write_file_atomic(
            server_certificate_path(dbroot),
            certificate_text(certify(server->public_key(), node, valid_from, valid_until, serial)));
        return server->public_key();
    }

  private:
    SigningKey key_;
};

}  // namespace sk::fw::testing
