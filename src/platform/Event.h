#pragma once

// Events that threads wait for, manual- or auto-reset, and waiting for one of several.

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "platform/Clock.h"

namespace corvane::platform {

inline constexpr Milliseconds kForever = Milliseconds::max();

// A flag that threads can wait for, alone or with others. While nobody waits, no operation makes a system call.
//
// Set() releases its waiters at once, so a Reset() right after it takes nothing back. An auto-reset event releases only
// one, the one that came last and whose caches and connections are warmest.
class Event {
 public:
  enum Mode { kManualReset, kAutoReset };
  static constexpr size_t kMaxWaitedEvents = 2;

  explicit Event(Mode mode) : mode_(mode) {}

  void Set();
  void Reset();
  // Consumes nothing.
  bool IsSet() const { return set_.load(); }

  // False on time-out.
  bool Wait(Milliseconds timeout = kForever) { return WaitAny({this}, timeout) != nullptr; }

  // Returns the event that ended the wait, or null on time-out. Of those already set, the first wins.
  static Event* WaitAny(std::initializer_list<Event*> events, Milliseconds timeout = kForever);

 private:
  class Waiter;
  struct Link {
    Waiter* waiter = nullptr;
    Link* next = nullptr;
  };

  // Releases the waiter if the event is set, else queues it and answers true.
  bool Enqueue(Link& link);
  void Dequeue(Link& link);

  const Mode mode_;
  std::mutex mutex_;
  std::atomic<bool> set_ = false;
  Link* waiters_ = nullptr;
};

}  // namespace corvane::platform
