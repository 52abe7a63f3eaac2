/*
 * Runs sk_main() to the end in the test thread. The deployment document is the built-in one edited
 * to put the store, database and log in a per-process temporary directory. Start functions
 * registered before sk_main() record their order in g_started, and the second one ends the work
 * loop. After the run, the tests read the log and the persisted node id. TearDown resets the
 * configuration paths, the log and the server-type switch so that a later sk_main() starts fresh.
 */
#include "framework/sk_main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/base/sk_lifecycle.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"

namespace fs = std::filesystem;

namespace {

// Start functions append their number here. SetUp empties it.
std::vector<int> g_started;

// Runs the whole node in this thread on a temporary database directory; the second start
// function ends the loop.
class NodeMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sk_main_test_" + std::to_string(::getpid()));
        // Leftovers from an earlier run under the same pid are removed first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        g_started.clear();
    }
    void TearDown() override {
        configFile_setDeploymentPath("");
        configFile_setUserPath("");
        configFile_reset();
        sk_log_reset();
        sk_main_allowServerTypes(false);
        fs::remove_all(dir_);
    }

    // The built-in document with the node type replaced and the storage moved to the test dir.
    void write_deployment(int node_type, const std::string& from_text = "",
                          const std::string& to_text = "") {
        std::string doc = configFile_builtinDocument();
        // A missing fragment fails the test, and only the first occurrence of a fragment is
        // replaced.
        auto replace = [&doc](const std::string& from, const std::string& to) {
            auto at = doc.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            doc.replace(at, from.size(), to);
        };
        replace("<nodeType final=\"1\">0</nodeType>",
                "<nodeType final=\"1\">" + std::to_string(node_type) + "</nodeType>");
        replace("<root final=\"0\">/var/lib/falcrin</root>",
                "<root final=\"0\">" + (dir_ / "store").string() + "</root>");
        replace("<dbroot final=\"0\">/var/lib/falcrin</dbroot>",
                "<dbroot final=\"0\">" + (dir_ / "db").string() + "/</dbroot>");
        // With the console at EMERG the test output stays quiet, while DEBUG at the global and
        // file levels puts every line into the log file that log_text() reads.
        replace("<consolelevel final=\"0\">ERR</consolelevel>",
                "<consolelevel final=\"0\">EMERG</consolelevel>");
        replace("<globallevel final=\"0\">ERR</globallevel>",
                "<globallevel final=\"0\">DEBUG</globallevel>");
        replace("<enabled final=\"0\">1</enabled>", "<enabled final=\"0\">0</enabled>");
        replace("<filelevel final=\"0\">ERR</filelevel>",
                "<filelevel final=\"0\">DEBUG</filelevel>");
        if (!from_text.empty()) replace(from_text, to_text);
        ASSERT_TRUE(sk::pt::write_file_atomic((dir_ / "deploy.xml").string(), doc));
        configFile_setDeploymentPath((dir_ / "deploy.xml").string());
        // The user configuration points at a file that is never created.
        configFile_setUserPath((dir_ / "no-such-config.xml").string());
    }

    std::string log_text() {
        // The log lives under the db directory. A log that was never written reads as an empty
        // string.
        return sk::pt::read_file((dir_ / "db" / "skyrel.log").string()).value_or("");
    }

    fs::path dir_;
};

int first_start() {
    g_started.push_back(1);
    return 0;
}
int second_start() {
    g_started.push_back(2);
    // This ends the work loop, so sk_main() goes on to the stop chain and returns.
    sk_fw_fatalStop();
    return 0;
}

TEST_F(NodeMainTest, SuperServerRunsStartFunctionsAtOnceInRegistrationOrder) {
    write_deployment(NODEID_NODE_TYPE_SS);
    // Without this switch the node program accepts only the regular-node type.
    sk_main_allowServerTypes(true);
    sk_fw_registerStartFunction(first_start);
    sk_fw_registerStartFunction(second_start);
    EXPECT_EQ(sk_main(), 0);
    EXPECT_EQ(g_started, (std::vector<int>{1, 2}));
    std::string log = log_text();
    EXPECT_NE(log.find("Skyrel Version 4066"), std::string::npos) << log;
    EXPECT_NE(log.find("all module init functions called"), std::string::npos) << log;
    // A super server persists its id with the access address cleared.
    auto text = sk::pt::read_file((dir_ / "db" / "sk_nodeId").string());
    ASSERT_TRUE(text.has_value());
    sk_nodeid_t id{};
    ASSERT_EQ(sk_nodeid_a2b(text->c_str(), &id), NODEID_SUCCESS);
    EXPECT_EQ(sk_nodeid_get_nodetype(&id), NODEID_NODE_TYPE_SS);
    // ip starts at 1, so a get that left it untouched would fail the next expectation.
    uint32_t ip = 1;
    ASSERT_EQ(sk_nodeid_get_global_ip(&id, &ip), NODEID_SUCCESS);
    EXPECT_EQ(ip, 0u);
}

// A regular node starts discovery after status 1 and 2; its start functions wait for the answer.
// With no reachable node known (the configured super server has no address, so the alive list
// stays empty) it stops with the EMERG line instead.
TEST_F(NodeMainTest, RegularNodeReportsStartUpStatusAndStopsWithoutReachableNodes) {
    write_deployment(NODEID_NODE_TYPE_RN, "127.000.000.001:42043:42043",
                     "000.000.000.000:42043:42043");
    // The lambda captures nothing, so it converts to a plain function pointer; the static lets it
    // write the result. The value stays -100 unless the start function runs.
    static int status_at_start = -100;
    sk_fw_registerStartFunction([] {
        status_at_start = sk_getSkyrelStatus();
        return 0;
    });
    EXPECT_EQ(sk_main(), 0);
    EXPECT_EQ(status_at_start, -100);
    EXPECT_EQ(sk_getSkyrelStatus(), SKYREL_STATUS_DISCOVERY_STARTED);
    std::string log = log_text();
    EXPECT_NE(log.find("STATUS 1"), std::string::npos) << log;
    EXPECT_NE(log.find("STATUS 2"), std::string::npos);
    EXPECT_NE(log.find("Could not find any unNAT nodes, aborting"), std::string::npos);
    EXPECT_EQ(sk::pt::read_file((dir_ / "db" / "sk_nodeId").string()).value_or("").size(), 193u);
}

}  // namespace
