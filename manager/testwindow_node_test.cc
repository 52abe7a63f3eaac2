// The test window against a real node: a regular node of a local network whose buddy server
// holds a movie that the backend lists. The window's /test/* calls reach the node's local HTTP
// service, the node pulls the movie as its bandwidth test, and the window shows the verdict.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <chrono>
#include <cstdio>
#include <thread>

#include "manager/testwindow.h"
#include "tests/http/movie_network.h"

namespace skyrel::manager {
namespace {

// Addresses: ss .1, bs1 .2, rn1 .3.
constexpr char kBase[] = "127.0.23.1";
constexpr char kNodeUrl[] = "http://127.0.23.3:50726";

class TestWindowOnANode : public sk_movie_net::MovieNetworkTest {
  protected:
    // Runs the window's timer until the test ends; the highest progress shown.
    static int runToVerdict(TestWindow& w) {
        auto* progress = w.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        int highest = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
        while (w.timerActive() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            highest = std::max(highest, progress->value());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return highest;
    }

    TestWindowOnANode() : MovieNetworkTest(kBase, "sk_mgr_node", "c-000000779-b000125-mgrtest") {
        // Four regular nodes: each reaches the cluster up limit, status 6 ("OK"), that the test
        // needs, with the three others.
        regular_ = 4;
        // The verdict needs more than 3.5 Mbit/s over the two minutes of sampling: the test
        // pulls slices 1 to 9 of the movie (the normal read-ahead), 108 MiB here: 7 Mbit/s.
        slice_size_ = 12 << 20;
        filler_bytes_ = int64_t{132} << 20;
    }
};

TEST_F(TestWindowOnANode, ReadyNodePassesThenFailsWhenNothingIsLeftToPullThenIsDown) {
    ASSERT_NO_FATAL_FAILURE(start_network());
    TestWindow w(QString::fromLatin1(kNodeUrl));
    w.show();
    w.startTest();
    auto* result = w.findChild<QLabel*>(QStringLiteral("resultText"));
    auto* progress = w.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    ASSERT_NE(result, nullptr);
    ASSERT_NE(progress, nullptr);

    // The window's own 2-second timer drives the test; the node reaches status 6 first, then
    // starts the test, and the verdict follows the pull.
    const int highest = runToVerdict(w);
    ASSERT_FALSE(w.timerActive()) << "no verdict in time\n" << net_->transcript();
    EXPECT_EQ(w.clientState(), QStringLiteral("pass"));
    EXPECT_EQ(w.networkState(), QStringLiteral("pass")) << result->text().toStdString();
    EXPECT_EQ(result->text(), QString::fromUtf8(kTextPassed));
    EXPECT_GT(highest, 50) << "the progress bar did not follow the sampling";

    // A second test measures the same movie, which the node now holds: hardly a byte comes in
    // and the window shows the verdict for a slow network.
    w.startTest();
    runToVerdict(w);
    ASSERT_FALSE(w.timerActive()) << "no second verdict in time";
    EXPECT_EQ(w.clientState(), QStringLiteral("pass"));
    EXPECT_EQ(w.networkState(), QStringLiteral("fail"));
    EXPECT_EQ(result->text(), QString::fromUtf8(kTextNotOk));

    // With the network stopped nothing answers at the node's address: a third test ends at once
    // with the text on the technical requirements. (One window throughout: it deletes itself
    // once closed, so nothing may run the event loop after the close.)
    net_.reset();
    w.startTest();
    runToVerdict(w);
    EXPECT_FALSE(w.timerActive());
    EXPECT_EQ(result->text(), QString::fromLatin1(kTextRequirements));
    EXPECT_EQ(w.clientState(), QStringLiteral("fail"));
    EXPECT_EQ(w.networkState(), QStringLiteral("fail"));
    w.closeTest();

    // The node prints its figures when the test ends (standard output, complete once the node
    // has stopped): the read-ahead slices, counted.
    const std::string console = sk_movie_net::read_all(root_ / "net" / "rn1" / "console.txt");
    unsigned total = 0, counts = 0;
    const size_t at = console.find("TOTAL BYTES ");
    ASSERT_NE(at, std::string::npos) << console;
    ASSERT_EQ(std::sscanf(console.c_str() + at, "TOTAL BYTES %u, COUNTS %u", &total, &counts), 2);
    EXPECT_GE(total, 9u * static_cast<unsigned>(slice_size_));
    EXPECT_GT(counts, 0u);
}

}  // namespace
}  // namespace skyrel::manager
