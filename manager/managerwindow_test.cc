// The manager window and the tray menu for every service state, through the recording fake.
#include "manager/managerwindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "manager/testsupport.h"
#include "manager/testwindow.h"
#include "manager/traymanager.h"

namespace skyrel::manager {
namespace {

using test::RecordingMessages;
using test::RecordingServiceControl;

// The expected screen for one state. `text` is only the start of the rich text, because a link may
// follow it; a null `link` means the text must contain no href at all.
struct StateRow {
    std::optional<ServiceState> state;
    const char* picture;
    const char* text;  // start of the text
    const char* link;  // link in the text, or nullptr
    bool start;
    bool stop;
};

// Other and nullopt both read as stopped, but they get the neutral picture, no link and both
// buttons off. Only a plain Stopped state offers a start, and only Running offers a stop.
constexpr StateRow kStates[] = {
    {ServiceState::Stopped, "stopped", "Skyrel is stopped. ", "svcStart", true, false},
    {ServiceState::StartPending, "neutral", "Skyrel is starting...", nullptr, false, false},
    {ServiceState::StopPending, "neutral", "Skyrel is stopping...", nullptr, false, false},
    {ServiceState::Running, "running", "Skyrel is running. ", "svcStop", false, true},
    {ServiceState::Other, "neutral", "Skyrel is stopped. ", nullptr, false, false},
    {std::nullopt, "neutral", "Skyrel is stopped. ", nullptr, false, false},
};

TEST(ManagerWindow, ShowsEachStateAndOffersTheMatchingMenuEntries) {
    RecordingServiceControl control;
    RecordingMessages messages;
    // The window under test is the one the tray hands out, so the tray menu and the window both
    // read the same fake control.
    TrayManager tray(control, messages, {QString(), QString(), QString(), QString(), -1});
    ManagerWindow& window = *tray.managerWindow();
    // The refresh timer must already be running, although nothing has shown the window.
    EXPECT_TRUE(window.refreshTimerActive());
    for (const StateRow& row : kStates) {
        SCOPED_TRACE(row.picture + std::string(" ") + row.text);
        control.state = row.state;
        window.refresh();
        EXPECT_EQ(window.pictureState(), QLatin1String(row.picture));
        EXPECT_TRUE(window.linkText().startsWith(QLatin1String(row.text)))
            << window.linkText().toStdString();
        if (row.link != nullptr) {
            EXPECT_TRUE(window.linkText().contains(
                QStringLiteral("href=\"%1\"").arg(QLatin1String(row.link))));
        } else {
            EXPECT_FALSE(window.linkText().contains(QLatin1String("href")));
        }
        EXPECT_EQ(window.startEnabled(), row.start);
        EXPECT_EQ(window.stopEnabled(), row.stop);
        // The tray menu reads the state when it opens.
        emit tray.menu()->aboutToShow();
        // The menu entries follow the same enable rules as the window's buttons; for example,
        // Running gives start off and stop on.
        EXPECT_EQ(tray.startAction()->isEnabled(), row.start);
        EXPECT_EQ(tray.stopAction()->isEnabled(), row.stop);
    }
    // Reading the state, whether by the window or by the menu, must never record a start or stop
    // call.
    EXPECT_TRUE(control.calls.isEmpty());
    // The tooltip carries kBuildNumber, 4066, after the product name.
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Skyrel v4066"));
}

TEST(ManagerWindow, ButtonsAndLinksStartAndStopElevatedThenRefresh) {
    RecordingServiceControl control;
    RecordingMessages messages;
    ManagerWindow window(control, messages);
    control.state = ServiceState::Stopped;
    window.refresh();

    // The "svcStart" link must use startElevated, not start, and the window must show the starting
    // text right after the call.
    window.openLink(QStringLiteral("svcStart"));
    EXPECT_EQ(control.calls, QStringList{QStringLiteral("startElevated")});
    EXPECT_EQ(window.linkText(), QStringLiteral("Skyrel is starting..."));

    control.state = ServiceState::Running;
    window.refresh();
    // The button is looked up by its object name, so renaming "stopButton" in the window breaks
    // this test.
    window.findChild<QPushButton*>(QStringLiteral("stopButton"))->click();
    EXPECT_EQ(control.calls.last(), QStringLiteral("stopElevated"));
    EXPECT_EQ(window.linkText(), QStringLiteral("Skyrel is stopping..."));
    EXPECT_TRUE(messages.shown.isEmpty());
}

TEST(ManagerWindow, ADeclinedElevationShowsTheReasonAndLeavesTheState) {
    RecordingServiceControl control;
    RecordingMessages messages;
    ManagerWindow window(control, messages);
    // The fake refuses the elevation and gives the system's reason; the error text must carry that
    // reason in cannotStartText's wording.
    control.result = {false, QStringLiteral("The operation was canceled by the user.")};
    window.findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    ASSERT_EQ(messages.shown.size(), 1);
    EXPECT_EQ(messages.shown[0], QStringLiteral("error: Cannot start process.\nReason: The "
                                                "operation was canceled by the user."));
    // After the failed call the picture must still read stopped, not a pending state.
    EXPECT_EQ(window.pictureState(), QStringLiteral("stopped"));
}

TEST(ManagerWindow, CloseOnlyHides) {
    RecordingServiceControl control;
    RecordingMessages messages;
    ManagerWindow window(control, messages);
    window.showInFront();
    EXPECT_TRUE(window.isVisible());
    window.findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    EXPECT_FALSE(window.isVisible());
    // After close() the window must still be reusable, and showInFront brings it back.
    window.close();
    window.showInFront();
    EXPECT_TRUE(window.isVisible());
}

// The menu entries must use the direct start and stop, unlike the window's buttons and links,
// which use the elevated ones.
TEST(TrayManager, MenuStartAndStopUseTheDirectOperations) {
    RecordingServiceControl control;
    RecordingMessages messages;
    TrayManager tray(control, messages, {QString(), QString(), QString(), QString(), -1});
    control.state = ServiceState::Stopped;
    emit tray.menu()->aboutToShow();
    // QAction::trigger does nothing on a disabled action, so in the Stopped state only "start" is
    // recorded.
    tray.stopAction()->trigger();  // disabled: nothing happens
    tray.startAction()->trigger();
    control.state = ServiceState::Running;
    emit tray.menu()->aboutToShow();
    // In the Running state the start entry is disabled, so these two triggers add only "stop".
    tray.startAction()->trigger();
    tray.stopAction()->trigger();
    EXPECT_EQ(control.calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    // The window's picture is expected to be neutral after the menu stop, although the fake still
    // reports Running.
    EXPECT_EQ(tray.managerWindow()->pictureState(), QStringLiteral("neutral"));
}

TEST(TrayManager, TestEntryOpensOneTestWindow) {
    RecordingServiceControl control;
    RecordingMessages messages;
    TrayManager tray(control, messages, {QString(), QString(), QString(), QString(), -1});
    EXPECT_EQ(tray.testWindow(), nullptr);
    // Index 2 of the menu is the test entry, so reordering the menu breaks this line.
    tray.menu()->actions().at(2)->trigger();
    TestWindow* first = tray.testWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    tray.openTestWindow();
    // A second open must return the window already made, not a new one.
    EXPECT_EQ(tray.testWindow(), first);
}

}  // namespace
}  // namespace skyrel::manager
