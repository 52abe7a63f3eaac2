#include "manager/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

namespace skyrel::manager {

namespace {

constexpr int kConnectTimeoutMs = 1000;
// A request longer than this is not the quit request.
constexpr qint64 kMaxRequest = 64;

}  // namespace

QString instanceSocketPath() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
    QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
    // Only characters that are safe in a file name.
    QString safe;
    for (QChar c : display) safe += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return QStringLiteral("%1/skyrelmgr-%2-%3.sock").arg(dir).arg(getuid()).arg(safe);
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath)), m_server(new QLocalServer(this)) {
    // Only this user's processes (and root, which runs the installer) may connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    if (m_lockFd >= 0) ::close(m_lockFd);
}

bool SingleInstance::claim() {
    // The lock decides, so two managers started at once cannot both win; the kernel drops it
    // when a manager ends, however it ends.
    const QByteArray lockPath = QFile::encodeName(m_path + QStringLiteral(".lock"));
    int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    // A socket file left by a manager that crashed is removed.
    QLocalServer::removeServer(m_path);
    return m_server->listen(m_path);
}

bool SingleInstance::sendQuit(const QString& socketPath) {
    QLocalSocket s;
    s.connectToServer(socketPath);
    if (!s.waitForConnected(kConnectTimeoutMs)) return false;
    s.write(kQuitRequest);
    const bool sent = s.waitForBytesWritten(kConnectTimeoutMs);
    s.disconnectFromServer();
    return sent;
}

void SingleInstance::onConnection() {
    while (QLocalSocket* s = m_server->nextPendingConnection()) {
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QLocalSocket::readyRead, this, [this, s] {
            if (s->bytesAvailable() > kMaxRequest) {
                s->abort();
                return;
            }
            if (!s->canReadLine()) return;
            const QByteArray line = s->readLine(kMaxRequest);
            if (line == kQuitRequest) emit quitRequested();
            s->disconnectFromServer();
        });
    }
}

}  // namespace skyrel::manager
