// One manager per desktop session, and the quit request, with the real skyrelmgr program.
#include "manager/singleinstance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>

#include "manager/testsupport.h"

namespace skyrel::manager {
namespace {

namespace fs = std::filesystem;

// SK_BINARY_DIR is pasted into the literal, so the test runs the built manager program as a child
// process.
const QString kManager = QStringLiteral(SK_BINARY_DIR "/skyrelmgr");

TEST(SingleInstance, SecondManagerExitsAndQuitRequestEndsTheFirst) {
    const fs::path dir = fs::temp_directory_path() / ("sk_mgr_single_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Pointing XDG_RUNTIME_DIR at the private directory puts the socket and its lock file there,
    // apart from any real session.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(dir.string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // instanceSocketPath replaces every character that is not a letter or digit with an
    // underscore, so ":77" becomes "_77" in the expected socket name.
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":77"));
    const QString socket = QString::fromStdString(dir.string()) + QStringLiteral("/skyrelmgr-") +
                           QString::number(getuid()) + QStringLiteral("-_77.sock");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(kManager, {});
    ASSERT_TRUE(first.waitForStarted());
    // The socket file appears only once claim() has taken the lock and started listening.
    ASSERT_TRUE(test::waitFor([&] { return QFileInfo::exists(socket); }));

    // Anything but the quit request is ignored.
    {
        // The client is closed at the end of this block, and the first manager must keep running
        // after the unrecognised line.
        QLocalSocket s;
        s.connectToServer(socket);
        ASSERT_TRUE(s.waitForConnected(2000));
        s.write("hello\n");
        ASSERT_TRUE(s.waitForBytesWritten(2000));
    }
    QProcess second;
    second.setProcessEnvironment(env);
    // "-t" would open the test window, but claim() fails on the held lock first, so this manager
    // ends with code 0.
    second.start(kManager, {QStringLiteral("-t")});
    ASSERT_TRUE(second.waitForFinished(20'000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The first manager is still running, so the "hello" line did not count as a quit request.
    EXPECT_EQ(first.state(), QProcess::Running);

    EXPECT_TRUE(SingleInstance::sendQuit(socket));
    ASSERT_TRUE(first.waitForFinished(20'000));
    EXPECT_EQ(first.exitCode(), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace skyrel::manager
