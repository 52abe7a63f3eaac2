// The node clock and its hexadecimal time stamps.
//
// Two clocks:
//   tick clock  microseconds of a monotonic tick (milliseconds since an arbitrary start, times
//               1000); timers measure expiry on it.
//   wall clock  tick clock + an offset fixed once by skcTime_init(): microseconds since
//               1970-01-01 00:00:00 UTC. Because the offset is fixed, wall time follows the tick
//               and never jumps when the system clock is set.
//
// Time stamps in index and tracking files are written as lower-case hex text:
//   absolute  exactly 10 digits, the low 40 bits of the value            "00624f3a1c"
//   relative  '-' and exactly 9 digits, the low 36 bits of base - value   "-0000000ff"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// --- Sizes of the time-stamp texts (no terminator is written)
inline constexpr std::size_t kSkcTimeAbsoluteChars = 10;
inline constexpr std::size_t kSkcTimeRelativeChars = 10;

// --- Set-up
// Fixes the wall-clock offset: the system's real-time clock minus the tick clock.
// REQUIRES: called before other threads read the clock (the offset is written once).
void skcTime_init();

// --- Queries
int64_t skcTime_tickUsec();
// Wall clock in microseconds since 1970 UTC.
int64_t skcTime_nowUsec();
// Wall clock in whole seconds: skcTime_nowUsec() / 1000000.
int64_t skcTime_nowSec();

// --- Time-stamp texts
// Writes the absolute form of `value` into out[0..9]; no terminator.
void skcTime_b2a(char* out, int64_t value);
// Writes the relative form of `value` against `base` into out[0..9]; no terminator. A value later
// than the base logs a WARNING and is written as "-000000000".
void skcTime_b2r(char* out, int64_t value, int64_t base);

// Reads an optional '-' and then at most 10 digits of "0123456789abcdef" (any other character,
// upper case included, ends the number). With the '-' the value is base minus the number,
// otherwise the number. Returns how many characters were consumed; never reads past `text`.
std::size_t skcTime_r2b(std::string_view text, int64_t* value, int64_t base);
// The same on NUL-terminated text; returns the position after the digits.
const char* skcTime_r2b(const char* text, int64_t* value, int64_t base);

// --- Test seam
// Replaces the millisecond tick source (nullptr restores the system tick).
using SkcTimeTickSource = int64_t (*)();
void skcTime_setTickSource(SkcTimeTickSource source);
// Sets the wall-clock offset directly, in microseconds.
void skcTime_setOffsetUsec(int64_t offset);
