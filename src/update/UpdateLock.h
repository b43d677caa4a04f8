#pragma once

// The update lock: one update at a time, whichever thread starts it.

#include <atomic>
#include <thread>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"

namespace corvane::zarq {

// Lets one update run at a time. It is not recursive, and its holder may safely try it again: that is how an update
// asked for from inside an update's callback is turned away. It guards no member but the sequence of an update: the
// pattern's files, the work folder and the executor's download belong to whoever holds it.
class ZARQ_CAPABILITY("mutex") UpdateLock {
 public:
  UpdateLock() { free_.Set(); }

  bool try_lock() ZARQ_TRY_ACQUIRE(true) { return try_lock_for(Milliseconds::zero()); }
  bool try_lock_for(Milliseconds timeout) ZARQ_TRY_ACQUIRE(true) {
    return holder_ != std::this_thread::get_id() && Own(free_.Wait(timeout));
  }
  bool LockUnless(platform::Event& stop) ZARQ_TRY_ACQUIRE(true) {
    return Own(platform::Event::WaitAny({&stop, &free_}) == &free_);
  }

  void unlock() ZARQ_RELEASE() {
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
