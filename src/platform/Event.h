#pragma once

// Events that threads wait for, manual- or auto-reset, and waiting for one of several.

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "platform/Clock.h"
#include "platform/ThreadAnnotations.h"

namespace corvane::platform {

inline constexpr Milliseconds kForever = Milliseconds::max();

// A flag that threads can wait for, alone or with others. While nobody waits, no operation makes a system call; a
// waiter sleeps on a word of its own, so a release costs one wake-up and leaving costs none.
//
// Set() releases its waiters at once, so a Reset() right after it takes nothing back. An auto-reset event releases only
// one, the one that came last and whose caches and connections are warmest.
class Event {
 public:
  enum Mode { kManualReset, kAutoReset };
  static constexpr size_t kMaxWaitedEvents = 2;

  // A wake-up that a Set decided on, delivered by its caller once that has let go of its own locks, so that the woken
  // thread finds none of them held. A waiter that has left by then may be woken spuriously, which every waiter bears.
  class [[nodiscard]] Wake {
   public:
    Wake() = default;
    void operator()() const;

   private:
    friend class Event;
    explicit Wake(const std::atomic<uint32_t>* word) : word_(word) {}

    const std::atomic<uint32_t>* word_ = nullptr;
  };

  explicit Event(Mode mode) : mode_(mode) {}

  void Set() { SetDeferringWake()(); }
  // Set, but the first waiter that it releases is woken only by the Wake that it answers; any other at once.
  Wake SetDeferringWake();
  // Writes nothing while the event is not set, so that resetting an event that nobody set costs a load. A Set that
  // races it may or may not be undone, as if it had come just before or just after. A set between the test and the
  // store of a waiter's Enqueue is then simply undone, as a Reset after it would be.
  void Reset() {
    if (set_.load(std::memory_order_relaxed)) set_ = false;
  }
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
    uint32_t position = 0;  // of the event among those waited for
  };

  // Of the waiter list: held a few instructions at a time, never across a system call but a wake-up.
  class ZARQ_CAPABILITY("mutex") ListLock {
   public:
    void lock() ZARQ_ACQUIRE();
    void unlock() ZARQ_RELEASE() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_ = false;
  };

  // Releases the waiter if the event is set, else queues it and answers true.
  bool Enqueue(Link& link);
  void Dequeue(Link& link);

  const Mode mode_;
  ListLock lock_;
  std::atomic<bool> set_ = false;
  Link* waiters_ ZARQ_GUARDED_BY(lock_) = nullptr;
};

}  // namespace corvane::platform
