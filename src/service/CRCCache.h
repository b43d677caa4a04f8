#pragma once

// The result cache: the server's answers by key, kept across restarts in "cache.dat" (docs/formats.md#blocks).

#include <atomic>

#include "config/GlobalConfig.h"
#include "pattern/crc0ptn.h"
#include "service/HostCallbacks.h"
#include "service/LruTable.h"
#include "service/bucket.h"
#include "support/AtomicShared.h"
#include "support/Log.h"

namespace corvane::zarq {

// The pattern version that the server last announced; 0 before the first. "cache.dat" carries it across restarts.
inline constinit std::atomic<uint64_t> g_LastXBFVersion = 0;

namespace crccache {

namespace detail {
// The debug lines of look-ups and of inserts are thinned to one in this many.
inline constexpr uint32_t kOperationsPerLogLine = 5;

// The thinned log lines count from the library's load, across starts, unlike the hit rate of one run. A call that
// outlives a stop may still reach the cache of that run while the next run has its own: the look-ups of the two then
// pace their line together, which may come twice for one count or not at all.
struct ProcessCounts {
  std::atomic<uint64_t> hits = 0;
  std::atomic<uint64_t> misses = 0;
  std::atomic<uint64_t> inserts = 0;
};
inline constinit ProcessCounts g_Counts;

// Ends the section that a TryLockUnheld that succeeded opened, however it ends.
class ZARQ_SCOPED_CAPABILITY UnheldGuard {
 public:
  explicit UnheldGuard(CSLock& lock) ZARQ_REQUIRES(lock) : lock_(lock) {}
  UnheldGuard(const UnheldGuard&) = delete;
  UnheldGuard& operator=(const UnheldGuard&) = delete;
  ~UnheldGuard() ZARQ_RELEASE() { lock_.UnlockUnheld(); }

 private:
  CSLock& lock_;
};
}  // namespace detail

struct HitInfo {
  double GetRate() const { return queries != 0 ? hits * 100.0 / queries : 0; }

  uint32_t queries = 0;
  uint32_t hits = 0;
};

// A hit of AnswerCrcKey; none without a bucket.
using CachedAnswer = CBucketImpl::TakenAnswer;

// The server's answers by typed key, the least recently used giving way. Any thread.
class CCrcCache {
 public:
  // Of the configured size and empty. `config` must outlive it.
  explicit CCrcCache(const CGlobalConfig& config);
  // Writes "cache.dat".
  ~CCrcCache();

  // Loads "cache.dat" from the folder (the executable's when empty), after the pattern has been loaded. A file that
  // cannot be used is deleted, and the cache works all the same.
  ZarqResult Init(const Path& folder);
  // Stored in the file, so that a start with a newer pattern can tell that the answers are stale.
  void SetPatternVersion(uint64_t version) { patternVersion_ = version; }

  // On a hit the answer is in the bucket.
  bool Query(Bytes key, BucketId bucket);
  // The common call's look-up, of a CRC key of 16 bytes, as Query followed by ReadResult would make it: on a hit, the
  // answer is in a bucket of g_Buckets just taken with one reference, and what fits of it in the buffer. Otherwise it
  // has changed and counted nothing, and Query takes the call: on a miss, with look-ups switched off, while another
  // thread holds the lock, and while no bucket is free at once. It never waits, and allocates nothing once the bucket
  // has held as long an answer. For a caller that found the log off: a hit writes no thinned line.
  CachedAnswer AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE> key, MutableBytes buffer);
  void Insert(ByteVector key, ByteVector result, uint32_t flags);

  // Reports that everything went, after the lock has been released.
  void Purge(CrcDiffCallback callback);
  // Removes the keys that the diff changes, and all that are not CRC keys. Reports every changed key, cached or not,
  // in the diff's order: of a category removed whole, also each key that the diff does not name but that `before`, the
  // tables the diff applies to, or the cache held. `before` is read before the lock is taken, and only when there is a
  // callback.
  void Purge(const Crc0DiffTable& diff, const PatternTables& before, CrcDiffCallback callback);
  void PurgeAsyncEntries();
  void PurgeAsyncEntries_Callback(CrcDiffCallback callback);

  HitInfo GetHitInfo() const;

 private:
  static Path GetCacheFileName();
  ZarqResult ReadCache() ZARQ_REQUIRES(lock_);
  ZarqResult WriteCache() ZARQ_REQUIRES(lock_);
  void RemoveAsyncEntries() ZARQ_REQUIRES(lock_);
  void PublishCount() const ZARQ_REQUIRES(lock_);
  void CountLookup(bool hit) ZARQ_REQUIRES(lock_);
  // The same without the thinned line.
  void CountLookupWithoutLine(bool hit) ZARQ_REQUIRES(lock_);

  // Held for a look-up or an insert; a purge holds it longer, and takers then wait in naps. First, so that its address
  // is the cache's.
  mutable CSLock lock_;
  const CGlobalConfig& config_;
  LruTable table_ ZARQ_GUARDED_BY(lock_);
  // Of this cache's look-ups, each counted once, so that a hit costs one increment.
  uint32_t hits_ ZARQ_GUARDED_BY(lock_) = 0;
  uint32_t misses_ ZARQ_GUARDED_BY(lock_) = 0;

  Path path_;  // set by Init, before any other thread can reach the cache
  std::atomic<uint64_t> patternVersion_ = 0;
};

// Null while the handler is stopped.
extern NoDestructor<AtomicShared<CCrcCache>> g_CrcCache;

// Inlined, for the common call's answer from the cache.

[[gnu::always_inline]] inline CachedAnswer CCrcCache::AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE> key,
                                                                   MutableBytes buffer) {
  if (config_.IsDisableCrcCache || !lock_.TryLockUnheld()) return {};
  const detail::UnheldGuard lock(lock_);
  CrcCacheEntry* const entry = table_.FindCrcKey(key);
  if (entry == nullptr) return {};
  const CachedAnswer answer = g_Buckets->TryTakeAnswered(entry->result, buffer);
  if (answer.bucket == ZARQ_NO_BUCKET) return {};
  table_.Use(*entry);
  CountLookupWithoutLine(true);
  return answer;
}

// Every look-up is a hit or a miss, so that their sum paces the line, which is not worked out while the log is off.
inline void CCrcCache::CountLookupWithoutLine(bool hit) {
  std::atomic<uint64_t>& counted = hit ? detail::g_Counts.hits : detail::g_Counts.misses;
  counted.fetch_add(1, std::memory_order_relaxed);
  ++(hit ? hits_ : misses_);
}

inline void CCrcCache::CountLookup(bool hit) {
  CountLookupWithoutLine(hit);
  if (!log::LogFile::IsEnabled()) return;
  const uint64_t hits = detail::g_Counts.hits.load(std::memory_order_relaxed);
  const uint64_t misses = detail::g_Counts.misses.load(std::memory_order_relaxed);
  if ((hits + misses) % detail::kOperationsPerLogLine == 0)
    ZARQ_LOG(Debug, "[CCrcCache::Query] Hit: {0}, NonHit: {1}", hits, misses);
}

}  // namespace crccache
}  // namespace corvane::zarq
