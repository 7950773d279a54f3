// Lock contracts that clang's -Wthread-safety checks: a member names the mutex that guards it
// (GUARDED_BY), a function the mutex it needs held (REQUIRES) or must not hold (EXCLUDES), a lock
// type what it takes and gives back (ACQUIRE, RELEASE). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define LM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) LM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LM_THREAD_ANNOTATION(no_thread_safety_analysis)
