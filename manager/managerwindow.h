// The "Skyrel Manager" window: the service state as a picture and a text with links, and the
// Start and Stop buttons (elevated). Hidden at start; closing only hides it.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "manager/servicecontrol.h"

class QLabel;
class QPushButton;
class QTimer;

namespace skyrel::manager {

class MessageSink;

inline constexpr int kRefreshMs = 5000;

// What the window shows for a state (nullopt: the state could not be read).
struct StateView {
    const char* picture;  // "running", "stopped" or "neutral"
    QString text;         // rich text, with the svcStart/svcStop link where one applies
    bool startEnabled;
    bool stopEnabled;
};
StateView stateView(std::optional<ServiceState> state);

class ManagerWindow : public QDialog {
    Q_OBJECT
  public:
    // REQUIRES: `control` and `messages` outlive the window.
    ManagerWindow(ServiceControl& control, MessageSink& messages, QWidget* parent = nullptr);

    // --- Queries (for tests)
    QString pictureState() const;
    QString linkText() const;
    bool startEnabled() const;
    bool stopEnabled() const;
    bool refreshTimerActive() const;

  public slots:
    // Reads the state and sets picture, text and buttons.
    void refresh();
    // Shows the window centred on the screen, in front.
    void showInFront();
    // Elevated start and stop (buttons and links).
    void startService();
    void stopService();
    // A link of the text: "svcStart", "svcStop", or a URL opened by the desktop.
    void openLink(const QString& link);

  signals:
    void aboutRequested();

  protected:
    void reject() override;

  private:
    void runElevated(ControlResult (ServiceControl::*op)());

    ServiceControl& m_control;
    MessageSink& m_messages;
    QLabel* m_picture;
    QLabel* m_text;
    QPushButton* m_start;
    QPushButton* m_stop;
    QTimer* m_timer;
};

}  // namespace skyrel::manager
