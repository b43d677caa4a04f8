#pragma once

// One setting of the live configuration: a value with its range, changed by the host or an .ini file.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace corvane::zarq {

// A number that any thread may read and write without a lock. It orders nothing else.
template <class T>
class Setting {
 public:
  Setting(T value = {}) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Setting(const Setting& other) : value_(other.Get()) {}

  Setting& operator=(const Setting& other) {  // NOLINT(bugprone-unhandled-self-assignment)
    value_.store(other.Get(), std::memory_order_relaxed);
    return *this;
  }

  T Get() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return Get(); }  // NOLINT(google-explicit-constructor)

 private:
  std::atomic<T> value_;
};

// When a setting last changed, in seconds since 1970; 0 for never. Whoever keeps a copy of the setting keeps its stamp.
using ChangeStamp = int64_t;

template <class T>
struct Stamped {
  T value;
  ChangeStamp stamp;
};

// Runs ahead of the clock when it must, so that no change hides behind an earlier one of the same second.
inline ChangeStamp NextStamp(ChangeStamp previous) { return std::max(platform::UnixTime(), previous + 1); }

}  // namespace corvane::zarq
