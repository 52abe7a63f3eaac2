#include "portability/pt_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace sk::pt {

Mutex::Mutex(Kind kind) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(
        &attr, kind == Kind::kRecursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

int Mutex::lock_checked() { return pthread_mutex_lock(&mutex_); }
int Mutex::unlock_checked() { return pthread_mutex_unlock(&mutex_); }
int Mutex::try_lock_checked() { return pthread_mutex_trylock(&mutex_); }

int TimedMutex::try_lock_for_checked(std::chrono::milliseconds timeout) {
    // The deadline is on the wall clock, which pthread_mutex_timedlock measures against: a
    // clock step during the wait shortens or stretches it. pthread_mutex_clocklock would take the
    // monotonic clock, but ThreadSanitizer does not see the locks it takes.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&mutex_, &deadline);
}

unsigned long current_thread_id() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace sk::pt
