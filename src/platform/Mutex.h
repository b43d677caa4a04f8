#pragma once

// The plain lock, the guards that take any lock of the library, and waiting under a lock, all marked for Clang's
// thread-safety analysis.

#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace corvane::platform {

// A lock that sleeps while another thread holds it. Not recursive.
class ZARQ_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZARQ_ACQUIRE() { mutex_.lock(); }
  bool try_lock() ZARQ_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() ZARQ_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Says that a guard takes over a lock that its caller already holds, as after a try_lock that succeeded. The analysis
// follows a try_lock in a condition, but not into a guard that tries the lock itself.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds the lock for its scope and says so to the analysis. The analysis knows no recursion: a function that may be
// entered with the lock held says so with ZARQ_REQUIRES instead of taking it again.
template <class Lock>
class ZARQ_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) ZARQ_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  LockGuard(Lock& lock, AdoptLock) ZARQ_REQUIRES(lock) : lock_(lock) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() ZARQ_RELEASE() { lock_.unlock(); }

 private:
  Lock& lock_;
};

// Like LockGuard, but it may let go before its scope ends, and take the lock again.
template <class Lockable>
class ZARQ_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Lockable& lock) ZARQ_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  ~UniqueLock() ZARQ_RELEASE() {
    if (held_) lock_.unlock();
  }

  void Lock() ZARQ_ACQUIRE() {
    lock_.lock();
    held_ = true;
  }
  void Unlock() ZARQ_RELEASE() {
    held_ = false;
    lock_.unlock();
  }

 private:
  Lockable& lock_;
  bool held_ = true;
};

// Lets a thread that holds a Mutex sleep until another thread, having changed what the mutex guards, notifies. A wait
// may also end spuriously: the waiter tests its condition again in a loop, under the mutex.
class ConditionVariable {
 public:
  // Lets go of the mutex while it sleeps, and holds it again when it returns.
  void Wait(Mutex& mutex) ZARQ_REQUIRES(mutex) { condition_.wait(mutex); }
  void NotifyOne() { condition_.notify_one(); }

 private:
  std::condition_variable_any condition_;
};

}  // namespace corvane::platform
