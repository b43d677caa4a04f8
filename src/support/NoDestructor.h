#pragma once

// A process-wide object that is never destroyed, so that a host may exit at any time.

#include <cstddef>
#include <new>
#include <utility>

namespace corvane {

// A process-wide object that is never destroyed, so that threads which outlive main() can go on using it.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* operator->() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *operator->(); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace corvane
