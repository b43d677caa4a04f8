#pragma once

// The clocks: a monotonic tick of milliseconds, and the wall clock's seconds.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace corvane {

using Milliseconds = std::chrono::milliseconds;

namespace platform {

// A reading of the monotonic clock that TickCount counts in: it stays the same as long as the tick does. It advances
// in steps of a few milliseconds, which makes it almost free to read; inline, as the common query reads it twice.
inline timespec ReadTickClock() {
  // Filled by the call, which cannot fail for this clock: zeroing it first would cost the query two instructions.
  timespec now;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now;
}

inline bool AreSameReading(const timespec& a, const timespec& b) {
  return a.tv_nsec == b.tv_nsec && a.tv_sec == b.tv_sec;
}

// Monotonic milliseconds, modulo 2^32.
inline uint32_t TickOf(const timespec& reading) {
  // A reading's fields are never negative: unsigned, the division needs no correction of the sign.
  return static_cast<uint32_t>(static_cast<uint64_t>(reading.tv_sec) * 1000 +
                               static_cast<uint64_t>(reading.tv_nsec) / 1'000'000);
}
inline uint32_t TickCount() { return TickOf(ReadTickClock()); }

// Seconds since 1970.
int64_t UnixTime();

std::optional<std::tm> ToLocalTime(int64_t unixTime);

// How far the local zone lies east of UTC, without daylight saving.
std::chrono::minutes StandardUtcOffset();

// One budget of time for several waits.
class Deadline {
 public:
  explicit Deadline(Milliseconds budget) : end_(std::chrono::steady_clock::now() + budget) {}

  Milliseconds Left() const {
    return std::max(std::chrono::ceil<Milliseconds>(end_ - std::chrono::steady_clock::now()), Milliseconds::zero());
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace platform
}  // namespace corvane
