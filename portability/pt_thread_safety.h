// Lock annotations that clang checks at compile time (-Wthread-safety, on in every clang build).
//
// A member written `GUARDED_BY(mutex_)` may be read or written only with `mutex_` held; a function
// marked `REQUIRES(mutex_)` may be called only with it held, one marked `EXCLUDES(mutex_)` only
// without it. The mutex type must be a capability (`sk::pt::Mutex` is), and the guard that holds
// it a scoped capability (`sk::pt::MutexLock`): libstdc++'s own mutexes and guards carry no
// annotations, so the analysis does not see what they hold. Other compilers ignore all of this.
#pragma once

#if defined(__clang__)
#define SK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) SK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY SK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the capability when it returns `value` (0 for the pthread-style calls).
#define TRY_ACQUIRE(...) SK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SK_THREAD_ANNOTATION(lock_returned(x))
// For a function whose locking the analysis cannot follow; say why next to each use.
#define NO_THREAD_SAFETY_ANALYSIS SK_THREAD_ANNOTATION(no_thread_safety_analysis)
