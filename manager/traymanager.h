// The tray manager: the tray icon with its menu, the manager and test windows, the about box,
// and the update check 30 seconds after start.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <atomic>

#include "manager/testwindow.h"

class QMenu;
class QAction;
class QSystemTrayIcon;

namespace skyrel::manager {

class ManagerWindow;
class MessageSink;
class ServiceControl;

struct TrayOptions {
    // Scheme, host and port of the node's local HTTP service.
    QString nodeBaseUrl;
    // The update endpoint; empty: the local default query.
    QString updateBaseUrl;
    // The running manager's executable (its signature lies beside it).
    QString referencePath;
    QString tempDir;
    // Negative: no update check.
    int updateDelayMs;
};

class TrayManager : public QObject {
    Q_OBJECT
  public:
    // REQUIRES: `control` and `messages` outlive the manager.
    TrayManager(ServiceControl& control, MessageSink& messages, TrayOptions options,
                QObject* parent = nullptr);
    // Ends a running update check (its transfer is cancelled) before returning.
    ~TrayManager() override;

    // --- Parts (for tests)
    ManagerWindow* managerWindow() const { return m_manager; }
    TestWindow* testWindow() const { return m_test; }
    QMenu* menu() const { return m_menu; }
    QAction* startAction() const { return m_startAction; }
    QAction* stopAction() const { return m_stopAction; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }

  public slots:
    // Shows the tray icon.
    void showTray();
    // Creates the test window when there is none and shows it.
    void openTestWindow();
    void showManager();
    void showAbout();
    // Enables Start only when the service is stopped, Stop only when it is running.
    void updateMenu();
    // Starts the update check on a worker thread.
    void checkForUpdate();

  signals:
    // The update check ended: the verified installer's path, or empty.
    void updateCheckFinished(const QString& installer);

  private:
    void offerUpdate(const QString& installer);
    void directStart();
    void directStop();

    ServiceControl& m_control;
    MessageSink& m_messages;
    TrayOptions m_options;
    ManagerWindow* m_manager;
    QPointer<TestWindow> m_test;
    QMenu* m_menu;
    QAction* m_startAction;
    QAction* m_stopAction;
    QSystemTrayIcon* m_tray;
    std::atomic<bool> m_cancelUpdate{false};
    // Last member: its destructor waits for the update check, while everything it uses lives.
    QThreadPool m_pool;
};

}  // namespace skyrel::manager
