#include "portability/pt_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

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

unsigned long current_thread_id() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace sk::pt
