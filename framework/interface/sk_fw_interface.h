// The work loop: the single loop on the worker thread that drives every timer and every socket.
#pragma once

// The socket step of one turn: waits at most `max_wait_ms` for a ready socket or a wake-up
// (framework/interface/sk_fw_wake.h), then handles what is ready. Returns 0.
using sk_fw_io_poll_t = int (*)(int max_wait_ms);

// --- Set-up
// The connection layer's poll; without one the loop only waits on its wake-up eventfd.
void sk_fw_interface_setIoPoll(sk_fw_io_poll_t poll);
// Called once per turn (the service watchdog); may be empty.
void sk_fw_interface_setTurnHook(void (*hook)());
// The start-up check, run by the first timer of the loop.
void sk_fw_interface_setStartupCheck(void (*check)());

// --- The loop
// Runs turns while the run flag is set; returns 0. Each turn, in this order: the timer poll; the
// socket step, whose wait is bounded by the nearest timer and 10 ms and ends early when a socket
// is ready or another thread wakes the loop. Each step runs under an exception guard: an escaped
// exception is logged at EMERG, clears the run flag, and the rest of the turn still runs.
int workLoop();
