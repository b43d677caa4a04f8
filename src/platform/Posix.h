#pragma once

// Helpers for this folder's own source files.

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "platform/Bytes.h"
#include "platform/Handle.h"

namespace corvane::platform {

// The host's signal handlers may interrupt any call made on one of its threads.
template <class Call>
auto RetryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// Owns the descriptor that `create` makes, made again when a signal interrupts it.
template <class Create>
Handle MakeHandle(Create create) {
  return Handle::Make([&] { return RetryInterrupted(create); });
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

// Memory that others see and that this process writes, such as the block of counters, from its mapping to its
// unmapping, both made under `noFork`: a forked child finds private zeroed memory in its place, which it may write
// without reaching anyone.
void ListSharedMemory(MutableBytes memory, const NoFork& noFork);
void UnlistSharedMemory(MutableBytes memory, const NoFork& noFork);

inline std::error_code ErrorOf(long result) { return result == -1 ? LastError() : std::error_code(); }

}  // namespace corvane::platform
