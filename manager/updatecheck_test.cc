// The update check against the development backend's update endpoint, with packages and a
// manager signed by tools/skyrel-sign.
#include "manager/updatecheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "manager/signature.h"
#include "manager/testsupport.h"
#include "manager/traymanager.h"

namespace skyrel::manager {
namespace {

namespace fs = std::filesystem;

// Paths given by the build: the backend binary serves update packages, and the sign script makes
// certificates, signatures and packages.
const std::string kBackend = std::string(SK_BINARY_DIR) + "/skyrel-backend";
const std::string kSign = std::string(SK_SOURCE_ROOT) + "tools/skyrel-sign";
// The installer payload, whose exact text the tests look for after extraction and inside the
// packages.
const std::string kInstaller = "#!/bin/sh\necho the Skyrel installer\n";

// Runs args[0] with args in a child process and waits for it; returns 127 when exec failed and -1
// when the child did not exit normally, for example when a signal killed it.
int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole file as bytes; an unreadable file gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes data over the file, creating it when needed.
void spit(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Only files the update check makes carry kUpdatePrefix, so anything else in the directory is
// ignored.
std::vector<fs::path> updateFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(kUpdatePrefix)) out.push_back(e.path());
    }
    return out;
}

class UpdateCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps concurrent test runs apart.
        dir_ = fs::temp_directory_path() / ("sk_mgr_update_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        const std::string d = dir_.string();
        // Two certificates: "a" signs the manager and the good package, "b" signs the other
        // package.
        ASSERT_EQ(run({"/bin/bash", kSign, "make-cert", d + "/a", "Skyrel signer"}), 0);
        ASSERT_EQ(run({"/bin/bash", kSign, "make-cert", d + "/b", "Someone else"}), 0);
        // The running manager: any executable with its signature beside it.
        spit(dir_ / "skyrelmgr", slurp("/bin/true"));
        // Writes the manager's detached signature beside it, where runUpdateCheck reads it back.
        ASSERT_EQ(run({"/bin/bash", kSign, "manager", d + "/a", d + "/skyrelmgr"}), 0);
        // The same program with no signature file: a manager that must refuse every update.
        spit(dir_ / "unsigned-mgr", slurp("/bin/true"));
        spit(dir_ / "installer", kInstaller);
        // good and other wrap the same installer, each signed with one of the two certificates.
        ASSERT_EQ(run({"/bin/bash", kSign, "package", d + "/a", d + "/installer", d + "/good"}), 0);
        ASSERT_EQ(run({"/bin/bash", kSign, "package", d + "/b", d + "/installer", d + "/other"}),
                  0);
        // Altered after signing: one byte of the installer inside the package changed.
        std::string altered = slurp(dir_ / "good");
        // The installer text lies in the clear inside the package, so changing one byte of it
        // breaks the signature.
        size_t at = altered.find("Skyrel installer");
        ASSERT_NE(at, std::string::npos);
        altered[at] = 'Z';
        spit(dir_ / "altered", altered);
        // Empty at first; serve() copies a package over it before each check.
        spit(dir_ / "served", "");

        std::string portFile = d + "/port";
        // The backend serves the "served" file as version 1.1.0.4067 for linux, picks its own port
        // and writes that port to portFile.
        server_ = fork();
        if (server_ == 0) {
            execl(kBackend.c_str(), kBackend.c_str(), "--db", (d + "/backend.db").c_str(), "serve",
                  "--listen", "127.0.0.1:0", "--port-file", portFile.c_str(), "--update-file",
                  (d + "/served").c_str(), "--update-version", "1.1.0.4067", "--update-os", "linux",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Waits up to 20 seconds for the port file, checking every 20 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(portFile) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // port_ stays 0 when the file never appeared or could not be read, and the assert then
        // reports it.
        std::ifstream(portFile) >> port_;
        ASSERT_GT(port_, 0) << "skyrel-backend did not start";
    }

    static void TearDownTestSuite() {
        // Only when the fork succeeded; waitpid after SIGTERM reaps the child.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    void SetUp() override {
        // Removes the previous test's files, so counts of update files hold for each test.
        for (const fs::path& p : updateFiles(tmp())) fs::remove(p);
    }

    // The backend's update route on the port it reported.
    static std::string base() {
        return "http://127.0.0.1:" + std::to_string(port_) + "/skyrel2/index/autoupdate";
    }
    static fs::path tmp() { return dir_ / "tmp"; }
    // Replaces the file the backend serves, so the next check downloads this package.
    static void serve(const char* package) {
        fs::copy_file(dir_ / package, dir_ / "served", fs::copy_options::overwrite_existing);
    }
    // A job for the given manager and version that downloads into tmp.
    static UpdateJob job(const char* manager = "skyrelmgr", std::string version = kFileVersion) {
        return {base(), std::move(version), (dir_ / manager).string(), tmp().string()};
    }

    static inline fs::path dir_;
    static inline pid_t server_ = -1;
    static inline int port_ = 0;
};

TEST_F(UpdateCheckTest, QueryUrlCarriesTheFourPartVersion) {
    // The version passes through unchanged; an empty base gives the local default query.
    EXPECT_EQ(updateQueryUrl("https://h/skyrel2/index/autoupdate", "1.1.0.4066"),
              "https://h/skyrel2/index/autoupdate?os=linux&version=1.1.0.4066");
    EXPECT_EQ(updateQueryUrl("", "1.1.0.4066"),
              "http://localhost/falcrin/?os=linux&version=1.1.0.4066");
}

TEST_F(UpdateCheckTest, PackageSignedLikeTheManagerIsExtracted) {
    serve("good");
    std::optional<std::string> installer = runUpdateCheck(job());
    ASSERT_TRUE(installer.has_value());
    // The installer lies in tmp under the update prefix, holds exactly the installer bytes and has
    // mode 0700.
    EXPECT_EQ(fs::path(*installer).parent_path(), tmp());
    EXPECT_TRUE(fs::path(*installer).filename().string().starts_with("skupd_"));
    EXPECT_EQ(slurp(*installer), kInstaller);
    struct stat st {};
    ASSERT_EQ(stat(installer->c_str(), &st), 0);
    // Only the permission bits are compared: read, write and execute for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the installer is left behind.
    EXPECT_EQ(updateFiles(tmp()).size(), 1u);
}

// The other signer's package is sound in itself: only the signer pin refuses it.
TEST_F(UpdateCheckTest, SignaturesVerifyAndNameTheirSigner) {
    // good and other verify on their own; the manager's signature needs the manager file as its
    // detached content.
    std::optional<VerifiedSignature> good = verifySignature(slurp(dir_ / "good"));
    std::optional<VerifiedSignature> other = verifySignature(slurp(dir_ / "other"));
    const std::string manager = (dir_ / "skyrelmgr").string();
    std::optional<VerifiedSignature> own = verifySignature(slurp(dir_ / "skyrelmgr.p7s"), &manager);
    ASSERT_TRUE(good && other && own);
    EXPECT_EQ(good->content, kInstaller);
    // The good package and the manager share a signer; the other package has a different one.
    EXPECT_EQ(good->signerDer, own->signerDer);
    EXPECT_NE(other->signerDer, own->signerDer);
    // One changed byte of content makes verification fail.
    EXPECT_FALSE(verifySignature(slurp(dir_ / "altered")));
    // A detached signature without its file, and an attached one checked as detached.
    EXPECT_FALSE(verifySignature(slurp(dir_ / "skyrelmgr.p7s")));
    EXPECT_FALSE(verifySignature(std::string()));
}

TEST_F(UpdateCheckTest, EverythingElseIsRefused) {
    struct Row {
        const char* name;
        const char* package;
        const char* manager;
        const char* version;
    };
    // Each row fails for one reason: no signature at all, the wrong signer, altered content, a
    // version the backend has nothing newer for, and a manager without its own signature.
    const Row rows[] = {
        {"unsigned package", "installer", "skyrelmgr", kFileVersion},
        {"signed by another certificate", "other", "skyrelmgr", kFileVersion},
        {"altered after signing", "altered", "skyrelmgr", kFileVersion},
        {"no update (404)", "good", "skyrelmgr", "1.1.0.4067"},
        {"manager without a signature", "good", "unsigned-mgr", kFileVersion},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        serve(r.package);
        EXPECT_FALSE(runUpdateCheck(job(r.manager, r.version)).has_value());
        // A refused check may leave its .p7m download behind, but never an extracted installer.
        for (const fs::path& p : updateFiles(tmp())) {
            EXPECT_EQ(p.extension(), ".p7m") << "an installer was extracted: " << p;
        }
    }
}

TEST_F(UpdateCheckTest, ManagerWhoseProgramNoLongerMatchesItsSignatureAcceptsNothing) {
    // A copy of the manager one byte longer, with the original signature beside it.
    const fs::path copy = dir_ / "changed-mgr";
    spit(copy, slurp(dir_ / "skyrelmgr") + "x");
    fs::copy_file(dir_ / "skyrelmgr.p7s", signaturePathFor(copy.string()),
                  fs::copy_options::overwrite_existing);
    serve("good");
    EXPECT_FALSE(runUpdateCheck(job("changed-mgr")).has_value());
}

// Runs a tray manager whose update check starts at once until the check ended; the installer
// path it reported (empty when none).
QString trayUpdate(test::RecordingServiceControl& control, test::RecordingMessages& messages,
                   const std::string& base, const fs::path& manager, const fs::path& tmp) {
    // No node URL, the backend as update endpoint, the signed manager and a delay of 0, so the
    // check starts as soon as events are processed; the tray's destructor waits for the worker
    // before returning.
    TrayManager tray(
        control, messages,
        {QString(), QString::fromStdString(base), QString::fromStdString(manager.string()),
         QString::fromStdString(tmp.string()), 0});
    QStringList finished;
    QObject::connect(&tray, &TrayManager::updateCheckFinished,
                     [&](const QString& path) { finished << path; });
    // Waits until the signal arrived once; value(0) gives an empty string if it never did.
    EXPECT_TRUE(test::waitFor([&] { return finished.size() == 1; }));
    return finished.value(0);
}

// The tray manager runs the check on its worker thread, shows the notice and runs the installer
// elevated; a refused package leads to neither.
TEST_F(UpdateCheckTest, TrayManagerOffersOnlyAVerifiedUpdate) {
    // Only the good package leads to the notice and an elevated start; the other two lead to
    // neither.
    for (const char* package : {"good", "other", "installer"}) {
        SCOPED_TRACE(package);
        serve(package);
        test::RecordingServiceControl control;
        test::RecordingMessages messages;
        const QString installer = trayUpdate(control, messages, base(), dir_ / "skyrelmgr", tmp());
        if (std::string(package) == "good") {
            ASSERT_FALSE(installer.isEmpty());
            EXPECT_EQ(messages.shown, QStringList{QLatin1String(kUpdateTitle)});
            // The recording control logs the elevated start together with the installer path.
            EXPECT_EQ(control.calls, QStringList{QStringLiteral("runElevated ") + installer});
        } else {
            EXPECT_TRUE(installer.isEmpty());
            EXPECT_TRUE(messages.shown.isEmpty());
            EXPECT_TRUE(control.calls.isEmpty());
        }
    }
}

TEST_F(UpdateCheckTest, InstallerThatCannotStartShowsTheReason) {
    serve("good");
    test::RecordingServiceControl control;
    // The elevated start fails with this reason: the check still reports the installer, and an
    // error carrying the reason follows the notice.
    control.result = {false, QStringLiteral("Not authorized.")};
    test::RecordingMessages messages;
    EXPECT_FALSE(trayUpdate(control, messages, base(), dir_ / "skyrelmgr", tmp()).isEmpty());
    EXPECT_EQ(
        messages.shown,
        (QStringList{QLatin1String(kUpdateTitle),
                     QStringLiteral("error: Cannot start process.\nReason: Not authorized.")}));
}

}  // namespace
}  // namespace skyrel::manager
