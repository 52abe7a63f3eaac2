/*
 * Runs systemctl, either directly or through pkexec, as child processes without a shell, and turns
 * their exit codes and output into ServiceState and ControlResult values. Queries and the start
 * and stop calls block the calling thread until the child ends, for at most 10 s or 300 s.
 * runElevated instead starts pkexec detached and reports only whether it started. Every unit name
 * is passed after "--", so it cannot be read as an option.
 */
#include "manager/servicecontrol.h"

#include <QFileInfo>
#include <QProcess>

namespace skyrel::manager {

namespace {

// pkexec's own exit statuses: the user dismissed the authorisation dialog, or was refused.
constexpr int kPkexecDismissed = 126;
// These are matched only when the program run is pkexec, so another program exiting with 126 or
// 127 falls through to its stderr text.
constexpr int kPkexecNotAuthorized = 127;
// A query answers at once; an elevated call waits for the user at the authorisation dialog.
constexpr int kQueryTimeoutMs = 10'000;
// Five minutes gives the user time to answer the authorisation dialog; a child still running after
// that is killed.
constexpr int kElevatedTimeoutMs = 300'000;

// Example: "Failed to start x.\nSee logs.\n" gives "Failed to start x.". Empty input gives an
// empty string, which runAndWait replaces with the exit-status text.
QString firstLine(const QByteArray& text) {
    QString s = QString::fromLocal8Bit(text).trimmed();
    qsizetype nl = s.indexOf(QLatin1Char('\n'));
    return nl < 0 ? s : s.left(nl);
}

}  // namespace

// An exact, case-sensitive match against six words; "", "maintenance" or "Active" all give Other.
ServiceState stateFromSystemd(const QString& activeState) {
    struct Row {
        const char* word;
        ServiceState state;
    };
    static constexpr Row kRows[] = {
        {"active", ServiceState::Running},          {"reloading", ServiceState::Running},
        {"inactive", ServiceState::Stopped},        {"failed", ServiceState::Stopped},
        {"activating", ServiceState::StartPending}, {"deactivating", ServiceState::StopPending},
    };
    for (const Row& r : kRows) {
        if (activeState == QLatin1String(r.word)) return r.state;
    }
    return ServiceState::Other;
}

SystemctlControl::SystemctlControl(QString unit, QString systemctl, QString pkexec)
    : m_unit(std::move(unit)), m_systemctl(std::move(systemctl)), m_pkexec(std::move(pkexec)) {}

std::optional<ServiceState> SystemctlControl::queryState() {
    QProcess p;
    p.start(m_systemctl,
            {QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
             QStringLiteral("--"), m_unit});
    // A missing program, a crash, a timeout or a non-zero exit all give nullopt. The kill and the
    // second wait ensure that no child outlives the call.
    if (!p.waitForFinished(kQueryTimeoutMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        p.kill();
        p.waitForFinished();
        return std::nullopt;
    }
    QString load;
    QString active;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // 10 and 12 are the lengths of "LoadState=" and "ActiveState=". The lines may come in any
        // order, and a repeated key keeps its last value.
        if (line.startsWith(QLatin1String("LoadState="))) load = line.mid(10).trimmed();
        if (line.startsWith(QLatin1String("ActiveState="))) active = line.mid(12).trimmed();
    }
    // systemd answers for units it does not know too, with LoadState=not-found.
    if (load != QLatin1String("loaded") || active.isEmpty()) return std::nullopt;
    return stateFromSystemd(active);
}

// Example: systemctl exiting with 5 and nothing on stderr gives "systemctl exited with status 5.";
// when stderr has text, its first line is the reason.
ControlResult SystemctlControl::runAndWait(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // A program that cannot be started, such as a missing path, fails here with Qt's error string.
    if (!p.waitForStarted()) return {false, p.errorString()};
    if (!p.waitForFinished(kElevatedTimeoutMs)) {
        p.kill();
        p.waitForFinished();
        return {false, QStringLiteral("The operation timed out.")};
    }
    if (p.exitStatus() != QProcess::NormalExit) return {false, p.errorString()};
    const int code = p.exitCode();
    if (code == 0) return {true, {}};
    if (program == m_pkexec && code == kPkexecDismissed) {
        return {false, QStringLiteral("The operation was canceled by the user.")};
    }
    if (program == m_pkexec && code == kPkexecNotAuthorized) {
        return {false, QStringLiteral("Not authorized.")};
    }
    QString reason = firstLine(p.readAllStandardError());
    if (reason.isEmpty())
        reason = QStringLiteral("%1 exited with status %2.").arg(program).arg(code);
    return {false, reason};
}

// --no-block: the call returns once the job is queued, so the window can show the pending state.
ControlResult SystemctlControl::start() {
    return runAndWait(m_systemctl,
                      {QStringLiteral("--no-ask-password"), QStringLiteral("--no-block"),
                       QStringLiteral("start"), QStringLiteral("--"), m_unit});
}

ControlResult SystemctlControl::stop() {
    return runAndWait(m_systemctl,
                      {QStringLiteral("--no-ask-password"), QStringLiteral("--no-block"),
                       QStringLiteral("stop"), QStringLiteral("--"), m_unit});
}

ControlResult SystemctlControl::startElevated() {
    // pkexec receives the systemctl path as the program to run, so whatever path was given for
    // systemctl is what runs elevated.
    return runAndWait(m_pkexec, {m_systemctl, QStringLiteral("--no-block"), QStringLiteral("start"),
                                 QStringLiteral("--"), m_unit});
}

ControlResult SystemctlControl::stopElevated() {
    return runAndWait(m_pkexec, {m_systemctl, QStringLiteral("--no-block"), QStringLiteral("stop"),
                                 QStringLiteral("--"), m_unit});
}

ControlResult SystemctlControl::runElevated(const QString& program) {
    if (!QFileInfo(program).isAbsolute()) return {false, QStringLiteral("Not an absolute path.")};
    qint64 pid = 0;
    // startDetached returns once pkexec is launched, so ok means only that pkexec started, not
    // that the user authorised it or that the program ran.
    if (!QProcess::startDetached(m_pkexec, {program}, QString(), &pid)) {
        return {false, QStringLiteral("%1 could not be started.").arg(m_pkexec)};
    }
    return {true, {}};
}

}  // namespace skyrel::manager
