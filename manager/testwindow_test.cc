// The test window against an HTTP server on the loopback that answers the node's /test/* calls
// from a script. The window only speaks HTTP, so the same cases can point at a node.
#include "manager/testwindow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <string>
#include <vector>

#include "manager/scriptednode.h"
#include "manager/testsupport.h"

namespace skyrel::manager {
namespace {

using test::ScriptedNode;

// Owns one shown TestWindow for a test and reads its state through the object names of its child
// widgets, so these helpers depend on those names staying as they are.
struct Window {
    explicit Window(const QString& url) : w(new TestWindow(url)) { w->show(); }
    // The window may already have deleted itself after a close; the QPointer is then null, and
    // deleting null does nothing.
    ~Window() { delete w.data(); }
    QString result() const { return w->findChild<QLabel*>(QStringLiteral("resultText"))->text(); }
    QProgressBar* progress() const {
        return w->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    }
    // A progress bar whose maximum is 0 shows Qt's busy indicator, which these tests call the
    // marquee.
    bool marquee() const { return progress()->maximum() == 0; }
    bool testEnabled() const {
        return w->findChild<QPushButton*>(QStringLiteral("testButton"))->isEnabled();
    }
    QPointer<TestWindow> w;
};

// One server for the suite (a CivetWeb stop takes a while); each test scripts it afresh.
class TestWindowTest : public ::testing::Test {
  protected:
    // One scripted server serves the whole suite; each test reconfigures it in SetUp.
    static void SetUpTestSuite() { server_ = new ScriptedNode; }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        // Stops every test early when the node's URL carries port 0.
        ASSERT_NE(node.url(), QStringLiteral("http://127.0.0.1:0"));
        // Resets the script so nothing from an earlier test carries over: status "6", start
        // answers "OK", and there are no poll answers.
        node.script("6", "OK", {});
    }
    static inline ScriptedNode* server_ = nullptr;
    // A reference to the suite's server, valid from SetUpTestSuite to TearDownTestSuite.
    ScriptedNode& node = *server_;
};

TEST_F(TestWindowTest, ReadyNodeAndFastNetworkPass) {
    // Status "6" counts as ready here; the three polls answer progress 10, then 55, then the
    // verdict "OK".
    node.script("6", "OK", {"10", "55", "OK"});
    Window t(node.url());
    t.w->startTest();
    EXPECT_EQ(t.result(), QString::fromUtf8(kTextTesting));
    EXPECT_TRUE(t.marquee());
    EXPECT_FALSE(t.testEnabled());
    EXPECT_TRUE(t.w->timerActive());

    t.w->tick();  // start, first poll
    // One tick asks the status, starts the test and polls once, so the client check has already
    // passed and the bar shows the first poll's 10.
    EXPECT_EQ(t.w->clientState(), QStringLiteral("pass"));
    EXPECT_FALSE(t.marquee());
    EXPECT_EQ(t.progress()->value(), 10);
    t.w->tick();
    EXPECT_EQ(t.progress()->value(), 55);
    // 55 is still a progress value, so the network check stays pending until a verdict arrives.
    EXPECT_EQ(t.w->networkState(), QStringLiteral("pending"));
    t.w->tick();
    EXPECT_EQ(t.w->networkState(), QStringLiteral("pass"));
    EXPECT_EQ(t.result(), QString::fromUtf8(kTextPassed));
    // The verdict fills the bar to 100 and ends the run: timer stopped, button enabled again, no
    // test marked as started.
    EXPECT_EQ(t.progress()->value(), 100);
    EXPECT_TRUE(t.testEnabled());
    EXPECT_FALSE(t.w->timerActive());
    EXPECT_FALSE(t.w->testStarted());
    // The test was started exactly once over the three ticks.
    EXPECT_EQ(node.count("/test/start"), 1);
}

TEST_F(TestWindowTest, SlowNetworkFails) {
    // The first poll gives 40 and the second the verdict "NOT_OK", so two ticks end the run.
    node.script("6", "OK", {"40", "NOT_OK"});
    Window t(node.url());
    t.w->startTest();
    t.w->tick();
    t.w->tick();
    EXPECT_EQ(t.w->clientState(), QStringLiteral("pass"));
    EXPECT_EQ(t.w->networkState(), QStringLiteral("fail"));
    EXPECT_EQ(t.result(), QString::fromUtf8(kTextNotOk));
    // The shown not-OK text keeps the U+00B4 character of kTextNotOk.
    EXPECT_TRUE(t.result().contains(QChar(0x00b4)));
    EXPECT_FALSE(t.w->timerActive());
    EXPECT_TRUE(t.testEnabled());
}

TEST_F(TestWindowTest, NodeDownOrInErrorFailsAtOnce) {
    // The cases that must end as a failed requirement: a node nobody answers, a negative status,
    // zero, and text that is no number.
    for (const char* status : {"down", "-3", "0", "garbage"}) {
        SCOPED_TRACE(status);
        // "down": nothing listens on the port any more.
        QString url = node.url();
        if (std::string(status) == "down") {
            // `gone` is destroyed at the end of this block, so `url` names a port where nothing
            // listens any more.
            ScriptedNode gone;
            url = gone.url();
        } else {
            node.setStatus(status);
        }
        Window t(url);
        t.w->startTest();
        t.w->tick();
        // The requirements text is compared as Latin-1, unlike the UTF-8 texts of the other tests.
        EXPECT_EQ(t.result(), QLatin1String(kTextRequirements));
        EXPECT_EQ(t.w->clientState(), QStringLiteral("fail"));
        EXPECT_EQ(t.w->networkState(), QStringLiteral("fail"));
        EXPECT_FALSE(t.marquee());
        EXPECT_FALSE(t.w->timerActive());
        EXPECT_TRUE(t.testEnabled());
    }
    // None of the failing cases got as far as starting the test.
    EXPECT_EQ(node.count("/test/start"), 0);
}

TEST_F(TestWindowTest, NodeNotReadyKeepsWaitingWithTheMarquee) {
    // Status "3" is not ready: the window keeps asking the status and never starts.
    node.script("3", "OK", {"OK"});
    Window t(node.url());
    t.w->startTest();
    t.w->tick();
    t.w->tick();
    EXPECT_TRUE(t.marquee());
    EXPECT_TRUE(t.w->timerActive());
    EXPECT_EQ(t.result(), QString::fromUtf8(kTextTesting));
    EXPECT_EQ(node.count("/test/start"), 0);
    EXPECT_EQ(node.count("/test/poll"), 0);
    // Once the node reports "6", a single tick starts the test, polls the scripted "OK" and ends
    // the run as passed.
    node.setStatus("6");
    t.w->tick();
    EXPECT_EQ(t.result(), QString::fromUtf8(kTextPassed));
}

TEST_F(TestWindowTest, NotStartedRestartsTheTestOnTheNextTick) {
    // The first poll answers NOT_STARTED, and the window answers that by starting the test again
    // on the next tick.
    node.script("6", "OK", {"NOT_STARTED", "20"});
    Window t(node.url());
    t.w->startTest();
    t.w->tick();
    EXPECT_FALSE(t.w->testStarted());
    EXPECT_EQ(t.progress()->value(), 0);
    EXPECT_TRUE(t.w->timerActive());
    t.w->tick();
    // Two starts: the first one and the restart after NOT_STARTED.
    EXPECT_EQ(node.count("/test/start"), 2);
    EXPECT_TRUE(t.w->testStarted());
    EXPECT_EQ(t.progress()->value(), 20);
}

// A node that refuses the test answers 200 with "FAIL": the test ends without a poll, so a
// result left from an earlier test cannot show up as this one's.
TEST_F(TestWindowTest, RefusedStartEndsTheTestWithoutPolling) {
    // Both refusals a node can give to a start.
    for (const char* refusal : {"FAIL", "STATUS_FAIL"}) {
        SCOPED_TRACE(refusal);
        node.script("6", refusal, {"OK"});
        Window t(node.url());
        t.w->startTest();
        t.w->tick();
        EXPECT_FALSE(t.w->timerActive());
        EXPECT_FALSE(t.w->testStarted());
        EXPECT_TRUE(t.testEnabled());
        // The scripted poll would answer "OK", so a passed result here could only come from a poll
        // the window must not send.
        EXPECT_NE(t.result(), QString::fromUtf8(kTextPassed));
    }
    EXPECT_EQ(node.count("/test/poll"), 0);
}

TEST_F(TestWindowTest, CloseSendsStopOnlyForAStartedTest) {
    // With status "3" the first window never starts a test before it is closed.
    node.script("3", "OK", {"30"});
    {
        Window t(node.url());
        t.w->startTest();
        t.w->tick();
        // Clicking close destroys the window, which the QPointer shows as null.
        t.w->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
        ASSERT_TRUE(test::waitFor([&] { return t.w.isNull(); }));
    }
    // No stop is sent for a test that never started.
    EXPECT_EQ(node.count("/test/stop"), 0);

    node.setStatus("6");
    Window t(node.url());
    t.w->startTest();
    t.w->tick();
    // With status "6" the first tick starts the test, so closing now must send exactly one stop.
    ASSERT_TRUE(t.w->testStarted());
    t.w->close();
    ASSERT_TRUE(test::waitFor([&] { return t.w.isNull(); }));
    EXPECT_EQ(node.count("/test/stop"), 1);
}

// The real 2-second timer drives the same steps.
TEST_F(TestWindowTest, TimerRunsTheTestToItsEnd) {
    node.script("6", "OK", {"50", "OK"});
    Window t(node.url());
    // A button click instead of startTest, with no manual ticks: the window's own timer drives
    // every step.
    t.w->findChild<QPushButton*>(QStringLiteral("testButton"))->click();
    ASSERT_TRUE(test::waitFor([&] { return t.result() == QString::fromUtf8(kTextPassed); }));
    EXPECT_FALSE(t.w->timerActive());
    // The first tick asks the status, starts and polls; the second asks the status again before
    // its poll.
    const std::vector<std::string> expected = {"/test/status", "/test/start", "/test/poll",
                                               "/test/status", "/test/poll"};
    EXPECT_EQ(node.asked(), expected);
}

}  // namespace
}  // namespace skyrel::manager
