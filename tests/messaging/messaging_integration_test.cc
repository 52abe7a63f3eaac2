// Two real node processes on 127.0.0.2 and 127.0.0.3 speak the wire protocol; a scripted peer on
// 127.0.0.4 breaks it in the ways a node must survive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/connection/fake_peer_testing.h"
#include "portability/pt_fd.h"

namespace {

namespace fs = std::filesystem;
using sk::fw::testing::FakePeer;
using sk::fw::testing::PeerSession;
using Clock = std::chrono::steady_clock;

// Every Node runs this binary, found under the directory that SK_BINARY_DIR names.
const std::string kNodeBinary = std::string(SK_BINARY_DIR) + "/sk_msg_node";

// A child process whose standard output is read line by line.
class Node {
  public:
    // Each node gets its own directory for its config, log file and storage roots, so several
    // nodes started from one binary share no files; the config binds the node to `ip`.
    Node(const fs::path& dir, const std::string& ip, std::vector<std::string> args) : dir_(dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "config.xml")
            << "<config><log><filelevel>DEBUG</filelevel><consolelevel>EMERG</consolelevel>"
            << "<filepath>" << (dir / "node.log").string() << "</filepath></log>"
            << "<sk_storage><root>" << dir.string() << "</root><dbroot>" << dir.string()
            << "</dbroot></sk_storage><sk_conn><loglevel>DEBUG</loglevel><bind_address>" << ip
            << "</bind_address><first_port_in_range>43500</first_port_in_range>"
            << "</sk_conn></config>";
        int out[2];
        // Both ends are close-on-exec; dup2 in the child makes a new descriptor 1 without that
        // flag, so only standard output survives execv and the child holds no stray copy of the
        // pipe.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv_s = {kNodeBinary, "-c", (dir / "config.xml").string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed; _exit keeps the child from running the rest of the
            // test, and the parent just sees the output end.
            _exit(127);
        }
        // Once the parent's write end is closed, read() returns 0 when the child exits, and
        // wait_line then gives up instead of waiting out its deadline.
        close(out[1]);
        out_.reset(out[0]);
    }
    ~Node() {
        // pid_ is -1 when wait_exit already reaped the child, so it is neither signalled nor
        // waited for twice.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The next line starting with `prefix` (earlier lines are kept in lines()), or "" after 15 s.
    std::string wait_line(const std::string& prefix) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        for (;;) {
            // Scanning starts after the last match, and lines skipped on the way stay behind it:
            // after wait_line("LOGIN ") matches the second of "NODEID x", "LOGIN y", a later
            // wait_line("NODEID ") cannot find the first.
            for (size_t i = scanned_; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    scanned_ = i + 1;
                    return lines_[i];
                }
            }
            // Every buffered line has been checked, so the next pass looks only at lines read
            // after this point.
            scanned_ = lines_.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_.get(), POLLIN, 0};
            // A poll time-out or error, and below it end of file once the child has exited, all
            // end the wait with "".
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[4096];
            const ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) return "";
            // partial_ keeps a line fragment across reads; only text up to a newline becomes a
            // line.
            partial_.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }

    // Waits for the process to end by itself; its exit status, or -1 after 15 s.
    int wait_exit() {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A child ended by a signal also gives -1, the same as a time-out.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pollfd p{out_.get(), POLLIN, 0};
            poll(&p, 1, 20);
            wait_line("\x01");  // keeps reading output so the child never blocks on the pipe
        }
        return -1;
    }

    std::string log() const {
        std::ifstream in(dir_ / "node.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    sk::pt::UniqueFd out_;
    std::vector<std::string> lines_;
    size_t scanned_ = 0;
    std::string partial_;
};

std::string id_text(const sk_nodeid_t& id) {
    // The zeroed buffer keeps the text terminated; the conversion's result is not checked here.
    char text[ASCII_NODEID_SIZE + 1] = {};
    sk_nodeid_b2a(&id, text);
    return text;
}

class MessagingIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sk_msg_it.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then names the created directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(MessagingIntegrationTest, TwoNodesProbeConnectAgreeLogInAndAnswerInOrder) {
    Node b(root_ / "b", "127.0.0.3", {});
    const std::string b_line = b.wait_line("NODEID ");
    ASSERT_FALSE(b_line.empty());
    // Drops the 7 characters of "NODEID ".
    const std::string b_id = b_line.substr(7);
    // The id text shows the bind address with each octet padded to three digits.
    ASSERT_NE(b_id.find("127.000.000.003"), std::string::npos);

    // Both requests are queued at creation, before the connection has even been probed.
    Node a(root_ / "a", "127.0.0.2", {"-t", b_id, "T1:first", "T1:second"});
    const std::string a_id = a.wait_line("NODEID ").substr(7);
    EXPECT_EQ(a.wait_line("LOGIN "), "LOGIN " + b_id);
    // Index 0 is the client's first request; size 6 is the index byte the client prepends plus the
    // 5 bytes of "first", and that byte is the \x01 at the front of the echoed payload.
    EXPECT_EQ(a.wait_line("RESPONSE "), std::string("RESPONSE 0 T2 6 \x01") + "first");
    EXPECT_EQ(a.wait_line("RESPONSE "), std::string("RESPONSE 1 T2 7 \x02") + "second");
    // The client stops its work loop once every request has an answer or an error, so it exits by
    // itself with 0.
    EXPECT_EQ(a.wait_exit(), 0);
    // The served side knows who logged in.
    EXPECT_EQ(b.wait_line("PEER "), "PEER " + a_id);

    const std::string a_log = a.log();
    EXPECT_NE(a_log.find("Ping message sent (20 bytes)"), std::string::npos);
    EXPECT_NE(a_log.find("Received a good udp ping response"), std::string::npos);
    EXPECT_NE(b.log().find("Received a ping request"), std::string::npos);

    // An idle connection is torn down after its time-out; the waiting request learns reason 1.
    Node idle(root_ / "c", "127.0.0.2", {"-t", b_id, "-o", "500", "T0:never"});
    // T0 is never answered, so the connection stays idle past its 500 ms time-out and request 0
    // fails with reason 1.
    EXPECT_EQ(idle.wait_line("ERROR "), "ERROR 0 1");

    // A wrong handshake byte towards the served node: it drops the connection.
    sk::pt::UniqueFd raw(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
    const std::string port_text = b_id.substr(b_id.find("127.000.000.003:") + 16, 5);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port_text)));
    ASSERT_EQ(connect(raw.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    uint8_t byte = 0;
    ASSERT_EQ(recv(raw.get(), &byte, 1, 0), 1);
    // The served node sends its handshake byte first; the 0x00 answer is the wrong one.
    EXPECT_EQ(byte, 0x42);
    byte = 0x00;
    ASSERT_EQ(send(raw.get(), &byte, 1, 0), 1);
    timeval tv{5, 0};
    // Without this time-out a node that kept the connection would hang the test; with it recv
    // returns -1 instead of the 0 of a close.
    setsockopt(raw.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(raw.get(), &byte, 1, 0), 0);
    EXPECT_NE(b.log().find("Inappropriate handshake received from 127.0.0.1"), std::string::npos)
        << "the raw peer connects from the default source address";
}

TEST_F(MessagingIntegrationTest, BrokenPeersGiveTheirCloseReasons) {
    struct Case {
        const char* name;
        FakePeer::Script script;
        const char* error;
    };
    // Static, so the capture-less scripts can read it; each case sets it to its own peer's id
    // before running the script.
    static sk_nodeid_t peer_id;
    const Case cases[] = {
        {"wrong handshake byte", [](PeerSession& s) { s.handshake(0x00), s.read_byte(); },
         "ERROR 0 5"},
        {"peer closes mid-response",
         [](PeerSession& s) {
             // Each step must succeed before the next; read_frame takes the client's request
             // before the script answers.
             if (!s.handshake() || !s.answer_login(peer_id) || !s.read_frame()) return;
             const auto f = s.encode("T2", std::vector<uint8_t>(51200, 1));
             // Only the first 30000 bytes of the encoded 51200-byte answer are sent.
             s.send_bytes(f.data(), 30000);
         },
         "ERROR 0 4"},
        {"frame announcing 70,000 bytes",
         [](PeerSession& s) {
             if (!s.handshake() || !s.answer_login(peer_id) || !s.read_frame()) return;
             // A bare header announcing 70000 bytes, after which the script only waits on a read.
             const auto h = s.raw_header(70000);
             s.send_bytes(h.data(), h.size());
             s.read_byte();
         },
         "ERROR 0 7"},
    };
    int n = 0;
    // n gives every case's node its own directory, a0 to a2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer("127.0.0.4");
        peer_id = peer.node_id();
        peer.run(c.script);
        Node a(root_ / ("a" + std::to_string(n++)), "127.0.0.2",
               {"-t", id_text(peer.node_id()), "T1:x"});
        // Request 0 must fail with the reason the case lists.
        EXPECT_EQ(a.wait_line("ERROR "), c.error);
        EXPECT_EQ(a.wait_exit(), 0);
    }
}

}  // namespace
