#pragma once

// Lock contracts that Clang checks at compile time with -Wthread-safety: which lock guards a member, which a function
// needs held. Other compilers see nothing. A lock type is a capability, and only a guard that says what it takes (the
// guards of platform/Mutex.h) lets the analysis see a lock held; std::lock_guard does not.

#if defined(__clang__)
#define ZARQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARQ_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define ZARQ_CAPABILITY(name) ZARQ_THREAD_ANNOTATION(capability(name))
// On a type whose objects hold a lock from their construction to their destruction.
#define ZARQ_SCOPED_CAPABILITY ZARQ_THREAD_ANNOTATION(scoped_lockable)

// On a member that may be read or written only with the lock held.
#define ZARQ_GUARDED_BY(lock) ZARQ_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member whose target may be used only with the lock held.
#define ZARQ_PT_GUARDED_BY(lock) ZARQ_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function that must be called with the locks held, and leaves them held.
#define ZARQ_REQUIRES(...) ZARQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function that must be called without them, for it takes them itself.
#define ZARQ_EXCLUDES(...) ZARQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On the functions of a lock type or a guard.
#define ZARQ_ACQUIRE(...) ZARQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZARQ_TRY_ACQUIRE(...) ZARQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZARQ_RELEASE(...) ZARQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// On a function whose locking the analysis cannot follow, such as a lock type's own body. Each use says why.
#define ZARQ_NO_THREAD_SAFETY_ANALYSIS ZARQ_THREAD_ANNOTATION(no_thread_safety_analysis)
