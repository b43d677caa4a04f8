#pragma once

#include <deque>
#include <optional>

#include "platform/Event.h"
#include "support/Locks.h"
#include "support/PerfCounters.h"

namespace corvane::zarq {

// First in, first out, with an event that is set while it is not empty and a counter of its length. Any thread.
template <class T>
class SignalledQueue {
 public:
  explicit SignalledQueue(Counter length) : length_(length) {}

  std::optional<T> Pop() {
    const std::lock_guard lock(lock_);
    std::optional<T> oldest;
    if (!items_.empty()) {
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
  void Append(T item) {
    const std::lock_guard lock(lock_);
    items_.push_back(std::move(item));
    SetCounter(length_, items_.size());
    event_.Set();
  }

  FlaggedCriticalSection lock_;
  std::deque<T> items_;

 private:
  const Counter length_;
  platform::Event event_{platform::Event::kManualReset};
};

}  // namespace corvane::zarq
