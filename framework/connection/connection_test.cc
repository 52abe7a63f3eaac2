/*
 * Tests the connection layer end to end over loopback: a node talking to itself, scripted fake
 * peers that break the protocol, work queued from other threads and timers, a failing accept,
 * limits on incoming peers and the choice of ports at init. Each fixture builds the configuration
 * from an XML string, sets the own node id, starts the timer, connection, message and bandwidth
 * modules and registers the "T1" echo and "T0" swallow handlers; TearDown stops them and forgets
 * the id and configuration. The tests turn the work loop themselves, and the message callbacks
 * record into the global g_out, which is cleared in SetUp and for each case.
 */
#include "framework/connection/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/util/configfile.h"
#include "framework/connection/fake_peer_testing.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/timer/timer.h"

namespace {

using sk::fw::testing::FakePeer;
using sk::fw::testing::PeerSession;
using sk::fw::testing::turn_until;

// What the message callbacks saw; it is a global because the callbacks are plain function pointers
// with no argument of the test's own.
struct Outcome {
    std::vector<std::string> responses;  // payloads, in arrival order
    std::vector<int> errors;             // close reasons
};
Outcome g_out;

void on_response(sk_handle_t resp, sk_handle_t) {
    // Reads the payload as zero-terminated text, so each response is compared by its content; an
    // empty payload reads as "".
    g_out.responses.emplace_back(reinterpret_cast<const char*>(sk_fw_message_getPayload(resp)));
}
// One entry per queued request that failed; the tests count the entries to know how many requests
// the connection failed.
void on_error(sk_handle_t, sk_handle_t, int reason) { g_out.errors.push_back(reason); }

// "T1" requests are answered with "T2" carrying the same payload; "T0" is never answered.
void echo_handler(sk_handle_t msg, sk_handle_t conn) {
    // The reply gets no callbacks and copies the request's payload and size, so an empty request
    // gets an empty answer.
    const sk_handle_t r = sk_fw_message_create("T2", sk_fw_message_getPayload(msg),
                                               sk_fw_message_getPayloadSize(msg), nullptr, nullptr);
    sk_fw_connection_sendMessage(conn, r);
}
// Leaves the request unanswered, so it stays queued until the connection closes.
void swallow_handler(sk_handle_t, sk_handle_t) {}

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        configFile_initFromStrings(configFile_builtinDocument(),
                                   "<config><sk_conn><bind_address>127.0.0.1</bind_address>" +
                                       ports() + "</sk_conn></config>");
        // The own id must be set before the connection module starts, because init stores the
        // chosen ports in it and sk_fw_connection_create reaches this node through it.
        sk_nodeid_t own{};
        sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
        sk_boxid_t box{};
        sk_boxid_createIntermediate(&box);
        sk_nodeid_set_boxid(&own, &box);
        sk_nodeid_set_global_ip(&own, INADDR_LOOPBACK);
        sk_nodeid_set_nodeid(&own);
        sk_fw_timer_init_function();
        // Asserted because init returns -1 when the frame mask, the operator keys or the key pair
        // cannot be set up.
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        sk_fw_message_init_function();
        sk_fw_bandwidth_init_function();
        sk_fw_setRequestHandler("T1", echo_handler);
        sk_fw_setRequestHandler("T0", swallow_handler);
        g_out = {};
    }
    // Ports 46300 to 46339; subclasses narrow the range or append limits to the same sk_conn
    // element.
    virtual std::string ports() const {
        return "<first_port_in_range>46300</first_port_in_range>"
               "<number_of_ports_in_range>40</number_of_ports_in_range>";
    }
    void TearDown() override {
        // Connections stop first: their stop destroys the queued messages without calling
        // handlers, so no callback touches g_out after the test.
        sk_fw_connection_stop_function();
        sk_fw_message_stop_function();
        sk_fw_bandwidth_stop_function();
        sk_fw_timer_stop_function();
        sk_nodeid_forget();
        configFile_reset();
    }

    // The connection owns the returned message from here on; the handle is returned for
    // identification only.
    sk_handle_t request(sk_handle_t conn, const char* type, const std::string& payload) {
        const sk_handle_t m = sk_fw_message_create(
            type, payload.data(), static_cast<int>(payload.size()), on_response, on_error);
        EXPECT_EQ(sk_fw_connection_sendMessage(conn, m), 0);
        return m;
    }
};

// The node opens a connection to its own id; the three requests wait in the queue until the login
// completes and are then answered in the order they were sent.
TEST_F(ConnectionTest, NodeTalksToItselfRequestsQueuedBeforeLoginAreAnsweredInOrder) {
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    const sk_handle_t conn = sk_fw_connection_create(&own, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    request(conn, "T1", "first");
    request(conn, "T1", std::string(51200, 'x'));
    request(conn, "T1", "third");
    ASSERT_TRUE(turn_until([] { return g_out.responses.size() == 3; }));
    EXPECT_EQ(g_out.responses[0], "first");
    EXPECT_EQ(g_out.responses[1].size(), 51200u);
    EXPECT_EQ(g_out.responses[2], "third");
    EXPECT_EQ(sk_fw_connection_getState(conn), kConnStateReady);
    sk_nodeid_t peer{};
    ASSERT_EQ(sk_fw_connection_getPeerNodeId(conn, &peer), 0);
    // The peer's id equals the own id because the node answered its own connection.
    EXPECT_EQ(peer, own);

    // An unknown request type is dropped and the connection stays usable.
    request(conn, "ZZ", "nobody");
    request(conn, "T1", "after");
    ASSERT_TRUE(turn_until([] { return g_out.responses.size() == 4; }));
    // The unanswered request is the one the echo was taken for: order alone pairs them.
    EXPECT_EQ(g_out.responses[3], "after");

    // Destroy: queued requests learn reason 2, the record goes at the next timer poll.
    request(conn, "T0", "pending");
    // Still queued here are the unanswered "ZZ" request and the "T0" request, hence exactly two
    // errors, both kCloseDestroyed.
    sk_fw_connection_destroy(conn);
    ASSERT_TRUE(turn_until([&] { return sk_fw_connection_isValid(conn) == 0; }));
    EXPECT_EQ(g_out.errors, (std::vector<int>{kCloseDestroyed, kCloseDestroyed}));
    uint64_t in = 0;
    uint64_t out = 0;
    // Both totals pass 51200 because, talking to itself, the node sent and received the large
    // request and sent and received its echo.
    sk_fw_bandwidth_getTotals(&in, &out);
    EXPECT_GT(in, 51200u);
    EXPECT_GT(out, 51200u);
}

// Many requests at once, far more than the socket buffers hold: small ones share a write and
// a read, large ones are written and read in pieces; every answer arrives whole and in order.
TEST_F(ConnectionTest, BurstOfMixedSizesArrivesIntactAndInOrder) {
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    const sk_handle_t conn = sk_fw_connection_create(&own, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    // Eight sizes repeat, so 160 requests make twenty rounds, each with a 64 KiB-sized payload and
    // an empty one.
    const size_t sizes[] = {0, 17, 65535, 1000, 51200, 5, 16, 4000};
    std::vector<std::string> sent;
    for (size_t i = 0; i < 160; ++i) {
        std::string p = std::to_string(i) + ":";
        // Each payload starts with its index and a colon and is padded with a letter; std::max
        // keeps the prefix whole: i=1 gives "1:" plus 15 'b' (17 bytes), i=13 with size 5 gives
        // "13:nn".
        p.resize(std::max(p.size(), sizes[i % std::size(sizes)]), static_cast<char>('a' + i % 26));
        // A size of 0 drops even the prefix, so i=0, 8, 16 ... send empty payloads.
        if (sizes[i % std::size(sizes)] == 0) p.clear();
        sent.push_back(p);
        request(conn, "T1", p);
    }
    ASSERT_TRUE(turn_until([&] { return g_out.responses.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_out.responses[i], sent[i]);
    }
    EXPECT_TRUE(g_out.errors.empty());
}

TEST_F(ConnectionTest, BrokenPeersCloseWithTheirReason) {
    struct Case {
        const char* name;
        FakePeer::Script script;
        int timeout_ms;
        int reason;
    };
    // Static so the scripts, which capture nothing, can read the id of the peer the current case
    // runs against.
    static sk_nodeid_t peer_id;
    const Case cases[] = {
        {"wrong handshake byte",
         [](PeerSession& s) {
             // Answers with a byte that is neither handshake byte; the node must reject the
             // connection.
             s.handshake(0x43);
             s.read_byte();
         },
         0, kCloseRejected},
        {"frame announcing 70000 bytes",
         [](PeerSession& s) {
             if (!s.handshake() || !s.answer_login(peer_id)) return;
             s.read_frame();
             // A header announcing 70000 bytes must fail the protocol check, while the 65535-byte
             // payloads of the burst test pass.
             const auto h = s.raw_header(70000);
             s.send_bytes(h.data(), h.size());
             s.read_byte();
         },
         0, kCloseBadProtocol},
        {"peer closes mid-response",
         [](PeerSession& s) {
             if (!s.handshake() || !s.answer_login(peer_id)) return;
             s.read_frame();
             const std::vector<uint8_t> payload(1000, 7);
             const auto f = s.encode("T2", payload);
             // Half of a 1000-byte answer, then the script ends; the node sees the stream end
             // inside a frame.
             s.send_bytes(f.data(), 500);
         },
         0, kCloseReadError},
        {"idle peer times out",
         [](PeerSession& s) {
             if (!s.handshake() || !s.answer_login(peer_id)) return;
             s.read_frame();
             // The peer reads the request and stays silent; only the 300 ms time-out set below
             // ends the connection, with reason kCloseNone.
             s.read_byte();
         },
         300, kCloseNone},
        {"login answered by another box",
         [](PeerSession& s) {
             if (!s.handshake()) return;
             sk_nodeid_t other = peer_id;
             // The login answer carries an id that differs in one byte from the id the connection
             // was opened for.
             other.bytes[2] ^= 0x55;
             s.answer_login(other);
             s.read_byte();
         },
         0, kCloseRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_out = {};
        FakePeer peer("127.0.0.1");
        peer_id = peer.node_id();
        peer.run(c.script);
        const sk_handle_t conn = sk_fw_connection_create(&peer.node_id(), nullptr);
        ASSERT_NE(conn, kInvalidHandle);
        // A time-out of 0 keeps the connection's default.
        if (c.timeout_ms > 0) sk_fw_connection_setTimeout(conn, c.timeout_ms);
        // Every case expects this one request to fail with the case's reason and never be
        // answered.
        request(conn, "T1", "hello");
        ASSERT_TRUE(turn_until([&] { return sk_fw_connection_isValid(conn) == 0; }));
        ASSERT_EQ(g_out.errors.size(), 1u);
        EXPECT_EQ(g_out.errors[0], c.reason);
        EXPECT_TRUE(g_out.responses.empty());
    }
}

TEST_F(ConnectionTest, OtherThreadsAndTimersQueueWork) {
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    // Created and sent from another thread while the loop is waiting.
    std::atomic<sk_handle_t> conn{kInvalidHandle};
    std::thread other([&] {
        // Runs while this thread waits in the poll; the wake-up from another thread lets the
        // queued work proceed before the wait ends.
        conn = sk_fw_connection_create(&own, nullptr);
        const sk_handle_t m =
            sk_fw_message_create("T1", "from a thread", 13, on_response, on_error);
        sk_fw_connection_sendMessage(conn, m);
    });
    ASSERT_TRUE(turn_until([] { return g_out.responses.size() == 1; }));
    other.join();
    EXPECT_EQ(g_out.responses[0], "from a thread");

    const sk_handle_t later = sk_fw_message_create("T1", "later", 5, on_response, on_error);
    // The message is queued after 50 ms by a timer that the same loop polls.
    ASSERT_EQ(sk_fw_connection_delayedSendMessage(conn, later, 50), 0);
    ASSERT_TRUE(turn_until([] { return g_out.responses.size() == 2; }));
    EXPECT_EQ(g_out.responses[1], "later");
    EXPECT_GE(sk_fw_connection_getLatency(conn), 0);
    EXPECT_TRUE(g_out.errors.empty());
}

// A plain TCP connection to the node's listening socket; -1 when it cannot be made.
int connect_to_node() {
    // Reads the TCP port that init chose and recorded in the own node id.
    uint16_t port = 0;
    sk_nodeid_get_global_tcp_port(nullptr, &port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ConnectionTest, IncomingPeerThatSkipsTheLoginIsDropped) {
    const int fd = connect_to_node();
    ASSERT_GE(fd, 0);
    // The frame mask the node was set up with, so the raw peer's frames decode on the node.
    PeerSession s(fd, sk::fw::testing::default_mask());
    std::atomic<int> end{0};
    std::thread peer([&] {
        // The socket plays the opener of the connection: it sends the outgoing handshake byte and
        // expects the incoming one.
        if (!s.handshake(kHandshakeOutgoing, kHandshakeIncoming)) return;
        // A request without a login; the node must close the stream rather than answer it.
        s.write_frame("T1", std::vector<uint8_t>{'x'});
        end = s.read_byte() == -1 ? 1 : 2;  // a closed stream, not an answer
    });
    const bool closed = turn_until([&] { return end.load() != 0; });
    peer.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(end.load(), 1);
}

// accept4, or EMFILE while `g_out_of_fds` holds; counts its calls.
std::atomic<bool> g_out_of_fds{false};
std::atomic<int> g_accepts{0};
// Runs on the loop's thread inside the poll; while the flag holds it fails as a process out of
// descriptors does.
int accept_out_of_fds(int fd, sockaddr* addr, socklen_t* len, int flags) {
    ++g_accepts;
    if (g_out_of_fds) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(fd, addr, len, flags);
}

TEST_F(ConnectionTest, OutOfDescriptorsTheListenerRestsAndAcceptsWhenTheyAreBack) {
    // Counted before, so the count shows whether any connection was accepted.
    const int before = sk_fw_connection_count();
    g_out_of_fds = true;
    g_accepts = 0;
    sk_fw_connection_setAcceptFunction(accept_out_of_fds);
    const int fd = connect_to_node();
    ASSERT_GE(fd, 0);
    // The loop turns for half a second while every accept fails. A listener that stayed in the
    // poll set would be ready at once on every turn: thousands of failing accepts. Resting, it
    // is tried about every 250 ms (a slower machine turns less, never more).
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500))
        sk_fw_connection_poll(20);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    EXPECT_GE(g_accepts.load(), 1);
    // At about one try per 250 ms, 500 ms allows at most 500 / 250 + 2 = 4 calls.
    EXPECT_LE(g_accepts.load(), elapsed_ms / 250 + 2);
    EXPECT_EQ(sk_fw_connection_count(), before);
    // Descriptors are back: the connection that waited in the backlog is accepted.
    g_out_of_fds = false;
    // When the rest ends, the connection that waited in the backlog is accepted.
    EXPECT_TRUE(turn_until([&] { return sk_fw_connection_count() > before; }));
    // Restores accept4 for the tests that follow.
    sk_fw_connection_setAcceptFunction(nullptr);
    ::close(fd);
}

TEST_F(ConnectionTest, RefusesTargetsItCannotReach) {
    EXPECT_EQ(sk_fw_connection_create(nullptr, nullptr), kInvalidHandle);
    sk_nodeid_t nated{};
    sk_nodeid_create(&nated, NODEID_NODE_TYPE_RN, 17);
    // Flags marking the target as behind NAT, which create refuses.
    sk_nodeid_set_global_ip_flags(&nated, 1);
    EXPECT_EQ(sk_fw_connection_create(&nated, nullptr), kInvalidHandle);
    // Unknown handles fail without harm.
    EXPECT_EQ(sk_fw_connection_destroy(12345), -1);
    const sk_handle_t m = sk_fw_message_create("T1", "x", 1, nullptr, nullptr);
    EXPECT_EQ(sk_fw_connection_sendMessage(12345, m), -1);
    EXPECT_EQ(sk_fw_message_isValid(m), 0);  // destroyed: the connection owned it
}

// A node whose UDP port is taken runs without the probe: its connections open at once instead
// of waiting in the created state for their time-out.
class ConnectionWithoutUdpTest : public ConnectionTest {
  protected:
    static constexpr uint16_t kPort = 46730;
    void SetUp() override {
        // Takes the only UDP port of the range on loopback before init, so the UDP socket cannot
        // be bound.
        blocker_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(kPort);
        ASSERT_EQ(::bind(blocker_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ConnectionTest::SetUp();
    }
    void TearDown() override {
        ConnectionTest::TearDown();
        ::close(blocker_);
    }
    std::string ports() const override {
        return "<first_port_in_range>46730</first_port_in_range>"
               "<number_of_ports_in_range>1</number_of_ports_in_range>";
    }
    int blocker_ = -1;
};

TEST_F(ConnectionWithoutUdpTest, ConnectionsOpenWithoutTheProbe) {
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    uint16_t port = 0;
    sk_nodeid_get_global_tcp_port(&own, &port);
    // TCP still binds the same port, so the node runs with a listener and no UDP socket.
    ASSERT_EQ(port, kPort);
    const sk_handle_t conn = sk_fw_connection_create(&own, nullptr);
    ASSERT_NE(conn, kInvalidHandle);
    // Bounds the wait: a connection left waiting for a probe answer would end with an error
    // instead of a response.
    sk_fw_connection_setTimeout(conn, 3000);
    request(conn, "T1", "no probe");
    // The result is not asserted; the two checks below tell which of the two ended the wait.
    turn_until([] { return !g_out.responses.empty() || !g_out.errors.empty(); });
    EXPECT_EQ(g_out.responses, std::vector<std::string>{"no probe"});
    EXPECT_TRUE(g_out.errors.empty());
}

// A node with small limits on its peers: 3 incoming connections, 2 from one address, and frames
// due 400 ms after their first byte.
class PeerLimitsTest : public ConnectionTest {
  protected:
    std::string ports() const override {
        return ConnectionTest::ports() +
               "<max_incoming_connections>3</max_incoming_connections>"
               "<max_incoming_per_address>2</max_incoming_per_address>"
               "<frame_deadline_ms>400</frame_deadline_ms>";
    }
    // A peer from `source` that connects and logs in while this thread turns the node's loop;
    // nullptr when the node closed the connection instead.
    std::unique_ptr<PeerSession> open_peer(const std::string& source) {
        sk_nodeid_t id{};
        sk_nodeid_create(&id, NODEID_NODE_TYPE_RN, 17);
        sk_boxid_t box{};
        sk_boxid_createIntermediate(&box);
        sk_nodeid_set_boxid(&id, &box);
        uint16_t port = 0;
        sk_nodeid_get_global_tcp_port(nullptr, &port);
        std::unique_ptr<PeerSession> s;
        std::atomic<bool> done{false};
        // The connect and login need the node's loop to answer, so they run in another thread
        // while this one turns the loop.
        std::thread t([&] {
            // Binds the peer's socket to `source`, a loopback address other than the node's, so
            // the node sees distinct peer addresses.
            s = sk::fw::testing::connect_peer(source, "127.0.0.1", port, id);
            done = true;
        });
        EXPECT_TRUE(turn_until([&] { return done.load(); }));
        t.join();
        return s;
    }
};

TEST_F(PeerLimitsTest, IncomingConnectionsAreLimitedInTotalAndPerAddress) {
    // Two connections from .2 fill that address's limit; a third is refused.
    auto a1 = open_peer("127.0.0.2");
    auto a2 = open_peer("127.0.0.2");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(open_peer("127.0.0.2")) << "a third from one address";
    // The connection from .3 makes three in total, so one from .4 is refused although that address
    // has none.
    auto b1 = open_peer("127.0.0.3");
    ASSERT_TRUE(b1);
    EXPECT_FALSE(open_peer("127.0.0.4")) << "a fourth in total";
    // A closed connection gives its place back, to its address and to the total.
    const int open = sk_fw_connection_count();
    // Closing a1 frees one place for .2 and one in the total, so a new connection from .2 is
    // accepted.
    a1.reset();
    ASSERT_TRUE(turn_until([&] { return sk_fw_connection_count() < open; }));
    EXPECT_TRUE(open_peer("127.0.0.2"));
}

TEST_F(PeerLimitsTest, AFrameTrickledAByteAtATimeIsCutAtItsDeadline) {
    const int before = sk_fw_connection_count();
    auto peer = open_peer("127.0.0.2");
    ASSERT_TRUE(peer);
    ASSERT_GT(sk_fw_connection_count(), before);
    // Each byte keeps the connection from going idle; only the frame's deadline can end it.
    const auto frame = peer->encode("T0", std::vector<uint8_t>(4000, 0x42));
    // The header and ten bytes arrive at once; the remaining 3990 or so bytes would take over
    // three minutes at one per 50 ms, far past the 400 ms deadline.
    ASSERT_TRUE(peer->send_bytes(frame.data(), sk::fw::kFrameHeaderSize + 10));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (size_t at = sk::fw::kFrameHeaderSize + 10; trickling && at < frame.size(); ++at) {
            // A send fails once the node has closed the stream, which ends the thread early.
            if (::send(peer->fd(), &frame[at], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool closed = turn_until([&] { return sk_fw_connection_count() == before; });
    // Stops the thread when the wait gave up while the connection was still open.
    trickling = false;
    trickle.join();
    EXPECT_TRUE(closed) << "the trickled frame kept its connection";
}

// With user ports, a previous port is kept only inside the configured range 46710 to 46714;
// without them it is kept even outside. Each case starts and stops the modules itself, since there
// is no fixture.
TEST(ConnectionInitTest, PreviousPortIsKeptUnlessUserPortsExcludeIt) {
    struct Case {
        const char* name;
        int user_defined;
        uint16_t previous;
        bool keeps_previous;
    };
    const Case cases[] = {
        {"previous port inside the range", 1, 46712, true},
        {"user ports, previous port outside the range", 1, 46790, false},
        {"free ports, previous port outside the range", 0, 46790, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configFile_initFromStrings(
            configFile_builtinDocument(),
            "<config><sk_conn><bind_address>127.0.0.1</bind_address><user_defined_ports>" +
                std::to_string(c.user_defined) +
                "</user_defined_ports><first_port_in_range>46710</first_port_in_range>"
                "<number_of_ports_in_range>5</number_of_ports_in_range></sk_conn></config>");
        sk_nodeid_t own{};
        sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
        sk_nodeid_set_global_tcp_port(&own, c.previous);
        sk_nodeid_set_nodeid(&own);
        sk_fw_timer_init_function();
        ASSERT_EQ(sk_fw_connection_init_function(), 0);
        uint16_t tcp = 0;
        uint16_t udp = 0;
        sk_nodeid_get_global_tcp_port(nullptr, &tcp);
        sk_nodeid_get_global_udp_port(nullptr, &udp);
        if (c.keeps_previous) {
            EXPECT_EQ(tcp, c.previous);
        } else {
            EXPECT_GE(tcp, 46710);
            EXPECT_LT(tcp, 46715);
        }
        // The UDP socket takes the same port number as the listener in every case.
        EXPECT_EQ(udp, tcp);
        sk_fw_connection_stop_function();
        sk_fw_timer_stop_function();
        sk_nodeid_forget();
        configFile_reset();
    }
}

}  // namespace
