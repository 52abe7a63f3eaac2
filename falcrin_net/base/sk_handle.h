// Handles of the framework's records (timers, messages, connections).
//
// Records are named by 64-bit numbers from a per-kind counter, never by pointers, so that a stale
// handle is detected by a failed look-up instead of being followed. Counters start at 0 and are
// incremented before each assignment, so the first handle of a kind is 1; handles are not reused
// within a run.
#pragma once

#include <cstdint>

using sk_handle_t = uint64_t;

// "No record" and the failure result of the create functions.
inline constexpr uint64_t kInvalidHandle = ~0ULL;
