#pragma once

// The performance counters (docs/counters.md): one block of shared memory, "/ZarqPerf.<pid>", for administrators to
// read.

#include <array>
#include <cstdint>
#include <memory>

#include "support/Locks.h"

namespace corvane {

namespace platform {
class SharedMemory;
}

// In the order of the block. Outside readers rely on it. Times are milliseconds.
enum class Counter : uint8_t {
  Requests,
  DownloadAttempts,
  RequestTimeTotal,
  RequestTimeMin,
  RequestTimeAverage,
  RequestTimeMax,
  Queries,
  FailedRequests,
  BadResponses,
  QueryTimeouts,
  Unused,
  ProvisionalAnswers,
  QueryTimeTotal,
  QueryTimeMin,
  QueryTimeAverage,
  QueryTimeMax,
  RequestBytes,
  UploadBytes,
  BodyBytes,
  HeaderBytes,
  TrafficBytes,
  OsErrorSum,
  PatternLookups,
  PatternAbsent,
  EmptyAnswers,
  CacheItems,
  CacheHits,
  CacheHitRatio,
  CachePurgedByDiff,
  CachePurgedAsync,
  Downloads,
  DownloadBodyBytes,
  DownloadHeaderBytes,
  PatternVersion,
  CommandQueueLength,
  UpdateQueueLength,
  EventQueueLength,
  ScanMode,
  CdnHits,
  CdnMisses,
  ServerChecks,
  InMainTable,
  InDiffTable,
  MainVersion,
  DiffVersions,
  DiffCrcs,
  ForcedQueries,
  PurgesByFullPattern,
  PurgesByMark,
  PurgesByHost,
  CachePurgedNonCrc,
  Count,
};

// The four counters that describe a duration, and the one that counts its occurrences.
struct TimeCounters {
  Counter total, minimum, average, maximum, occurrences;
};
inline constexpr TimeCounters kRequestTime{Counter::RequestTimeTotal, Counter::RequestTimeMin,
                                           Counter::RequestTimeAverage, Counter::RequestTimeMax, Counter::Requests};
inline constexpr TimeCounters kQueryTime{Counter::QueryTimeTotal, Counter::QueryTimeMin, Counter::QueryTimeAverage,
                                         Counter::QueryTimeMax, Counter::Queries};

struct PerfCounterBlock {
  uint64_t& operator[](Counter counter) { return values[static_cast<size_t>(counter)]; }

  // For values that seldom change: a cache line that is only read stays in every core.
  void Refresh(Counter counter, uint64_t value) {
    if ((*this)[counter] != value) (*this)[counter] = value;
  }

  // A minimum of 0 stands for none yet.
  void AddTime(const TimeCounters& time, uint64_t milliseconds) {
    PerfCounterBlock& self = *this;
    self[time.total] += milliseconds;
    if (self[time.minimum] == 0 || milliseconds < self[time.minimum]) Refresh(time.minimum, milliseconds);
    // Most queries take no time at all: their average needs no division. Nor does one of no time while the total is
    // below the occurrences and the average is 0, as it then stays. An average of 0 alone does not tell: it is also
    // that of a total whose occurrences went to the block of the run before, until an occurrence comes.
    const uint64_t total = self[time.total];
    if (milliseconds == 0 && total < self[time.occurrences] && self[time.average] == 0) return;
    Refresh(time.average, total != 0 && self[time.occurrences] != 0 ? total / self[time.occurrences] : 0);
    if (milliseconds > self[time.maximum]) self[time.maximum] = milliseconds;
  }

  uint32_t size = sizeof(PerfCounterBlock);
  uint32_t category = 0;
  uint32_t instance = 0;
  uint32_t referenceCount = 0;
  uint32_t nameOffset = 0;
  uint32_t nameSize = 0;
  std::array<uint64_t, static_cast<size_t>(Counter::Count)> values{};
};
static_assert(sizeof(PerfCounterBlock) == 432);

// Owns the shared memory and hands its block to the writers. For start-up and stop, one thread at a time.
class CZarqPerfMonMgr {
 public:
  static CZarqPerfMonMgr& Instance();
  static void CloseSingleton();

  // Also removes what dead processes left behind. A failure shows only as no block being made.
  void Initialize();
  void UnInitialize();

  // Counting takes place between these two.
  bool CreateInstance();
  void ReleaseInstance();

 private:
  std::unique_ptr<platform::SharedMemory> memory_;
};

namespace detail {
class LeftOccurrences;

struct alignas(kCacheLineSize) GuardedCounters {
  CSLock lock;
  PerfCounterBlock* block ZARQ_GUARDED_BY(lock) ZARQ_PT_GUARDED_BY(lock) = nullptr;
  // Of every combiner that has left an occurrence (support/CounterCombiner.h), for a new block to empty.
  LeftOccurrences* leftOccurrences ZARQ_GUARDED_BY(lock) = nullptr;
};
extern GuardedCounters g_Counters;
}  // namespace detail

// Runs `update` on the block, if there is one, under the counter lock. That lock comes last: `update` takes no other.
template <class Update>
void UpdateCounters(Update update) {
  const LockGuard lock(detail::g_Counters.lock);
  if (detail::g_Counters.block != nullptr) update(*detail::g_Counters.block);
}

void AddToCounter(Counter counter, uint64_t amount = 1);
void SetCounter(Counter counter, uint64_t value);
void ResetPerfCounters();

inline void SetPatternVersionCounter(uint64_t value) { SetCounter(Counter::PatternVersion, value); }
inline void SetMainVersionCounter(uint64_t value) { SetCounter(Counter::MainVersion, value); }
inline void SetDiffCountCounter(uint64_t value) { SetCounter(Counter::DiffVersions, value); }
inline void SetDiffCrcCountCounter(uint64_t value) { SetCounter(Counter::DiffCrcs, value); }

}  // namespace corvane
