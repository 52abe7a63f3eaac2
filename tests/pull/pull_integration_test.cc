// Pulls on a local network: serving nodes on 127.0.0.x with stores made by skyrel-pack, and
// pulling nodes, all real skyrel-pull processes speaking the real protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/crid_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPull = std::string(SK_BINARY_DIR) + "/skyrel-pull";
const std::string kPack = std::string(SK_BINARY_DIR) + "/skyrel-pack";
// The CRID every test packs and pulls unless it sets crid_ first; the full-field test lengthens
// this one, so its length is the starting point there.
const std::string kCrid = "c-000000777-b000123-pulltest";

// Every node binds its own 127.0.0.x address, so all of them can share 43600 as the first port
// without colliding; store and database both live in the node's directory, and NOTICE lines go to
// node.log there, which the tests read afterwards.
std::string config(const fs::path& dir, const std::string& ip) {
    return "<config><log><filelevel>NOTICE</filelevel><consolelevel>EMERG</consolelevel>"
           "<filepath>" +
           (dir / "node.log").string() +
           "</filepath></log>"
           "<sk_storage><root>" +
           dir.string() + "</root><dbroot>" + dir.string() +
           "</dbroot></sk_storage><sk_conn><bind_address>" + ip +
           "</bind_address><first_port_in_range>43600</first_port_in_range></sk_conn>"
           "<sk_pull><loglevel>NOTICE</loglevel></sk_pull></config>";
}

// A skyrel-pull process whose standard output is read line by line.
class Node {
  public:
    // Starts skyrel-pull with the node's config and `args`, its standard output piped back here;
    // stdin and stderr are inherited unchanged.
    Node(const fs::path& dir, const std::string& ip, std::vector<std::string> args) {
        fs::create_directories(dir);
        std::ofstream(dir / "config.xml") << config(dir, ip);
        int out[2];
        // O_CLOEXEC closes both pipe ends in the exec'd child; dup2 gives fd 1 a copy without that
        // flag, so only stdout survives execv.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv_s = {kPull, "-c", (dir / "config.xml").string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails; _exit keeps the forked copy from running the test's
            // own code and destructors.
            _exit(127);
        }
        // Without closing the write end here, read() would never return 0 after the child exits,
        // and wait_line would only stop at its deadline.
        close(out[1]);
        out_ = out[0];
    }
    ~Node() {
        kill_now();
        if (out_ >= 0) close(out_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Clearing pid_ makes a second call a no-op, so the destructor after an explicit kill_now does
    // not signal or wait again.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The next line starting with `prefix`, or "" once `seconds` have passed or output ended.
    std::string wait_line(const std::string& prefix, int seconds = 20) {
        // Lines are consumed in order: scanned_ moves past every line looked at, so a line skipped
        // while waiting for another prefix is never returned later (any_line still sees it).
        // Repeated calls with "PROGRESS " thus yield successive progress lines. A trailing
        // fragment without a newline waits in partial_.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (; scanned_ < lines_.size(); ++scanned_)
                if (lines_[scanned_].rfind(prefix, 0) == 0) return lines_[scanned_++];
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            // A poll timeout or error gives up at once, even with time left; so does end of output
            // (n <= 0).
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[8192];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            partial_.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }
    // The own node id (first line).
    std::string id() {
        // Cached after the first success; "NODEID " is 7 characters, so the id is the rest of the
        // line. If none came within 20 s the result is "" and the next call waits again.
        if (id_.empty()) {
            const std::string l = wait_line("NODEID ");
            id_ = l.size() > 7 ? l.substr(7) : "";
        }
        return id_;
    }
    bool any_line(const std::string& prefix) const {
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> lines_;
    size_t scanned_ = 0;
    std::string partial_;
    std::string id_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PullNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removed first so files from an earlier run that had the same pid cannot leak into this
        // one.
        root_ = fs::temp_directory_path() / ("sk_pull_it_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Setting SK_KEEP leaves the directory, logs and stores included, for inspection.
        if (std::getenv("SK_KEEP") == nullptr) fs::remove_all(root_);
    }

    // A media file of `mib` MiB of deterministic bytes.
    fs::path media(int mib) {
        // Always the same path, so each call overwrites the previous media. The linear
        // congruential sequence starts at 12345 each time, so equal sizes give equal bytes; each
        // byte is the low 8 bits of x >> 23.
        const fs::path p = root_ / "media.bin";
        std::ofstream out(p, std::ios::binary);
        std::vector<char> block(1 << 20);
        uint32_t x = 12345;
        for (int m = 0; m < mib; ++m) {
            for (auto& b : block) {
                x = x * 1103515245u + 12345u;
                b = static_cast<char>(x >> 23);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return p;
    }

    // Packs `file` into the store of node directory `name`.
    fs::path packed(const std::string& name, const fs::path& file) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        // Uses crid_, so a test that changes it must do so before packing.
        const std::string cmd = kPack + " --crid " + crid_ + " --store " + dir.string() + " " +
                                file.string() + " > /dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return dir;
    }

    // Calls id() on each server and peer, which blocks until that node has printed its NODEID
    // line; they must already be running.
    std::vector<std::string> pull_args(const std::vector<Node*>& servers,
                                       const std::vector<Node*>& peers, const fs::path& out) {
        std::vector<std::string> a = {"pull", "--crid", crid_, "--out", out.string(), "--quiet"};
        for (Node* s : servers) a.insert(a.end(), {"--cs", s->id()});
        for (Node* p : peers) a.insert(a.end(), {"--peer", p->id()});
        return a;
    }

    fs::path root_;
    std::string crid_ = kCrid;
};

TEST_F(PullNetworkTest, TwoRegularNodesPullFromBuddyServersAndEachOther) {
    const fs::path file = media(200);
    Node bs1(packed("bs1", file), "127.0.0.11", {"serve"});
    Node bs2(packed("bs2", file), "127.0.0.12", {"serve"});
    ASSERT_FALSE(bs1.id().empty());
    ASSERT_FALSE(bs2.id().empty());

    const fs::path out1 = root_ / "out1.bin";
    std::vector<std::string> args1 = pull_args({&bs1, &bs2}, {}, out1);
    // --stay keeps rn1 running after its pull, so rn2 can later use it as a peer.
    args1.push_back("--stay");
    Node rn1(root_ / "rn1", "127.0.0.13", args1);
    ASSERT_FALSE(rn1.id().empty());
    // INITIALIZED, FIRST and DONE are awaited in this order because wait_line consumes lines; a
    // DONE seen before FIRST would be skipped.
    ASSERT_NE(rn1.wait_line("INITIALIZED", 60), "");
    const std::string first1 = rn1.wait_line("FIRST", 60);
    const std::string done1 = rn1.wait_line("DONE", 240);
    ASSERT_NE(done1, "") << "first pull did not finish";
    std::printf("rn1: %s, %s ms to the first slice\n", done1.c_str(), first1.c_str());
    EXPECT_TRUE(read_all(out1) == read_all(file));

    const fs::path out2 = root_ / "out2.bin";
    Node rn2(root_ / "rn2", "127.0.0.14", pull_args({&bs1, &bs2}, {&rn1}, out2));
    const std::string done2 = rn2.wait_line("DONE", 240);
    ASSERT_NE(done2, "") << "second pull did not finish";
    std::printf("rn2: %s\n", done2.c_str());
    EXPECT_TRUE(read_all(out2) == read_all(file));
}

TEST_F(PullNetworkTest, CorruptPeerIsMarkedAndShredsItsCopy) {
    // Every content slice altered on the bad peer's disk, so that whichever slice the scheduler
    // takes from it is bad: in the payload (the slice's own digest no longer matches) or in the
    // header (the info slice's checksum list no longer matches).
    struct Case {
        const char* name;
        std::streamoff offset;
    };
    // Offsets 5000 and 900 are where the comment above places the payload and the header of a
    // slice.
    const Case cases[] = {
        {.name = "payload", .offset = 5000},
        {.name = "header", .offset = 900},
    };
    constexpr int kSlices = 9;  // the info slice and 8 content slices of 1 MiB
    const fs::path file = media(8);
    // The key names the slice files in the store, via sk_storage_fileName.
    const auto key = crid_contentKey(kCrid);
    ASSERT_TRUE(key);
    const std::regex failed_re("Slice ([0-9]+) failed its digest check");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.name;
        const fs::path bad_dir = packed("bad_" + tag, file);
        auto slice_file = [&](int s) {
            return bad_dir / "sk_storage" / sk_storage_fileName(key->value, s);
        };
        // Alters indices 1 to 8 and leaves index 0; opening with in|out keeps the file's length
        // and overwrites 9 bytes at the offset.
        for (int s = 1; s < kSlices; ++s) {
            ASSERT_TRUE(fs::exists(slice_file(s))) << slice_file(s);
            std::fstream f(slice_file(s), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(c.offset);
            f.write("CORRUPTED", 9);
        }
        // Both stores are packed again per case, and each iteration's Nodes are killed when it
        // ends, so the next case can reuse the same addresses.
        Node bs(packed("bs_" + tag, file), "127.0.0.21", {"serve"});
        Node bad(bad_dir, "127.0.0.22", {"serve"});
        ASSERT_FALSE(bs.id().empty());
        ASSERT_FALSE(bad.id().empty());

        const fs::path out = root_ / ("out_" + tag + ".bin");
        Node rn(root_ / ("rn_" + tag), "127.0.0.23", pull_args({&bs}, {&bad}, out));
        ASSERT_NE(rn.wait_line("DONE", 120), "");
        EXPECT_TRUE(read_all(out) == read_all(file));
        const std::string log = read_all(root_ / ("rn_" + tag) / "node.log");
        // Each "Slice N failed its digest check" in the puller's log adds N; the pull must still
        // finish with a correct file, taking the bad slices elsewhere.
        std::vector<int> failed;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), failed_re);
             it != std::sregex_iterator(); ++it)
            failed.push_back(std::stoi((*it)[1].str()));
        ASSERT_FALSE(failed.empty()) << log;
        // The bad peer checked each copy it was asked about and shredded it (its answer may reach
        // the puller only after the pull has ended, so the shredded files are the proof).
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        auto any_left = [&] {
            return std::any_of(failed.begin(), failed.end(),
                               [&](int s) { return fs::exists(slice_file(s)); });
        };
        while (any_left() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(any_left());
    }
}

// One regular holder and no content server: its index and tracking answers are all there is,
// and discovery must wait for them rather than run out of servers to ask.
TEST_F(PullNetworkTest, OneRegularHolderWithoutServersIsEnough) {
    const fs::path file = media(4);
    Node holder(packed("holder", file), "127.0.0.51", {"serve"});
    ASSERT_FALSE(holder.id().empty());
    const fs::path out = root_ / "out_alone.bin";
    Node rn(root_ / "rn_alone", "127.0.0.52", pull_args({}, {&holder}, out));
    ASSERT_NE(rn.wait_line("DONE", 60), "") << read_all(root_ / "rn_alone" / "node.log");
    EXPECT_TRUE(read_all(out) == read_all(file));
}

// A CRID may fill its whole 136-byte field: packed, asked for and fed without a terminator.
TEST_F(PullNetworkTest, ACridOfTheFullFieldLengthTravels) {
    // With kCrid 28 characters and CRIDSIZE 136, this adds "-" and 107 'x', giving exactly 136;
    // crid_ is set before packed and pull_args read it.
    crid_ = kCrid + "-" + std::string(CRIDSIZE - kCrid.size() - 1, 'x');
    ASSERT_EQ(crid_.size(), static_cast<size_t>(CRIDSIZE));
    const fs::path file = media(2);
    Node holder(packed("holder_long", file), "127.0.0.53", {"serve"});
    ASSERT_FALSE(holder.id().empty());
    const fs::path out = root_ / "out_long.bin";
    Node rn(root_ / "rn_long", "127.0.0.54", pull_args({}, {&holder}, out));
    ASSERT_NE(rn.wait_line("DONE", 60), "") << read_all(root_ / "rn_long" / "node.log");
    EXPECT_TRUE(read_all(out) == read_all(file));
}

TEST_F(PullNetworkTest, PeerKilledMidFeedLeavesTheOthersToFinish) {
    const fs::path file = media(160);
    Node a(packed("a", file), "127.0.0.31", {"serve"});
    Node b(packed("b", file), "127.0.0.32", {"serve"});
    ASSERT_FALSE(a.id().empty());
    ASSERT_FALSE(b.id().empty());
    const fs::path out = root_ / "out.bin";
    // Both as regular holders; `a` ranks first and feeds most chunks.
    std::vector<std::string> args = pull_args({}, {&a, &b}, out);
    // Without --quiet the puller prints the PROGRESS lines the loop below reads.
    args.erase(std::find(args.begin(), args.end(), "--quiet"));
    Node rn(root_ / "rn", "127.0.0.33", args);
    ASSERT_NE(rn.wait_line("INITIALIZED", 60), "");
    // Killed once a few slices are done and most are still to come.
    for (;;) {
        const std::string l = rn.wait_line("PROGRESS ", 60);
        ASSERT_NE(l, "");
        int done = 0, total = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "PROGRESS %d/%d", &done, &total), 2);
        ASSERT_LT(done, total - 1) << "finished before the peer could be killed";
        if (done > 0) break;
    }
    // SIGKILL, so `a` exits without closing its connections in an orderly way and the puller must
    // notice the loss itself.
    a.kill_now();
    ASSERT_NE(rn.wait_line("DONE", 180), "") << "pull did not finish after a peer died";
    EXPECT_TRUE(read_all(out) == read_all(file));
}

TEST_F(PullNetworkTest, NoHolderAndNoServerFailsTheInitialisation) {
    // Neither --cs nor --peer, so nobody can be asked about the content; INITFAILED is expected
    // within 90 s.
    Node rn(root_ / "rn", "127.0.0.41", {"pull", "--crid", kCrid});
    const std::string failed = rn.wait_line("INITFAILED", 90);
    EXPECT_NE(failed, "");
}

}  // namespace
