#include "service/CmdQueue.h"

#include <algorithm>

#include "support/PerfCounters.h"

namespace corvane::zarq {

NoDestructor<CCmdQueue> g_CmdQueue;

void CCmdQueue::Push(BucketId id) {
  {
    const LockGuard lock(lock_);
    if (std::find(queue_.begin(), queue_.end(), id) == queue_.end()) queue_.push_back(id);
    SetCounter(Counter::CommandQueueLength, queue_.size());
  }
  event_.Set();
}

void CCmdQueue::PopAll(std::vector<BucketId>& ids) {
  const LockGuard lock(lock_);
  ids.clear();
  ids.swap(queue_);
  SetCounter(Counter::CommandQueueLength, 0);
}

}  // namespace corvane::zarq
