#pragma once

// Helpers for this folder's own source files.

#include <cerrno>

#include "platform/Handle.h"

namespace corvane::platform {

// The host's signal handlers may interrupt any call made on one of its threads.
template <class Call>
auto RetryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

inline std::error_code ErrorOf(long result) { return result == -1 ? LastError() : std::error_code(); }

}  // namespace corvane::platform
