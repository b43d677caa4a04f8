#pragma once

// The update lock: one update at a time, whichever thread starts it.

#include <atomic>
#include <thread>

#include "platform/Event.h"

namespace corvane::zarq {

// Lets one update run at a time. It is not recursive, and its holder may safely try it again: that is how an update
// asked for from inside an update's callback is turned away.
class UpdateLock {
 public:
  UpdateLock() { free_.Set(); }

  bool try_lock() { return try_lock_for(Milliseconds::zero()); }
  bool try_lock_for(Milliseconds timeout) { return holder_ != std::this_thread::get_id() && Own(free_.Wait(timeout)); }
  bool LockUnless(platform::Event& stop) { return Own(platform::Event::WaitAny({&stop, &free_}) == &free_); }

  void unlock() {
    holder_ = std::thread::id();
    free_.Set();
  }

 private:
  bool Own(bool taken) {
    if (taken) holder_ = std::this_thread::get_id();
    return taken;
  }

  platform::Event free_{platform::Event::kAutoReset};
  std::atomic<std::thread::id> holder_;
};

}  // namespace corvane::zarq
