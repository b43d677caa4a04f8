#include "platform/Event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <ctime>
#include <optional>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace corvane::platform {
namespace {

// Sleeps while the word holds `expected`, at most for `timeout`; wakes early, spuriously too.
void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, Milliseconds timeout) {
  timespec relative{};
  timespec* limit = nullptr;
  if (timeout != kForever) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count());
    limit = &relative;
  }
  ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void FutexWakeOne(const std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// One call of WaitAny. The first event to release it, or else the time-out, decides the outcome for good.
class Event::Waiter {
 public:
  enum class Released { No, Awake, Asleep };

  // Under the lock of the releasing event: the waiter needs that lock to leave the queue, so it is still alive. One
  // that is asleep is still to be woken.
  Released Release(const Link& by) {
    uint32_t state = state_.load(std::memory_order_relaxed);
    while (state <= kSleeping) {
      if (state_.compare_exchange_weak(state, kReleasedFirst + by.position, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return state == kSleeping ? Released::Asleep : Released::Awake;
      }
    }
    return Released::No;
  }

  const std::atomic<uint32_t>& GetWord() const { return state_; }

  // The position of the event that released it, or none on time-out.
  std::optional<uint32_t> Await(Milliseconds timeout) {
    const bool forever = timeout == kForever;
    const Deadline deadline(forever ? Milliseconds::zero() : timeout);
    uint32_t state = state_.load(std::memory_order_acquire);
    while (state <= kSleeping) {
      const Milliseconds left = forever ? kForever : deadline.Left();
      if (left == Milliseconds::zero()) {
        if (state_.compare_exchange_weak(state, kTimedOut, std::memory_order_acquire)) return std::nullopt;
        continue;
      }
      if (state == kUndecided && !state_.compare_exchange_weak(state, kSleeping, std::memory_order_acquire)) continue;
      FutexWait(state_, kSleeping, left);
      state = state_.load(std::memory_order_acquire);
    }
    if (state == kTimedOut) return std::nullopt;
    return state - kReleasedFirst;
  }

 private:
  static constexpr uint32_t kUndecided = 0;
  static constexpr uint32_t kSleeping = 1;  // undecided, and a release must wake it
  static constexpr uint32_t kTimedOut = 2;
  static constexpr uint32_t kReleasedFirst = 3;  // and on, by position

  std::atomic<uint32_t> state_ = kUndecided;
};

void Event::ListLock::lock() {
  for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
    // The holder may be making its one system call, a wake-up.
    if (spins < 64) {
      RelaxProcessor();
    } else {
      std::this_thread::yield();
    }
  }
}

void Event::Wake::operator()() const {
  if (word_ != nullptr) FutexWakeOne(*word_);
}

Event::Wake Event::SetDeferringWake() {
  const LockGuard lock(lock_);
  if (mode_ == kManualReset) set_ = true;
  Wake deferred;
  for (const Link* link = waiters_; link != nullptr; link = link->next) {
    const Waiter::Released released = link->waiter->Release(*link);
    if (released == Waiter::Released::No) continue;
    if (released == Waiter::Released::Asleep) {
      if (deferred.word_ == nullptr) {
        deferred.word_ = &link->waiter->GetWord();
      } else {
        FutexWakeOne(link->waiter->GetWord());
      }
    }
    if (mode_ == kAutoReset) return deferred;
  }
  set_ = true;
  return deferred;
}

Event* Event::WaitAny(std::initializer_list<Event*> events, Milliseconds timeout) {
  assert(events.size() <= kMaxWaitedEvents);
  Waiter waiter;
  std::array<Link, kMaxWaitedEvents> links;
  size_t queued = 0;
  for (Event* event : events) {
    links[queued].waiter = &waiter;
    links[queued].position = static_cast<uint32_t>(queued);
    if (!event->Enqueue(links[queued])) break;
    ++queued;
  }
  const std::optional<uint32_t> releasedBy = waiter.Await(timeout);
  for (size_t i = 0; i < queued; ++i) events.begin()[i]->Dequeue(links[i]);
  return releasedBy ? events.begin()[*releasedBy] : nullptr;
}

bool Event::Enqueue(Link& link) {
  const LockGuard lock(lock_);
  if (set_) {
    // The waiter is the caller, awake.
    if (link.waiter->Release(link) != Waiter::Released::No && mode_ == kAutoReset) set_ = false;
    return false;
  }
  link.next = waiters_;
  waiters_ = &link;
  return true;
}

void Event::Dequeue(Link& link) {
  const LockGuard lock(lock_);
  Link** slot = &waiters_;
  while (*slot != &link) slot = &(*slot)->next;
  *slot = link.next;
}

}  // namespace corvane::platform
