#include "falcrin_net/api/sk_api_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_runs{0};

// Waits for the stop as the HTTP service does, and answers 7 so the result is seen to come back.
int fake_service(const std::atomic<bool>* stop) {
    ++g_runs;
    stop->wait(false);
    return 7;
}

class ApiThreadTest : public ::testing::Test {
  protected:
    void TearDown() override {
        sk_api_thread_stop();
        sk_api_thread_setService(nullptr);
    }
};

TEST_F(ApiThreadTest, WithoutAServiceNothingStarts) {
    sk_api_thread_setService(nullptr);
    EXPECT_EQ(sk_api_thread_start(), -1);
    EXPECT_EQ(sk_api_thread_stop(), -1);
}

TEST_F(ApiThreadTest, RunsTheGivenServiceUntilStoppedAndReturnsItsResult) {
    g_runs = 0;
    sk_api_thread_setService(fake_service);
    ASSERT_EQ(sk_api_thread_start(), 0);
    EXPECT_EQ(sk_api_thread_start(), -1);  // already runs
    EXPECT_EQ(sk_api_thread_stop(), 7);
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_EQ(sk_api_thread_stop(), -1);
}

}  // namespace
