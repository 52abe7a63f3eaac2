// Threads and mutexes of the node.
//
// The node's modules lock through this layer so that a failed lock can be reported with its
// system error text (the node's convention) instead of an exception. `Mutex` is Lockable, so the
// standard guards work on it where a failure needs no report; `MutexLock` is the guard that
// clang's lock analysis follows (see pt_thread_safety.h).
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <thread>

#include "portability/pt_thread_safety.h"

namespace sk::pt {

class CAPABILITY("mutex") Mutex {
  public:
    enum class Kind { kPlain, kRecursive };

    explicit Mutex(Kind kind = Kind::kPlain);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Each returns 0 or the pthread error number.
    int lock_checked() TRY_ACQUIRE(0);
    int unlock_checked() RELEASE();
    // 0 when taken, EBUSY when held elsewhere, another error number on failure.
    int try_lock_checked() TRY_ACQUIRE(0);

    // Lockable interface for std::lock_guard / std::unique_lock.
    void lock() ACQUIRE() { lock_checked(); }
    void unlock() RELEASE() { unlock_checked(); }
    bool try_lock() TRY_ACQUIRE(true) { return try_lock_checked() == 0; }

  protected:
    pthread_mutex_t mutex_;
};

// A plain Mutex that may also be waited for with a time-out (measured on the wall clock).
class CAPABILITY("mutex") TimedMutex : public Mutex {
  public:
    // 0 when taken within `timeout`, ETIMEDOUT when still held elsewhere then, another error
    // number on failure.
    int try_lock_for_checked(std::chrono::milliseconds timeout) TRY_ACQUIRE(0);
    bool try_lock_for(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        return try_lock_for_checked(timeout) == 0;
    }
};

// Tag for a guard that takes over a mutex the caller has already locked (a try_lock that
// succeeded).
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a mutex for its scope, where a failed lock needs no report of its own.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // Takes over `mutex`, which the caller holds.
    MutexLock(Mutex& mutex, AdoptLock) REQUIRES(mutex) : mutex_(mutex) {}
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds a mutex for its scope like MutexLock, and may let it go and take it again in between: a
// std::condition_variable_any waits on it, and a worker drops it around slow work. The analysis
// follows the unlock and the lock.
class SCOPED_CAPABILITY RelockableLock {
  public:
    explicit RelockableLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RelockableLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    RelockableLock(const RelockableLock&) = delete;
    RelockableLock& operator=(const RelockableLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// Kernel thread id of the caller, as written in log lines.
unsigned long current_thread_id();

}  // namespace sk::pt
