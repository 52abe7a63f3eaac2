// Replication on a local network: a super server publishes two contents that it holds; the
// buddy servers receive every slice and push into their clusters of regular nodes; a new viewer
// then pulls from the regular nodes; a withdrawn content disappears from every regular node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"
#include "tests/overlay/localnet.h"

namespace {

namespace fs = std::filesystem;
using sk_overlay_test::LocalNet;
using sk_overlay_test::write_filler;
using namespace std::chrono_literals;

const std::string kBin = SK_BINARY_DIR;
const std::string kMovie = "c-000000901-b000301-pushtest";
const std::string kSecond = "c-000000902-b000302-pushtest";
constexpr int kBuddies = 2;
constexpr int kRegular = 12;
// Addresses: ss .1, bs1-2 .2-.3, rn1-12 .4-.15, the viewer .40.
const std::string kBase = "127.0.31.1";
const std::string kViewer = "127.0.31.40";

std::string rn(int i) { return "rn" + std::to_string(i); }

// The start of the names of a content's files in a store.
std::string file_prefix(const std::string& crid) {
    return sk_storage_fileName(crid_contentKey(crid).value_or(ContentKey{}).value, 0).substr(0, 13);
}

class PushNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sk_push_net_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        write_filler(root_ / "movie.bin", 8 << 20, 2463534242u);
        write_filler(root_ / "second.bin", 2 << 20, 88172645u);
        net_ = std::make_unique<LocalNet>(
            root_ / "net", kBuddies, kRegular, kBase,
            std::vector<std::string>{
                "--log-level", "INFO", "--grace", "5",
                // Logs are followed as one file each: no rotation during the test.
                "--set", "log/maxfilesize=1048576", "--set", "sk_push/loglevel=INFO", "--set",
                "sk_balance/loglevel=NOTICE",
                // One push at a time on every server: the second publication waits its turn.
                "--set", "sk_push/maxOngoingPushJobs=1", "--pack",
                "ss," + kMovie + "," + (root_ / "movie.bin").string() + ",262144", "--pack",
                "ss," + kSecond + "," + (root_ / "second.bin").string() + ",262144"});
    }
    void TearDown() override {
        net_.reset();
        if (std::getenv("SK_KEEP") == nullptr) fs::remove_all(root_);
    }

    std::string log(const std::string& node) const { return net_->log(node); }
    bool logged(const std::string& node, const std::string& text) const {
        return net_->logged(node, text);
    }
    std::vector<std::string> nodes_that_logged(const std::string& text) const {
        return net_->nodes_that_logged("rn", text);
    }
    int stored_files(const std::string& node, const std::string& prefix) const {
        return net_->stored_files(node, prefix);
    }
    std::string control(const std::string& command) { return net_->control(command); }

    fs::path root_;
    std::unique_ptr<LocalNet> net_;
};

TEST_F(PushNetwork, PublishedContentSpreadsIntoTheClustersAndAWithdrawalRemovesIt) {
    LocalNet& net = *net_;
    // The servers have met the super server, the regular nodes their cluster.
    ASSERT_TRUE(net.wait_until(120s, [&] {
        for (const char* n : {"bs1", "bs2"})
            if (net.statuses(n).empty() || net.statuses(n).back() < 4) return false;
        for (int i = 1; i <= kRegular; ++i)
            if (net.statuses(rn(i)).empty() || net.statuses(rn(i)).back() < 5) return false;
        return true;
    })) << net.transcript();

    // Stage one: the super server pushes to both buddy servers, one publication at a time.
    net.command("publish " + kMovie + " 50");
    EXPECT_EQ(control("publish " + kSecond + " 50"), "ok 0");
    EXPECT_NE(net.transcript().find("CONTROL publish " + kMovie + " 50 -> ok 0"),
              std::string::npos);
    EXPECT_TRUE(logged("ss", "Enqueing push job with crid " + kSecond)) << log("ss");
    ASSERT_TRUE(net.poll_until(240s, [&] {
        return logged("ss", "Push has been completed for crid " + kMovie) &&
               logged("ss", "Push has been completed for crid " + kSecond);
    })) << log("ss");
    EXPECT_TRUE(logged("ss", "Push done for SS"));
    EXPECT_FALSE(logged("ss", "Push has failed for crid"));

    // Stage two: each buddy server holds every slice and pushes into its cluster.
    for (const char* bs : {"bs1", "bs2"}) {
        EXPECT_TRUE(logged(bs, "Starting PUSH for crid: " + kMovie + ", remoteinitiated: 1"))
            << bs << "\n"
            << log(bs);
    }
    ASSERT_TRUE(
        net.poll_until(240s,
                       [&] {
                           return logged("bs1", "Push has been completed for crid " + kMovie) &&
                                  logged("bs2", "Push has been completed for crid " + kMovie) &&
                                  logged("bs1", "Push has been completed for crid " + kSecond) &&
                                  logged("bs2", "Push has been completed for crid " + kSecond);
                       }))
        << log("bs1") << log("bs2");

    // The participants hold their slices in push space and announced them.
    const std::vector<std::string> holders =
        nodes_that_logged("Push job for crid " + kMovie + " done");
    ASSERT_GE(holders.size(), 3u);
    for (const std::string& n : holders) {
        EXPECT_TRUE(logged(n, "Sending updates for index and tracking file for crid " + kMovie))
            << n;
        EXPECT_GT(stored_files(n, file_prefix(kMovie)), 0) << n;
    }
    // A new viewer pulls the movie: from the regular nodes, the buddy server as fallback.
    std::vector<std::string> peers;
    for (const std::string& n : holders) peers.push_back(net.node_id(n));
    const sk_overlay_test::ViewerPull pulled = sk_overlay_test::pull_as_viewer(
        root_ / "viewer", kViewer, kMovie, net.node_id("bs1"), peers);
    ASSERT_TRUE(pulled.ok) << pulled.output;
    EXPECT_GT(pulled.rn, 4 * pulled.bs) << "bs: " << pulled.bs << ", rn: " << pulled.rn;

    // Withdrawal: the buddy servers list the content; within two blacklist periods every regular
    // node that held it has deleted it.
    const std::string answer = control("withdraw " + kMovie);
    EXPECT_EQ(answer, "ok 2");
    EXPECT_TRUE(net.poll_until(30s, [&] {
        return logged("bs1", "Inserting crid " + kMovie + " to blacklist") &&
               logged("bs2", "Inserting crid " + kMovie + " to blacklist");
    }));
    EXPECT_TRUE(net.poll_until(150s, [&] {
        for (const std::string& n : holders)
            if (!logged(n, "Crid " + kMovie + " found in blacklist")) return false;
        return true;
    })) << log(holders.front());
    for (const std::string& n : holders) {
        EXPECT_FALSE(logged(n, "Error removing content")) << n;
        EXPECT_EQ(stored_files(n, file_prefix(kMovie)), 0) << n;
        // The second content stays.
        EXPECT_FALSE(logged(n, "Crid " + kSecond + " found in blacklist")) << n;
    }
}

}  // namespace
