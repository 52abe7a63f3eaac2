// UPnP port mapping against a real Internet gateway device: miniupnpd in a network namespace of
// its own, reached from this namespace over a veth pair (the "LAN"). Needs root, `ip`, `nft` and
// miniupnpd (Debian's nftables flavour); skipped otherwise.
#include "framework/nat/upnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_fd.h"

namespace {

namespace fs = std::filesystem;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using Mapping = std::tuple<std::string, std::string, std::string>;  // name, external port, proto

class UpnpIgdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The prerequisites are checked before any name is set. A skipped test therefore reaches
        // TearDown with ns_ empty and igd_ at -1, and TearDown deletes nothing.
        if (::getuid() != 0 || !fs::exists("/usr/sbin/miniupnpd") || !sh("ip -V") ||
            !sh("nft --version"))
            GTEST_SKIP() << "needs root, ip, nft and miniupnpd";
        // The names come from the process id, so that runs in parallel do not collide. For
        // example, pid 123456 gives tag 3456: namespace sk_igd_3456, host interface skh3456 and
        // router interface skr3456.
        const int tag = ::getpid() % 10000;
        ns_ = "sk_igd_" + std::to_string(tag);
        host_if_ = "skh" + std::to_string(tag);
        const int subnet = 20 + ::getpid() % 200;
        lan_ = "10.77." + std::to_string(subnet) + ".";
        dir_ = fs::temp_directory_path() / ("sk_upnp_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string in_ns = "ip netns exec " + ns_ + " ";
        // A failed step returns from SetUp, and TearDown still runs. ns_ is already set at this
        // point, so TearDown removes the link and namespace made so far.
        ASSERT_TRUE(sh("ip netns add " + ns_));
        // skh<tag> stays in this namespace. Its peer skr<tag> moves into the router namespace and
        // becomes the gateway's LAN side.
        ASSERT_TRUE(
            sh("ip link add " + host_if_ + " type veth peer name skr" + std::to_string(tag)));
        ASSERT_TRUE(sh("ip link set skr" + std::to_string(tag) + " netns " + ns_));
        ASSERT_TRUE(sh("ip addr add " + lan_ + "1/24 dev " + host_if_));
        ASSERT_TRUE(sh("ip link set " + host_if_ + " up"));
        ASSERT_TRUE(sh(in_ns + "ip link set lo up"));
        ASSERT_TRUE(sh(in_ns + "ip addr add " + lan_ + "2/24 dev skr" + std::to_string(tag)));
        ASSERT_TRUE(sh(in_ns + "ip link set skr" + std::to_string(tag) + " up"));
        // The router's WAN side: a public-looking address on an isolated link.
        ASSERT_TRUE(sh(in_ns + "ip link add wan0 type veth peer name wan1"));
        ASSERT_TRUE(sh(in_ns + "ip addr add 11.22.33.44/24 dev wan0"));
        ASSERT_TRUE(sh(in_ns + "ip link set wan0 up"));
        ASSERT_TRUE(sh(in_ns + "ip link set wan1 up"));
        // The default route out of wan0 goes via another address on the WAN link's /24.
        ASSERT_TRUE(sh(in_ns + "ip route add default via 11.22.33.1 dev wan0"));
        // The gateway's firewall and NAT chains that miniupnpd fills (its nftables flavour).
        std::ofstream(dir_ / "ruleset.nft")
            << "table inet filter {\n"
               "  chain forward { type filter hook forward priority 0; policy drop; jump "
               "miniupnpd; }\n"
               "  chain miniupnpd { }\n"
               "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
               " jump prerouting_miniupnpd; }\n"
               "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
               " jump postrouting_miniupnpd; }\n"
               "  chain prerouting_miniupnpd { }\n"
               "  chain postrouting_miniupnpd { }\n"
               "}\n";
        // The ruleset is loaded inside the namespace. Its forward chain drops by default and jumps
        // into the empty miniupnpd chain, so only what miniupnpd adds there is forwarded.
        ASSERT_TRUE(sh(in_ns + "nft -f " + (dir_ / "ruleset.nft").string()));
        // miniupnpd listens on the router's LAN interface at port 5555, the port that
        // wait_for_igd() and mappings() dial. NAT-PMP is off. The permission lines let only hosts
        // of the test /24 map ports 1024-65535 and deny every other request.
        std::ofstream(dir_ / "miniupnpd.conf")
            << "ext_ifname=wan0\nlistening_ip=skr" << tag << "\nport=5555\nenable_natpmp=no\n"
            << "enable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
            << "lease_file=" << (dir_ / "leases").string() << "\n"
            << "uuid=0080342e-c377-4a21-bfa9-b7446d25379b\n"
            << "allow 1024-65535 " << lan_ << "0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        // In the child, stderr and stdout go to files under dir_, so igd_log() can show the
        // daemon's output. miniupnpd then runs inside the namespace with -d, which keeps it in the
        // foreground. If exec fails, _exit(127) ends the child without running the parent's exit
        // handlers.
        igd_ = ::fork();
        if (igd_ == 0) {
            std::string conf = (dir_ / "miniupnpd.conf").string();
            std::string pid = (dir_ / "miniupnpd.pid").string();
            std::freopen((dir_ / "miniupnpd.log").c_str(), "w", stderr);
            std::freopen((dir_ / "miniupnpd.out").c_str(), "w", stdout);
            ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
                     conf.c_str(), "-P", pid.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(wait_for_igd()) << "miniupnpd did not come up";
        // UPnP is enabled with a 1500 ms discovery delay. The multicast interface is the host's
        // LAN address lan_ + "1", so discovery goes out over the veth link to the router.
        configFile_initFromStrings(
            "<config><sk_upnp><loglevel>ERR</loglevel><enabled>1</enabled>"
            "<discoveryDelayMs>1500</discoveryDelayMs><multicastIf>" +
                lan_ + "1</multicastIf></sk_upnp></config>",
            "<config/>");
    }

    // The daemon is signalled and reaped before its namespace is deleted. igd_ > 0 leaves out both
    // a skipped SetUp (-1) and a failed fork. The node id and configuration the tests set are
    // reset, so the next test starts from a clean state.
    void TearDown() override {
        if (igd_ > 0) {
            ::kill(igd_, SIGTERM);
            ::waitpid(igd_, nullptr, 0);
        }
        if (!ns_.empty()) {
            sh("ip link del " + host_if_);
            sh("ip netns del " + ns_);
        }
        sk_nodeid_forget();
        configFile_reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Each try opens a new socket and connects to the router's port 5555. There are at most 100
    // tries, 100 ms apart, so the wait is about 10 s plus connect time. The first successful
    // connect returns true.
    bool wait_for_igd() {
        for (int i = 0; i < 100; ++i) {
            sk::pt::UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5555);
            inet_pton(AF_INET, (lan_ + "2").c_str(), &a.sin_addr);
            if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Every mapping the gateway holds, read with the library's own calls.
    std::set<Mapping> mappings() {
        std::set<Mapping> out;
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {};
        std::string root = "http://" + lan_ + "2:5555/rootDesc.xml";
        // The root description is fetched from the router. Any result other than 1 yields an empty
        // set.
        if (UPNP_GetIGDFromUrl(root.c_str(), &urls, &data, lan, sizeof lan) != 1) return out;
        // Entries are read from index 0 upward until the gateway answers an index with an error,
        // for at most 64 entries.
        for (int i = 0; i < 64; ++i) {
            char ext[6] = {}, client[16] = {}, in[6] = {}, proto[4] = {}, desc[80] = {},
                 enabled[4] = {}, rhost[64] = {}, duration[16] = {};
            const std::string index = std::to_string(i);
            if (UPNP_GetGenericPortMappingEntry(urls.controlURL, data.first.servicetype,
                                                index.c_str(), ext, client, in, proto, desc,
                                                enabled, rhost, duration) != UPNPCOMMAND_SUCCESS)
                break;
            // An entry is keyed by description, external port and protocol only, so the
            // comparisons do not depend on the internal client, the internal port or the lease
            // duration.
            out.emplace(desc, ext, proto);
        }
        // This frees what UPNP_GetIGDFromUrl filled in. The early return above has nothing to
        // free.
        FreeUPNPUrls(&urls);
        return out;
    }

    std::string igd_log() const {
        std::ifstream f(dir_ / "miniupnpd.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // The result is a regular-node id with box id bytes 0, 7 and 15 set to 0xab, `box` and 3, and
    // with `port` as both the global TCP and the global UDP port. Different `box` values give the
    // two nodes different mapping names.
    static sk_nodeid_t node(uint8_t box, uint16_t port) {
        sk_nodeid_t id{};
        sk_nodeid_create(&id, NODEID_NODE_TYPE_RN, 17);
        sk_boxid_t b{};
        b.bytes[0] = 0xab;
        b.bytes[7] = box;
        b.bytes[15] = 3;
        sk_nodeid_set_boxid(&id, &b);
        sk_nodeid_set_global_tcp_port(&id, port);
        sk_nodeid_set_global_udp_port(&id, port);
        return id;
    }

    std::string ns_, host_if_, lan_;
    fs::path dir_;
    pid_t igd_ = -1;
};

TEST_F(UpnpIgdTest, EachNodeMapsAndRemovesOnlyItsOwnPorts) {
    const sk_nodeid_t a = node(1, 42042);
    const sk_nodeid_t b = node(2, 42043);
    // The two expected names differ only in their last two characters, which match box 1 and box 2
    // passed to node().
    const std::string name_a = "Falcrin ab0000:00:000000" + std::string("01");
    const std::string name_b = "Falcrin ab0000:00:000000" + std::string("02");

    sk_nodeid_set_nodeid(&a);
    EXPECT_EQ(upnp_mappingName(), name_a);
    // With node a current, mapping gives one TCP and one UDP entry for port 42042 under a's name.
    ASSERT_EQ(upnp_port_forward(1), 0);
    EXPECT_EQ(mappings(), (std::set<Mapping>{{name_a, "42042", "TCP"}, {name_a, "42042", "UDP"}}))
        << igd_log();

    sk_nodeid_set_nodeid(&b);
    ASSERT_EQ(upnp_port_forward(1), 0);
    // A restarted node replaces its stale mappings instead of adding to them.
    sk_nodeid_set_nodeid(&a);
    // Node a maps again after node b. The gateway still holds exactly one TCP/UDP pair per node.
    ASSERT_EQ(upnp_port_forward(1), 0);
    EXPECT_EQ(mappings(), (std::set<Mapping>{{name_a, "42042", "TCP"},
                                             {name_a, "42042", "UDP"},
                                             {name_b, "42043", "TCP"},
                                             {name_b, "42043", "UDP"}}));

    // Stopping removes the own mappings and leaves the other node's alone.
    ASSERT_EQ(upnp_port_forward(0), 0);
    // Node a stops, which removes only the entries under a's name.
    EXPECT_EQ(mappings(), (std::set<Mapping>{{name_b, "42043", "TCP"}, {name_b, "42043", "UDP"}}));
}

// Configuration is reloaded after SetUp with the module disabled. Forwarding then returns -1 and
// adds no entry.
TEST_F(UpnpIgdTest, DisabledOrWithoutGatewayNothingHappens) {
    sk_nodeid_t a = node(3, 42044);
    sk_nodeid_set_nodeid(&a);
    configFile_initFromStrings("<config><sk_upnp><enabled>0</enabled></sk_upnp></config>",
                               "<config/>");
    EXPECT_EQ(upnp_port_forward(1), -1);
    EXPECT_TRUE(mappings().empty());
}

}  // namespace
