// Pictures of the real windows, taken from the display they are shown on. Runs only when
// SK_SCREENSHOT_DIR names the output folder, normally under Xvfb (scripts/screenshots.sh).
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include "manager/managerwindow.h"
#include "manager/scriptednode.h"
#include "manager/testsupport.h"
#include "manager/testwindow.h"

namespace skyrel::manager {
namespace {

class Screenshots : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = qEnvironmentVariable("SK_SCREENSHOT_DIR");
        if (dir_.isEmpty()) GTEST_SKIP() << "SK_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(dir_));
    }

    // Waits until `w` is on the screen and painted, then saves what the screen shows of it.
    void shoot(QWidget* w, const char* name) {
        ASSERT_TRUE(test::waitFor(
            [&] { return w->windowHandle() != nullptr && w->windowHandle()->isExposed(); }));
        // Let the paint events run before reading the frame buffer.
        test::waitFor([] { return false; }, 300);
        QScreen* screen = w->screen();
        QPixmap shot = QGuiApplication::platformName() == QLatin1String("offscreen")
                           ? w->grab()
                           : screen->grabWindow(w->winId());
        ASSERT_FALSE(shot.isNull());
        const QString path = dir_ + QLatin1Char('/') + QLatin1String(name) + ".png";
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }

    QString dir_;
};

TEST_F(Screenshots, ManagerWindowInEachState) {
    test::RecordingServiceControl control;
    test::RecordingMessages messages;
    ManagerWindow window(control, messages);
    window.showInFront();
    struct Row {
        std::optional<ServiceState> state;
        const char* name;
    };
    const Row rows[] = {
        {ServiceState::Running, "manager-running"},
        {ServiceState::Stopped, "manager-stopped"},
        {ServiceState::StartPending, "manager-starting"},
        {std::nullopt, "manager-unknown"},
    };
    for (const Row& r : rows) {
        control.state = r.state;
        window.refresh();
        shoot(&window, r.name);
    }
}

TEST_F(Screenshots, TestWindowRunningPassedFailed) {
    test::ScriptedNode node;
    struct Row {
        std::deque<std::string> polls;
        int ticks;
        const char* name;
    };
    const Row rows[] = {
        {{"40"}, 1, "test-running"},
        {{"70", "OK"}, 2, "test-passed"},
        {{"70", "NOT_OK"}, 2, "test-failed"},
    };
    for (const Row& r : rows) {
        node.script("6", "OK", r.polls);
        QPointer<TestWindow> w = new TestWindow(node.url());
        w->show();
        w->startTest();
        for (int i = 0; i < r.ticks; ++i) w->tick();
        shoot(w, r.name);
        delete w.data();
    }
}

}  // namespace
}  // namespace skyrel::manager
