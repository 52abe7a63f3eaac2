// Threads and mutexes of the node.
//
// The node's modules lock through this layer so that a failed lock can be reported with its
// system error text (the node's convention) instead of an exception. `Mutex` is Lockable, so the
// standard guards work on it where a failure needs no report.
#pragma once

#include <pthread.h>

#include <functional>
#include <thread>

namespace sk::pt {

class Mutex {
  public:
    enum class Kind { kPlain, kRecursive };

    explicit Mutex(Kind kind = Kind::kPlain);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Each returns 0 or the pthread error number.
    int lock_checked();
    int unlock_checked();
    // 0 when taken, EBUSY when held elsewhere, another error number on failure.
    int try_lock_checked();

    // Lockable interface for std::lock_guard / std::unique_lock.
    void lock() { lock_checked(); }
    void unlock() { unlock_checked(); }
    bool try_lock() { return try_lock_checked() == 0; }

  private:
    pthread_mutex_t mutex_;
};

// Kernel thread id of the caller, as written in log lines.
unsigned long current_thread_id();

}  // namespace sk::pt
