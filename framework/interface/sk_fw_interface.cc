#include "framework/interface/sk_fw_interface.h"

#include <poll.h>

#include <exception>
#include <typeinfo>

#include "falcrin_net/base/sk_fw_wake.h"
#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "framework/timer/timer.h"

namespace {

// A turn waits for a ready socket, a wake-up from another thread (queued output, a started timer,
// a stop) or the next timer's expiry, whichever comes first; an idle node therefore sleeps instead
// of turning a hundred times a second. The cap only bounds how long the turn hook (the service
// watchdog's keep-alive) goes without a turn.
constexpr int kTurnMaxWaitMs = 1000;

sk_fw_io_poll_t g_io_poll = nullptr;
void (*g_turn_hook)() = nullptr;
void (*g_startup_check)() = nullptr;

void run_startup_check(uint64_t handle, void*) {
    sk_fw_timer_destroy(handle);
    if (g_startup_check != nullptr) g_startup_check();
}

// Without a connection layer the loop still sleeps on its wake-up eventfd, so a stop request or a
// timer started by another thread is seen at once.
int wait_for_wake(int max_wait_ms) {
    pollfd pfd{.fd = sk_fw_interface_wakeFd(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, max_wait_ms) > 0) sk_fw_interface_drainWake();
    return 0;
}

// Runs one step of the turn; an exception that escapes it stops the node after this turn.
template <class Step>
void guarded(int line, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        SK_LOG(sk_log_global(), kLogEmerg, "Structured exception %08X (%s) caught at %p in %s:%d",
               0u, e.what(), static_cast<const void*>(&e), __FILE__, line);
        sk_runFlag = 0;
    } catch (...) {
        SK_LOG(sk_log_global(), kLogEmerg, "Structured exception %08X (%s) caught at %p in %s:%d",
               0u, "unknown exception", nullptr, __FILE__, line);
        sk_runFlag = 0;
    }
}

}  // namespace

void sk_fw_interface_setIoPoll(sk_fw_io_poll_t poll) { g_io_poll = poll; }
void sk_fw_interface_setTurnHook(void (*hook)()) { g_turn_hook = hook; }
void sk_fw_interface_setStartupCheck(void (*check)()) { g_startup_check = check; }

int workLoop() {
    guarded(__LINE__, [] {
        sk_handle_t t = sk_fw_timer_create(0, run_startup_check, nullptr, 0);
        sk_fw_timer_start(t);
    });
    sk_fw_timer_setWakeHook(sk_fw_interface_wake);
    while (sk_runFlag.load() != 0) {
        guarded(__LINE__, [] { sk_fw_timer_poll(); });
        guarded(__LINE__, [] {
            int wait_ms = sk_runFlag.load() != 0 ? sk_fw_timer_nextExpiryMs(kTurnMaxWaitMs) : 0;
            if (g_io_poll != nullptr) {
                g_io_poll(wait_ms);
            } else {
                wait_for_wake(wait_ms);
            }
        });
        if (g_turn_hook != nullptr) g_turn_hook();
    }
    sk_fw_timer_setWakeHook(nullptr);
    return 0;
}
