/*
 * Puts the node's controls in the system tray: a menu with Start, Stop and Test, the manager
 * window on a double-click, and a test window made on demand. The menu asks the service state each
 * time it is about to show, so Start and Stop match the service at that moment. The update check
 * runs once, after the configured delay, on a one-thread pool. Its result is posted back to the
 * GUI thread, where a found installer is announced and run elevated. The destructor cancels that
 * check and waits for it before deleting the windows its callback uses.
 */
#include "manager/traymanager.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include "manager/managerwindow.h"
#include "manager/messages.h"
#include "manager/pictures.h"
#include "manager/servicecontrol.h"
#include "manager/testwindow.h"
#include "manager/updatecheck.h"

namespace skyrel::manager {

TrayManager::TrayManager(ServiceControl& control, MessageSink& messages, TrayOptions options,
                         QObject* parent)
    : QObject(parent),
      m_control(control),
      m_messages(messages),
      m_options(std::move(options)),
      m_manager(new ManagerWindow(control, messages)),
      m_menu(new QMenu),
      m_startAction(m_menu->addAction(QStringLiteral("Start"))),
      m_stopAction(m_menu->addAction(QStringLiteral("Stop"))),
      m_tray(new QSystemTrayIcon(pictureIcon(QStringLiteral("skyrelmgr")), this)) {
    // One worker thread, so update checks never run side by side.
    m_pool.setMaxThreadCount(1);
    QAction* test = m_menu->addAction(QStringLiteral("Test"));
    connect(m_startAction, &QAction::triggered, this, &TrayManager::directStart);
    connect(m_stopAction, &QAction::triggered, this, &TrayManager::directStop);
    connect(test, &QAction::triggered, this, &TrayManager::openTestWindow);
    connect(m_menu, &QMenu::aboutToShow, this, &TrayManager::updateMenu);
    connect(m_manager, &ManagerWindow::aboutRequested, this, &TrayManager::showAbout);

    m_tray->setToolTip(QStringLiteral("Skyrel v%1").arg(kBuildNumber));
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) showManager();
            });
    // Sets Start and Stop once now, before the menu is first shown.
    updateMenu();

    // A negative delay turns the update check off; zero queues it for the next pass of the event
    // loop.
    if (m_options.updateDelayMs >= 0) {
        QTimer::singleShot(m_options.updateDelayMs, this, &TrayManager::checkForUpdate);
    }
}

TrayManager::~TrayManager() {
    // Set before waiting, so a running download ends early instead of holding up the destructor.
    m_cancelUpdate = true;
    m_pool.waitForDone();
    // m_test is null when no test window was made or it was already destroyed, and deleting null
    // does nothing; the menu was made without a parent, so it is deleted here by hand.
    delete m_test.data();
    delete m_manager;
    delete m_menu;
}

void TrayManager::showTray() { m_tray->show(); }

void TrayManager::openTestWindow() {
    // A test window that was destroyed (closing it deletes it) leaves the QPointer null, so a
    // fresh one is made.
    if (!m_test) m_test = new TestWindow(m_options.nodeBaseUrl);
    // Reset before showing, so a reopened window does not show the last run's result.
    m_test->resetView();
    m_test->show();
    m_test->raise();
    m_test->activateWindow();
}

void TrayManager::showManager() { m_manager->showInFront(); }

void TrayManager::showAbout() {
    QMessageBox::about(m_manager, QStringLiteral("About skyrelmgr"),
                       QStringLiteral("skyrelmgr, Version 1.0"));
}

void TrayManager::updateMenu() {
    // When the state cannot be read (nullopt), both comparisons fail and both actions stay
    // disabled.
    const std::optional<ServiceState> state = m_control.queryState();
    m_startAction->setEnabled(state == ServiceState::Stopped);
    m_stopAction->setEnabled(state == ServiceState::Running);
}

// The menu's Start and Stop use the user's own rights; failures show in the state only.
void TrayManager::directStart() {
    m_control.start();
    m_manager->refresh();
}

void TrayManager::directStop() {
    m_control.stop();
    m_manager->refresh();
}

void TrayManager::checkForUpdate() {
    UpdateJob job{m_options.updateBaseUrl.toStdString(), kFileVersion,
                  m_options.referencePath.toStdString(), m_options.tempDir.toStdString()};
    // The job is moved into the task, so the worker reads none of the options; it shares only the
    // cancel flag with this object.
    m_pool.start([this, job = std::move(job)] {
        std::optional<std::string> installer = runUpdateCheck(job, &m_cancelUpdate);
        const QString path = installer ? QString::fromStdString(*installer) : QString();
        // Queued to the GUI thread; the destructor waits for this task, so `this` is alive.
        QMetaObject::invokeMethod(
            this,
            [this, path] {
                // The signal also fires for an empty path, so a waiter learns that a check ended
                // with nothing.
                if (!path.isEmpty()) offerUpdate(path);
                emit updateCheckFinished(path);
            },
            Qt::QueuedConnection);
    });
}

void TrayManager::offerUpdate(const QString& installer) {
    // The notice comes before the installer is started; a failed start shows its reason through
    // cannotStartText.
    m_messages.updateNotice(m_manager);
    const ControlResult result = m_control.runElevated(installer);
    if (!result.ok) m_messages.error(m_manager, cannotStartText(result.reason));
}

}  // namespace skyrel::manager
