#pragma once

// Counts what happens on every core, through one visit to the counter lock.

#include <array>

#include "support/PerfCounters.h"

namespace corvane {

// Counts something that happens on every core all the time.
//
// Passing the counter lock and the block from core to core takes longer than a whole query. So a thread that finds
// others counting too leaves its occurrence in its own shard, and one of them stays to wait for the lock and collects
// every shard. Nothing is lost; it only reaches the block some microseconds after its call has returned. A thread that
// was the last to collect, and finds nobody coming, counts straight into the block: the lock and the block are still
// in its core's cache.
class CounterCombiner {
 public:
  // Runs under the counter lock, for that many occurrences.
  using Update = void (*)(PerfCounterBlock& block, uint64_t times);

  constexpr explicit CounterCombiner(Update update) : update_(update) {}

  void Add() {
    Shard& own = shards_[OwnShard()];
    if (lastCollector_.load(std::memory_order_relaxed) != &own || collectorComing_.load(std::memory_order_relaxed) ||
        !detail::g_Counters.lock.TryLockUnheld()) {
      return AddContended(own);
    }
    const LockGuard lock(detail::g_Counters.lock, kAdoptLock);
    if (detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, 1);
  }

 private:
  struct alignas(kCacheLineSize) Shard {
    std::atomic<uint64_t> left = 0;
  };

  void AddContended(Shard& own);

  // A line of their own, which every call reads and a collection writes.
  const Update update_;
  std::atomic<const Shard*> lastCollector_ = nullptr;
  std::atomic<bool> collectorComing_ = false;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace corvane
