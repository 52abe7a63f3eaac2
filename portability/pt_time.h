// The monotonic tick of the node: milliseconds since an arbitrary start, 64-bit, never wraps.
#pragma once

#include <cstdint>

namespace sk::pt {

int64_t tick_ms();
// Microseconds since 1970-01-01 00:00:00 UTC from the system's real-time clock.
int64_t wall_clock_usec();

}  // namespace sk::pt
