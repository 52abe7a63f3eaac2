// Test doubles of the manager: a service controller and message boxes that record their calls,
// and a deadline wait that keeps the event loop turning.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>
#include <ostream>

#include "manager/messages.h"
#include "manager/servicecontrol.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace skyrel::manager::test {

class RecordingServiceControl : public ServiceControl {
  public:
    std::optional<ServiceState> state = ServiceState::Stopped;
    ControlResult result{true, {}};
    // Each call as "start", "stopElevated", "runElevated <path>", ...
    QStringList calls;
    // State after a successful start or stop.
    std::optional<ServiceState> stateAfterStart = ServiceState::StartPending;
    std::optional<ServiceState> stateAfterStop = ServiceState::StopPending;

    std::optional<ServiceState> queryState() override { return state; }
    ControlResult start() override { return record("start", stateAfterStart); }
    ControlResult stop() override { return record("stop", stateAfterStop); }
    ControlResult startElevated() override { return record("startElevated", stateAfterStart); }
    ControlResult stopElevated() override { return record("stopElevated", stateAfterStop); }
    ControlResult runElevated(const QString& program) override {
        calls << QStringLiteral("runElevated ") + program;
        return result;
    }

  private:
    ControlResult record(const char* name, std::optional<ServiceState> after) {
        calls << QLatin1String(name);
        if (result.ok) state = after;
        return result;
    }
};

class RecordingMessages : public MessageSink {
  public:
    QStringList shown;
    void error(QWidget*, const QString& text) override {
        shown << QStringLiteral("error: ") + text;
    }
    void updateNotice(QWidget*) override { shown << QLatin1String(kUpdateTitle); }
};

// Runs the event loop until `done()` holds or `ms` milliseconds passed; the final `done()`.
template <typename Pred>
bool waitFor(Pred done, int ms = 20'000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return done();
}

}  // namespace skyrel::manager::test
