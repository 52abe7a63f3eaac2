#include "falcrin_net/base/sk_api_status.h"

#include <atomic>

#include "falcrin_net/log/log_client.h"

namespace {

// Starts at a value no caller sets, so that the first sk_setSkyrelStatus(0) at start is logged.
std::atomic<int> g_status{-1000};

}  // namespace

void sk_setSkyrelStatus(int value) {
    if (g_status.exchange(value) != value) SK_LOG(sk_log_global(), kLogFish, "STATUS %d", value);
}

int sk_getSkyrelStatus() {
    int v = g_status.load();
    return v == -1000 ? SKYREL_STATUS_INIT : v;
}
