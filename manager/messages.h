// Texts of the manager and the message boxes it shows.
//
// The windows show message boxes through MessageSink so tests can record them instead of
// blocking on a modal box.
#pragma once

#include <QString>

class QWidget;

namespace skyrel::manager {

// --- Names and texts
inline constexpr int kBuildNumber = 4066;
// The four-part file version of the manager, sent with the update query.
inline constexpr char kFileVersion[] = "1.1.0.4066";
inline constexpr char kWindowTitle[] = "skyrelmgr";
inline constexpr char kTextRunning[] = "Skyrel is running. ";
inline constexpr char kTextStopped[] = "Skyrel is stopped. ";
inline constexpr char kTextStarting[] = "Skyrel is starting...";
inline constexpr char kTextStopping[] = "Skyrel is stopping...";
inline constexpr char kTextInstalled[] = "Skyrel is installed";
inline constexpr char kCannotStart[] = "Cannot start process.";
inline constexpr char kUpdateTitle[] = "Skyrel Update";
inline constexpr char kUpdateText[] =
    "Click OK to close Skyrel and install the update. The application will be restarted when the "
    "installation is completed.";

// "Cannot start process." with the system's reason, as the error box shows it.
QString cannotStartText(const QString& reason);

// --- Message boxes
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    // Error box titled "Skyrel".
    virtual void error(QWidget* parent, const QString& text) = 0;
    // The update notice (information icon, OK only); returns when the user closed it.
    virtual void updateNotice(QWidget* parent) = 0;
};

// Modal QMessageBox boxes.
MessageSink& boxMessages();

}  // namespace skyrel::manager
