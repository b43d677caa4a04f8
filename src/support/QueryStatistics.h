#pragma once

// The sums of the requests to the scan server: sizes and times.

#include <cstdint>

#include "support/Locks.h"

namespace corvane {

// Sums up the requests to the scan server, for itself and in the counter block. Any thread.
class CQueryStatistics {
 public:
  struct Sizes {
    uint64_t sentHeaders = 0;
    uint64_t sentBodies = 0;
    uint64_t receivedHeaders = 0;
    uint64_t receivedBodies = 0;
  };

  // Milliseconds.
  struct Times {
    double maximum = 0;
    double minimum = 0;
    double average = 0;
    double last = 0;
    double total = 0;
    uint64_t count = 0;
  };

  struct Values {
    Times time;
    Sizes totalSizes;
    Sizes lastSizes;
    uint64_t sizeCount = 0;
    uint64_t globalServerRequests = 0;
  };

  static CQueryStatistics& Instance();

  // Once per completed request, the size first: it is what counts the request.
  void AddSize(const Sizes& sizes);
  void AddTime(double milliseconds);
  void AddGlobalServerRequest();

  Values Get() const;
  void Reset();

 private:
  mutable FlaggedCriticalSection lock_;
  Values values_ ZARQ_GUARDED_BY(lock_);
};

}  // namespace corvane
