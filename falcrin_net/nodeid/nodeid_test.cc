/*
 * Checks the node id module through its public functions: field offsets and byte order, selector
 * copies, range checks, the own id used when nullptr is passed, box ids, the 193-character text
 * form in both directions, and start-up with the node id file. Each test runs in NodeIdTest, which
 * gives it a fresh temporary database root named in a configuration built from a string, log
 * output it can capture from standard error, and no own id. Tests build records with sample_id()
 * or sk_nodeid_create(), compare whole records with ==, and check failures by the text they log.
 * The text form tests edit kSampleText at fixed character positions, so they depend on its layout.
 */
#include "falcrin_net/nodeid/nodeid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"

namespace {

namespace L = sk_nodeid_layout;

// Configuration values a test can vary. An empty optional leaves its element out of the document,
// which is how tests make nodeType or netId unset. The defaults (net id 17, regular node) match
// sample_id(), so a stored sample is accepted unless a test changes one of them.
struct ConfigValues {
    std::string dbroot = {};  // empty: the fixture's directory
    std::optional<int> netid = 17;
    std::optional<int> node_type = 0;
};

// Builds the XML text that configFile_initFromStrings reads: DEBUG log levels, the database root,
// and the sk_nodeid module's netId and nodeType elements when set. For {.netid = 18, .node_type =
// std::nullopt} the sk_nodeid element holds the log level and a netId element of 18 only.
std::string config_document(const ConfigValues& v) {
    std::string netid =
        v.netid ? "<netId final=\"0\">" + std::to_string(*v.netid) + "</netId>" : "";
    std::string type =
        v.node_type ? "<nodeType final=\"0\">" + std::to_string(*v.node_type) + "</nodeType>" : "";
    return R"(<config>
      <log><globallevel final="0">DEBUG</globallevel>
           <consolelevel final="0">DEBUG</consolelevel></log>
      <sk_util><loglevel final="0">DEBUG</loglevel></sk_util>
      <sk_storage><dbroot final="0">)" +
           v.dbroot + R"(</dbroot></sk_storage>
      <sk_nodeid><loglevel final="0">DEBUG</loglevel>)" +
           netid + type + "</sk_nodeid></config>";
}

// Owns a temporary database root, a configuration naming it, logging to standard error at
// DEBUG (so lines can be read back) and a forgotten own id.
class NodeIdTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in the array in place, so dir_ is taken from pattern only after
    // the call succeeded; a failed ASSERT here stops the test before any node id call.
    void SetUp() override {
        char pattern[] = "/tmp/nodeid_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The configuration has to exist before sk_nodeid_init, which reads the database root and
        // the sk_nodeid values from it.
        configure({.dbroot = dir_});
        sk_nodeid_forget();
        // Registers the module's log handle; every test starts from no own id.
        bool changed = false;
        ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS);
        sk_nodeid_forget();
        // The init above also wrote a node id file. Removing it means each test starts without a
        // stored id, so an init inside a test takes the first-start path.
        std::filesystem::remove(file_path());
    }

    // Forgets the own id before the log and configuration are reset, then deletes the whole
    // directory along with any node id file the test wrote.
    void TearDown() override {
        sk_nodeid_forget();
        sk_log_reset();
        configFile_reset();
        std::filesystem::remove_all(dir_);
    }

    // Takes effect at once: a test can switch configuration between calls, and
    // sk_nodeid_get_nodetype(nullptr) and sk_nodeid_init read the newest document. An empty dbroot
    // is replaced with dir_ so the node id file stays in the fixture directory.
    void configure(ConfigValues values) {
        if (values.dbroot.empty()) values.dbroot = dir_;
        ASSERT_EQ(configFile_initFromStrings(config_document(values), ""), 0);
        sk_log_reset();
        S_log_init();
    }

    // Where the node id file lies inside the database root; the start-up tests read files from
    // here and plant their own.
    std::string file_path() const { return dir_ + "/sk_nodeId"; }

    // Returns what f wrote to standard error, which holds the log lines because the fixture sends
    // them there. An ASSERT inside f returns only from f, so the capture is still ended and
    // returned.
    static std::string logged_by(const std::function<void()>& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    static bool contains(const std::string& log, const std::string& text) {
        return log.find(text) != std::string::npos;
    }

    // Text form of id as a string of ASCII_NODEID_SIZE characters; the buffer has room for the
    // terminator that b2a writes.
    static std::string text_of(const sk_nodeid_t& id) {
        char text[ASCII_NODEID_SIZE + 1];
        EXPECT_EQ(sk_nodeid_b2a(&id, text), NODEID_SUCCESS);
        return text;
    }

    std::string dir_;
};

// The low nibble of the last byte is 3, the kind sk_boxid_createIntermediate gives, so kBox is
// valid. Start-up tests check that a replaced box id differs from it.
constexpr sk_boxid_t kBox = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22,
                              0x33, 0x44, 0x55, 0x66, 0x73}};

// A regular node with every field set to something recognisable.
sk_nodeid_t sample_id() {
    // create supplies the defaults (RN, trust 12, access UDP 42042, code 5 and 4066); the setters
    // below fill in the rest. The text form of the result is kSampleText, as TextFormOfASample
    // checks.
    sk_nodeid_t id{};
    EXPECT_EQ(sk_nodeid_create(&id, NODEID_NODE_TYPE_RN, 17), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_boxid(&id, &kBox), NODEID_SUCCESS);
    // Edge values: prox16b at its 16-bit maximum, prox32 above the signed 32-bit range, latitude
    // -1 giving a negative coordinate text and longitude 0 a positive one.
    sk_nodeid_proximity_t prox = {.country = {'S', 'E'},
                                  .prox16a = 258,
                                  .prox32 = 4000000000u,
                                  .prox16b = 65535,
                                  .isp = {'T', 'E', 'L', 'I', 'A'},
                                  .longitude = 0,
                                  .latitude = -1};
    EXPECT_EQ(sk_nodeid_set_proximity(&id, prox), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_global_ip(&id, 0x0A000001), NODEID_SUCCESS);
    // Flags 1 appears as "NATed" in the text form.
    EXPECT_EQ(sk_nodeid_set_global_ip_flags(&id, 1), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_mediator_ip(&id, 0xC0A801C8), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_mediator_tcp_port(&id, 42043), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_mediator_udp_port(&id, 42044), NODEID_SUCCESS);
    return id;
}

// '=' separates groups, ':' and '.' separate parts within them. Character positions the tests use:
// box id 3-20, country 22-23, ISP 48-52, longitude 54-62, latitude 64-71, net id 73-77, node type
// 79-80, flags 82-86, access IP 88-102, access TCP port 104-108, reserved stars 144-160, code
// group 162-169, second box id half 171-186, trust level 188-189, net measurement 191-192.
constexpr const char* kSampleText =
    "01=012345:67:89abcdef="
    "SE:00258:4000000000:65535:TELIA:0000.0027:-00.0014="
    "00017=RN=NATed:"
    "010.000.000.001:00000:42042="
    "192.168.001.200:42043:42044="
    "*****************="
    "05:04066="
    "0011223344556673="
    "12=01";

// --- Creation and fields

TEST_F(NodeIdTest, CreateSetsTheFieldsOfEachType) {
    // Per type, create differs only in these three values; every other byte is the same for all
    // types.
    struct Case {
        int type;
        uint16_t tcp_port;
        int trust;
    };
    const Case cases[] = {
        {.type = NODEID_NODE_TYPE_RN, .tcp_port = 0, .trust = 12},
        {.type = NODEID_NODE_TYPE_BS, .tcp_port = 42042, .trust = 2},
        {.type = NODEID_NODE_TYPE_SS, .tcp_port = 42042, .trust = 1},
    };
    for (const Case& c : cases) {
        sk_nodeid_t id;
        // Filling with 0xEE shows that create writes every byte, not only the fields it sets.
        std::memset(&id, 0xEE, sizeof id);
        ASSERT_EQ(sk_nodeid_create(&id, c.type, 4321), NODEID_SUCCESS);
        sk_nodeid_t expected{};
        expected.bytes[L::kVersion] = 1;
        // 4321 is 0x10E1, so the net id bytes are 0x10 and 0xE1 in network order.
        expected.bytes[L::kNetId] = 4321 >> 8;
        expected.bytes[L::kNetId + 1] = 4321 & 0xFF;
        // Type in the high nibble and flags 0 in the low one: BS gives 0x10, SS 0x20.
        expected.bytes[L::kTypeAndFlags] = static_cast<uint8_t>(c.type << 4);
        expected.bytes[L::kAccessTcpPort] = c.tcp_port >> 8;
        expected.bytes[L::kAccessTcpPort + 1] = c.tcp_port & 0xFF;
        expected.bytes[L::kAccessUdpPort] = 42042 >> 8;
        expected.bytes[L::kAccessUdpPort + 1] = 42042 & 0xFF;
        expected.bytes[L::kCode] = 5;
        expected.bytes[L::kCodeNumber] = 4066 >> 8;
        expected.bytes[L::kCodeNumber + 1] = 4066 & 0xFF;
        // Trust is stored minus one in the high nibble, so RN's 12 gives 0xB0; net measurement 1
        // stores 0 in the low nibble.
        expected.bytes[L::kTrustAndMeasurement] = static_cast<uint8_t>((c.trust - 1) << 4);
        EXPECT_EQ(id, expected) << c.type;
        EXPECT_EQ(sk_nodeid_get_trustlevel(&id), c.trust);
        EXPECT_EQ(sk_nodeid_get_netmeasurement(&id), 1);
    }

    sk_nodeid_t id{};
    // Type 3, the reserved value, is refused by create.
    std::string log = logged_by([&] { EXPECT_EQ(sk_nodeid_create(&id, 3, 0), NODEID_FAILURE); });
    EXPECT_TRUE(contains(log, "invalid node type 3")) << log;
}

TEST_F(NodeIdTest, NamedFieldsLandInTheirBytesInNetworkOrder) {
    sk_nodeid_t id{};
    // Every value has distinct bytes, so a field written at the wrong offset or in host order
    // shows up in the byte checks below.
    ASSERT_EQ(sk_nodeid_set_version(&id, 0x7A), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_global_ip(&id, 0x0A0B0C0D), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_global_tcp_port(&id, 0x1112), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_global_udp_port(&id, 0x1314), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_mediator_ip(&id, 0x21222324), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_mediator_tcp_port(&id, 0x2526), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_mediator_udp_port(&id, 0x2728), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_netid(&id, 0x3132), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_nodetype(&id, NODEID_NODE_TYPE_SS), NODEID_SUCCESS);
    // Set after the node type, whose SS nibble must survive: the shared byte becomes 0x21.
    ASSERT_EQ(sk_nodeid_set_global_ip_flags(&id, 1), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_trustlevel(&id, 5), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_netmeasurement(&id, 10), NODEID_SUCCESS);

    struct Bytes {
        std::size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Access IP and both access ports are contiguous, as are the mediator IP and ports, so each
    // group is checked as one run of 8 bytes. Trust 5 and measurement 10 are stored as nibbles 4
    // and 9, hence 0x49.
    const Bytes expected[] = {
        {L::kVersion, {0x7A}},
        {L::kAccessIp, {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x12, 0x13, 0x14}},
        {L::kMediatorIp, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
        {L::kNetId, {0x31, 0x32}},
        {L::kTypeAndFlags, {0x21}},
        {L::kTrustAndMeasurement, {0x49}},
    };
    for (const Bytes& e : expected) {
        EXPECT_EQ(std::vector<uint8_t>(id.bytes + e.offset, id.bytes + e.offset + e.bytes.size()),
                  e.bytes)
            << e.offset;
    }

    uint8_t version = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    int flags = -1;
    EXPECT_EQ(sk_nodeid_get_version(&id, &version), NODEID_SUCCESS);
    EXPECT_EQ(version, 0x7A);
    EXPECT_EQ(sk_nodeid_get_global_ip(&id, &ip), NODEID_SUCCESS);
    EXPECT_EQ(ip, 0x0A0B0C0Du);
    EXPECT_EQ(sk_nodeid_get_global_tcp_port(&id, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0x1112);
    EXPECT_EQ(sk_nodeid_get_global_udp_port(&id, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0x1314);
    EXPECT_EQ(sk_nodeid_get_mediator_ip(&id, &ip), NODEID_SUCCESS);
    EXPECT_EQ(ip, 0x21222324u);
    EXPECT_EQ(sk_nodeid_get_mediator_tcp_port(&id, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0x2526);
    EXPECT_EQ(sk_nodeid_get_mediator_udp_port(&id, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0x2728);
    // The net id getter takes a uint16_t, so the port variable is reused for it.
    EXPECT_EQ(sk_nodeid_get_netid(&id, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0x3132);
    EXPECT_EQ(sk_nodeid_get_global_ip_flags(&id, &flags), NODEID_SUCCESS);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(sk_nodeid_get_nodetype(&id), NODEID_NODE_TYPE_SS);
    EXPECT_EQ(sk_nodeid_get_trustlevel(&id), 5);
    EXPECT_EQ(sk_nodeid_get_netmeasurement(&id), 10);
}

TEST_F(NodeIdTest, SelectorsCopyRawBytes) {
    sk_nodeid_t id = sample_id();
    struct Case {
        int field;
        std::size_t size;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {.field = NODEID_FIELD_VERSION, .size = 1, .bytes = {0x01}},
        {.field = kNodeIdFieldBoxIdFirst,
         .size = 8,
         .bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {.field = NODEID_FIELD_PROXIMITY_ISP, .size = 5, .bytes = {'T', 'E', 'L', 'I', 'A'}},
        {.field = NODEID_FIELD_PROXIMITY_LATITUDE, .size = 2, .bytes = {0xFF, 0xFF}},
        {.field = NODEID_FIELD_NODETYPE, .size = 1, .bytes = {0}},
        {.field = kNodeIdFieldAccess,
         .size = 9,
         .bytes = {0x01, 10, 0, 0, 1, 0x00, 0x00, 0xA4, 0x3A}},
        {.field = NODEID_FIELD_ACCESS_IP_FLAGS, .size = 1, .bytes = {1}},
        {.field = NODEID_FIELD_MEDIATOR_UDP_PORT, .size = 2, .bytes = {0xA4, 0x3C}},
        {.field = kNodeIdFieldCodeGroup, .size = 3, .bytes = {5, 0x0F, 0xE2}},
        {.field = NODEID_FIELD_TRUSTLEVEL, .size = 1, .bytes = {11}},
        {.field = NODEID_FIELD_NETMEASUREMENT, .size = 1, .bytes = {0}},
    };
    for (const Case& c : cases) {
        // The vector gets exactly the size the selector reports, so get and set are called with
        // just enough room.
        ASSERT_EQ(sk_nodeid_fieldSize(c.field), c.size) << c.field;
        std::vector<uint8_t> out(c.size);
        ASSERT_EQ(sk_nodeid_get(&id, c.field, out), NODEID_SUCCESS) << c.field;
        EXPECT_EQ(out, c.bytes) << c.field;
        // Setting what was read changes nothing.
        sk_nodeid_t copy = id;
        ASSERT_EQ(sk_nodeid_set(&copy, c.field, out), NODEID_SUCCESS) << c.field;
        EXPECT_EQ(copy, id) << c.field;
    }

    // The access field carries the flags nibble but leaves the node type nibble alone.
    ASSERT_EQ(sk_nodeid_set_nodetype(&id, NODEID_NODE_TYPE_BS), NODEID_SUCCESS);
    // Byte 0 carries the flags in its low nibble; its high nibble 0xF is ignored, so with type BS
    // the shared byte becomes 0x10, not 0xF0.
    const uint8_t access[9] = {0xF0, 1, 2, 3, 4, 0, 5, 0, 6};
    ASSERT_EQ(sk_nodeid_set(&id, kNodeIdFieldAccess, access), NODEID_SUCCESS);
    EXPECT_EQ(id.bytes[L::kTypeAndFlags], 0x10);
    EXPECT_EQ(id.bytes[L::kAccessIp + 3], 4);

    // A buffer smaller than the field is refused.
    uint8_t small[1];
    // The access IP field is 4 bytes, so a one-byte span fails in both directions.
    EXPECT_EQ(sk_nodeid_get(&id, NODEID_FIELD_ACCESS_IP, small), NODEID_FAILURE);
    EXPECT_EQ(sk_nodeid_set(&id, NODEID_FIELD_ACCESS_IP, small), NODEID_FAILURE);
}

TEST_F(NodeIdTest, SelectorsThatSelectNothing) {
    sk_nodeid_t id = sample_id();
    const sk_nodeid_t before = id;
    // 2 and 23 are gaps inside 1..29, while -1, 0, 30 and 1000 lie outside it. Each must log at
    // EMERG and leave the record as it was, which is checked after the loop.
    for (int field : {-1, 0, 2, 23, 30, 1000}) {
        EXPECT_EQ(sk_nodeid_fieldSize(field), 0u);
        // A buffer the size of the whole record shows that the failure comes from the selector,
        // not from too little room.
        uint8_t buffer[NODEID_SIZE] = {};
        std::string log = logged_by([&] {
            EXPECT_EQ(sk_nodeid_get(&id, field, buffer), NODEID_FAILURE);
            EXPECT_EQ(sk_nodeid_set(&id, field, buffer), NODEID_FAILURE);
        });
        EXPECT_TRUE(contains(log, "EMERG")) << log;
        EXPECT_TRUE(contains(log, "!!!impossible!!!")) << log;
    }
    EXPECT_EQ(id, before);
}

TEST_F(NodeIdTest, RangeCheckedSetters) {
    struct Case {
        std::function<int(sk_nodeid_t*)> set;
        bool ok;
        const char* message;
    };
    // Each setter is tried at the edges of its range: flags 0..1, type 0..2, trust and net
    // measurement 1..16. Each refused value must appear in the logged message.
    const Case cases[] = {
        {[](sk_nodeid_t* id) { return sk_nodeid_set_global_ip_flags(id, 0); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_global_ip_flags(id, 1); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_global_ip_flags(id, 2); }, false,
         "global ip flags 2"},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_global_ip_flags(id, -1); }, false,
         "global ip flags -1"},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_nodetype(id, 2); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_nodetype(id, 3); }, false,
         "invalid node type 3"},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_trustlevel(id, 1); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_trustlevel(id, 16); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_trustlevel(id, 0); }, false,
         "trust level 0 out of range."},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_trustlevel(id, 17); }, false,
         "trust level 17 out of range."},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_netmeasurement(id, 16); }, true, nullptr},
        {[](sk_nodeid_t* id) { return sk_nodeid_set_netmeasurement(id, 0); }, false,
         "net measurement 0 out of range."},
    };
    for (const Case& c : cases) {
        // A fresh sample for each case, so a refused value cannot affect the next case.
        sk_nodeid_t id = sample_id();
        std::string log;
        log = logged_by([&] { EXPECT_EQ(c.set(&id), c.ok ? NODEID_SUCCESS : NODEID_FAILURE); });
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(log, c.message)) << log;
        }
    }
}

TEST_F(NodeIdTest, TrustLevelAndNetMeasurementNibbles) {
    sk_nodeid_t id = sample_id();
    ASSERT_EQ(sk_nodeid_set_trustlevel(&id, 16), NODEID_SUCCESS);
    // Level 16 is stored as 15, the largest value a nibble holds.
    EXPECT_EQ(id.bytes[L::kTrustAndMeasurement] >> 4, 15);
    EXPECT_EQ(sk_nodeid_get_trustlevel(&id), 16);

    // A refused trust level leaves the stored one.
    ASSERT_EQ(sk_nodeid_set_trustlevel(&id, 7), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_trustlevel(&id, 0), NODEID_FAILURE);
    EXPECT_EQ(sk_nodeid_set_trustlevel(&id, 17), NODEID_FAILURE);
    EXPECT_EQ(sk_nodeid_get_trustlevel(&id), 7);

    // A refused net measurement reads 16 afterwards; the trust level is untouched.
    ASSERT_EQ(sk_nodeid_set_netmeasurement(&id, 3), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_set_netmeasurement(&id, 99), NODEID_FAILURE);
    EXPECT_EQ(sk_nodeid_get_netmeasurement(&id), 16);
    EXPECT_EQ(sk_nodeid_get_trustlevel(&id), 7);
}

TEST_F(NodeIdTest, NodeTypeNibbleAboveTwoReadsReserved) {
    sk_nodeid_t id = sample_id();
    // Only the high nibble is set; every value from 3 to 15 reads as NODEID_NODE_TYPE_RESERVED.
    for (uint8_t nibble : {3, 7, 15}) {
        id.bytes[L::kTypeAndFlags] = static_cast<uint8_t>(nibble << 4);
        EXPECT_EQ(sk_nodeid_get_nodetype(&id), NODEID_NODE_TYPE_RESERVED);
    }
}

TEST_F(NodeIdTest, NodeTypeWithoutIdIsTheConfiguredOne) {
    // With nullptr the type comes from the configuration, not from an own id, which is unset here.
    EXPECT_EQ(sk_nodeid_get_nodetype(nullptr), NODEID_NODE_TYPE_RN);
    configure({.node_type = 2});
    EXPECT_EQ(sk_nodeid_get_nodetype(nullptr), NODEID_NODE_TYPE_SS);

    configure({.node_type = 7});
    // A configured value above 2 is folded into RESERVED, as a stored nibble is.
    EXPECT_EQ(sk_nodeid_get_nodetype(nullptr), NODEID_NODE_TYPE_RESERVED);

    configure({.node_type = std::nullopt});
    std::string log =
        logged_by([] { EXPECT_EQ(sk_nodeid_get_nodetype(nullptr), NODEID_NODE_TYPE_RESERVED); });
    EXPECT_TRUE(contains(log, "EMERG")) << log;
    EXPECT_TRUE(contains(log, "unable to get nodeType, aborting!")) << log;
    bool changed = false;
    // The RESERVED value from the missing nodeType reaches init, which refuses type 3 even when
    // server types are allowed.
    log = logged_by([&] { EXPECT_EQ(sk_nodeid_init(&changed, true), NODEID_FAILURE); });
    EXPECT_TRUE(contains(log, "Invalid nodetype: 3")) << log;
}

// --- The own id

TEST_F(NodeIdTest, OperationsWithoutIdUseTheOwnId) {
    sk_nodeid_t out{};
    uint32_t ip = 0;
    EXPECT_EQ(sk_nodeid_get_nodeid(&out), NODEID_FAILURE);
    // Before an own id is set, every nullptr operation fails: the named getter and setter log
    // their field name, and the trust getter returns -1.
    std::string log = logged_by([&] {
        EXPECT_EQ(sk_nodeid_get_global_ip(nullptr, &ip), NODEID_FAILURE);
        EXPECT_EQ(sk_nodeid_set_mediator_udp_port(nullptr, 1), NODEID_FAILURE);
        EXPECT_EQ(sk_nodeid_get_trustlevel(nullptr), NODEID_TRUST_LEVEL_INVALID);
    });
    EXPECT_TRUE(contains(log, "sk_nodeid_get(NODEID_FIELD_ACCESS_IP) failed.")) << log;
    EXPECT_TRUE(contains(log, "sk_nodeid_set(NODEID_FIELD_MEDIATOR_UDP_PORT) failed.")) << log;

    sk_nodeid_t id = sample_id();
    // From here on, nullptr reads and writes go to the stored own id; the copy taken with
    // get_nodeid shows that the writes landed.
    ASSERT_EQ(sk_nodeid_set_nodeid(&id), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_get_global_ip(nullptr, &ip), NODEID_SUCCESS);
    EXPECT_EQ(ip, 0x0A000001u);
    ASSERT_EQ(sk_nodeid_set_global_ip(nullptr, 0x7F000002), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_set_trustlevel(nullptr, 3), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_get_nodeid(&out), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_get_global_ip(&out, &ip), NODEID_SUCCESS);
    EXPECT_EQ(ip, 0x7F000002u);
    EXPECT_EQ(sk_nodeid_get_trustlevel(&out), 3);

    char text[ASCII_NODEID_SIZE + 1];
    // b2a with nullptr converts the own id, so its text must match the text of the copy.
    EXPECT_EQ(sk_nodeid_b2a(nullptr, text), NODEID_SUCCESS);
    EXPECT_EQ(std::string(text), text_of(out));

    // A null pointer as the out or in argument of the own-id functions is not read as the own id:
    // both calls fail.
    EXPECT_EQ(sk_nodeid_get_nodeid(nullptr), NODEID_FAILURE);
    EXPECT_EQ(sk_nodeid_set_nodeid(nullptr), NODEID_FAILURE);
}

// --- Box id

TEST_F(NodeIdTest, BoxIdValidity) {
    struct Case {
        const char* name;
        sk_boxid_t boxid;
        bool valid;
    };
    // Words are 16 bits: the first is bytes 0-1, the fourth bytes 6-7. The kind is the low nibble
    // of byte 15, so 0xF1 is kind 1, and 0x10 is kind 0 with a byte of the second half set.
    const Case cases[] = {
        {"kind 3", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}}, true},
        {"kind 1, high nibble set", {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0xF1}}, true},
        {"kind 0, all zero", {{0}}, false},
        {"kind 0, first word zero", {{0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0}}, true},
        {"kind 0, fourth word zero", {{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, true},
        {"kind 0, no zero word", {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
        {"kind 0, second half set", {{0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0x10}}, false},
        {"kind 0, only word 2 zero", {{1, 2, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(sk_boxid_isValid(c.boxid), c.valid) << c.name;
}

TEST_F(NodeIdTest, BoxIdHashCompareAndText) {
    // The four words of kBox are 0x01234567, 0x89abcdef, 0x00112233 and 0x44556673, read
    // big-endian whatever the host order.
    EXPECT_EQ(sk_boxid_hash(kBox), 0x01234567u ^ 0x89abcdefu ^ 0x00112233u ^ 0x44556673u);
    EXPECT_EQ(sk_boxid_toHex(kBox), "0123456789abcdef0011223344556673");
    sk_boxid_t bigger = kBox;
    // Only the last byte differs, so compare has to reach all 16 bytes.
    bigger.bytes[15]++;
    EXPECT_LT(sk_boxid_compare(kBox, bigger), 0);
    EXPECT_GT(sk_boxid_compare(bigger, kBox), 0);
    EXPECT_EQ(sk_boxid_compare(kBox, kBox), 0);

    // The box id is bytes 1-8 and 51-58 of the node id.
    sk_nodeid_t id{};
    ASSERT_EQ(sk_nodeid_set_boxid(&id, &kBox), NODEID_SUCCESS);
    // First half at bytes 1-8, second half at 51-58.
    EXPECT_EQ(0, std::memcmp(id.bytes + 1, kBox.bytes, 8));
    EXPECT_EQ(0, std::memcmp(id.bytes + 51, kBox.bytes + 8, 8));
    sk_boxid_t back{};
    ASSERT_EQ(sk_nodeid_get_boxid(&id, &back), NODEID_SUCCESS);
    EXPECT_EQ(back, kBox);
}

TEST_F(NodeIdTest, RandomIntermediateBoxIds) {
    sk_boxid_t a{};
    sk_boxid_t b{};
    // Only the kind nibble is fixed and the other bits come from the random source, so two draws
    // are expected to differ.
    ASSERT_TRUE(sk_boxid_createIntermediate(&a));
    ASSERT_TRUE(sk_boxid_createIntermediate(&b));
    EXPECT_EQ(a.bytes[15] & 0x0F, 3);
    EXPECT_TRUE(sk_boxid_isValid(a));
    EXPECT_NE(a, b);
}

// --- Text form

TEST_F(NodeIdTest, TextFormOfASample) {
    sk_nodeid_t id = sample_id();
    // Two bytes more than the text and its terminator need. The last one must still be '#', which
    // shows b2a writes nothing past the terminator at index 193.
    char text[ASCII_NODEID_SIZE + 2];
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(sk_nodeid_b2a(&id, text), NODEID_SUCCESS);
    EXPECT_EQ(std::strlen(text), static_cast<std::size_t>(ASCII_NODEID_SIZE));
    EXPECT_STREQ(text, kSampleText);
    EXPECT_EQ(text[ASCII_NODEID_SIZE + 1], '#');

    sk_nodeid_t back{};
    // Parsing the text gives back the same record, byte for byte.
    ASSERT_EQ(sk_nodeid_a2b(kSampleText, &back), NODEID_SUCCESS);
    EXPECT_EQ(back, id);
}

TEST_F(NodeIdTest, CoordinateTexts) {
    struct Case {
        int16_t stored;
        const char* longitude;
        const char* latitude;
    };
    // The expected texts match printing the middle of each stored step to four decimals: longitude
    // (stored + 0.5) * 180 / 32768, latitude (stored + 0.5) * 90 / 32768. For 16384 that is
    // 90.0027 and 45.0014; for -1 it is -0.0027 and -0.0014, printed with a sign in place of a
    // leading digit.
    const Case cases[] = {
        {.stored = 0, .longitude = "0000.0027", .latitude = "000.0014"},
        {.stored = -1, .longitude = "-000.0027", .latitude = "-00.0014"},
        {.stored = 16384, .longitude = "0090.0027", .latitude = "045.0014"},
        {.stored = 32767, .longitude = "0179.9973", .latitude = "089.9986"},
        {.stored = -32768, .longitude = "-179.9973", .latitude = "-89.9986"},
    };
    for (const Case& c : cases) {
        sk_nodeid_t id = sample_id();
        sk_nodeid_proximity_t prox{};
        ASSERT_EQ(sk_nodeid_get_proximity(&id, &prox), NODEID_SUCCESS);
        // Both coordinates get the same stored value, so one row checks both widths: 9 characters
        // for longitude, 8 for latitude.
        prox.longitude = c.stored;
        prox.latitude = c.stored;
        ASSERT_EQ(sk_nodeid_set_proximity(&id, prox), NODEID_SUCCESS);
        std::string text = text_of(id);
        EXPECT_EQ(text.substr(54, 9), c.longitude) << c.stored;
        EXPECT_EQ(text.substr(64, 8), c.latitude) << c.stored;
        sk_nodeid_t back{};
        // Each text must read back to the same stored value, so the printed midpoint maps back to
        // its own step.
        ASSERT_EQ(sk_nodeid_a2b(text.c_str(), &back), NODEID_SUCCESS);
        EXPECT_EQ(back, id) << c.stored;
    }
}

TEST_F(NodeIdTest, UnprintableTextFieldsAreStars) {
    sk_nodeid_t id = sample_id();
    // Bytes 0 and 31 lie below the printable range and 128 above it, and each prints as '*'; 127
    // is printed as it is.
    id.bytes[L::kCountry] = 0;
    id.bytes[L::kIsp + 2] = 31;
    id.bytes[L::kIsp + 3] = 128;
    id.bytes[L::kIsp + 4] = 127;
    std::string text = text_of(id);
    EXPECT_EQ(text.substr(22, 2), "*E");
    EXPECT_EQ(text.substr(48, 5), "TE**\x7f");
}

TEST_F(NodeIdTest, TextFormRefusesOutOfRangeNibbles) {
    char text[ASCII_NODEID_SIZE + 1];
    sk_nodeid_t id = sample_id();
    // 0x31 is type 3 with flags 1; 0x02 below is type RN with flags 2.
    id.bytes[L::kTypeAndFlags] = 0x31;  // type 3
    EXPECT_EQ(sk_nodeid_b2a(&id, text), NODEID_FAILURE);
    id.bytes[L::kTypeAndFlags] = 0x02;  // flags 2
    EXPECT_EQ(sk_nodeid_b2a(&id, text), NODEID_FAILURE);
}

TEST_F(NodeIdTest, WrittenTextsReadBack) {
    // A fixed seed makes any failing record come back on each run; its text is printed with the
    // failure.
    std::mt19937 rng(4066);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    // Only printable country and ISP bytes are used, because other bytes print as '*' and cannot
    // be read back.
    auto printable = [&] { return static_cast<uint8_t>(32 + rng() % 96); };  // 32..127
    for (int i = 0; i < 2000; ++i) {
        sk_nodeid_t id{};
        for (uint8_t& b : id.bytes) b = byte();
        for (std::size_t k = 0; k < L::kCountrySize; ++k) id.bytes[L::kCountry + k] = printable();
        for (std::size_t k = 0; k < L::kIspSize; ++k) id.bytes[L::kIsp + k] = printable();
        // Type 0..2 and flags 0..1 are the only values b2a accepts.
        id.bytes[L::kTypeAndFlags] = static_cast<uint8_t>(((rng() % 3) << 4) | (rng() % 2));
        // Characters 144-160 are not read back (see the accepted variants), so the reserved byte
        // can only compare equal after a round trip when it is zero.
        id.bytes[L::kReserved] = 0;

        std::string text = text_of(id);
        ASSERT_EQ(text.size(), static_cast<std::size_t>(ASCII_NODEID_SIZE));
        sk_nodeid_t back{};
        ASSERT_EQ(sk_nodeid_a2b(text.c_str(), &back), NODEID_SUCCESS) << text;
        ASSERT_EQ(back, id) << text;
    }
}

TEST_F(NodeIdTest, TextRefusals) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        const char* message;
    };
    // Port 70000 and octet 256 overflow their fields; 'x' at 75 lies in the net id, 'g' at 180 in
    // the second box id half, and '+' at 54 is a sign the longitude refuses.
    std::vector<Case> cases = {
        {"192 characters", [](std::string& t) { t.pop_back(); }, ",too short, 192 long"},
        {"empty", [](std::string& t) { t.clear(); }, ",too short, 0 long"},
        {"unknown node type", [](std::string& t) { t.replace(79, 2, "XY"); },
         "Unknown nodetype: \"XY\""},
        {"port beyond 16 bits", [](std::string& t) { t.replace(104, 5, "70000"); },
         "illegal ascii node id (malformed field)"},
        {"octet beyond 255", [](std::string& t) { t.replace(88, 3, "256"); },
         "illegal ascii node id (malformed field)"},
        {"letter in net id", [](std::string& t) { t[75] = 'x'; },
         "illegal ascii node id (malformed field)"},
        {"not hex in box id", [](std::string& t) { t[180] = 'g'; },
         "illegal ascii node id (malformed field)"},
        {"bad longitude sign", [](std::string& t) { t[54] = '+'; },
         "illegal ascii node id (malformed field)"},
        {"character 72", [](std::string& t) { t[72] = '-'; },
         "illegal ascii node id (missing delimeter)"},
        {"character 170", [](std::string& t) { t[170] = '1'; },
         "illegal ascii node id (missing delimeter)"},
    };
    // Each of these positions holds '=' in kSampleText, and a ':' there is refused. Positions 72
    // and 170 are tested apart because they accept other characters, as
    // TextVariantsThatAreAccepted shows.
    for (std::size_t at : {2, 21, 78, 81, 115, 143, 187, 190}) {
        cases.push_back({"separator", [at](std::string& t) { t[at] = ':'; },
                         "illegal ascii node id (missing delimeter)"});
    }
    for (const Case& c : cases) {
        std::string text = kSampleText;
        c.edit(text);
        sk_nodeid_t target;
        // The target is filled with 0xAB and compared afterwards, which shows that a refused text
        // writes nothing into it.
        std::memset(&target, 0xAB, sizeof target);
        const sk_nodeid_t before = target;
        std::string log = logged_by(
            [&] { EXPECT_EQ(sk_nodeid_a2b(text.c_str(), &target), NODEID_FAILURE) << c.name; });
        EXPECT_TRUE(contains(log, c.message)) << c.name << ": " << log;
        EXPECT_EQ(target, before) << c.name;
    }

    sk_nodeid_t target{};
    std::string log = logged_by([&] {
        // A null text and a null target are each refused with their own message; neither stands
        // for the own id.
        EXPECT_EQ(sk_nodeid_a2b(nullptr, &target), NODEID_FAILURE);
        EXPECT_EQ(sk_nodeid_a2b(kSampleText, nullptr), NODEID_FAILURE);
    });
    EXPECT_TRUE(contains(log, "NULL ascii node id")) << log;
    EXPECT_TRUE(contains(log, "NULL binary node id")) << log;
}

TEST_F(NodeIdTest, TextVariantsThatAreAccepted) {
    const sk_nodeid_t sample = sample_id();
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        std::function<void(sk_nodeid_t&)> expect;
    };
    // ':' in place of the '=' at 72 and '0' in place of the '=' at 170 are accepted, and
    // characters past 193 and at 144-160 are ignored. An unknown flags word reads as flags 2,
    // trust "00" as nibble 0 (level 1), and net measurement 17 as nibble 15 (level 16); expect
    // turns the sample into the record each edit should give.
    const Case cases[] = {
        {"':' at 72", [](std::string& t) { t[72] = ':'; }, [](sk_nodeid_t&) {}},
        {"'0' at 170", [](std::string& t) { t[170] = '0'; }, [](sk_nodeid_t&) {}},
        {"longer text", [](std::string& t) { t += "trailing"; }, [](sk_nodeid_t&) {}},
        {"reserved not read", [](std::string& t) { t.replace(144, 17, "abcdefghijklmnopq"); },
         [](sk_nodeid_t&) {}},
        {"unknown flags", [](std::string& t) { t.replace(82, 5, "maybe"); },
         [](sk_nodeid_t& id) { id.bytes[L::kTypeAndFlags] = 0x02; }},
        {"trust level 00", [](std::string& t) { t.replace(188, 2, "00"); },
         [](sk_nodeid_t& id) { id.bytes[L::kTrustAndMeasurement] &= 0x0F; }},
        {"net measurement 17", [](std::string& t) { t.replace(191, 2, "17"); },
         [](sk_nodeid_t& id) { id.bytes[L::kTrustAndMeasurement] |= 0x0F; }},
    };
    for (const Case& c : cases) {
        std::string text = kSampleText;
        c.edit(text);
        sk_nodeid_t expected = sample;
        c.expect(expected);
        sk_nodeid_t back{};
        EXPECT_EQ(sk_nodeid_a2b(text.c_str(), &back), NODEID_SUCCESS) << c.name;
        EXPECT_EQ(back, expected) << c.name;
    }
}

// --- Start-up and the node id file

TEST_F(NodeIdTest, FirstStartWritesTheFileAndLaterStartsKeepTheBoxId) {
    // changed starts true to show that init clears it when no stored id is set aside.
    bool changed = true;
    std::string log = logged_by([&] { ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS); });
    EXPECT_FALSE(changed);
    EXPECT_TRUE(contains(log, "NetId = 17")) << log;
    // With no file left by SetUp, the log walks through the first-start path, ending in a random
    // intermediate box id.
    EXPECT_TRUE(contains(log, "Unable to acquire new Box ID from system info")) << log;
    EXPECT_TRUE(contains(log, "Unable to load old Node ID file!")) << log;
    EXPECT_TRUE(contains(log, "Creating a fresh random intermediate BoxId")) << log;
    EXPECT_TRUE(contains(log, "Using BoxID from random: ")) << log;

    sk_nodeid_t own{};
    ASSERT_EQ(sk_nodeid_get_nodeid(&own), NODEID_SUCCESS);
    std::optional<std::string> file = sk::pt::read_file(file_path());
    ASSERT_TRUE(file.has_value());
    // The file holds exactly the 193 characters, with no terminator or line end.
    EXPECT_EQ(file->size(), static_cast<std::size_t>(ASCII_NODEID_SIZE));
    EXPECT_EQ(*file, text_of(own));
    EXPECT_FALSE(std::filesystem::exists(file_path() + ".save"));

    sk_boxid_t first{};
    ASSERT_EQ(sk_nodeid_get_boxid(&own, &first), NODEID_SUCCESS);
    EXPECT_EQ(first.bytes[15] & 0x0F, 3);
    EXPECT_EQ(sk_nodeid_get_nodetype(&own), NODEID_NODE_TYPE_RN);
    uint16_t netid = 0;
    ASSERT_EQ(sk_nodeid_get_netid(&own, &netid), NODEID_SUCCESS);
    EXPECT_EQ(netid, 17);

    // Second start: the stored box id is kept.
    sk_nodeid_forget();
    // The box id is logged as the 32 hex digits of sk_boxid_toHex, which ties this log line to the
    // box id of the first start.
    log = logged_by([&] { ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS); });
    EXPECT_FALSE(changed);
    EXPECT_TRUE(contains(log, "Using BoxID from file: " + sk_boxid_toHex(first))) << log;
    sk_boxid_t second{};
    ASSERT_EQ(sk_nodeid_get_boxid(nullptr, &second), NODEID_SUCCESS);
    EXPECT_EQ(second, first);
}

// The ports of an accepted stored id are the ones the node bound last time (other nodes keep
// copies of its record); a stored id that does not fit starts from a fresh record's ports.
TEST_F(NodeIdTest, AnAcceptedStoredIdKeepsItsPorts) {
    struct Case {
        const char* name;
        ConfigValues config;
        uint16_t tcp, udp;
    };
    // The sample's net id 17 matches the default configuration, so the first case is accepted.
    // With net id 18 the stored record is set aside, and a fresh RN record gives TCP 0 and UDP
    // 42042.
    const Case cases[] = {
        {"accepted", {}, 42047, 42048},
        {"other net id", {.netid = 18}, 0, 42042},
    };
    for (const Case& c : cases) {
        sk_nodeid_t stored = sample_id();
        ASSERT_EQ(sk_nodeid_set_global_tcp_port(&stored, 42047), NODEID_SUCCESS);
        ASSERT_EQ(sk_nodeid_set_global_udp_port(&stored, 42048), NODEID_SUCCESS);
        ASSERT_TRUE(sk::pt::write_file_atomic(file_path(), text_of(stored)));
        configure(c.config);
        sk_nodeid_forget();
        // init takes a null changed pointer.
        ASSERT_EQ(sk_nodeid_init(nullptr), NODEID_SUCCESS);
        // Starting at 1, which neither expected value is, shows that both getters wrote their
        // value.
        uint16_t tcp = 1, udp = 1;
        ASSERT_EQ(sk_nodeid_get_global_tcp_port(nullptr, &tcp), NODEID_SUCCESS);
        ASSERT_EQ(sk_nodeid_get_global_udp_port(nullptr, &udp), NODEID_SUCCESS);
        EXPECT_EQ(tcp, c.tcp) << c.name;
        EXPECT_EQ(udp, c.udp) << c.name;
    }
}

TEST_F(NodeIdTest, AStoredIdThatDoesNotFitGetsANewBoxId) {
    struct Case {
        const char* name;
        std::function<void(sk_nodeid_t&)> stored_edit;
        ConfigValues config;
        const char* message;
    };
    // An all-zero box id is kind 0 with bytes 0-7 all zero, which sk_boxid_isValid refuses.
    const sk_boxid_t invalid = {{0}};
    const Case cases[] = {
        {"other net id",
         [](sk_nodeid_t&) {},
         {.netid = 18},
         "Stored Node ID has different Net ID (17) than Config File (18)"},
        {"other node type",
         [](sk_nodeid_t& id) { sk_nodeid_set_nodetype(&id, 1); },
         {},
         "Stored Node ID has different Node Type (1) than Config File (0)"},
        {"invalid box id",
         [&](sk_nodeid_t& id) { sk_nodeid_set_boxid(&id, &invalid); },
         {},
         "Stored BoxID was not valid!"},
    };
    for (const Case& c : cases) {
        sk_nodeid_t stored = sample_id();
        c.stored_edit(stored);
        ASSERT_TRUE(sk::pt::write_file_atomic(file_path(), text_of(stored)));
        configure(c.config);
        sk_nodeid_forget();

        bool changed = false;
        std::string log = logged_by([&] { ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS); });
        // Each mismatch sets changed, logs at CRIT and puts a new random intermediate box id in
        // place of kBox.
        EXPECT_TRUE(changed) << c.name;
        EXPECT_TRUE(contains(log, "CRIT")) << log;
        EXPECT_TRUE(contains(log, c.message)) << c.name << ": " << log;
        sk_boxid_t boxid{};
        ASSERT_EQ(sk_nodeid_get_boxid(nullptr, &boxid), NODEID_SUCCESS);
        EXPECT_NE(boxid, kBox) << c.name;
        EXPECT_EQ(boxid.bytes[15] & 0x0F, 3) << c.name;
        // The file now holds the new id.
        sk_nodeid_t own{};
        ASSERT_EQ(sk_nodeid_get_nodeid(&own), NODEID_SUCCESS);
        EXPECT_EQ(sk::pt::read_file(file_path()), text_of(own)) << c.name;
    }
}

TEST_F(NodeIdTest, AnUnreadableFileIsReplaced) {
    // Seven characters are fewer than a text form needs, so a2b refuses the file.
    ASSERT_TRUE(sk::pt::write_file_atomic(file_path(), std::string_view("garbage")));
    bool changed = true;
    std::string log = logged_by([&] { ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS); });
    // An unreadable file does not count as a stored id set aside, so changed ends false.
    EXPECT_FALSE(changed);
    EXPECT_TRUE(contains(log, ",too short, 7 long")) << log;
    EXPECT_TRUE(contains(log, "Unable to load old Node ID file!")) << log;
    std::optional<std::string> file = sk::pt::read_file(file_path());
    ASSERT_TRUE(file.has_value());
    sk_nodeid_t back{};
    // The garbage has been replaced by a text form that parses.
    EXPECT_EQ(sk_nodeid_a2b(file->c_str(), &back), NODEID_SUCCESS);
}

TEST_F(NodeIdTest, ConfiguredTypeAndNetId) {
    bool changed = false;
    // Without allow_server_types a BS configuration is refused, and no own id is set.
    configure({.node_type = NODEID_NODE_TYPE_BS});
    std::string log = logged_by([&] { EXPECT_EQ(sk_nodeid_init(&changed), NODEID_FAILURE); });
    EXPECT_TRUE(contains(log, "Invalid nodetype: 1")) << log;
    EXPECT_EQ(sk_nodeid_get_nodeid(nullptr), NODEID_FAILURE);

    // The server program runs buddy and super servers.
    ASSERT_EQ(sk_nodeid_init(&changed, true), NODEID_SUCCESS);
    uint16_t port = 0;
    EXPECT_EQ(sk_nodeid_get_nodetype(nullptr), NODEID_NODE_TYPE_BS);
    sk_nodeid_t own{};
    ASSERT_EQ(sk_nodeid_get_nodeid(&own), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_get_nodetype(&own), NODEID_NODE_TYPE_BS);
    // Servers get access TCP port 42042 from create, where a regular node gets 0.
    ASSERT_EQ(sk_nodeid_get_global_tcp_port(&own, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 42042);

    // Type 3 is refused even when server types are allowed.
    configure({.node_type = 3});
    EXPECT_EQ(sk_nodeid_init(&changed, true), NODEID_FAILURE);

    // The node type falls back to the default 0 here, so only the missing net id is at play; it
    // becomes 0.
    configure({.netid = std::nullopt});
    log = logged_by([&] { ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS); });
    EXPECT_TRUE(contains(log, "NetId not set - using 0 as default")) << log;
    ASSERT_EQ(sk_nodeid_get_nodeid(&own), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_get_netid(&own, &port), NODEID_SUCCESS);
    EXPECT_EQ(port, 0);
}

TEST_F(NodeIdTest, WriteStoresTheCurrentOwnId) {
    bool changed = false;
    ASSERT_EQ(sk_nodeid_init(&changed), NODEID_SUCCESS);
    // The own id changes only in memory until sk_nodeid_write is called.
    ASSERT_EQ(sk_nodeid_set_global_ip(nullptr, 0x01020304), NODEID_SUCCESS);
    ASSERT_EQ(sk_nodeid_write(), NODEID_SUCCESS);
    sk_nodeid_t own{};
    ASSERT_EQ(sk_nodeid_get_nodeid(&own), NODEID_SUCCESS);
    EXPECT_EQ(sk::pt::read_file(file_path()), text_of(own));

    // A database root that cannot be written to: the old file stays as it was.
    configure({.dbroot = dir_ + "/missing/dir"});
    // The write targets a directory that does not exist, so it fails. file_path() still names the
    // old file under dir_, which must stay unchanged.
    std::string log = logged_by([] { EXPECT_EQ(sk_nodeid_write(), NODEID_FAILURE); });
    EXPECT_TRUE(contains(log, "Error writing node ID")) << log;
    EXPECT_EQ(sk::pt::read_file(file_path()), text_of(own));

    // With no own id, the write fails already at the conversion to text.
    sk_nodeid_forget();
    log = logged_by([] { EXPECT_EQ(sk_nodeid_write(), NODEID_FAILURE); });
    EXPECT_TRUE(contains(log, "Error converting node ID to ASCII")) << log;
}

}  // namespace
