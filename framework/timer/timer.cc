#include "framework/timer/timer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "portability/pt_thread.h"
#include "portability/pt_time.h"

namespace {

sk_log_info log_handle;

constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();

struct Timer {
    int64_t expiry = 0;  // tick-clock microseconds; 0: stopped
    int32_t time_ms = 0;
    bool repeat = false;
    sk_fw_timer_handler_t handler = nullptr;
    void* arg = nullptr;
    char creator[kTimerCreatorNameMax + 1] = {};
};

struct PendingCall {
    uint64_t handle;
    sk_fw_timer_handler_t handler;
    void* arg;
};

// Set on the thread that polls: starts made there need no wake-up, the loop recomputes its wait
// after the poll anyway.
thread_local bool t_on_loop_thread = false;

int64_t system_tick_usec() { return sk::pt::tick_ms() * 1000; }

// Expiry of a timer armed at `now`. Never 0, which means "stopped": a time of 0 or less gives 1,
// which every later poll finds expired.
int64_t expiry_from(int64_t now, int32_t time_ms) {
    if (time_ms <= 0) return 1;
    return std::max<int64_t>(1, now + int64_t{time_ms} * 1000);
}

// Holds the timer mutex; a failed lock or unlock is a fatal stop of the node. The lock analysis
// takes the mutex as held from construction on: after a failed lock only the node's wind-down
// runs, and every caller checks owned() first.
class SCOPED_CAPABILITY CheckedLock {
  public:
    explicit CheckedLock(sk::pt::Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
        : mutex_(mutex) {
        const int err = mutex_.lock_checked();
        if (err != 0) {
            SK_LOG(&log_handle, kLogEmerg, "LOCK(): pthread_mutex_lock() failed: %s",
                   std::generic_category().message(err).c_str());
            sk_fw_fatalStop();
            return;
        }
        owned_ = true;
    }
    ~CheckedLock() RELEASE() { unlock(); }
    CheckedLock(const CheckedLock&) = delete;
    CheckedLock& operator=(const CheckedLock&) = delete;

    bool owned() const { return owned_; }

    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (!owned_) return;
        owned_ = false;
        const int err = mutex_.unlock_checked();
        if (err != 0) {
            SK_LOG(&log_handle, kLogEmerg, "UNLOCK(): pthread_mutex_unlock() failed: %s",
                   std::generic_category().message(err).c_str());
            sk_fw_fatalStop();
        }
    }

  private:
    sk::pt::Mutex& mutex_;
    bool owned_ = false;
};

class TimerTable {
  public:
    void reset() {
        CheckedLock lock(mutex_);
        timers_.clear();
        running_.clear();
        last_handle_ = 0;
        earliest_.store(kNoExpiry, std::memory_order_release);
    }

    void clear() {
        CheckedLock lock(mutex_);
        timers_.clear();
        running_.clear();
        earliest_.store(kNoExpiry, std::memory_order_release);
    }

    uint64_t create(int32_t time_ms, sk_fw_timer_handler_t handler, void* arg, bool repeat,
                    const char* creator) {
        CheckedLock lock(mutex_);
        if (!lock.owned()) return kInvalidHandle;
        Timer timer;
        timer.time_ms = time_ms;
        timer.repeat = repeat;
        timer.handler = handler;
        timer.arg = arg;
        std::snprintf(timer.creator, sizeof timer.creator, "%s", creator ? creator : "");
        // The number is only consumed once the record is in: a failed insert leaves no gap.
        const uint64_t handle = last_handle_ + 1;
        timers_.emplace(handle, timer);  // may throw std::bad_alloc
        last_handle_ = handle;
        SK_LOG(&log_handle, kLogDebug, "Created timer with handle %lld",
               static_cast<long long>(handle));
        SK_LOG(&log_handle, kLogDebug, "timer count: %d\n", static_cast<int>(timers_.size()));
        return handle;
    }

    int start(uint64_t handle) {
        return with_timer(handle, [this](uint64_t h, Timer& t) REQUIRES(mutex_) {
            return arm(h, t, expiry_from(now(), t.time_ms));
        });
    }

    int stop(uint64_t handle) {
        return with_timer(handle, [this](uint64_t h, Timer& t) REQUIRES(mutex_) {
            disarm(h, t);
            return false;
        });
    }

    int set_time(uint64_t handle, int32_t time_ms) {
        return with_timer(handle, [this, time_ms](uint64_t h, Timer& t) REQUIRES(mutex_) {
            t.time_ms = time_ms;
            if (time_ms < 0) {
                disarm(h, t);
                return false;
            }
            if (time_ms == 0) return arm(h, t, 1);
            if (t.expiry != 0) return arm(h, t, expiry_from(now(), time_ms));
            return false;
        });
    }

    int destroy(uint64_t handle) {
        CheckedLock lock(mutex_);
        if (!lock.owned()) return kTimerLockFailed;
        auto it = timers_.find(handle);
        if (it != timers_.end()) {
            disarm(handle, it->second);
            timers_.erase(it);
        } else {
            SK_LOG(&log_handle, kLogDebug,
                   "Leaving sk_fw_timer_destroy with invalid handle(timer: %lld)",
                   static_cast<long long>(handle));
            return kTimerUnknownHandle;
        }
        SK_LOG(&log_handle, kLogDebug, "timer count: %d\n", static_cast<int>(timers_.size()));
        SK_LOG(&log_handle, kLogDebug, "Leaving sk_fw_timer_destroy (timer: %lld)",
               static_cast<long long>(handle));
        return kTimerOk;
    }

    int is_valid(uint64_t handle) {
        CheckedLock lock(mutex_);
        if (!lock.owned()) return 0;
        return timers_.count(handle) != 0 ? 1 : 0;
    }

    int count() {
        CheckedLock lock(mutex_);
        return static_cast<int>(timers_.size());
    }

    int next_expiry_ms(int cap_ms) {
        const int64_t earliest = earliest_.load(std::memory_order_acquire);
        if (earliest == kNoExpiry) return cap_ms;
        // A timer fires in the first poll whose time lies strictly after its expiry.
        const int64_t wait_usec = earliest + 1 - now();
        if (wait_usec <= 0) return 0;
        const int64_t wait_ms = (wait_usec + 999) / 1000;
        return static_cast<int>(std::min<int64_t>(wait_ms, cap_ms));
    }

    int poll() {
        t_on_loop_thread = true;
        const int64_t now_usec = now();
        // Every running expiry is at least `earliest_`: when that is not before now, nothing is
        // due and the table need not be visited. A start racing with this read is ordered after
        // the poll; its wake-up brings the loop back.
        if (earliest_.load(std::memory_order_acquire) >= now_usec) return kTimerOk;

        std::vector<PendingCall> pending;
        {
            CheckedLock lock(mutex_);
            if (!lock.owned()) return kTimerLockFailed;
            try {
                // Only the due timers are visited, earliest first; repeating ones are armed again
                // once all due ones are taken, so that a period of 0 fires once per poll.
                std::vector<uint64_t> rearm;
                while (!running_.empty() && running_.begin()->first < now_usec) {
                    const uint64_t handle = running_.begin()->second;
                    Timer& t = timers_.at(handle);
                    pending.push_back({handle, t.handler, t.arg});
                    running_.erase(running_.begin());
                    t.expiry = 0;
                    if (t.repeat) rearm.push_back(handle);
                }
                for (uint64_t handle : rearm) {
                    Timer& t = timers_.at(handle);
                    insert_running(handle, t, expiry_from(now_usec, t.time_ms));
                }
            } catch (const std::bad_alloc&) {
                lock.unlock();
                SK_LOG(&log_handle, kLogEmerg, "calloc returned an error: out of memory!");
                sk_fw_fatalStop();
                return kTimerPollOutOfMemory;
            }
            publish_earliest();
        }
        // Due timers fire in the order of their handles, i.e. of their creation.
        std::sort(pending.begin(), pending.end(),
                  [](const PendingCall& a, const PendingCall& b) { return a.handle < b.handle; });
        for (const PendingCall& call : pending) {
            if (call.handler != nullptr) call.handler(call.handle, call.arg);
        }
        return kTimerOk;
    }

    void set_wake_hook(void (*wake)()) { wake_.store(wake, std::memory_order_release); }

    void set_clock(std::function<int64_t()> now_usec) {
        clock_ = now_usec ? std::move(now_usec) : std::function<int64_t()>(system_tick_usec);
    }

  private:
    int64_t now() const { return clock_(); }

    // Sets a running expiry; true when it lies before every other running timer's, i.e. a
    // waiting loop may have to wake earlier than it planned.
    bool arm(uint64_t handle, Timer& t, int64_t expiry) REQUIRES(mutex_) {
        const int64_t before = earliest_.load(std::memory_order_relaxed);
        disarm(handle, t);
        insert_running(handle, t, expiry);
        publish_earliest();
        return expiry < before;
    }

    void disarm(uint64_t handle, Timer& t) REQUIRES(mutex_) {
        if (t.expiry == 0) return;
        running_.erase({t.expiry, handle});
        t.expiry = 0;
        publish_earliest();
    }

    // The timer must be stopped; it stays stopped when the index cannot grow.
    void insert_running(uint64_t handle, Timer& t, int64_t expiry) REQUIRES(mutex_) {
        running_.emplace(expiry, handle);  // may throw std::bad_alloc
        t.expiry = expiry;
    }

    void publish_earliest() REQUIRES(mutex_) {
        earliest_.store(running_.empty() ? kNoExpiry : running_.begin()->first,
                        std::memory_order_release);
    }

    // Runs `act` on the timer under the mutex; `act` returns whether the loop must be woken.
    template <typename Act>
    int with_timer(uint64_t handle, Act act) {
        bool wake = false;
        {
            CheckedLock lock(mutex_);
            if (!lock.owned()) return kTimerLockFailed;
            auto it = timers_.find(handle);
            if (it == timers_.end()) return kTimerUnknownHandle;
            try {
                wake = act(it->first, it->second);
            } catch (const std::bad_alloc&) {
                lock.unlock();
                SK_LOG(&log_handle, kLogEmerg, "calloc returned an error: out of memory!");
                sk_fw_fatalStop();
                return kTimerPollOutOfMemory;
            }
        }
        if (wake && !t_on_loop_thread) {
            if (auto* hook = wake_.load(std::memory_order_acquire)) hook();
        }
        return kTimerOk;
    }

    sk::pt::Mutex mutex_;
    // Ordered by handle, i.e. by creation: a poll fires its due timers in that order.
    std::map<uint64_t, Timer> timers_ GUARDED_BY(mutex_);
    // The running timers by expiry: a poll visits the due ones only.
    std::set<std::pair<int64_t, uint64_t>> running_ GUARDED_BY(mutex_);
    uint64_t last_handle_ GUARDED_BY(mutex_) = 0;
    // The earliest running expiry (kNoExpiry when none runs). Written under the mutex, read
    // without it by the poll's fast path and by next_expiry_ms().
    std::atomic<int64_t> earliest_{kNoExpiry};
    std::atomic<void (*)()> wake_{nullptr};
    std::function<int64_t()> clock_{system_tick_usec};
};

TimerTable& table() {
    static TimerTable instance;
    return instance;
}

}  // namespace

int sk_fw_timer_init_function() {
    sk_log_initLog(&log_handle, "sk_timer");
    SK_LOG(&log_handle, kLogInfo, "Initializing timers");
    table().reset();
    return kTimerOk;
}

sk_handle_t sk_fw_timer_create_fusk(int32_t time_ms, sk_fw_timer_handler_t handler, void* arg,
                                    int repeat, const char* creator) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_create (time: %d)", time_ms);
    try {
        return table().create(time_ms, handler, arg, repeat > 0, creator);
    } catch (const std::bad_alloc&) {
        SK_LOG(&log_handle, kLogEmerg, "calloc returned an error: out of memory!");
        sk_fw_fatalStop();
        return kInvalidHandle;
    }
}

int sk_fw_timer_start(sk_handle_t handle) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_start (timer: %lld)",
           static_cast<long long>(handle));
    return table().start(handle);
}

int sk_fw_timer_stop(sk_handle_t handle) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_stop (timer: %lld)",
           static_cast<long long>(handle));
    return table().stop(handle);
}

int sk_fw_timer_setTime(sk_handle_t handle, int32_t time_ms) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_setTime (timer: %lld, time: %d)",
           static_cast<long long>(handle), time_ms);
    return table().set_time(handle, time_ms);
}

int sk_fw_timer_destroy(sk_handle_t handle) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_destroy (timer: %lld)",
           static_cast<long long>(handle));
    return table().destroy(handle);
}

int sk_fw_timer_poll() { return table().poll(); }

int sk_fw_timer_isValid(sk_handle_t handle) {
    SK_LOG(&log_handle, kLogDebug, "Entering sk_fw_timer_isValid (timer: %lld)",
           static_cast<long long>(handle));
    return table().is_valid(handle);
}

int sk_fw_timer_nextExpiryMs(int cap_ms) { return table().next_expiry_ms(cap_ms); }

int sk_fw_timer_count() { return table().count(); }

void sk_fw_timer_setWakeHook(void (*wake)()) { table().set_wake_hook(wake); }

int sk_fw_timer_stop_function() {
    table().clear();
    return kTimerOk;
}

void sk_fw_timer_setClockForTest(std::function<int64_t()> now_usec) {
    table().set_clock(std::move(now_usec));
}
