#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvane {

inline constexpr size_t kCacheLineSize = 64;

// What every thread writes is best kept once per shard. Threads are dealt their shards in turn.
inline constexpr size_t kShardCount = 32;

inline size_t OwnShard() {
  static constinit std::atomic<size_t> next = 0;
  static constinit thread_local size_t own = kShardCount;
  if (own == kShardCount) own = next++ % kShardCount;
  return own;
}

// For sections of a few instructions. Every lock here works with std::lock_guard.
class SpinLock {
 public:
  void lock() {
    if (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
      LockContended();
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  void LockContended();

  std::atomic<bool> locked_ = false;
};

// The recursive lock of nearly every shared object. Unlike a system's critical section, it cannot fail to be set up.
class FlaggedCriticalSection {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// A recursive lock for sections that are too short to be worth sleeping for.
class CSLock {
 public:
  void lock() {
    if (try_lock()) return;
    spin_.lock();
    Enter(std::this_thread::get_id());
  }

  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) != self && !spin_.try_lock()) return false;
    Enter(self);
    return true;
  }

  void unlock() {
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
