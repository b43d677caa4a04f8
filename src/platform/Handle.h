#pragma once

// An owned file descriptor, and the system's last error number.

#include <system_error>
#include <utility>

namespace corvane::platform {

// The calling thread's last system error.
std::error_code LastError();
void SetLastError(int error);

// Owns one object of the operating system. No program that the host starts inherits it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int value) : value_(value) {}
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Handle() { Close(); }

  explicit operator bool() const { return value_ != kNone; }
  int Get() const { return value_; }
  std::error_code Close();

 private:
  static constexpr int kNone = -1;
  int value_ = kNone;
};

}  // namespace corvane::platform
