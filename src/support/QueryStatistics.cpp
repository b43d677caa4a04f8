/*
 * Keeps running totals of request sizes and times in one process-wide object and mirrors them into
 * the shared counter block. Each public method takes the same lock, and both Add methods with
 * figures update the block while still holding it. Get hands out a copy, so its figures belong
 * together even while other threads add more.
 */
#include "support/QueryStatistics.h"

#include <algorithm>

#include "support/NoDestructor.h"
#include "support/PerfCounters.h"

namespace corvane {

CQueryStatistics& CQueryStatistics::Instance() {
  static NoDestructor<CQueryStatistics> statistics;
  return *statistics;
}

void CQueryStatistics::AddSize(const Sizes& sizes) {
  const LockGuard lock(lock_);
  values_.totalSizes.sentHeaders += sizes.sentHeaders;
  values_.totalSizes.sentBodies += sizes.sentBodies;
  values_.totalSizes.receivedHeaders += sizes.receivedHeaders;
  values_.totalSizes.receivedBodies += sizes.receivedBodies;
  values_.lastSizes = sizes;
  ++values_.sizeCount;

  // The traffic total is worked out anew from the four counters beside it, so it equals their sum
  // after this update.
  UpdateCounters([&sizes](PerfCounterBlock& block) {
    ++block[Counter::Requests];
    block[Counter::RequestBytes] += sizes.sentHeaders;
    block[Counter::UploadBytes] += sizes.sentBodies;
    block[Counter::HeaderBytes] += sizes.receivedHeaders;
    block[Counter::BodyBytes] += sizes.receivedBodies;
    block[Counter::TrafficBytes] = block[Counter::RequestBytes] + block[Counter::UploadBytes] +
                                   block[Counter::HeaderBytes] + block[Counter::BodyBytes];
  });
}

// A minimum of 0 stands for none yet, so the first time replaces it. The total must grow before
// the division, which also raises the count: 30, 10 and 20 ms give minimum 10, maximum 30 and
// average 60 / 3 = 20. The counter block gets whole milliseconds, 12.9 as 12.
void CQueryStatistics::AddTime(double milliseconds) {
  const LockGuard lock(lock_);
  Times& time = values_.time;
  time.last = milliseconds;
  time.total += milliseconds;
  time.minimum = time.minimum == 0 ? milliseconds : std::min(time.minimum, milliseconds);
  time.maximum = std::max(time.maximum, milliseconds);
  time.average = time.total / static_cast<double>(++time.count);

  UpdateCounters([=](PerfCounterBlock& block) { block.AddTime(kRequestTime, static_cast<uint64_t>(milliseconds)); });
}

void CQueryStatistics::AddGlobalServerRequest() {
  const LockGuard lock(lock_);
  ++values_.globalServerRequests;
}

CQueryStatistics::Values CQueryStatistics::Get() const {
  const LockGuard lock(lock_);
  return values_;
}

// Clears these values alone; the counter block keeps its sums.
void CQueryStatistics::Reset() {
  const LockGuard lock(lock_);
  values_ = {};
}

}  // namespace corvane
