/*
 * Builds the test dialog and runs the node's bandwidth test by polling its local HTTP service on a
 * timer. startTest shows a marquee and starts the timer. On each tick the window waits for the
 * node's status to reach the ready value, asks once for the test to start, then polls for progress
 * or a verdict. m_started records that the node accepted a start and is cleared on every verdict,
 * so a close knows whether /test/stop is needed. The pictures carry a "state" property that the
 * query methods read back.
 */
#include "manager/testwindow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "manager/httpclient.h"
#include "manager/pictures.h"

namespace skyrel::manager {

namespace {

// The node answers on the loopback at once; a node that hangs must not freeze the window.
constexpr long kRequestTimeoutSec = 10;
constexpr int kPictureSize = 48;
// The node status that tick waits for before it asks for /test/start.
constexpr int kReadyStatus = 6;

// The leading decimal number of `body`, 0 when there is none.
int leadingNumber(const std::string& body) {
    bool ok = false;
    // The whole trimmed body must be an integer: "6" gives 6, while "6 OK" or no answer gives 0.
    int v = QString::fromStdString(body).trimmed().toInt(&ok);
    return ok ? v : 0;
}

}  // namespace

TestWindow::TestWindow(QString nodeBaseUrl, QWidget* parent)
    : QDialog(parent),
      m_base(std::move(nodeBaseUrl)),
      m_clientPicture(new QLabel(this)),
      m_networkPicture(new QLabel(this)),
      m_progress(new QProgressBar(this)),
      m_result(new QLabel(this)),
      m_testButton(new QPushButton(QStringLiteral("Test"), this)),
      m_timer(new QTimer(this)) {
    setWindowTitle(QStringLiteral("Skyrel Test"));
    // The dialog deletes itself once closed, so nothing may touch it after closeTest.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("testWindow"));
    // White background, black text on it.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    auto* description = new QLabel(
        QStringLiteral("Test your broadband connection and ability to communicate with Falcrin "
                       "to ensure conditions are met."),
        this);
    description->setWordWrap(true);

    m_clientPicture->setObjectName(QStringLiteral("clientPicture"));
    m_networkPicture->setObjectName(QStringLiteral("networkPicture"));
    auto* pictures = new QGridLayout;
    pictures->addWidget(m_clientPicture, 0, 0, Qt::AlignCenter);
    pictures->addWidget(m_networkPicture, 0, 1, Qt::AlignCenter);
    pictures->addWidget(new QLabel(QStringLiteral("Client test"), this), 1, 0, Qt::AlignCenter);
    pictures->addWidget(new QLabel(QStringLiteral("Network test"), this), 1, 1, Qt::AlignCenter);

    m_progress->setObjectName(QStringLiteral("progressBar"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    auto* resultLabel = new QLabel(QStringLiteral("Test Result"), this);
    QFont bold = resultLabel->font();
    bold.setBold(true);
    resultLabel->setFont(bold);
    m_result->setObjectName(QStringLiteral("resultText"));
    m_result->setWordWrap(true);
    // Reserves four text lines so the result area keeps its height when a long text replaces an
    // empty one.
    m_result->setMinimumHeight(4 * fontMetrics().height());
    m_result->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_testButton->setObjectName(QStringLiteral("testButton"));
    auto* closeButton = new QPushButton(QStringLiteral("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_testButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(description);
    layout->addLayout(pictures);
    layout->addWidget(m_progress);
    layout->addWidget(resultLabel);
    layout->addWidget(m_result);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    // The timer is not running yet, so resetView sets up the initial pending view.
    resetView();

    m_timer->setInterval(kTestTickMs);
    connect(m_timer, &QTimer::timeout, this, &TestWindow::tick);
    connect(m_testButton, &QPushButton::clicked, this, &TestWindow::startTest);
    connect(closeButton, &QPushButton::clicked, this, &TestWindow::closeTest);
}

bool TestWindow::timerActive() const { return m_timer->isActive(); }

QString TestWindow::clientState() const { return m_clientPicture->property("state").toString(); }

QString TestWindow::networkState() const { return m_networkPicture->property("state").toString(); }

void TestWindow::setPicture(QLabel* label, const char* state) {
    // The "state" property is what clientState and networkState return.
    label->setProperty("state", QLatin1String(state));
    label->setPixmap(picture(QLatin1String(state), kPictureSize));
}

void TestWindow::setMarquee(bool on) {
    if (on) {
        // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a value.
        m_progress->setRange(0, 0);
    } else {
        // Restoring 0 to 100 lets setValue show a percentage again.
        m_progress->setRange(0, 100);
    }
}

std::optional<std::string> TestWindow::ask(const char* path) {
    return httpGet(m_base.toStdString() + path, kRequestTimeoutSec);
}

void TestWindow::resetView() {
    if (m_timer->isActive()) return;
    setPicture(m_clientPicture, "pending");
    setPicture(m_networkPicture, "pending");
    setMarquee(false);
    m_progress->setValue(0);
    m_result->clear();
}

void TestWindow::startTest() {
    setMarquee(true);
    setPicture(m_clientPicture, "pending");
    setPicture(m_networkPicture, "pending");
    m_result->setText(QLatin1String(kTextTesting));
    m_testButton->setEnabled(false);
    // The first request is sent only on the first timeout, kTestTickMs (2000 ms) after the click.
    m_timer->start();
}

void TestWindow::finish() {
    m_timer->stop();
    setMarquee(false);
    m_progress->setValue(100);
    m_testButton->setEnabled(true);
}

void TestWindow::tick() {
    const std::optional<std::string> status = ask("/test/status");
    // A failed request counts as status 0, the same as a node that is down.
    const int nodeStatus = status ? leadingNumber(*status) : 0;
    if (!m_started) {
        if (nodeStatus == kReadyStatus) {
            setPicture(m_clientPicture, "pass");
            m_started = true;
            // A node that refuses the test ("FAIL", "STATUS_FAIL") answers with status 200 too:
            // only "OK" started it. Polling after a refused start could show the result of an
            // earlier test, so the tick ends here.
            const std::optional<std::string> started = ask("/test/start");
            if (!started || *started != "OK") {
                m_started = false;
                finish();
                return;
            }
            // After an accepted start the bar leaves marquee mode, and this same tick goes on to
            // poll.
            setMarquee(false);
        } else if (nodeStatus > 0) {
            // Any other positive status means the node is up but not ready, and the timer keeps
            // asking.
            return;
        } else {
            // Status 0 or no answer ends the test at once with both pictures failed and the
            // requirements text.
            finish();
            setPicture(m_clientPicture, "fail");
            setPicture(m_networkPicture, "fail");
            m_result->setText(QLatin1String(kTextRequirements));
            return;
        }
    }
    const std::optional<std::string> poll = ask("/test/poll");
    // A poll with no answer stops the timer but leaves the pictures and the result text as they
    // were.
    if (!poll) {
        finish();
        return;
    }
    // These three answers mean the node's test is over, so closing afterwards sends no /test/stop.
    if (*poll == "OK" || *poll == "NOT_OK" || *poll == "NOT_STARTED") m_started = false;
    if (*poll == "OK") {
        finish();
        setPicture(m_networkPicture, "pass");
        m_result->setText(QLatin1String(kTextPassed));
    } else if (*poll == "NOT_OK") {
        finish();
        setPicture(m_networkPicture, "fail");
        m_result->setText(QString::fromUtf8(kTextNotOk));
    } else {
        // Any other answer is read as a percentage: "42" sets the bar to 42, and a non-numeric
        // answer sets it to 0.
        m_progress->setValue(leadingNumber(*poll));
    }
}

void TestWindow::closeTest() {
    // m_closing makes a second call, from the Close button or from reject(), do nothing once the
    // dialog is closing.
    if (m_closing) return;
    m_closing = true;
    m_timer->stop();
    // Only a test the node accepted is stopped, and this request can block for up to
    // kRequestTimeoutSec.
    if (m_started) ask("/test/stop");
    m_started = false;
    QDialog::reject();
}

// Escape and other rejections go through closeTest, so a running test is stopped on the node as
// well.
void TestWindow::reject() { closeTest(); }

}  // namespace skyrel::manager
