/*
 * Shows the state of the service that ServiceControl reports and lets the user start or stop it.
 * stateView maps a queried state to a picture name, a rich text with an inline start or stop link,
 * and which of the two buttons is enabled. refresh applies that view once at construction and then
 * on every tick of m_timer. The buttons and the text's links both lead to runElevated, which calls
 * the chosen ServiceControl operation, reports a failure through MessageSink and refreshes on
 * success. Closing only hides the dialog, so its timer keeps running and showInFront can bring it
 * back.
 */
#include "manager/managerwindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "manager/messages.h"
#include "manager/pictures.h"

namespace skyrel::manager {

namespace {

// refresh renders the pixmap at this size, the same size the label is fixed to.
constexpr int kPictureSize = 64;

// Only the text part is HTML-escaped. For example, (kTextRunning, "svcStop", "Stop") gives the
// escaped text followed by <a href="svcStop">Stop</a> the service.
QString withLink(const char* text, const char* link, const char* word) {
    return QString::fromLatin1(text).toHtmlEscaped() +
           QStringLiteral("<a href=\"%1\">%2</a> the service.")
               .arg(QLatin1String(link), QLatin1String(word));
}

}  // namespace

// Only Stopped enables Start and only Running enables Stop. The pending states, a failed query
// (nullopt) and Other show the stopped text without a link and with both buttons disabled.
StateView stateView(std::optional<ServiceState> state) {
    if (!state) return {"neutral", QLatin1String(kTextStopped), false, false};
    switch (*state) {
        case ServiceState::Stopped:
            return {"stopped", withLink(kTextStopped, "svcStart", "Start"), true, false};
        case ServiceState::StartPending:
            return {"neutral", QLatin1String(kTextStarting), false, false};
        case ServiceState::StopPending:
            return {"neutral", QLatin1String(kTextStopping), false, false};
        case ServiceState::Running:
            return {"running", withLink(kTextRunning, "svcStop", "Stop"), false, true};
        // Falls through to the return after the switch, which also catches values outside the
        // enumerators.
        case ServiceState::Other:
            break;
    }
    return {"neutral", QLatin1String(kTextStopped), false, false};
}

ManagerWindow::ManagerWindow(ServiceControl& control, MessageSink& messages, QWidget* parent)
    : QDialog(parent),
      m_control(control),
      m_messages(messages),
      m_picture(new QLabel(this)),
      m_text(new QLabel(this)),
      m_start(new QPushButton(QStringLiteral("Start"), this)),
      m_stop(new QPushButton(QStringLiteral("Stop"), this)),
      m_timer(new QTimer(this)) {
    setWindowTitle(QStringLiteral("Skyrel Manager"));
    setObjectName(QStringLiteral("managerWindow"));
    m_picture->setObjectName(QStringLiteral("statePicture"));
    m_picture->setFixedSize(kPictureSize, kPictureSize);
    m_text->setObjectName(QStringLiteral("linkText"));
    // Rich text is needed for the <a> to render. The interaction flags let a click or the keyboard
    // emit linkActivated, which openLink handles.
    m_text->setTextFormat(Qt::RichText);
    m_text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_text->setText(withLink(kTextStopped, "svcStart", "Start"));
    m_text->setMinimumWidth(220);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_stop->setObjectName(QStringLiteral("stopButton"));
    // Both buttons ask the system for authorisation.
    const QIcon shield = pictureIcon(QStringLiteral("shield"));
    m_start->setIcon(shield);
    m_stop->setIcon(shield);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));

    auto* top = new QHBoxLayout;
    top->addWidget(m_picture);
    top->addWidget(m_text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);

    connect(m_start, &QPushButton::clicked, this, &ManagerWindow::startService);
    connect(m_stop, &QPushButton::clicked, this, &ManagerWindow::stopService);
    connect(close, &QPushButton::clicked, this, &ManagerWindow::reject);
    connect(m_text, &QLabel::linkActivated, this, &ManagerWindow::openLink);
    for (const char* keys : {"Alt+?", "Alt+/"}) {
        auto* about = new QShortcut(QKeySequence(QLatin1String(keys)), this);
        connect(about, &QShortcut::activated, this, &ManagerWindow::aboutRequested);
    }

    // Runs once before the timer starts, so the real state replaces the initial text without
    // waiting kRefreshMs.
    refresh();
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &ManagerWindow::refresh);
    m_timer->start();
}

QString ManagerWindow::pictureState() const { return m_picture->property("state").toString(); }
QString ManagerWindow::linkText() const { return m_text->text(); }
bool ManagerWindow::startEnabled() const { return m_start->isEnabled(); }
bool ManagerWindow::stopEnabled() const { return m_stop->isEnabled(); }
bool ManagerWindow::refreshTimerActive() const { return m_timer->isActive(); }

void ManagerWindow::refresh() {
    const StateView view = stateView(m_control.queryState());
    // Stored next to the pixmap so that pictureState can report which picture ("stopped",
    // "running" or "neutral") is shown.
    m_picture->setProperty("state", QLatin1String(view.picture));
    m_picture->setPixmap(picture(QLatin1String(view.picture), kPictureSize));
    m_text->setText(view.text);
    m_start->setEnabled(view.startEnabled);
    m_stop->setEnabled(view.stopEnabled);
}

// adjustSize comes first so frameGeometry has its final size before centring on the primary
// screen's available area; with no screen the position is left as it is. raise and activateWindow
// then bring the dialog to the front.
void ManagerWindow::showInFront() {
    adjustSize();
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    show();
    raise();
    activateWindow();
}

// The wait cursor covers the blocking call and is restored before any error box appears. After a
// failure the view is not refreshed, so it changes only at the next timer tick.
void ManagerWindow::runElevated(ControlResult (ServiceControl::*op)()) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const ControlResult result = (m_control.*op)();
    QApplication::restoreOverrideCursor();
    if (!result.ok) {
        m_messages.error(this, cannotStartText(result.reason));
        return;
    }
    refresh();
}

void ManagerWindow::startService() { runElevated(&ServiceControl::startElevated); }
void ManagerWindow::stopService() { runElevated(&ServiceControl::stopElevated); }

// "svcStart" and "svcStop" are the hrefs built by stateView. Any other link is handed to the
// system only if it parses as a URL with a scheme, so "svcFoo" is ignored.
void ManagerWindow::openLink(const QString& link) {
    if (link == QLatin1String("svcStart")) {
        startService();
    } else if (link == QLatin1String("svcStop")) {
        stopService();
    } else if (QUrl url(link); url.isValid() && !url.scheme().isEmpty()) {
        QDesktopServices::openUrl(url);
    }
}

// Escape and Close both land here and only hide the dialog. Because done() is never called,
// neither finished() nor rejected() is emitted.
void ManagerWindow::reject() { hide(); }

}  // namespace skyrel::manager
