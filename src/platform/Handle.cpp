#include "platform/Handle.h"

#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

std::error_code LastError() { return {errno, std::generic_category()}; }

void SetLastError(int error) { errno = error; }

std::error_code Handle::Close() {
  if (*this && ::close(std::exchange(value_, kNone)) != 0) return LastError();
  return {};
}

}  // namespace corvane::platform
