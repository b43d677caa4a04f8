#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvane {

inline constexpr size_t kCacheLineSize = 64;

// For sections of a few instructions. Every lock here works with std::lock_guard.
class SpinLock {
 public:
  void lock() {
    if (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
      LockContended();
    }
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
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) != self) {
      spin_.lock();
      owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
  }

  void unlock() {
    if (--depth_ != 0) return;
    owner_.store({}, std::memory_order_relaxed);
    spin_.unlock();
  }

 private:
  SpinLock spin_;
  uint32_t depth_ = 0;
  std::atomic<std::thread::id> owner_;
};

}  // namespace corvane
