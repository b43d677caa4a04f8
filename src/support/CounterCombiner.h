#pragma once

// Counts what happens on every core, through one visit to the counter lock.

#include <array>

#include "platform/Thread.h"
#include "support/PerfCounters.h"

namespace corvane {

namespace detail {

// The occurrences that threads have left for a combiner's collector, shard by shard. A new counter block empties every
// combiner's (CZarqPerfMonMgr::CreateInstance): what they hold then was counted before that block existed, for one
// that is gone or for none, and a collection that comes later counts into the new block only what was left after it.
class LeftOccurrences {
 public:
  void Leave() {
    if (!enlisted_.load(std::memory_order_acquire)) [[unlikely]] {
      Enlist();
    }
    ++shards_[corvane::OwnShard()].left;
  }
  // The calling thread's shard, which threads dealt another do not pass.
  const void* OwnShard() const { return &shards_[corvane::OwnShard()]; }
  uint64_t Collect() ZARQ_REQUIRES(g_Counters.lock);
  void Drop() ZARQ_REQUIRES(g_Counters.lock) { Collect(); }
  LeftOccurrences* Next() const ZARQ_REQUIRES(g_Counters.lock) { return next_; }

 private:
  struct alignas(kCacheLineSize) Shard {
    std::atomic<uint64_t> left = 0;
  };

  // Onto the list that a new block empties, under the counter lock, before anything is left here.
  void Enlist();

  std::array<Shard, kShardCount> shards_;
  std::atomic<bool> enlisted_ = false;
  LeftOccurrences* next_ ZARQ_GUARDED_BY(g_Counters.lock) = nullptr;
};

}  // namespace detail

// Runs nothing: the collector goes straight for the counter lock.
struct NoPauseBeforeCollecting {
  void operator()() const {}
};

// Counts something that happens on every core all the time.
//
// Passing the counter lock and the block from core to core takes longer than a whole query. So a thread that finds
// others counting too leaves its occurrence in its own shard, and one of them stays to wait for the lock and collects
// every shard. Nothing is lost while the block lasts; it only reaches the block some microseconds after its call has
// returned. A thread that was the last to collect, and finds nobody coming, counts straight into the block: the lock
// and the block are still in its core's cache. So does any thread while the last collection found nobody else's:
// threads that take turns to count one at a time, as the port's workers do, would only wait for each other.
//
// An occurrence counts in the block that is there when it is counted, or left: never in the block of a later start.
template <class Update, class BeforeCollecting = NoPauseBeforeCollecting>
class CounterCombiner {
 public:
  // `update(PerfCounterBlock&, uint64_t times)` runs under the counter lock, for that many occurrences, and throws
  // nothing. `beforeCollecting()` runs on a collector once it has taken the collection on, before it takes the lock:
  // where a stop and a start may come between, as a test shows.
  constexpr explicit CounterCombiner(Update update, BeforeCollecting beforeCollecting = {})
      : update_(update), beforeCollecting_(beforeCollecting) {}

  void Add() { Add(left_.OwnShard()); }
  // The same for a caller that has an address of its own at hand, which no other running thread passes, such as that
  // of its reader slot: it spares finding the thread's shard unless others count too. The address is even.
  void Add(const void* self) {
    const auto own = reinterpret_cast<uintptr_t>(self);
    uintptr_t last = last_.load(std::memory_order_relaxed);
    // The one test of a thread that counted last, while no collector is coming.
    if (last == own) [[likely]] {
      // Nobody else counted since: the lock is seldom held.
      if (!detail::g_Counters.lock.TryLockUnheldSeldomHeld()) return AddContended(own);
    } else {
      if (last & kCollectorComing || foundOthers_.load(std::memory_order_relaxed) ||
          !detail::g_Counters.lock.TryLockUnheld()) {
        return AddContended(own);
      }
      // Unless a collector has set out meanwhile, whose flag stays.
      last_.compare_exchange_strong(last, own, std::memory_order_relaxed);
    }
    if (detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, 1);
    detail::g_Counters.lock.UnlockUnheld();
  }

 private:
  static constexpr uintptr_t kCollectorComing = 1;

  // A thread adds before it looks at the flag, and the collector clears the flag before it looks at the shards. In the
  // single order of these operations, whoever finds the flag set has therefore added in time.
  [[gnu::noinline]] void AddContended(uintptr_t own) {
    left_.Leave();
    if (last_.load() & kCollectorComing || last_.fetch_or(kCollectorComing) & kCollectorComing) return;

    // A few microseconds, for the others to gather enough to be worth the trip; not when the last trip found nobody
    // else's, as when threads take turns to count one at a time, each then waiting for nothing.
    constexpr int kGatheringSpins = 128;
    if (foundOthers_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kGatheringSpins; ++i) platform::RelaxProcessor();
    }

    beforeCollecting_();
    const LockGuard lock(detail::g_Counters.lock);
    last_.store(own);
    const uint64_t times = left_.Collect();
    foundOthers_.store(times > 1, std::memory_order_relaxed);
    if (times != 0 && detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, times);
  }

  // A line of their own, which every call reads and a collection writes.
  [[no_unique_address]] const Update update_;
  [[no_unique_address]] const BeforeCollecting beforeCollecting_;
  // The address of the thread that counted last, and in its lowest bit whether a collector is coming.
  std::atomic<uintptr_t> last_ = 0;
  std::atomic<bool> foundOthers_ = true;  // whether the last collection brought more than its own occurrence
  detail::LeftOccurrences left_;
};

}  // namespace corvane
