// A network of our own on loopback: a super server, two buddy servers and eight regular nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "falcrin_net/util/configfile.h"
#include "tests/overlay/localnet.h"

namespace {

using namespace std::chrono_literals;
using sk_overlay_test::AliveRow;
using sk_overlay_test::LocalNet;
namespace fs = std::filesystem;

constexpr int kRegular = 8;
constexpr int kBuddies = 2;

std::string rn(int i) { return "rn" + std::to_string(i); }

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
    net_ = std::make_unique<LocalNet>(dir_, kBuddies, kRegular, "127.0.20.1");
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
            const AliveRow* r = find_row(net.alive_list(rn(i)), net.address("bs1"));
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

}  // namespace
