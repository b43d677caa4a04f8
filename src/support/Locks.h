#pragma once

// The lock types of the library, marked for Clang's thread-safety analysis. They are taken with the guards of
// platform/Mutex.h, which let the analysis check what each lock guards.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Mutex.h"

namespace corvane {

using platform::ConditionVariable;
using platform::kAdoptLock;
using platform::LockGuard;
using platform::Mutex;
using platform::UniqueLock;

inline constexpr size_t kCacheLineSize = 64;

// What every thread writes is best kept once per shard. Threads are dealt their shards in turn.
inline constexpr size_t kShardCount = 32;

inline size_t OwnShard() {
  static constinit std::atomic<size_t> next = 0;
  static constinit thread_local size_t own = kShardCount;
  if (own == kShardCount) own = next++ % kShardCount;
  return own;
}

// For sections of a few instructions.
class ZARQ_CAPABILITY("mutex") SpinLock {
 public:
  void lock() ZARQ_ACQUIRE() {
    if (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
      LockContended();
    }
  }
  bool try_lock() ZARQ_TRY_ACQUIRE(true) {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  // The same for a lock that is seldom held, such as a bucket's: it skips the look that keeps a held lock's line
  // shared.
  bool TryLockSeldomHeld() ZARQ_TRY_ACQUIRE(true) { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() ZARQ_RELEASE() { locked_.store(false, std::memory_order_release); }

  // For a child that the process forked, as the fork returns there, where it is held by nobody: a thread of the parent
  // that held it at the fork is not there to free it. Safe in a signal handler.
  void FreeInForkedChild() { locked_.store(false, std::memory_order_relaxed); }

 private:
  void LockContended() ZARQ_ACQUIRE();

  std::atomic<bool> locked_ = false;
};

// The recursive lock of nearly every shared object. Unlike a system's critical section, it cannot fail to be set up.
class ZARQ_CAPABILITY("mutex") FlaggedCriticalSection {
 public:
  void lock() ZARQ_ACQUIRE() { mutex_.lock(); }
  bool try_lock() ZARQ_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() ZARQ_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// For a child that the process forked, as the fork returns there: false when a thread of the parent held `lock` at the
// fork, which nobody can let go there, and may have left what it guards half changed. Safe in a signal handler.
inline bool IsFreeInForkedChild(FlaggedCriticalSection& lock) {
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

// A recursive lock for sections that are too short to be worth sleeping for. The analysis knows no recursion, so it is
// not told how the body takes and leaves the spin lock inside.
class ZARQ_CAPABILITY("mutex") CSLock {
 public:
  void lock() ZARQ_ACQUIRE() ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    if (try_lock()) return;
    spin_.lock();
    Enter(std::this_thread::get_id());
  }

  bool try_lock() ZARQ_TRY_ACQUIRE(true) ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) != self && !spin_.try_lock()) return false;
    Enter(self);
    return true;
  }

  // The same without asking who holds it, for sections on every core all the time: a thread that holds it already
  // fails as another would. It records no owner, so the section that it opens must not take the lock again, and ends
  // with UnlockUnheld.
  bool TryLockUnheld() ZARQ_TRY_ACQUIRE(true) ZARQ_NO_THREAD_SAFETY_ANALYSIS { return spin_.try_lock(); }
  // The same where another holder is unlikely.
  bool TryLockUnheldSeldomHeld() ZARQ_TRY_ACQUIRE(true) ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    return spin_.TryLockSeldomHeld();
  }
  void UnlockUnheld() ZARQ_RELEASE() ZARQ_NO_THREAD_SAFETY_ANALYSIS { spin_.unlock(); }

  void unlock() ZARQ_RELEASE() ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    if (--depth_ != 0) return;
    owner_.store({}, std::memory_order_relaxed);
    spin_.unlock();
  }

 private:
  void Enter(std::thread::id self) {
    owner_.store(self, std::memory_order_relaxed);
    ++depth_;
  }

  SpinLock spin_;
  uint32_t depth_ = 0;
  std::atomic<std::thread::id> owner_;
};

}  // namespace corvane
