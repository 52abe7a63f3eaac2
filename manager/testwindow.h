// The "Skyrel Test" window: checks that the node is up and runs the node's bandwidth test
// through its local HTTP service (/test/status, /test/start, /test/poll, /test/stop).
//
// Every request is a blocking GET made from the GUI thread, on the 2-second timer tick.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace skyrel::manager {

inline constexpr char kNodeBaseUrl[] = "http://127.0.0.1:50726";
inline constexpr int kTestTickMs = 2000;
inline constexpr char kTextTesting[] = "Testing...\r\nAllow the test at least five minutes.";
inline constexpr char kTextRequirements[] =
    "Caution! Make sure you meet all the technical requirements of Falcrin, see details under "
    "DOWNLOAD. Check out our FAQ under Falcrin Service Test for more information.";
inline constexpr char kTextPassed[] =
    "Congratulations! You should be able to run Falcrin without problems.";
inline constexpr char kTextNotOk[] =
    "Caution! Make sure your antivirus program and/or firewall isn\u00b4t hindering Falcrin "
    "communication and then restart the Falcrin service. Check out our FAQ under Falcrin Service "
    "Test for more information.";

class TestWindow : public QDialog {
    Q_OBJECT
  public:
    // `nodeBaseUrl`: scheme, host and port of the node's local HTTP service.
    explicit TestWindow(QString nodeBaseUrl = QLatin1String(kNodeBaseUrl),
                        QWidget* parent = nullptr);

    // --- Queries (for the tray manager and tests)
    bool testStarted() const { return m_started; }
    bool timerActive() const;
    // "pending", "pass" or "fail".
    QString clientState() const;
    QString networkState() const;

  public slots:
    // What opening the window shows: both pictures pending, progress 0, no result. A running
    // test keeps what it shows.
    void resetView();
    // The Test button: marquee, pictures pending, "Testing...", timer on.
    void startTest();
    // One timer tick of the test.
    void tick();
    // The Close button: stops a running test on the node, then destroys the window.
    void closeTest();

  protected:
    void reject() override;

  private:
    std::optional<std::string> ask(const char* path);
    void finish();
    void setMarquee(bool on);
    void setPicture(QLabel* label, const char* state);

    QString m_base;
    bool m_started = false;
    bool m_closing = false;
    QLabel* m_clientPicture;
    QLabel* m_networkPicture;
    QProgressBar* m_progress;
    QLabel* m_result;
    QPushButton* m_testButton;
    QTimer* m_timer;
};

}  // namespace skyrel::manager
