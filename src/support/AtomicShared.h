#pragma once

// A shared pointer that many threads copy at once without meeting, for the current pattern and the process-wide
// objects.

#include <array>
#include <memory>

#include "support/Locks.h"
#include "support/ReadSection.h"

namespace corvane {

// A shared pointer that many threads copy all the time and that is replaced now and then.
//
// Copies of one std::shared_ptr all write to one reference count, whose cache line would travel between the cores on
// every query. So threads copy from different shards, each with a count of its own and one reference to the object.
template <class T>
class AtomicShared {
 public:
  using Pointer = std::shared_ptr<T>;

  Pointer Load() const {
    Shard& shard = shards_[OwnShard()];
    const LockGuard lock(shard.lock);
    return shard.copy;
  }

  // The object, without a copy of the pointer, for the section's thread while the section lasts.
  T* Peek(ReadSection& section) const { return section.Hold(published_); }

  void Store(Pointer desired) { Exchange(std::move(desired)); }

  // Returns the pointer as it was stored, which suits WaitUntilSoleOwner as those from Load() do not.
  Pointer Exchange(Pointer desired) {
    Copies copies = MakeCopies(desired);
    const LockGuard lock(writer_);
    Swap(desired, copies);
    return desired;
  }

  // Like Exchange, but changes nothing and returns null unless `expected` is the object held.
  Pointer Replace(const T& expected, Pointer desired) {
    Copies copies = MakeCopies(desired);
    const LockGuard lock(writer_);
    if (stored_.get() != &expected) return nullptr;
    Swap(desired, copies);
    return desired;
  }

 private:
  using Copies = std::array<Pointer, kShardCount>;

  struct alignas(kCacheLineSize) Shard {
    SpinLock lock;
    Pointer copy ZARQ_GUARDED_BY(lock);
  };

  struct Reference {
    Pointer object;
    std::array<std::byte, kCacheLineSize> keepsCountsApart{};
  };

  static Copies MakeCopies(const Pointer& object) {
    Copies copies;
    if (!object) return copies;
    for (Pointer& copy : copies) copy = Pointer(std::make_shared<Reference>(Reference{object}), object.get());
    return copies;
  }

  // The old object outlives the sections that hold it, whoever holds it after.
  void Swap(Pointer& object, Copies& copies) ZARQ_REQUIRES(writer_) {
    stored_.swap(object);
    published_.store(stored_.get(), std::memory_order_release);
    SwapCopies(copies);
    RetireWhenUnread(object);
  }

  // All shards at once, so that nobody sees the old object after somebody has seen the new one. The analysis cannot
  // follow locks taken in one loop and released in another.
  void SwapCopies(Copies& copies) ZARQ_REQUIRES(writer_) ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    for (Shard& shard : shards_) shard.lock.lock();
    for (size_t i = 0; i < kShardCount; ++i) {
      shards_[i].copy.swap(copies[i]);
      shards_[i].lock.unlock();
    }
  }

  mutable std::array<Shard, kShardCount> shards_;
  // One writer at a time: two swaps at once would tear stored_ and leave the shards holding different objects.
  Mutex writer_;
  Pointer stored_ ZARQ_GUARDED_BY(writer_);
  std::atomic<T*> published_ = nullptr;  // what stored_ holds
};

// Waits about a second for everybody else to drop their copies, and to end the sections that peeked at the object.
// After true, all that they did is visible.
template <class T>
bool WaitUntilSoleOwner(const std::shared_ptr<T>& pointer) {
  constexpr int kMaxSleeps = 999;
  for (int sleeps = 0;; ++sleeps) {
    CollectRetired();
    if (pointer.use_count() == 1) break;
    if (sleeps == kMaxSleeps) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // use_count() orders nothing, but dropping a reference does.
  std::shared_ptr<T>(pointer).reset();
  return true;
}

}  // namespace corvane
