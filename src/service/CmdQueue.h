#pragma once

// The command queue: bucket numbers on their way from the querying threads to the query workers.

#include <vector>

#include "service/bucket.h"

namespace corvane::zarq {

// The buckets that wait for a query worker. Any thread.
class CCmdQueue {
 public:
  // With the number goes one reference, for the worker to release.
  void Push(BucketId id);
  // Everything queued, oldest first, each number once.
  void PopAll(std::vector<BucketId>& ids);

  // Wakes one worker per push.
  platform::Event& GetEvent() { return event_; }

 private:
  FlaggedCriticalSection lock_;
  std::vector<BucketId> queue_ ZARQ_GUARDED_BY(lock_);
  platform::Event event_{platform::Event::kAutoReset};
};

extern NoDestructor<CCmdQueue> g_CmdQueue;

}  // namespace corvane::zarq
