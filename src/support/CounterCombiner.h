#pragma once

// Counts what happens on every core, through one visit to the counter lock.

#include <array>

#include "support/PerfCounters.h"

namespace corvane {

// Counts something that happens on every core all the time.
//
// Passing the counter lock and the block from core to core takes longer than a whole query. So when the lock is taken,
// one thread stays to wait for it, and the others leave their occurrence in their shard for that thread to collect.
// Nothing is lost; it only reaches the block some microseconds after its call has returned.
class CounterCombiner {
 public:
  // Runs under the counter lock, for that many occurrences.
  using Update = void (*)(PerfCounterBlock& block, uint64_t times);

  constexpr explicit CounterCombiner(Update update) : update_(update) {}

  // The analysis cannot follow the lock that try_lock takes into the guard that adopts it.
  void Add() ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    if (collectorComing_.load(std::memory_order_relaxed) || !detail::g_Counters.lock.try_lock()) return AddContended();
    const std::lock_guard lock(detail::g_Counters.lock, std::adopt_lock);
    if (detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, 1);
  }

 private:
  struct alignas(kCacheLineSize) Shard {
    std::atomic<uint64_t> left = 0;
  };

  void AddContended();

  const Update update_;
  std::atomic<bool> collectorComing_ = false;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace corvane
