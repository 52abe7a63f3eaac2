// A network of our own on loopback: a super server, two buddy servers and eight regular nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"
#include "tests/overlay/localnet.h"

namespace {

using namespace std::chrono_literals;
using sk_overlay_test::AliveRow;
using sk_overlay_test::LocalNet;
namespace fs = std::filesystem;

constexpr int kRegular = 8;
constexpr int kBuddies = 2;

std::string rn(int i) { return "rn" + std::to_string(i); }

// Loopback addresses of this run: 127.<from the pid>.<subnet>.<host>, so that two runs at once
// (two build types) do not meet on the same addresses and ports.
std::string address(int subnet, int host) {
    return "127." + std::to_string(50 + ::getpid() % 150) + "." + std::to_string(subnet) + "." +
           std::to_string(host);
}

const AliveRow* find_row(const std::vector<AliveRow>& rows, uint32_t ip) {
    for (const AliveRow& r : rows)
        if (r.ip == ip) return &r;
    return nullptr;
}

bool in_order(const std::vector<int>& seen, const std::vector<int>& wanted) {
    auto it = seen.begin();
    for (int w : wanted) {
        it = std::find(it, seen.end(), w);
        if (it == seen.end()) return false;
    }
    return true;
}

class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sk_overlay_" + std::to_string(::getpid()));
        // The table library reads the table files with its log handles quiet.
        configFile_initFromStrings("<config/>", "<config/>");
    }
    void TearDown() override {
        net_.reset();
        configFile_reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<LocalNet> net_;
};

TEST_F(OverlayTest, RegularNodesRegisterMeasureEachOtherAndNoticeFailures) {
    net_ = std::make_unique<LocalNet>(dir_, kBuddies, kRegular, address(20, 1));
    LocalNet& net = *net_;

    // Every regular node: discovery answered (3), the super server's answer (4), the sweet spot
    // (5) and the cluster up limit (6).
    bool all_ok = net.wait_until(120s, [&] {
        for (int i = 1; i <= kRegular; ++i) {
            const auto& s = net.statuses(rn(i));
            if (s.empty() || s.back() != 6) return false;
        }
        return true;
    });
    ASSERT_TRUE(all_ok) << net.transcript();
    for (int i = 1; i <= kRegular; ++i)
        EXPECT_TRUE(in_order(net.statuses(rn(i)), {1, 2, 3, 4, 5, 6})) << rn(i);

    // Every regular node's saved alive list holds the others, measured.
    auto complete = [&](const std::string& node) {
        auto rows = net.alive_list(node);
        for (int j = 1; j <= kRegular; ++j) {
            if (rn(j) == node) continue;
            const AliveRow* r = find_row(rows, net.address(rn(j)));
            if (r == nullptr || r->ping < 0 || r->closeness < 0) return false;
        }
        for (const char* bs : {"bs1", "bs2"}) {
            const AliveRow* r = find_row(rows, net.address(bs));
            if (r == nullptr || r->type != NODEID_NODE_TYPE_BS || r->closeness < 0) return false;
        }
        return find_row(rows, net.address("ss")) != nullptr &&
               find_row(rows, net.address(node)) == nullptr;
    };
    EXPECT_TRUE(net.poll_until(75s, [&] {
        for (int i = 1; i <= kRegular; ++i)
            if (!complete(rn(i))) return false;
        return true;
    }));

    // A killed regular node leaves the others' lists after its failed ping or exchange.
    net.command("kill rn8");
    EXPECT_TRUE(net.poll_until(120s, [&] {
        for (int i = 1; i < kRegular; ++i)
            if (find_row(net.alive_list(rn(i)), net.address("rn8")) != nullptr) return false;
        return true;
    })) << net.transcript();

    // A killed buddy server stays, unreachable (closeness -1), and comes back when it returns.
    auto bs1_state = [&](bool reachable) {
        for (int i = 1; i < kRegular; ++i) {
            const auto rows = net.alive_list(rn(i));
            const AliveRow* r = find_row(rows, net.address("bs1"));
            if (r == nullptr) return false;
            if ((r->closeness >= 0) != reachable) return false;
        }
        return true;
    };
    net.command("kill bs1");
    EXPECT_TRUE(net.poll_until(120s, [&] { return bs1_state(false); }));
    net.command("start bs1");
    EXPECT_TRUE(net.poll_until(120s, [&] { return bs1_state(true); }));
}

// Sends one request to `target` with the framework-only test node and returns its output lines.
std::string ask(const fs::path& dir, const std::string& target, const std::string& request) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.xml")
        << "<config><log><consolelevel>EMERG</consolelevel></log><sk_storage><root>" << dir.string()
        << "</root><dbroot>" << dir.string() << "</dbroot></sk_storage>"
        << "<sk_conn><bind_address>" << address(21, 200)
        << "</bind_address><first_port_in_range>43600"
        << "</first_port_in_range></sk_conn></config>";
    std::string cmd = "timeout 30 " + std::string(SK_BINARY_DIR) + "/sk_msg_node -c " +
                      (dir / "config.xml").string() + " -t '" + target + "' -o 3000 '" + request +
                      "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Bad input from a peer is refused by closing the connection; good input is answered.
TEST_F(OverlayTest, SuperServerAnswersGoodRequestsAndRefusesBadOnes) {
    net_ = std::make_unique<LocalNet>(dir_, 0, 1, address(21, 1));
    LocalNet& net = *net_;
    ASSERT_TRUE(net.wait_until(60s, [&] {
        const auto& s = net.statuses("rn1");
        return !s.empty() && s.back() >= 4;
    })) << net.transcript();
    std::string deployment =
        sk::pt::read_file((dir_ / "ss" / "deployment.xml").string()).value_or("");
    auto at = deployment.find("<superServer final=\"1\">");
    ASSERT_NE(at, std::string::npos);
    std::string ss = deployment.substr(deployment.find('>', at) + 1, ASCII_NODEID_SIZE);

    // The test node puts one tag byte before every payload, so none of these is empty.
    struct Case {
        const char* request;
        const char* expect;  // prefix of the answer line
    } cases[] = {
        {"01:", "RESPONSE 0 73 0"},   // a ping's payload is not read
        {"18:", "ERROR 0"},           // a payload to a super server
        {"BA:x", "ERROR 0"},          // a discovery request must be empty
        {"BD:too short", "ERROR 0"},  // an init request carries a whole node id
        {"67:x", "ERROR 0"},          // a check-route request must be empty
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string out = ask(dir_ / ("client" + std::to_string(i++)), ss, c.request);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.request << "\n" << out;
    }
    // The super server is still there for the regular node.
    std::string out = ask(dir_ / "client_last", ss, "01:");
    EXPECT_NE(out.find("RESPONSE 0 73 0"), std::string::npos) << out;
}

}  // namespace
