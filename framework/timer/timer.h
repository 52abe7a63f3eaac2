// Timers: the node's only way to schedule work.
//
// A timer is a record {handle, expiry, repeat, time in ms, handler, argument, creator name}
// owned by the timer table. It is created stopped, runs after sk_fw_timer_start() until it fires
// (a one-shot timer is then stopped again, a repeating one re-arms itself) or is stopped, and may
// be started again any number of times until it is destroyed.
//
// Every operation may be called from any thread; one mutex serialises them. Handlers run only
// inside sk_fw_timer_poll(), on the thread of the work loop, with no timer lock held, so a
// handler may create, start, stop or destroy any timer, its own included.
#pragma once

#include <cstdint>
#include <functional>

#include "falcrin_net/base/sk_handle.h"

// --- Results
inline constexpr int kTimerOk = 0;
// The handle names no timer (never created, destroyed, or 0); nothing was changed.
inline constexpr int kTimerUnknownHandle = 2;
// The timer mutex could not be taken or released (logged, run flag cleared).
inline constexpr int kTimerLockFailed = -1;
// sk_fw_timer_poll() could not allocate its pending list (logged, run flag cleared).
inline constexpr int kTimerPollOutOfMemory = -1;

// Called with the timer's handle and the argument given at creation; runs on the loop thread.
using sk_fw_timer_handler_t = void (*)(uint64_t handle, void* arg);

// Longest creator name kept for diagnostics.
inline constexpr int kTimerCreatorNameMax = 99;

// --- Set-up
// Registers the `sk_timer` log handle and resets the module: an empty table and a handle counter
// at 0. Returns 0.
int sk_fw_timer_init_function();

// --- Timers
// Creates a stopped timer and returns its handle. `time_ms` is the delay (or the period when
// `repeat` > 0) in milliseconds; `creator` names the creating function, kept up to 99 characters.
// Out of memory: EMERG line, run flag cleared, kInvalidHandle.
sk_handle_t sk_fw_timer_create_fusk(int32_t time_ms, sk_fw_timer_handler_t handler, void* arg,
                                    int repeat, const char* creator);

// sk_fw_timer_create(time_ms, handler, arg, repeat): as above, naming the calling function.
#define sk_fw_timer_create(time_ms, handler, arg, repeat) \
    sk_fw_timer_create_fusk((time_ms), (handler), (arg), (repeat), __func__)

// Arms the timer: a positive time fires it once that many milliseconds have passed, a time of 0
// or less fires it in the next poll. Restarting a running timer re-arms it from now.
// 0, or kTimerUnknownHandle.
int sk_fw_timer_start(sk_handle_t handle);

// Disarms the timer; it stays valid. 0, or kTimerUnknownHandle.
int sk_fw_timer_stop(sk_handle_t handle);

// Stores a new time; then a positive time re-arms a running timer from now (a stopped timer
// stays stopped), 0 arms the timer to fire in the next poll, a negative time stops it.
// 0, or kTimerUnknownHandle.
int sk_fw_timer_setTime(sk_handle_t handle, int32_t time_ms);

// Removes and frees the timer. A call of it already taken into the running poll is still made.
// 0, or kTimerUnknownHandle.
int sk_fw_timer_destroy(sk_handle_t handle);

// --- The per-turn entry of the work loop
// Calls the handler of every timer whose expiry has passed, in creation order. A repeating timer
// is re-armed from this poll's time, so a late poll fires it once, not once per missed period.
// The call is cheap when nothing is due. 0, or kTimerPollOutOfMemory (that poll's firings are
// lost), or kTimerLockFailed. REQUIRES: called by the work-loop thread only.
int sk_fw_timer_poll();

// --- Queries
// 1 when the handle names a timer, else 0.
int sk_fw_timer_isValid(sk_handle_t handle);

// Milliseconds until the next poll that can fire a running timer, 0 when one is due now, at most
// `cap_ms` (also when no timer runs). The loop bounds its wait with it.
int sk_fw_timer_nextExpiryMs(int cap_ms);

// Number of live timers.
int sk_fw_timer_count();

// --- Wake-up of the loop
// `wake` is called (outside the timer mutex) when a thread other than the loop's starts or
// re-arms a timer earlier than every running one, so that a loop waiting on the old bound
// recomputes it. nullptr removes the hook.
void sk_fw_timer_setWakeHook(void (*wake)());

// --- Stop
// Destroys the table with all remaining timers (part of the framework stop). Returns 0.
int sk_fw_timer_stop_function();

// --- Test seam
// Replaces the tick clock (microseconds) that expiry times are measured on; an empty function
// restores the system tick. REQUIRES: no timer operation runs concurrently with the call.
void sk_fw_timer_setClockForTest(std::function<int64_t()> now_usec);
