#pragma once

// Helpers for this folder's own source files.

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "platform/Handle.h"

namespace corvane::platform {

// The host's signal handlers may interrupt any call made on one of its threads.
template <class Call>
auto RetryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// For a write to what may be a pipe that nobody reads any more: it fails, and the host gets no signal.
template <class Write>
auto WithoutSigpipe(Write write) {
  sigset_t pipe;
  sigset_t previous;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const auto result = write();
  if (result == -1 && errno == EPIPE) {
    const timespec noWait{};
    ::sigtimedwait(&pipe, nullptr, &noWait);
    errno = EPIPE;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

inline std::error_code ErrorOf(long result) { return result == -1 ? LastError() : std::error_code(); }

}  // namespace corvane::platform
