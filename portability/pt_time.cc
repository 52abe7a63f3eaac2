/*
 * Reads the monotonic and real-time POSIX clocks and scales them to milliseconds and microseconds,
 * truncating finer parts.
 */
#include "portability/pt_time.h"

#include <ctime>

namespace sk::pt {

int64_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_clock_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace sk::pt
