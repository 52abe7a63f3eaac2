// skyrelmgr: the tray manager of the Skyrel service.
//
// "-t" opens the test window at start. Settings (QSettings "skyrel"/"skyrelmgr"):
// node/url (the node's local HTTP service), update/url (the update endpoint).
#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QSystemTrayIcon>

#include "manager/messages.h"
#include "manager/servicecontrol.h"
#include "manager/singleinstance.h"
#include "manager/testwindow.h"
#include "manager/traymanager.h"
#include "manager/updatecheck.h"

using namespace skyrel::manager;

// Reads "-t", then makes sure this process is the only manager before it builds the tray.
int main(int argc, char** argv) {
    bool openTest = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "-t") openTest = true;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(kWindowTitle));
    // The manager lives in the tray, so closing the test window must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    // A second manager exits with status 0 before any window opens, so "-t" has no effect there.
    if (!instance.claim()) return 0;
    QObject::connect(&instance, &SingleInstance::quitRequested, &app, &QApplication::quit);

    QSettings settings(QStringLiteral("skyrel"), QStringLiteral("skyrelmgr"));
    // Missing keys fall back to the built-in node and update URLs.
    TrayOptions options{
        settings.value(QStringLiteral("node/url"), QLatin1String(kNodeBaseUrl)).toString(),
        settings.value(QStringLiteral("update/url"), QLatin1String(kUpdateBaseUrl)).toString(),
        QApplication::applicationFilePath(), QDir::tempPath(), kUpdateDelayMs};
    // control is declared before tray, so it is destroyed after the tray that holds a reference to
    // it.
    SystemctlControl control;
    TrayManager tray(control, boxMessages(), options);
    QApplication::setWindowIcon(tray.trayIcon()->icon());
    if (openTest) tray.openTestWindow();
    tray.showTray();
    return QApplication::exec();
}
