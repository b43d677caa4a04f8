#pragma once

// An owned file descriptor, never 0, 1 or 2 and listed for a forked child to disarm, and the system's last error
// number.

#include <system_error>
#include <utility>

namespace corvane::platform {

// The calling thread's last system error.
std::error_code LastError();
void SetLastError(int error);

// While one lives, the process is not forked: what a system call makes under it is listed as the library's before a
// child could be copied from the process. It is held for the call alone: no lock of the library's may be taken under
// it, nor any code of the host's run. Its thread takes no signal meanwhile but those that the thread's own faults
// raise, so that a host's handler that forks runs before or after it. One inside another of the same thread counts
// once.
class NoFork {
 public:
  NoFork();
  ~NoFork();
  NoFork(const NoFork&) = delete;
  NoFork& operator=(const NoFork&) = delete;
};

// Owns one descriptor of the library's. It is never 0, 1 or 2: those stay the host's, whether it has closed them or
// not, so that neither the host's standard output nor its own files can land in one of the library's files. No program
// that the host starts inherits it. A child that the host forks finds in its place a descriptor through which nothing
// can be read, written, locked, mapped, polled or woken: the child holds none of the library's locks, cannot write its
// files or reach its port, and the number stays taken, so that nothing of the child's lands there.
class Handle {
 public:
  Handle() = default;
  // Owns what `create`, a system call that answers a new descriptor or -1 with errno, makes.
  template <class Create>
  static Handle Make(Create create) {
    const NoFork noFork;
    return Adopt(create(), noFork);
  }
  // Owns a descriptor that the caller made under `noFork`, such as one that a packet brought along. -1 gives an empty
  // handle and keeps errno, and so does a descriptor that cannot be moved above the standard ones, which is closed.
  static Handle Adopt(int descriptor, const NoFork& noFork);

  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  // Most handles that go are empty, as the attachments of a packet that brought none: they make no call.
  ~Handle() {
    // The analyzer loses the member's initializer on a path through a returned pair; every constructor sets it.
    if (value_ != kNone) Close();  // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
  }

  explicit operator bool() const { return value_ != kNone; }
  int Get() const { return value_; }
  std::error_code Close();
  // Hands the descriptor over, still listed: it comes back through Adopt to be closed.
  int Release();
  // For what may take long to close, such as a socket that its sender set to linger: no fork waits for it, and a child
  // forked meanwhile may keep a copy.
  void CloseUnlisted();

 private:
  static constexpr int kNone = -1;
  explicit Handle(int value) : value_(value) {}

  int value_ = kNone;
};

}  // namespace corvane::platform
