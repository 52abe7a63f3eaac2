/*
 * Exercises the logging facility end to end. A fixture builds a configuration document around a
 * fresh temporary directory, sets logging up from it, registers one module handle and reads the
 * log files back. The tests cover the line format, how the global, file and module thresholds each
 * drop lines, rotation and the size cap, cutting and escaping of messages, refused level codes,
 * output masks, the alert output and an installed configuration source. TearDown resets logging
 * and configuration, so each test starts with no outputs or handles registered.
 */
#include "falcrin_net/log/log_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "falcrin_net/log/log_config.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"

namespace fs = std::filesystem;

namespace {

// Owns a temporary database directory and sets logging up from a document of its own.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name joins the process id and the test name, so tests and concurrent runs never
        // share files; remove_all first clears whatever an earlier run with the same id left.
        dir_ = fs::temp_directory_path() /
               ("sk_log_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Logging is reset first, so the file output's descriptor is closed before its directory
        // is removed.
        sk_log_reset();
        configFile_reset();
        fs::remove_all(dir_);
    }

    void init(const std::string& log_section, const std::string& module_level = "ERR") {
        // The dbroot is the temporary directory, so a relative filepath such as node.log lands
        // inside it; module sk_test takes its loglevel from `module_level`.
        std::string doc = "<config><log>" + log_section + "</log><sk_storage><dbroot>" +
                          dir_.string() + "</dbroot></sk_storage><sk_test><loglevel>" +
                          module_level + "</loglevel></sk_test></config>";
        ASSERT_EQ(configFile_initFromStrings(doc, ""), 0);
        // Reset before S_log_init so outputs and handles from an earlier init() call in the same
        // test do not stay registered; the threshold loop calls init() once per case.
        sk_log_reset();
        // Standard error is captured and discarded because S_log_init logs a FISH (2) line on the
        // global handle, which passes the console threshold ERR (4).
        testing::internal::CaptureStderr();
        S_log_init();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(sk_log_initLog(&handle_, "sk_test"), 0);
    }

    std::string file(const std::string& name) {
        // An unreadable file yields "<missing>", so a find() for expected text fails with a
        // readable message and does not stop the test.
        return sk::pt::read_file((dir_ / name).string()).value_or("<missing>");
    }

    fs::path dir_;
    // One handle per test, registered again by each init() call after sk_log_reset has forgotten
    // it.
    sk_log_info handle_;
};

TEST_F(LogTest, LineFormatAndVersionLine) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>node.log</filepath>",
        "DEBUG");
    // INFO (7) is at most the module level DEBUG (8) and the file level DEBUG, so it is written;
    // globallevel ERR governs only the global handle.
    SK_LOG(&handle_, kLogInfo, "hello %d", 7);
    std::string text = file("node.log");
    EXPECT_NE(text.find(" global FISH "), std::string::npos) << text;
    EXPECT_NE(text.find("Skyrel Version 4066"), std::string::npos);
    // The time has no zone suffix and the thread id is at least four upper-case hex digits. Only
    // the base name of the source file appears, and the function is TestBody because __func__
    // inside a TEST_F body names that method.
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d sk_test INFO \[[0-9A-F]{4,}\]\(log_client_test\.cc,\d+\)TestBody\(\): hello 7\r\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(LogTest, EachThresholdCanDropALine) {
    struct Case {
        const char* global;
        const char* file;
        const char* module;
        int level;
        bool written;
    } cases[] = {
        {.global = "ERR", .file = "DEBUG", .module = "DEBUG", .level = kLogInfo, .written = true},
        {.global = "ERR", .file = "ERR", .module = "DEBUG", .level = kLogInfo, .written = false},
        {.global = "ERR", .file = "DEBUG", .module = "ERR", .level = kLogInfo, .written = false},
        {.global = "ERR", .file = "debug", .module = "info", .level = kLogInfo, .written = true},
        {.global = "ERR", .file = "ZIRKA", .module = "DEBUG", .level = kLogErr, .written = false},
    };
    // A line passes a threshold when its level is at most that threshold. For INFO (7), file ERR
    // (4) or module ERR drops it, lower-case labels parse like upper-case ones, and a module level
    // equal to the line's level passes. ZIRKA is not among the TRACK..DEBUG labels, and with it
    // even an ERR line is expected to miss the file.
    for (const auto& c : cases) {
        init(std::string("<globallevel>") + c.global +
                 "</globallevel><consolelevel>ERR"
                 "</consolelevel><filelevel>" +
                 c.file + "</filelevel><filepath>n.log</filepath>",
             c.module);
        SK_LOG(&handle_, c.level, "marker line");
        EXPECT_EQ(file("n.log").find("marker line") != std::string::npos, c.written)
            << c.file << " " << c.module;
        // Closing the file output before removing n.log gives the next case an empty file to
        // search.
        sk_log_reset();
        fs::remove(dir_ / "n.log");
    }
}

TEST_F(LogTest, GlobalLevelGovernsTheGlobalHandle) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>DEBUG</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>n.log</filepath>");
    // Console and file take DEBUG here, so only globallevel ERR can drop the global handle's INFO
    // line.
    SK_LOG(sk_log_global(), kLogInfo, "global info");
    SK_LOG(sk_log_global(), kLogErr, "global err");
    std::string text = file("n.log");
    EXPECT_EQ(text.find("global info"), std::string::npos);
    EXPECT_NE(text.find("global err"), std::string::npos);
}

TEST_F(LogTest, RotationKeepsTheConfiguredNumberOfFiles) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>r.log</filepath><maxfiles>3</maxfiles>"
        "<maxfilesize>1</maxfilesize>",
        "DEBUG");
    // Each line is at least 145 bytes: 19 of time, 14 of " sk_test INFO ", 6 of thread id, 24 of
    // location, 12 of "TestBody(): ", 68 of message and 2 of CR LF. So at most seven fit in the
    // 1024 bytes the test allows a file, the 40 lines need at least six files, and maxfiles 3
    // forces the oldest out.
    for (int i = 0; i < 40; ++i)
        SK_LOG(&handle_, kLogInfo, "line %02d %s", i, std::string(60, 'x').c_str());
    EXPECT_TRUE(fs::exists(dir_ / "r.log"));
    EXPECT_TRUE(fs::exists(dir_ / "r.log.1"));
    EXPECT_TRUE(fs::exists(dir_ / "r.log.2"));
    // maxfiles counts the live file too, so 3 means r.log plus two numbered files.
    EXPECT_FALSE(fs::exists(dir_ / "r.log.3"));
    for (const char* name : {"r.log", "r.log.1", "r.log.2"}) {
        EXPECT_LE(fs::file_size(dir_ / name), 1024u) << name;
    }
    EXPECT_NE(file("r.log").find("line 39"), std::string::npos);
    // The oldest kept file must hold log lines, which shows that filled files were shifted into
    // it.
    EXPECT_NE(file("r.log.2").find("line"), std::string::npos);
}

TEST_F(LogTest, SingleFileStopsGrowingAtTheLimit) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>s.log</filepath><maxfiles>1</maxfiles>"
        "<maxfilesize>1</maxfilesize>",
        "DEBUG");
    // With one file, FileOutput::write drops each line that would pass the limit instead of
    // rotating, so s.log stops near 1024 bytes and no numbered file appears.
    for (int i = 0; i < 40; ++i) SK_LOG(&handle_, kLogInfo, "%s", std::string(60, 'y').c_str());
    EXPECT_LE(fs::file_size(dir_ / "s.log"), 1024u);
    EXPECT_FALSE(fs::exists(dir_ / "s.log.1"));
}

TEST_F(LogTest, OverlongMessageIsCutAndMarked) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>c.log</filepath>",
        "DEBUG");
    SK_LOG(&handle_, kLogInfo, "%s", std::string(2000, 'z').c_str());
    std::string text = file("c.log");
    // The message line is found by its module name; searching back to the preceding line feed
    // gives its start.
    auto start = text.find(" sk_test ");
    ASSERT_NE(start, std::string::npos);
    std::string line = text.substr(text.rfind('\n', start) + 1);
    // The expectations bound the cut: at least 1000 of the 2000 bytes survive, the whole line
    // stays under 1230 bytes, and it ends in "..." and a lone line feed, not CR LF.
    EXPECT_LT(line.size(), 1230u);
    EXPECT_EQ(line.substr(line.size() - 4), "...\n");
    EXPECT_NE(line.find(std::string(1000, 'z')), std::string::npos);
}

TEST_F(LogTest, ControlCharactersInAMessageCannotBreakItsLine) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>e.log</filepath>",
        "DEBUG");
    // A URL path as a client sent it, quoted in a message: its CR LF must not start a line.
    SK_LOG(&handle_, kLogNotice, "Movie request for %s from byte %d",
           "x\r\n2030-01-01T00:00:00 sk_http EMERG forged\x1b[2J\x7f", 0);
    SK_LOG(&handle_, kLogNotice, "kept\tcolumns and a trailing feed\n");
    const std::string text = file("e.log");
    // CR, LF, ESC and DEL become upper-case \xHH escapes. The forged time stamp and level
    // therefore stay inside the one line, which ends with CR LF after " from byte 0".
    EXPECT_NE(text.find("Movie request for x\\x0D\\x0A2030-01-01T00:00:00 sk_http EMERG "
                        "forged\\x1B[2J\\x7F from byte 0\r\n"),
              std::string::npos)
        << text;
    // The tab is kept, and the message's own trailing feed comes before the line's CR LF.
    EXPECT_NE(text.find("kept\tcolumns and a trailing feed\n\r\n"), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 4u) << text;  // the version line, the two messages and the kept feed

    // The escaping itself, at the edge of the buffer: an escape is never cut in half.
    struct Case {
        const char* name;
        std::string in;
        size_t size;
        std::string out;
        bool cut;
    };
    // "ab\n\rc" escapes to 11 bytes, which fit in 12, and its feed is escaped because a character
    // follows it. In "ab\x01\x02" the first escape gives 6 bytes and the second would give 10,
    // past 8, so the second is dropped whole and `cut` is set.
    const Case cases[] = {
        {"nothing to escape", "plain", 16, "plain", false},
        {"bell", std::string("a\ab"), 16, "a\\x07b", false},
        {"room for the whole escape", std::string("ab\n\rc"), 12, "ab\\x0A\\x0Dc", false},
        {"the last escape does not fit", std::string("ab\x01\x02"), 8, "ab\\x01", true},
        {"only trailing feeds", "end\n\n", 16, "end\n\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is at least `size` bytes and always large enough to hold the input itself.
        std::vector<char> buf(std::max(c.size, c.in.size() + 1), '\0');
        std::copy(c.in.begin(), c.in.end(), buf.begin());
        bool cut = false;
        const size_t n = sk_log_escapeControls(buf.data(), c.in.size(), c.size, &cut);
        EXPECT_EQ(std::string(buf.data(), n), c.out);
        EXPECT_EQ(cut, c.cut);
    }
}

TEST_F(LogTest, BadLevelCodeIsReportedAndNotLogged) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>b.log</filepath>",
        "DEBUG");
    // 10 lies past ZIRKA (9), and 0x800 and 0x1000 are not output kinds. Each code is expected to
    // be reported on standard output and kept out of the file.
    for (int code : {10, 0x805, 0x1004}) {
        testing::internal::CaptureStdout();
        sk_log(__func__, &handle_, code, __FILE__, __LINE__, "bad code");
        EXPECT_NE(testing::internal::GetCapturedStdout().find("error in input: lvlCode="),
                  std::string::npos);
    }
    EXPECT_EQ(file("b.log").find("bad code"), std::string::npos);
}

TEST_F(LogTest, OutputMaskRestrictsTheOutputs) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>m.log</filepath>",
        "DEBUG");
    // A line restricted to the debugger output goes only to standard error, although the file
    // level would take ERR.
    SK_LOG(&handle_, kLogErr | kLogOutputDebugger, "debugger only");
    SK_LOG(&handle_, kLogErr | kLogOutputFile, "file only");
    std::string text = file("m.log");
    EXPECT_EQ(text.find("debugger only"), std::string::npos);
    EXPECT_NE(text.find("file only"), std::string::npos);
}

// The alert output is a plain function pointer, so the captureless lambda that records alerts
// keeps them in this function-local static instead of a capture.
std::vector<std::string>& alerts() {
    static std::vector<std::string> seen;
    return seen;
}

TEST_F(LogTest, AlertOutputReceivesOnlyLevelOneLines) {
    init(
        "<globallevel>ERR</globallevel><consolelevel>ERR</consolelevel>"
        "<filelevel>DEBUG</filelevel><filepath>a.log</filepath>",
        "DEBUG");
    alerts().clear();
    sk_log_setAlertOutput([](const char* message) { alerts().push_back(message); });
    SK_LOG(&handle_, kLogEmerg, "lost the network %d", 1);
    // CRIT (3) is severe but not level 1, and the EMERG line masked to the file output is expected
    // not to reach the alert output either.
    SK_LOG(&handle_, kLogCrit, "critical but not shown");
    SK_LOG(&handle_, kLogEmerg | kLogOutputFile, "file only");
    sk_log_setAlertOutput(nullptr);
    SK_LOG(&handle_, kLogEmerg, "after removal");
    // The alert output receives the formatted message alone, without time, module or location.
    EXPECT_EQ(alerts(), std::vector<std::string>{"lost the network 1"});
    // With the alert output removed, level-1 lines still reach the file.
    EXPECT_NE(file("a.log").find("after removal"), std::string::npos);
}

// The log sits below the configuration and reads it only through the installed look-ups: levels,
// the file output and its size come from them, and the dbroot places a relative log path.
TEST_F(LogTest, SettingsComeFromTheInstalledConfigSource) {
    // Static because the captureless lambdas below cannot capture dir_; it is reassigned on each
    // run.
    static std::string dbroot;
    dbroot = dir_.string();
    sk_log_setConfigSource(
        [](const char* module, const char* key, std::string* out) {
            const std::string m = module, k = key;
            // Every key not listed reads as missing (-1).
            if (m == "log" && (k == "globallevel" || k == "consolelevel"))
                *out = "ERR";
            else if (m == "log" && k == "filelevel")
                *out = "DEBUG";
            else if (m == "log" && k == "filepath")
                *out = "via_source.log";
            else if (m == "sk_storage" && k == "dbroot")
                *out = dbroot;
            else if (m == "sk_src" && k == "loglevel")
                *out = "INFO";
            else
                return -1;
            return 0;
        },
        [](const char* module, const char* key, int32_t* out) {
            // Only maxfilesize has an integer value; maxfiles and every other integer key read as
            // missing.
            if (std::string(module) != "log" || std::string(key) != "maxfilesize") return -1;
            *out = 64;
            return 0;
        });
    // Logging is set up here without init(), so each setting comes from the two look-ups above.
    sk_log_reset();
    testing::internal::CaptureStderr();
    S_log_init();
    testing::internal::GetCapturedStderr();
    sk_log_info handle;
    ASSERT_EQ(sk_log_initLog(&handle, "sk_src"), 0);
    // "INFO" from sk_src/loglevel parses to 7.
    EXPECT_EQ(handle.level, kLogInfo);
    SK_LOG(&handle, kLogInfo, "through the source");
    SK_LOG(&handle, kLogDebug, "below the module level");
    // The configuration installs its own look-ups again for the tests that follow.
    sk_log_setConfigSource(configFile_getString, configFile_getInt);

    std::string text = file("via_source.log");
    EXPECT_NE(text.find("through the source"), std::string::npos) << text;
    // DEBUG (8) is above the module level 7, so this line is dropped although the file level is
    // DEBUG.
    EXPECT_EQ(text.find("below the module level"), std::string::npos) << text;
}

TEST(LogRotate, ShiftsNumberedFiles) {
    fs::path dir = fs::temp_directory_path() / ("sk_rot_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string base = (dir / "x.log").string();
    // Each numbered file holds its own suffix as text and the base file holds "cur", so after
    // rotation each file's content shows where it came from.
    for (const char* suffix : {"", ".1", ".2"}) {
        sk::pt::write_file_atomic(base + suffix, std::string_view(suffix[0] ? suffix : "cur"));
    }
    // With n = 3, the base content is expected in .1, the old .1 content in .2, and nothing at the
    // base path.
    S_logRotate(base.c_str(), 3);
    EXPECT_EQ(sk::pt::read_file(base + ".1").value_or(""), "cur");
    EXPECT_EQ(sk::pt::read_file(base + ".2").value_or(""), ".1");
    EXPECT_FALSE(fs::exists(base));
    fs::remove_all(dir);
}

}  // namespace
