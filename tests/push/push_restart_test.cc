// Pushes survive a hard restart: a participant killed in the middle of a slice resumes its job
// from its tables and its store and, killed again right after the job, still holds every slice
// it reported; and a publish manager killed while its participants download
// takes the push up again from its tables. Every node is killed with SIGKILL, so nothing is
// saved on the way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"
#include "tests/overlay/localnet.h"

namespace {

namespace fs = std::filesystem;
using sk_overlay_test::LocalNet;
using sk_overlay_test::read_all;
using sk_overlay_test::write_filler;
using namespace std::chrono_literals;

const std::string kCrid = "c-000000911-b000311-restart";
constexpr int kRegular = 5;
// Addresses: ss .1, bs1 .2, rn1-5 .3-.7, in a block of its own for each test (ctest runs them
// side by side) and apart from the other network tests.
std::string base_address() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.rfind("Buddy", 0) == 0) return "127.0.34.1";
    if (test.rfind("Super", 0) == 0) return "127.0.35.1";
    return "127.0.32.1";
}
// Big slices: one takes many feed round trips, so a kill lands inside a slice.
constexpr int64_t kSliceBytes = 8 << 20;
constexpr int64_t kContentBytes = 34 << 20;
// The info slice and the content's slices.
constexpr int kSlices = 1 + static_cast<int>((kContentBytes + kSliceBytes - 1) / kSliceBytes);

std::string rn(int i) { return "rn" + std::to_string(i); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A process stopped with SIGSTOP until the object goes.
class Held {
  public:
    explicit Held(pid_t pid) : pid_(pid) {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~Held() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    Held(Held&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;

  private:
    pid_t pid_;
};

class PushRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sk_push_restart_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        write_filler(root_ / "content.bin", kContentBytes, 1234567u);
        // Logs are followed as one file each: no rotation during the test.
        std::vector<std::string> args = {"--log-level", "INFO",  "--grace",
                                         "5",           "--set", "log/maxfilesize=1048576"};
        // Copies of one node each: every participant fetches the whole content.
        for (const char* setting :
             {"sk_push/loglevel=INFO", "sk_balance/loglevel=NOTICE", "sk_push/nodesPerCopy=1"})
            args.insert(args.end(), {"--set", setting});
        args.insert(args.end(), {"--pack", "ss," + kCrid + "," + (root_ / "content.bin").string() +
                                               "," + std::to_string(kSliceBytes)});
        net_ = std::make_unique<LocalNet>(root_ / "net", 1, kRegular, base_address(), args);
    }
    void TearDown() override {
        net_.reset();
        if (std::getenv("SK_KEEP") == nullptr) fs::remove_all(root_);
    }

    fs::path log_path(const std::string& node) const { return root_ / "net" / node / "skyrel.log"; }
    std::string log(const std::string& node) const { return read_all(log_path(node)); }
    // The log of a node from byte `from` on (what it wrote since a restart).
    std::string log_since(const std::string& node, size_t from) const {
        const std::string all = log(node);
        return from < all.size() ? all.substr(from) : std::string();
    }
    size_t log_size(const std::string& node) const {
        std::error_code ec;
        const auto n = fs::file_size(log_path(node), ec);
        return ec ? 0 : static_cast<size_t>(n);
    }
    bool logged(const std::string& node, const std::string& text) const {
        return net_->logged(node, text);
    }
    std::vector<std::string> nodes_that_logged(const std::string& text) const {
        return net_->nodes_that_logged("rn", text);
    }
    fs::path slice_path(const std::string& node, int slice) const {
        return root_ / "net" / node / "store" / "sk_storage" /
               sk_storage_fileName(crid_contentKey(kCrid).value_or(ContentKey{}).value, slice);
    }
    // Every slice file of the content in `node`'s store is byte for byte the one `source` holds.
    void expect_same_slices(const std::string& node, const std::string& source) const {
        for (int slice = 0; slice < kSlices; ++slice) {
            const std::string got = read_all(slice_path(node, slice));
            const std::string want = read_all(slice_path(source, slice));
            ASSERT_FALSE(want.empty()) << source << " slice " << slice;
            EXPECT_TRUE(got == want) << node << " slice " << slice << ": " << got.size()
                                     << " bytes, " << want.size() << " expected";
        }
    }

    // The servers have met the super server, the regular nodes their cluster.
    void wait_for_network() {
        ASSERT_TRUE(net_->wait_until(120s, [&] {
            if (net_->statuses("bs1").empty() || net_->statuses("bs1").back() < 4) return false;
            for (int i = 1; i <= kRegular; ++i)
                if (net_->statuses(rn(i)).empty() || net_->statuses(rn(i)).back() < 5) return false;
            return true;
        })) << net_->transcript();
    }

    // Watches the logs closely (every 20 ms, without waiting on the launcher's output) until
    // `done` holds; a kill then lands within a few feed round trips of the moment it aims at.
    bool watch(std::chrono::seconds limit, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Kills a node with SIGKILL and starts it again; returns the size of its log at the
    // restart, from where its new run writes.
    size_t kill_and_restart(const std::string& node) {
        const size_t seen = net_->transcript().size();
        net_->command("kill " + node);
        EXPECT_TRUE(net_->wait_until(20s, [&] {
            return net_->transcript().find("KILLED " + node, seen) != std::string::npos;
        })) << net_->transcript();
        const size_t from = log_size(node);
        net_->command("start " + node);
        return from;
    }

    void publish_manager_restart(const std::string& puma,
                                 const std::vector<std::string>& participants);

    fs::path root_;
    std::unique_ptr<LocalNet> net_;
};

TEST_F(PushRestart, ParticipantKilledInsideASliceResumesItsJobAndKeepsItsSlices) {
    wait_for_network();
    net_->command("publish " + kCrid + " 40");
    // The local push reaches the buddy server, which pushes into its cluster. A participant
    // makes a slice's file at its first block: once slice 2's file is there, slice 1 is done
    // and slice 2 (8 MiB) is under way.
    std::string victim;
    ASSERT_TRUE(watch(240s,
                      [&] {
                          for (int i = 1; i <= kRegular && victim.empty(); ++i)
                              if (fs::exists(slice_path(rn(i), 2))) victim = rn(i);
                          return !victim.empty();
                      }))
        << log("ss") << log("bs1");
    const std::string done = "Push job for crid " + kCrid + " done";
    const size_t from = kill_and_restart(victim);
    const bool inside = log(victim).substr(0, from).find(done) == std::string::npos;
    if (inside) {
        // The new run takes the job up from its tables and the store and completes it.
        ASSERT_TRUE(watch(180s, [&] {
            return log_since(victim, from).find(done) != std::string::npos;
        })) << log_since(victim, from);
    } else {
        // A fast machine finished the download before the kill: what follows still holds.
        std::cerr << "note: " << victim << " was killed after its download had ended\n";
    }
    // Killed again at once after its job is done, it keeps every slice it reported.
    const size_t again = kill_and_restart(victim);
    const std::string after = log(victim).substr(from, again - from);
    if (after.find(done) != std::string::npos) {
        EXPECT_NE(after.find("slices checked"), std::string::npos) << after;
        EXPECT_NE(after.find("Checking slice"), std::string::npos) << after;
        // Resumed, not asked again by the publish manager.
        EXPECT_EQ(after.find("Starting push download of"), std::string::npos) << after;
        EXPECT_EQ(after.find("Content checksum not ok"), std::string::npos) << after;
        EXPECT_EQ(after.find("remove push job"), std::string::npos) << after;
    }
    // The run that finds the finished job drops its rows, not its files.
    ASSERT_TRUE(net_->poll_until(60s, [&] {
        return log_since(victim, inside ? again : from).find("event state is 6 -> deleting crid") !=
               std::string::npos;
    })) << log_since(victim, from);
    expect_same_slices(victim, "bs1");

    // The publish manager saw every slice of every participant arrive.
    ASSERT_TRUE(net_->poll_until(60s, [&] {
        return logged("bs1", "Push has been completed for crid " + kCrid);
    })) << log("bs1");
    EXPECT_FALSE(logged("bs1", "Push has failed for crid " + kCrid));
    for (const std::string& n : nodes_that_logged("Starting push download of"))
        EXPECT_TRUE(net_->poll_until(30s, [&] { return logged(n, done); })) << n;
}

// A publish manager killed while its participants download (its push row says
// SLICE_PUSH_IN_PROGRESS) takes the push up from its tables after a restart: the participants
// retry their requests and the push completes. `puma` is the node killed, `participants` the
// nodes that download from it.
void PushRestart::publish_manager_restart(const std::string& puma,
                                          const std::vector<std::string>& participants) {
    wait_for_network();
    net_->command("publish " + kCrid + " 40");
    std::string downloading;
    ASSERT_TRUE(watch(240s, [&] {
        for (const std::string& n : participants) {
            if (count(log(n), "Slice completed - change state to slice downloaded") >= 2) {
                downloading = n;
                return true;
            }
        }
        return false;
    })) << log(puma);
    size_t from = 0;
    {
        // The participants are held still while their publish manager is killed: on a fast
        // machine the rest of the push would otherwise be over before the kill lands.
        std::vector<Held> held;
        for (const std::string& n : participants) held.emplace_back(net_->pid(n));
        from = kill_and_restart(puma);
    }
    const std::string before = log(puma).substr(0, from);
    ASSERT_NE(before.find("Changing form state 3 to state 4"), std::string::npos) << before;
    ASSERT_EQ(before.find("Push has been completed for crid " + kCrid), std::string::npos)
        << "the push ended before the kill";

    ASSERT_TRUE(net_->poll_until(
        150s,
        [&] {
            return log_since(puma, from).find("Push has been completed for crid " + kCrid) !=
                   std::string::npos;
        }))
        << log_since(puma, from) << log(downloading);
    const std::string after = log_since(puma, from);
    EXPECT_NE(after.find("Found push job in state PUMA_CRID_STATE_SLICE_PUSH_IN_PROGRESS"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("Push has failed for crid"), std::string::npos) << after;
    EXPECT_EQ(after.find("has timed out"), std::string::npos) << after;
    for (const std::string& n : participants) {
        if (!logged(n, "Starting push download of")) continue;
        // The manager logs completion on the last update; the participant logs its own end
        // once the answer to that update is back.
        EXPECT_TRUE(net_->poll_until(
            30s, [&] { return logged(n, "Push job for crid " + kCrid + " done"); }))
            << n << "\n"
            << log(n);
        EXPECT_EQ(log(n).find("remove push job"), std::string::npos) << n;
        expect_same_slices(n, puma);
    }
}

TEST_F(PushRestart, BuddyServerKilledDuringItsClusterPushCompletesItAfterRestart) {
    std::vector<std::string> cluster;
    for (int i = 1; i <= kRegular; ++i) cluster.push_back(rn(i));
    publish_manager_restart("bs1", cluster);
}

TEST_F(PushRestart, SuperServerKilledDuringItsLocalPushCompletesItAfterRestart) {
    publish_manager_restart("ss", {"bs1"});
    // The buddy server, once it holds every slice, is started on its cluster.
    EXPECT_TRUE(net_->poll_until(120s, [&] {
        return logged("bs1", "Push has been completed for crid " + kCrid);
    })) << log("bs1");
    EXPECT_FALSE(logged("bs1", "Push has failed for crid " + kCrid)) << log("bs1");
}

}  // namespace
