// Test helpers: node ids with valid box ids, CRIDs, and a content store in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"

namespace sk::balance_test {

// A regular node id numbered `n`: its own box id and address 10.0.x.y.
inline sk_nodeid_t node(int n, int type = NODEID_NODE_TYPE_RN) {
    sk_nodeid_t id{};
    sk_nodeid_create(&id, type, 7);
    sk_boxid_t box{};
    box.bytes[0] = static_cast<uint8_t>(n >> 8);
    box.bytes[1] = static_cast<uint8_t>(n);
    box.bytes[2] = 0x5a;
    box.bytes[BOXID_SIZE - 1] = 0x03;
    sk_nodeid_set_boxid(&id, &box);
    sk_nodeid_set_global_ip(&id, 0x0a000000u + static_cast<uint32_t>(n));
    sk_nodeid_set_global_tcp_port(&id, static_cast<uint16_t>(4000 + n));
    return id;
}

inline std::string nid_text(const sk_nodeid_t& id) {
    char t[ASCII_NODEID_SIZE + 1];
    EXPECT_EQ(sk_nodeid_b2a(&id, t), NODEID_SUCCESS);
    return std::string(t, ASCII_NODEID_SIZE);
}

inline const char* kCrid = "c-000004711-b000042-movie";

// A content store under a fresh temporary directory, with the given extra configuration
// sections; the own node id is node 999.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("sk_balance_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        const std::string doc = "<config><sk_storage><root final=\"0\">" + root_.string() +
                                "</root><dbroot final=\"0\">" + root_.string() +
                                "/db</dbroot><size final=\"0\">200</size><sizePUSH final=\"0\">"
                                "0.5</sizePUSH></sk_storage><sk_nodeid><nodeType final=\"0\">0"
                                "</nodeType></sk_nodeid>" +
                                extra_config() + "</config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        ASSERT_EQ(sk_storage_init_function(), 0);
        own_ = node(999);
        sk_nodeid_set_nodeid(&own_);
    }
    void TearDown() override {
        sk_storage_stop_function();
        sk_nodeid_forget();
        configFile_reset();
        std::filesystem::remove_all(root_);
    }
    virtual std::string extra_config() { return ""; }

    std::filesystem::path root_;
    sk_nodeid_t own_{};
};

}  // namespace sk::balance_test
