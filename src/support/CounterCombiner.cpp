#include "support/CounterCombiner.h"

#include "platform/Thread.h"

namespace corvane {

// A thread adds before it looks at the flag, and the collector clears the flag before it looks at the shards. In the
// single order of these operations, whoever finds the flag set has therefore added in time.
void CounterCombiner::AddContended(Shard& own) {
  ++own.left;
  if (collectorComing_ || collectorComing_.exchange(true)) return;

  // A few microseconds, for the others to gather enough to be worth the trip.
  constexpr int kGatheringSpins = 128;
  for (int i = 0; i < kGatheringSpins; ++i) platform::RelaxProcessor();

  const LockGuard lock(detail::g_Counters.lock);
  collectorComing_ = false;
  lastCollector_.store(&own, std::memory_order_relaxed);
  uint64_t times = 0;
  for (Shard& shard : shards_) {
    if (shard.left != 0) times += shard.left.exchange(0);
  }
  if (times != 0 && detail::g_Counters.block != nullptr) update_(*detail::g_Counters.block, times);
}

}  // namespace corvane
