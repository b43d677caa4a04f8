#pragma once

// Counts what happens on every core, through one visit to the counter lock.

#include <array>

#include "platform/Thread.h"
#include "support/PerfCounters.h"

namespace corvane {

// Counts something that happens on every core all the time.
//
// Passing the counter lock and the block from core to core takes longer than a whole query. So a thread that finds
// others counting too leaves its occurrence in its own shard, and one of them stays to wait for the lock and collects
// every shard. Nothing is lost; it only reaches the block some microseconds after its call has returned. A thread that
// was the last to collect, and finds nobody coming, counts straight into the block: the lock and the block are still
// in its core's cache. So does any thread while the last collection found nobody else's: threads that take turns to
// count one at a time, as the port's workers do, would only wait for each other.
template <class Update>
class CounterCombiner {
 public:
  // `update(PerfCounterBlock&, uint64_t times)` runs under the counter lock, for that many occurrences, and throws
  // nothing.
  constexpr explicit CounterCombiner(Update update) : update_(update) {}

  void Add() { Add(&shards_[OwnShard()]); }
  // The same for a caller that has an address of its own at hand, which no other running thread passes, such as that
  // of its reader slot: it spares finding the thread's shard unless others count too.
  void Add(const void* self) {
    const bool wasLast = lastCollector_.load(std::memory_order_relaxed) == self;
    if ((!wasLast && foundOthers_.load(std::memory_order_relaxed)) ||
        collectorComing_.load(std::memory_order_relaxed) || !detail::g_Counters.lock.TryLockUnheld()) {
      return AddContended(self);
    }
    if (!wasLast) lastCollector_.store(self, std::memory_order_relaxed);
    if (detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, 1);
    detail::g_Counters.lock.UnlockUnheld();
  }

 private:
  struct alignas(kCacheLineSize) Shard {
    std::atomic<uint64_t> left = 0;
  };

  // A thread adds before it looks at the flag, and the collector clears the flag before it looks at the shards. In the
  // single order of these operations, whoever finds the flag set has therefore added in time.
  [[gnu::noinline]] void AddContended(const void* self) {
    ++shards_[OwnShard()].left;
    if (collectorComing_ || collectorComing_.exchange(true)) return;

    // A few microseconds, for the others to gather enough to be worth the trip; not when the last trip found nobody
    // else's, as when threads take turns to count one at a time, each then waiting for nothing.
    constexpr int kGatheringSpins = 128;
    if (foundOthers_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kGatheringSpins; ++i) platform::RelaxProcessor();
    }

    const LockGuard lock(detail::g_Counters.lock);
    collectorComing_ = false;
    lastCollector_.store(self, std::memory_order_relaxed);
    uint64_t times = 0;
    for (Shard& shard : shards_) {
      if (shard.left != 0) times += shard.left.exchange(0);
    }
    foundOthers_.store(times > 1, std::memory_order_relaxed);
    if (times != 0 && detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, times);
  }

  // A line of their own, which every call reads and a collection writes.
  [[no_unique_address]] const Update update_;
  std::atomic<const void*> lastCollector_ = nullptr;
  std::atomic<bool> collectorComing_ = false;
  std::atomic<bool> foundOthers_ = true;  // whether the last collection brought more than its own occurrence
  std::array<Shard, kShardCount> shards_;
};

}  // namespace corvane
