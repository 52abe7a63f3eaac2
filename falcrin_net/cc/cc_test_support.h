// Test support for the overlay modules: a configuration with small cluster sizes, node ids with
// distinct box ids and addresses, and a world that owns the database directory and the own id.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"

namespace sk_cc_test {

// A node id of `type` whose box id and address derive from `n` (address 10.0.x.y, unless `ip` is
// given), in country "SE" and ISP number 7 unless told otherwise.
inline sk_nodeid_t make_node(int type, uint32_t n, uint32_t ip = 0, const char* country = "SE",
                             uint32_t isp = 7) {
    sk_nodeid_t id{};
    sk_nodeid_create(&id, type, 17);
    sk_boxid_t box{};
    box.bytes[0] = 0xb0;
    box.bytes[4] = static_cast<uint8_t>(n >> 8);
    box.bytes[5] = static_cast<uint8_t>(n);
    box.bytes[15] = 0x03;
    sk_nodeid_set_boxid(&id, &box);
    sk_nodeid_set_global_ip(&id, ip != 0 ? ip : (0x0a000000u | (n & 0xffff)) + 1);
    sk_nodeid_set_global_tcp_port(&id, 42042);
    std::memcpy(id.bytes + sk_nodeid_layout::kCountry, country, 2);
    std::memcpy(id.bytes + sk_nodeid_layout::kIsp, "SKYRL", 5);
    id.bytes[sk_nodeid_layout::kProx32 + 0] = static_cast<uint8_t>(isp >> 24);
    id.bytes[sk_nodeid_layout::kProx32 + 1] = static_cast<uint8_t>(isp >> 16);
    id.bytes[sk_nodeid_layout::kProx32 + 2] = static_cast<uint8_t>(isp >> 8);
    id.bytes[sk_nodeid_layout::kProx32 + 3] = static_cast<uint8_t>(isp);
    return id;
}

inline std::string text_of(const sk_nodeid_t& id) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    sk_nodeid_b2a(&id, text);
    return text;
}

// The super server every test world is configured with.
inline sk_nodeid_t super_server() { return make_node(NODEID_NODE_TYPE_SS, 0xfff0); }

// A configuration document: small per-level tables so a handful of nodes reaches the sweet spot
// (2) and the up limit (4), plus any extra keys of section sk_cc.
inline std::string config(const std::string& extra_cc = "") {
    auto table = [](int v) {
        std::string s;
        for (int i = 0; i < kTrustLevelCount; ++i) s += (i ? "," : "") + std::to_string(v);
        return s;
    };
    return "<config><sk_cc><loglevel>ERR</loglevel>"
           "<clusterSizeThreshold>" +
           table(2) +
           "</clusterSizeThreshold>"
           "<maxAliveListExchangeNumber>" +
           table(3) +
           "</maxAliveListExchangeNumber>"
           "<clusterSizeUpLimit>" +
           table(4) +
           "</clusterSizeUpLimit>"
           "<closenessThreshold>" +
           table(100) +
           "</closenessThreshold>"
           "<superServer>" +
           text_of(super_server()) + "</superServer>" + extra_cc +
           "</sk_cc><sk_conn><loglevel>ERR</loglevel></sk_conn></config>";
}

// Owns a database directory, the configuration, the own id and the alive list.
class World {
  public:
    // `own_n` 0xfff0 with type SS makes the own node the configured super server.
    explicit World(const std::string& extra_cc = "", int own_type = NODEID_NODE_TYPE_RN,
                   uint32_t own_n = 0xeeee) {
        root_ = std::filesystem::temp_directory_path() /
                ("sk_cc_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::remove_all(root_);
        configFile_initFromStrings(config(extra_cc), "<config></config>");
        table_initDatabases(root_.string());
        sk_cc_readSettings();
        own_ = make_node(own_type, own_n);
        sk_nodeid_set_nodeid(&own_);
        sk_setSkyrelStatus(SKYREL_STATUS_SS_CONTACT);
        ok_ = aliveList_init() == 0;
    }
    ~World() {
        aliveList_close();
        aliveList_setPingRequester(nullptr);
        sk_nodeid_forget();
        sk_cc_resetSettings();
        configFile_reset();
        std::filesystem::remove_all(root_);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ok() const { return ok_; }
    const sk_nodeid_t& own() const { return own_; }
    const std::filesystem::path& root() const { return root_; }

  private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::filesystem::path root_;
    sk_nodeid_t own_{};
    bool ok_ = false;
};

}  // namespace sk_cc_test
