#pragma once

// A queue that wakes a waiting thread, for the command and update queues.

#include <deque>
#include <optional>
#include <span>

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
  // False, and nothing queued, when the item would take the queue beyond its budget. The waiter is woken once the lock
  // is let go, so that it does not wait for the lock in turn.
  bool Append(T item) ZARQ_EXCLUDES(lock_) {
    platform::Event::Wake wake;
    bool appended = false;
    {
      const LockGuard lock(lock_);
      appended = Queue(std::move(item));
      if (appended) wake = Signal();
    }
    wake();
    return appended;
  }

  // As Append for each, in order, under one lock and with one wake-up. Returns how many found no room.
  size_t AppendAll(std::span<T> items) ZARQ_EXCLUDES(lock_) {
    platform::Event::Wake wake;
    size_t dropped = 0;
    {
      const LockGuard lock(lock_);
      for (T& item : items) dropped += Queue(std::move(item)) ? 0 : 1;
      if (dropped != items.size()) wake = Signal();
    }
    wake();
    return dropped;
  }

  bool AppendLocked(T item) ZARQ_REQUIRES(lock_) {
    if (!Queue(std::move(item))) return false;
    Signal()();
    return true;
  }

  FlaggedCriticalSection lock_;
  std::deque<T> items_ ZARQ_GUARDED_BY(lock_);

 private:
  bool Queue(T item) ZARQ_REQUIRES(lock_) {
    const size_t size = QueuedSize(item);
    if (size > budget_ - bytes_) return false;
    items_.push_back(std::move(item));
    bytes_ += size;
    return true;
  }

  platform::Event::Wake Signal() ZARQ_REQUIRES(lock_) {
    SetCounter(length_, items_.size());
    return event_.SetDeferringWake();
  }

  const Counter length_;
  const size_t budget_;
  size_t bytes_ ZARQ_GUARDED_BY(lock_) = 0;
  platform::Event event_{platform::Event::kManualReset};
};

}  // namespace corvane::zarq
