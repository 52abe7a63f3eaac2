// One manager per desktop session, and the quit request an installer sends.
//
// The first manager holds a lock file and listens on a local socket in the user's runtime
// directory; a second one cannot take the lock and exits. A client that writes "quit\n" to the
// socket makes the first manager end (the installer does this before it replaces the program).
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace skyrel::manager {

inline constexpr char kQuitRequest[] = "quit\n";

// The socket path for this user and display: $XDG_RUNTIME_DIR (else the temporary directory)
// + "/skyrelmgr-<uid>-<display>.sock".
QString instanceSocketPath();

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QString socketPath = instanceSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance; false when another one answers.
    bool claim();

    // Sends the quit request to the instance at `socketPath`; true when it was delivered.
    static bool sendQuit(const QString& socketPath);

  signals:
    void quitRequested();

  private:
    void onConnection();

    QString m_path;
    QLocalServer* m_server;
    int m_lockFd = -1;
};

}  // namespace skyrel::manager
