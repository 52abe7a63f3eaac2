// The Debian packages: built by scripts/package.sh from this build, their contents listed and
// checked, the node started from an unpacked package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/falcrin/falcrin_process.h"

namespace {

using namespace sk::test;
namespace fs = std::filesystem;

// Output (standard output and error) and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    // Standard error is merged into the output by appending 2>&1; the status is -1 when popen
    // fails or the command did not exit normally.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {"<popen failed>", -1};
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    const int status = ::pclose(p);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// command -v exits 0 only when the program is found on PATH.
bool have(const char* program) { return run(std::string("command -v ") + program).second == 0; }

std::vector<std::string> regular_files(const std::string& deb) {
    std::vector<std::string> files;
    // Lists the data archive of the package; a failed listing yields a single marker entry, so the
    // equality check prints dpkg's message.
    const auto [listing, rc] = run("dpkg-deb --fsys-tarfile '" + deb + "' | tar -t");
    if (rc != 0) return {"<listing failed: " + listing + ">"};
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        const std::string entry = listing.substr(pos, end - pos);
        // Entries ending in '/' are directories and are dropped; the list is sorted so the
        // comparison does not depend on archive order.
        if (!entry.empty() && entry.back() != '/') files.push_back(entry);
        pos = end + 1;
    }
    std::sort(files.begin(), files.end());
    return files;
}

class PackageTest : public ::testing::Test {
  protected:
    // The packages are built once for the whole suite; without the program or dpkg-deb, `dir_`
    // stays empty and SetUp skips every test.
    static void SetUpTestSuite() {
        if (::access(kFalcrin.c_str(), X_OK) != 0 || !have("dpkg-deb")) return;
        char tmpl[] = "/tmp/sk_package_test.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        // The macros are joined to the literals without a separator, so SK_SOURCE_ROOT must end in
        // a slash.
        const auto [out, rc] = run("bash " SK_SOURCE_ROOT "scripts/package.sh " SK_BINARY_DIR " " +
                                   (dir_ / "out").string());
        build_output_ = out;
        build_status_ = rc;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        if (dir_.empty()) GTEST_SKIP() << "falcrin is not built or dpkg-deb is missing";
        // A failed build fails each test separately, each showing the script's output.
        ASSERT_EQ(build_status_, 0) << build_output_;
    }
    static std::string deb(const std::string& name) {
        return (dir_ / "out" /
                (name + "_4.0.66_" + run("dpkg --print-architecture").first.substr(0, 5) + ".deb"))
            .string();
    }
    // Optional programs change what the packages are expected to hold, so each test checks which
    // ones were built.
    static bool built(const std::string& program) {
        return ::access((std::string(SK_BINARY_DIR) + "/" + program).c_str(), X_OK) == 0;
    }

    static inline fs::path dir_;
    static inline std::string build_output_;
    // -1 until the script has run.
    static inline int build_status_ = -1;
};

TEST_F(PackageTest, NodePackageHoldsTheProgramUnitAndConfiguration) {
    std::vector<std::string> expected = {
        "./etc/skyrel/config.xml",
        "./etc/skyrel/deployment.xml",
        "./lib/systemd/system/skyrel.service",
        "./usr/bin/falcrin",
        "./usr/share/doc/skyrel/changelog.gz",
        "./usr/share/doc/skyrel/copyright",
        "./usr/share/man/man1/falcrin.1.gz",
    };
    // Each top-level entry of falcrin_www is expected under /usr/share/skyrel/falcrin_www with the
    // same name.
    for (const auto& page : fs::directory_iterator(fs::path(SK_SOURCE_ROOT) / "falcrin_www"))
        expected.push_back("./usr/share/skyrel/falcrin_www/" + page.path().filename().string());
    if (built("skyrelmgr")) {
        expected.insert(expected.end(),
                        {"./etc/xdg/autostart/skyrelmgr.desktop", "./usr/bin/skyrelmgr",
                         "./usr/share/applications/skyrelmgr.desktop"});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(regular_files(deb("skyrel")), expected);

    const fs::path control = dir_ / "control";
    // Extracts the control files (control, conffiles, postinst, postrm) into `control`.
    ASSERT_EQ(run("dpkg-deb -e '" + deb("skyrel") + "' " + control.string()).second, 0);
    // Every file under /etc is a conffile, the manager's autostart entry included.
    EXPECT_EQ(slurp(control / "conffiles"),
              std::string("/etc/skyrel/config.xml\n/etc/skyrel/deployment.xml\n") +
                  (built("skyrelmgr") ? "/etc/xdg/autostart/skyrelmgr.desktop\n" : ""));
    const std::string fields = slurp(control / "control");
    EXPECT_NE(fields.find("Package: skyrel\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("libsystemd0"), std::string::npos) << fields;
    // The account is created on installation; user data survives removal and purge.
    EXPECT_NE(slurp(control / "postinst").find("useradd --system"), std::string::npos);
    // postinst must create the skyrel system account and a directory owned by it.
    EXPECT_NE(slurp(control / "postinst").find("install -d -o skyrel -g skyrel"),
              std::string::npos);
    // Neither the data directory nor the account is touched by postrm, so both survive removal and
    // purge.
    EXPECT_EQ(slurp(control / "postrm").find("/var/lib/falcrin"), std::string::npos);
    EXPECT_EQ(slurp(control / "postrm").find("userdel"), std::string::npos);
}

TEST_F(PackageTest, ToolsPackageHoldsTheOperatorPrograms) {
    std::vector<std::string> expected;
    // The tools package holds only the tools that were built; the test is skipped when there are
    // none.
    for (const char* tool : {"skyrel-backend", "skyrel-operator", "skyrel-pack", "skyrel-server"}) {
        if (built(tool)) expected.push_back(std::string("./usr/bin/") + tool);
    }
    if (expected.empty()) GTEST_SKIP() << "no operator tool is built";
    expected.insert(expected.end(), {"./usr/share/doc/skyrel-server-tools/changelog.gz",
                                     "./usr/share/doc/skyrel-server-tools/copyright"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(regular_files(deb("skyrel-server-tools")), expected);
}

TEST_F(PackageTest, UnpackedNodeStartsWithThePackagedConfiguration) {
    const fs::path root = dir_ / "root";
    // Unpacks the data files without installing them, so nothing on the machine changes.
    ASSERT_EQ(run("dpkg-deb -x '" + deb("skyrel") + "' " + root.string()).second, 0);

    const std::string unit = slurp(root / "lib/systemd/system/skyrel.service");
    EXPECT_NE(unit.find("ExecStart=/usr/bin/falcrin -c /etc/skyrel/config.xml -D "
                        "/etc/skyrel/deployment.xml\n"),
              std::string::npos)
        << unit;
    // The shipped deployment document is the built-in one: a packaged node behaves as built.
    EXPECT_EQ(slurp(root / "etc/skyrel/deployment.xml"), run(kFalcrin + " --print-config").first);

    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    // config.xml is a throw-away one under `work`; only the program and the deployment document
    // come from the package.
    write_throwaway_config(work);
    const std::string falcrin = (root / "usr/bin/falcrin").string();
    // The unpacked binary is given explicitly instead of the build tree's, and its lock lives in
    // `work`.
    Process node(work, "node",
                 {"-c", (work / "config.xml").string(), "-D",
                  (root / "etc/skyrel/deployment.xml").string(), "-L", work.string()},
                 {}, falcrin);
    ASSERT_TRUE(node.started());
    const auto log = [&] { return slurp(work / "db" / "skyrel.log"); };
    ASSERT_TRUE(wait_for(
        [&] { return log().find("all module init functions called") != std::string::npos; },
        std::chrono::seconds(20)))
        << node.err() << log();
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(std::chrono::seconds(5)), 0) << node.err();
}

TEST_F(PackageTest, LintianFindsNoErrors) {
    if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
    for (const char* name : {"skyrel", "skyrel-server-tools"}) {
        if (!fs::exists(deb(name))) continue;
        const auto [report, rc] = run("lintian --tag-display-limit 0 '" + deb(name) + "'");
        std::printf("lintian %s:\n%s\n", name, report.c_str());
        // lintian prints each error on a line starting with "E: "; the first search covers every
        // line but the first, and the rfind at position 0 covers the first.
        EXPECT_EQ(report.find("\nE: "), std::string::npos) << report;
        EXPECT_NE(report.rfind("E: ", 0), 0u) << report;
    }
}

// The install check builds its fresh root from the archive this machine's apt uses, whatever that
// is: here a sources list of its own, named through APT_CONFIG.
TEST(InstallCheck, TakesTheArchiveFromTheMachinesAptSources) {
    if (!have("apt-get")) GTEST_SKIP() << "apt-get is not installed";
    char tmpl[] = "/tmp/sk_apt_sources.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "parts");
    // Both lines name the same archive, one of them with a trailing slash; the expected answer is
    // that archive's URL once, without the slash.
    std::ofstream(dir / "sources.list")
        << "deb http://archive.invalid/debian bookworm-updates main\n"
           "deb http://archive.invalid/debian/ bookworm main\n";
    // APT_CONFIG points apt at this file, which replaces both the sources list and the parts
    // directory, so only the two lines above are seen.
    std::ofstream(dir / "apt.conf")
        << "Dir::Etc::sourcelist \"" << (dir / "sources.list").string()
        << "\";\nDir::Etc::sourceparts \"" << (dir / "parts").string() << "\";\n";
    // env -u drops SK_DEBIAN_MIRROR from the script's environment, so only the apt configuration
    // given here can supply the answer.
    const auto [out, rc] = run("env -u SK_DEBIAN_MIRROR APT_CONFIG=" + (dir / "apt.conf").string() +
                               " bash " SK_SOURCE_ROOT "scripts/install_check.sh --archive");
    // The directory is removed before the checks, so a failure leaves nothing behind.
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "http://archive.invalid/debian\n");
}

}  // namespace
