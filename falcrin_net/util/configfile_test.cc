/*
 * Drives the configuration through configFile_initFromStrings, using the compiled-in document or
 * small inline documents. The tests check each getter's result and whether the out value changed,
 * and capture standard error to check the reports. Since the state is one process-wide object,
 * each test either starts with configFile_initFromStrings, which resets first, or relies on the
 * fixture's reset.
 */
#include "falcrin_net/util/configfile.h"

#include <gtest/gtest.h>

#include <string>

#include "falcrin_net/base/sk_runflag.h"

namespace {

// Each entry tests one rule: a final key (storageSize), an overridable key (first_port_in_range),
// an empty element (default_timeout), a key the built-in document lacks (pruneMethod) and an empty
// text (filepath).
const char* kUserOverrides = R"(<config>
  <sk_storage><storageSize>1</storageSize></sk_storage>
  <sk_conn><first_port_in_range>50000</first_port_in_range><default_timeout/></sk_conn>
  <sk_cc><pruneMethod>2</pruneMethod></sk_cc>
  <log><filepath></filepath></log>
</config>)";

class ConfigFileTest : public ::testing::Test {
  protected:
    // The state outlives each test, so without this reset LookupBeforeInitStopsTheNode could find
    // the configuration still initialised.
    void TearDown() override { configFile_reset(); }
};

TEST_F(ConfigFileTest, UserFileOverridesOnlyWhatTheBuiltinDocumentAllows) {
    ASSERT_EQ(configFile_initFromStrings(configFile_builtinDocument(), kUserOverrides), 0);
    struct Case {
        const char* module;
        const char* key;
        int result;
        int64_t value;
    } cases[] = {
        {.module = "sk_storage", .key = "storageSize", .result = 0, .value = 10240},  // fixed
        {.module = "sk_conn", .key = "first_port_in_range", .result = 0, .value = 50000},
        {.module = "sk_conn", .key = "default_timeout", .result = 0, .value = 10000},
        {.module = "sk_cc", .key = "pruneMethod", .result = -1, .value = -5},  // user only
        {.module = "sk_nope", .key = "x", .result = -1, .value = -5},
    };
    for (const auto& c : cases) {
        // -5 is a sentinel: failing cases expect it unchanged, which shows that -1 leaves out
        // untouched.
        int64_t v = -5;
        EXPECT_EQ(configFile_getInt64(c.module, c.key, &v), c.result) << c.module << "/" << c.key;
        EXPECT_EQ(v, c.value) << c.module << "/" << c.key;
    }
    std::string path;
    ASSERT_EQ(configFile_getString("log", "filepath", &path), 0);
    EXPECT_EQ(path, "skyrel.log");  // empty user text yields the built-in value
}

TEST_F(ConfigFileTest, MalformedOrMissingUserFileLeavesBuiltinValues) {
    // An unclosed element, an empty text (no user file) and non-XML must each print a
    // "configFile_init(): " report while init still returns 0.
    for (const std::string user : {"<config><sk_conn>", "", "not xml at all"}) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(configFile_initFromStrings(configFile_builtinDocument(), user), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("configFile_init(): "), std::string::npos) << err;
        int32_t port = 0;
        ASSERT_EQ(configFile_getInt("sk_conn", "first_port_in_range", &port), 0);
        EXPECT_EQ(port, 42042);
    }
}

TEST_F(ConfigFileTest, UnparsableBuiltinDocumentFailsInit) {
    testing::internal::CaptureStderr();
    // "<config>" lacks its end tag, so the built-in parse fails and init returns -1 with the
    // system-file message.
    EXPECT_EQ(configFile_initFromStrings("<config>", ""), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ezxml_parse_file() failed for system config file"),
              std::string::npos);
}

TEST_F(ConfigFileTest, NumberConversion) {
    struct Case {
        const char* text;
        int32_t i32;
        int64_t i64;
        double d;
    } cases[] = {
        {.text = "42", .i32 = 42, .i64 = 42, .d = 42},
        {.text = "  -7xyz", .i32 = -7, .i64 = -7, .d = -7},
        {.text = "abc", .i32 = 0, .i64 = 0, .d = 0},
        {.text = "+2.5", .i32 = 2, .i64 = 2, .d = 2.5},
        {.text = "99999999999", .i32 = INT32_MAX, .i64 = 99999999999LL, .d = 99999999999.0},
    };
    // "  -7xyz": strtoll skips the blanks and stops at x, while strtod reads "+2.5" as 2.5 and the
    // integer getters stop at the dot.
    for (const auto& c : cases) {
        // The key has no final attribute and "<config/>" has no module m, so each getter reads
        // c.text from the built-in document.
        std::string doc = std::string("<config><m><k>") + c.text + "</k></m></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, "<config/>"), 0);
        int32_t i32 = 0;
        int64_t i64 = 0;
        double d = 0;
        ASSERT_EQ(configFile_getInt("m", "k", &i32), 0);
        ASSERT_EQ(configFile_getInt64("m", "k", &i64), 0);
        ASSERT_EQ(configFile_getDouble("m", "k", &d), 0);
        EXPECT_EQ(i32, c.i32) << c.text;
        EXPECT_EQ(i64, c.i64) << c.text;
        EXPECT_DOUBLE_EQ(d, c.d) << c.text;
    }
}

TEST_F(ConfigFileTest, EmptyBuiltinTextIsNoValue) {
    ASSERT_EQ(configFile_initFromStrings("<config><m><k final=\"0\"></k></m></config>",
                                         "<config><m><k>5</k></m></config>"),
              0);
    int32_t v = 9;
    // The user's 5 is ignored because the built-in text is empty, so v keeps 9.
    EXPECT_EQ(configFile_getInt("m", "k", &v), -1);
    EXPECT_EQ(v, 9);
}

TEST_F(ConfigFileTest, LookupBeforeInitStopsTheNode) {
    // Set to 1 first, so the last check shows that the fatal stop cleared it.
    sk_runFlag = 1;
    testing::internal::CaptureStderr();
    int32_t v = 0;
    EXPECT_EQ(configFile_getInt("sk_conn", "default_timeout", &v), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("without having initialized"),
              std::string::npos);
    EXPECT_EQ(sk_runFlag.load(), 0);
}

TEST_F(ConfigFileTest, BuiltinDocumentDeclaresEveryModuleLogLevel) {
    ASSERT_EQ(configFile_initFromStrings(configFile_builtinDocument(), ""), 0);
    for (const char* module :
         {"sk_api", "sk_storage", "sk_nodeid", "sk_conn", "sk_pull", "sk_push", "sk_balance",
          "sk_cc", "sk_upnp", "sk_util", "sk_timer", "sk_control", "sk_discovery", "sk_mediator",
          "sk_itree", "sk_itreeh", "initialization"}) {
        std::string level;
        EXPECT_EQ(configFile_getString(module, "loglevel", &level), 0) << module;
        EXPECT_EQ(level, "ERR") << module;
    }
    std::string closeness;
    ASSERT_EQ(configFile_getString("sk_cc", "closenessThreshold", &closeness), 0);
    int first = 0;
    int last = 0;
    // %d skips the leading blank of the untrimmed text and the fourteen %*d skip the middle
    // values, so two conversions need at least 16 numbers.
    ASSERT_EQ(std::sscanf(closeness.c_str(),
                          "%d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,%*d,"
                          "%*d,%*d,%d",
                          &first, &last),
              2);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 250);
    std::string ss;
    ASSERT_EQ(configFile_getString("sk_cc", "superServer", &ss), 0);
    // The value comes back whole and only its length is checked.
    EXPECT_EQ(ss.size(), 193u);
}

}  // namespace
