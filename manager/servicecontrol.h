// The manager's view of the node service: its state, direct and elevated start and stop, and
// running a program elevated (the update installer).
//
// Every call the manager makes to the system's service manager goes through ServiceControl, so
// the windows can be driven in tests by a fake that records the calls.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace skyrel::manager {

// --- States
// The states the manager distinguishes; everything systemd reports maps onto one of them.
enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// The state for systemd's ActiveState of a loaded unit ("active", "inactive", "failed",
// "activating", "deactivating", "reloading", ...). A unit that failed can be started again, so
// it counts as stopped; an unknown word is Other.
ServiceState stateFromSystemd(const QString& activeState);

// Outcome of a start, stop or launch. `reason` is the system's text for a failure.
struct ControlResult {
    bool ok = false;
    QString reason;
};

// --- The interface
class ServiceControl {
  public:
    virtual ~ServiceControl() = default;

    // The current state; nullopt when it cannot be read (no service manager, no unit).
    virtual std::optional<ServiceState> queryState() = 0;
    // Start or stop with the caller's own rights.
    virtual ControlResult start() = 0;
    virtual ControlResult stop() = 0;
    // Start or stop with elevation: the system asks the user for authorisation.
    virtual ControlResult startElevated() = 0;
    virtual ControlResult stopElevated() = 0;
    // Starts `program` (an absolute path) elevated and does not wait for it.
    virtual ControlResult runElevated(const QString& program) = 0;
};

// --- The real system
// `systemctl` for queries and direct operations, `pkexec systemctl` for elevated ones, each run
// without a shell. The program paths can be replaced so tests can put stand-ins in their place.
class SystemctlControl : public ServiceControl {
  public:
    explicit SystemctlControl(QString unit = QStringLiteral("skyrel.service"),
                              QString systemctl = QStringLiteral("systemctl"),
                              QString pkexec = QStringLiteral("pkexec"));

    std::optional<ServiceState> queryState() override;
    ControlResult start() override;
    ControlResult stop() override;
    ControlResult startElevated() override;
    ControlResult stopElevated() override;
    ControlResult runElevated(const QString& program) override;

  private:
    ControlResult runAndWait(const QString& program, const QStringList& args);

    QString m_unit;
    QString m_systemctl;
    QString m_pkexec;
};

}  // namespace skyrel::manager
