#include "platform/Event.h"

#include <array>
#include <cassert>
#include <condition_variable>

namespace corvane::platform {

// One call of WaitAny. The first event to release it, or else the time-out, decides the outcome for good.
class Event::Waiter {
 public:
  bool Release(Event* by) {
    {
      const std::lock_guard lock(mutex_);
      if (decided_) return false;
      decided_ = true;
      releasedBy_ = by;
    }
    // The waiter is still alive: it needs the event's mutex, which the caller holds, to leave the queue.
    wake_.notify_one();
    return true;
  }

  Event* Await(Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto decided = [this] { return decided_; };
    if (timeout == kForever) {
      wake_.wait(lock, decided);
    } else {
      wake_.wait_for(lock, timeout, decided);
    }
    decided_ = true;
    return releasedBy_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool decided_ = false;
  Event* releasedBy_ = nullptr;
};

void Event::Set() {
  const std::lock_guard lock(mutex_);
  if (mode_ == kManualReset) set_ = true;
  for (const Link* link = waiters_; link != nullptr; link = link->next) {
    if (link->waiter->Release(this) && mode_ == kAutoReset) return;
  }
  set_ = true;
}

void Event::Reset() {
  const std::lock_guard lock(mutex_);
  set_ = false;
}

Event* Event::WaitAny(std::initializer_list<Event*> events, Milliseconds timeout) {
  assert(events.size() <= kMaxWaitedEvents);
  Waiter waiter;
  std::array<Link, kMaxWaitedEvents> links;
  size_t queued = 0;
  for (Event* event : events) {
    links[queued].waiter = &waiter;
    if (!event->Enqueue(links[queued])) break;
    ++queued;
  }
  Event* releasedBy = waiter.Await(timeout);
  for (size_t i = 0; i < queued; ++i) events.begin()[i]->Dequeue(links[i]);
  return releasedBy;
}

bool Event::Enqueue(Link& link) {
  const std::lock_guard lock(mutex_);
  if (set_) {
    if (link.waiter->Release(this) && mode_ == kAutoReset) set_ = false;
    return false;
  }
  link.next = waiters_;
  waiters_ = &link;
  return true;
}

void Event::Dequeue(Link& link) {
  const std::lock_guard lock(mutex_);
  Link** slot = &waiters_;
  while (*slot != &link) slot = &(*slot)->next;
  *slot = link.next;
}

}  // namespace corvane::platform
