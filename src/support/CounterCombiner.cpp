/*
 * Empties the shards under the counter lock and links a combiner into the list at
 * g_Counters.leftOccurrences.
 */
#include "support/CounterCombiner.h"

#include <utility>

namespace corvane::detail {

uint64_t LeftOccurrences::Collect() {
  uint64_t times = 0;
  for (Shard& shard : shards_) {
    if (shard.left != 0) times += shard.left.exchange(0);
  }
  return times;
}

void LeftOccurrences::Enlist() {
  const LockGuard lock(g_Counters.lock);
  // Of two threads that saw the flag unset, the second must not link again: next_ would loop.
  if (enlisted_.load(std::memory_order_relaxed)) return;
  next_ = std::exchange(g_Counters.leftOccurrences, this);
  enlisted_.store(true, std::memory_order_release);
}

}  // namespace corvane::detail
