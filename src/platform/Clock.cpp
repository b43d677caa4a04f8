#include "platform/Clock.h"

namespace corvane::platform {

uint32_t TickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

int64_t UnixTime() { return std::time(nullptr); }

std::optional<std::tm> ToLocalTime(int64_t unixTime) {
  const time_t time = unixTime;
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return std::nullopt;
  return local;
}

std::chrono::minutes StandardUtcOffset() {
  ToLocalTime(UnixTime());  // Loads the zone.
  return std::chrono::minutes(-::timezone / 60);
}

}  // namespace corvane::platform
