#pragma once

// How a long merge or read notices the stop event: one test every so many CRCs or categories.

#include "platform/Event.h"

namespace corvane::zarq {

// Lets a long merge notice the stop event without looking at it for every CRC.
class MergePoll {
 public:
  explicit MergePoll(const platform::Event* stop = nullptr) : stop_(stop) {}

  // Once per CRC, or per category that costs no more than a CRC.
  bool ShouldStop() {
    if (--countdown_ > 0) return false;
    countdown_ = kInterval;
    return IsStopSet();
  }
  // Once per category that is read from the file: a read costs far more than the test.
  bool IsStopSet() const { return stop_ != nullptr && stop_->IsSet(); }

 private:
  static constexpr int kInterval = 100'000;

  const platform::Event* stop_;
  int countdown_ = kInterval;
};

}  // namespace corvane::zarq
