#include "platform/Clock.h"

namespace corvane::platform {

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
