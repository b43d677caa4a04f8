#pragma once

// A queue that wakes a waiting thread, for the command and update queues.

#include <deque>
#include <optional>

#include "platform/Event.h"
#include "support/Locks.h"
#include "support/PerfCounters.h"

namespace corvane::zarq {

// The bytes that an item holds while it is queued, unless an overload for its type says more.
template <class T>
size_t QueuedSize(const T& /*item*/) {
  return sizeof(T);
}

// First in, first out, with an event that is set while it is not empty and a counter of its length. Any thread.
template <class T>
class SignalledQueue {
 public:
  // The items queued at once hold at most `budget` bytes, as `QueuedSize` counts them.
  explicit SignalledQueue(Counter length, size_t budget = SIZE_MAX) : length_(length), budget_(budget) {}

  std::optional<T> Pop() {
    const LockGuard lock(lock_);
    std::optional<T> oldest;
    if (!items_.empty()) {
      bytes_ -= QueuedSize(items_.front());
      oldest = std::move(items_.front());
      items_.pop_front();
    }
    if (items_.empty()) event_.Reset();
    SetCounter(length_, items_.size());
    return oldest;
  }

  // Nothing once `stop` is set, whatever is still queued.
  std::optional<T> WaitAndPop(platform::Event& stop) {
    while (platform::Event::WaitAny({&stop, &event_}) == &event_) {
      if (std::optional<T> oldest = Pop()) return oldest;
    }
    return std::nullopt;
  }

 protected:
  // False, and nothing queued, when the item would take the queue beyond its budget.
  bool Append(T item) ZARQ_EXCLUDES(lock_) {
    const LockGuard lock(lock_);
    return AppendLocked(std::move(item));
  }

  bool AppendLocked(T item) ZARQ_REQUIRES(lock_) {
    const size_t size = QueuedSize(item);
    if (size > budget_ - bytes_) return false;
    bytes_ += size;
    items_.push_back(std::move(item));
    SetCounter(length_, items_.size());
    event_.Set();
    return true;
  }

  FlaggedCriticalSection lock_;
  std::deque<T> items_ ZARQ_GUARDED_BY(lock_);

 private:
  const Counter length_;
  const size_t budget_;
  size_t bytes_ ZARQ_GUARDED_BY(lock_) = 0;
  platform::Event event_{platform::Event::kManualReset};
};

}  // namespace corvane::zarq
