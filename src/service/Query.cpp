#include "service/Query.h"

#include "service/MemPool.h"
#include "service/QueryText.h"
#include "support/CounterCombiner.h"
#include "support/QueryStatistics.h"

namespace corvane::zarq {
namespace {

constexpr uint32_t kFirstEstimatedWaitMs = 1000;

void RefreshHitRatio(PerfCounterBlock& block) {
  const uint64_t candidates = block[Counter::Queries] - block[Counter::PatternAbsent];
  block.Refresh(Counter::CacheHitRatio, candidates != 0 ? block[Counter::CacheHits] * 100 / candidates : 0);
}

// Nearly every query: a key that the pattern lacks, answered within one tick. It counts as much to the queries as to
// those the pattern lacks, so the hit ratio stays as it is.
constinit CounterCombiner g_AbsentKeys([](PerfCounterBlock& block, uint64_t times) {
  for (const Counter counter : {Counter::Queries, Counter::PatternLookups, Counter::PatternAbsent})
    block[counter] += times;
  block.AddTime(kQueryTime, 0);
});

// A common call that the cache answered within one tick, by the table that holds its key: as a Tally counts it.
constexpr auto CountCacheHits(Counter table) {
  return [table](PerfCounterBlock& block, uint64_t times) {
    block[Counter::Queries] += times;
    block[Counter::PatternLookups] += times;
    block[table] += times;
    block[Counter::CacheHits] += times;
    RefreshHitRatio(block);
    block.AddTime(kQueryTime, 0);
  };
}
constinit CounterCombiner g_HitsInMainTable(CountCacheHits(Counter::InMainTable));
constinit CounterCombiner g_HitsInDiffTable(CountCacheHits(Counter::InDiffTable));

// What one call adds to the counters, saved up for a single visit to their lock.
class Tally {
 public:
  Tally() = default;
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  ~Tally() {
    const uint32_t elapsed = platform::TickCount() - start_;
    if (elapsed == 0 && size_ != 0 && raised_[size_ - 1] == Counter::PatternAbsent) {
      g_AbsentKeys.Add();
      return;
    }
    UpdateCounters([&](PerfCounterBlock& block) {
      MoveCountsTo(block);
      block.AddTime(kQueryTime, elapsed);
    });
  }

  uint32_t GetStartTick() const { return start_; }
  void Count(Counter counter) { raised_[size_++] = counter; }

  // Before a wait, so that a query shows while it lasts.
  void Flush() {
    UpdateCounters([this](PerfCounterBlock& block) { MoveCountsTo(block); });
  }

 private:
  void MoveCountsTo(PerfCounterBlock& block) {
    while (size_ != 0) ++block[raised_[--size_]];
    RefreshHitRatio(block);
  }

  const uint32_t start_ = platform::TickCount();
  std::array<Counter, 8> raised_{};
  size_t size_ = 0;
};

bool HasOutput(uint8_t** buffer, const uint32_t* length) {
  return length != nullptr && buffer != nullptr && (*length == 0 || *buffer != nullptr);
}
bool HasOutput(const QueryArguments& call) { return HasOutput(call.buffer, call.length); }

ZarqResult DeliverPiece(CBucketImpl& buckets, const QueryArguments& call, BucketId id) {
  const std::optional<CBucketImpl::Piece> piece = buckets.ReadResult(id, {*call.buffer, *call.length});
  *call.length = piece ? piece->size : 0;
  if (!piece) return ZARQ_QUERY_BAD_BUCKET;
  return piece->isLast ? ZARQ_OK : ZARQ_QUERY_MORE_DATA;
}

// A new query, with valid arguments. The host sees no bucket and no bytes unless Deliver hands them over.
class Query {
 public:
  Query(const CGlobalConfig& config, const QueryServices& services, const QueryArguments& call, Bytes key, Tally& tally)
      : config_(config),
        services_(services),
        call_(call),
        key_(key),
        capacity_(std::exchange(*call.length, 0)),
        tally_(tally) {}

  ZarqResult Run() {
    CollectKey();
    const bool forced = IsForced();
    return IsAbsentFromPattern(forced) ? ZARQ_OK : RunInBucket(forced);
  }

 private:
  bool IsCrcKey() const { return call_.keyType == ZARQ_KEY_LCRC && key_.size() == ZARQ_CRC_KEY_SIZE; }
  bool HasFlag(uint32_t flag) const { return call_.context != nullptr && (call_.context->Flags & flag) != 0; }
  bool IsAsynchronous() const {
    return config_.IsEnableORLAAsyncScanMode && HasFlag(ZARQ_QUERY_FLAG_ASYNC) && call_.context->AsyncRequest == 1;
  }

  void CollectKey() const;
  bool IsForced();
  bool IsAbsentFromPattern(bool forced);
  ZarqResult RunInBucket(bool forced);
  bool IsAnsweredByCache(BucketId bucket);
  ZarqResult AskServer(BucketLease bucket);
  ZarqResult AnswerTimeout();
  ZarqResult Deliver(BucketLease bucket);
  void NotifySyncQuery(Bytes result) const;

  const CGlobalConfig& config_;
  const QueryServices& services_;
  const QueryArguments& call_;
  const Bytes key_;
  const uint32_t capacity_;
  Tally& tally_;
  const bool localScan_ = config_.ScanMode == ZARQ_SCAN_MODE_LOCAL;
  uint64_t version_ = 0;  // of the pattern, to be sent with the query
};

void Query::CollectKey() const {
  if (!HasFlag(ZARQ_QUERY_FLAG_COLLECT_KEYS) || !config_.IsEnableReportCRC0 || !IsCrcKey()) return;
  ZARQ_QUERY_CONTEXT& context = *call_.context;
  ++context.KeyTotal;
  if (context.KeyCount >= context.KeyCapacity || context.KeyArray == nullptr) return;
  std::copy(key_.begin(), key_.end(), context.KeyArray + size_t{context.KeyCount++} * ZARQ_CRC_KEY_SIZE);
}

// Only a response can announce a newer pattern, so now and then a query has to reach the server.
bool Query::IsForced() {
  const uint32_t last = services_.lastServerQueryTick.load(std::memory_order_relaxed);
  if (localScan_ || !IsForceQueryPeriodElapsed(config_, tally_.GetStartTick(), last)) return false;
  ZARQ_LOG(Debug, "[ZarqQuery] ForceQuery: now: {0}, last: {1}", tally_.GetStartTick(), last);
  tally_.Count(Counter::ForcedQueries);
  return true;
}

// The copy of the pattern ends here, before anything waits.
bool Query::IsAbsentFromPattern(bool forced) {
  const PatternPtr pattern = services_.pattern.Load();
  if (!pattern) return false;
  const auto tables = pattern->GetTables();
  if (!tables || forced || call_.keyType != ZARQ_KEY_LCRC || config_.IsDisableBF) {
    version_ = pattern->GetVersion();
    return false;
  }

  const LookupResult found = IsCrcKey() ? tables->Lookup(LoadUnaligned<CrcKey>(key_.data())) : LookupResult{};
  tally_.Count(Counter::PatternLookups);
  switch (found.membership) {
    case Membership::Unknown: tally_.Count(Counter::PatternAbsent); break;
    case Membership::InMainTable: tally_.Count(Counter::InMainTable); break;
    default: tally_.Count(Counter::InDiffTable);
  }
  version_ = found.version;
  return !found.IsPresent();
}

ZarqResult Query::RunInBucket(bool forced) {
  const CBucketImpl::Taken taken = services_.buckets.TakeOneBucket(config_.GetTaskTimeout());
  BucketLease bucket(taken.id);
  if (!bucket) {
    // A stop ended the wait: no time-out, whether or not the stop is over by now.
    if (taken.interrupted) return ZARQ_QUERY_FAILED;
    ZARQ_LOG(Warn, "[ZarqQuery] Get bucket timeout");
    return AnswerTimeout();
  }
  if ((!forced && IsAnsweredByCache(*bucket)) || localScan_) return Deliver(std::move(bucket));
  return AskServer(std::move(bucket));
}

bool Query::IsAnsweredByCache(BucketId bucket) {
  const auto cache = services_.cache.Load();
  if (!cache || !cache->Query(TypedKey(call_.keyType, key_).Get(), bucket)) return false;
  tally_.Count(Counter::CacheHits);
  return true;
}

ZarqResult Query::AskServer(BucketLease bucket) {
  tally_.Flush();
  ZARQ_LOG(Info, "[ZarqQuery] Push Bucket:{0}", *bucket);
  if (services_.buckets.SetQuery(*bucket, call_.keyType, key_, version_)) {
    services_.buckets.AddRef(*bucket);
    BucketLease workersReference(*bucket);
    services_.commands.Push(*workersReference);
    workersReference.HandOver();
    services_.lastServerQueryTick.store(platform::TickCount(), std::memory_order_relaxed);
  }
  if (IsAsynchronous()) return AnswerTimeout();

  ZARQ_LOG(Info, "[ZarqQuery] Starting waiting:{0}", *bucket);
  const CBucketImpl::WaitResult waited = services_.buckets.Wait(*bucket, config_.GetTaskTimeout());
  ZARQ_LOG(Info, "[ZarqQuery] Waiting Finished:{0}", *bucket);
  if (waited == CBucketImpl::WaitResult::TimedOut) return AnswerTimeout();
  return waited == CBucketImpl::WaitResult::Signalled ? Deliver(std::move(bucket)) : ZARQ_QUERY_FAILED;
}

ZarqResult Query::AnswerTimeout() {
  ZARQ_LOG(Warn, "[ZarqQuery] WAIT_TIMEOUT");
  if (IsAsynchronous()) {
    const double average = CQueryStatistics::Instance().Get().time.average;
    call_.context->State = ZARQ_QUERY_STATE_PENDING;
    call_.context->EstimatedWaitMs = average != 0 ? static_cast<uint32_t>(average) : kFirstEstimatedWaitMs;
  } else {
    services_.events.Push(ZARQ_EVENT_QUERY_TIMEOUT, 0);
    tally_.Count(Counter::QueryTimeouts);
  }
  return ZARQ_QUERY_TIMEOUT;
}

ZarqResult Query::Deliver(BucketLease bucket) {
  ZARQ_LOG(Info, "[ZarqQuery] Dump Bucket :{0}", services_.buckets.Dump(*bucket));
  const auto [success, result] = services_.buckets.GetAnswer(*bucket);
  if (!success) {
    if (localScan_)
      return ZARQ_FAIL(ZARQ_QUERY_NO_LOCAL_RESULT, Warn, "[ZarqQuery] LocalScan couldn't get any results");
    return ZARQ_FAIL(ZARQ_QUERY_FAILED, Warn, "[ZarqQuery] Failed to get result");
  }

  ZarqResult rc = ZARQ_OK;
  if (!result.empty()) {
    if (capacity_ != 0) {
      *call_.length = capacity_;
      rc = DeliverPiece(services_.buckets, call_, *bucket);
    } else if (*call_.buffer == nullptr) {
      *call_.buffer = result.data();
      *call_.length = static_cast<uint32_t>(result.size());
    } else {
      rc = ZARQ_QUERY_FAILED;
    }
  }
  // The bucket stays the query's while the callback runs: a callback that ends the thread leaves none held.
  NotifySyncQuery(result);
  if (!result.empty()) *call_.bucketId = bucket.HandOver();
  return rc;
}

void Query::NotifySyncQuery(Bytes result) const {
  const ZARQ_SYNC_QUERY_EVENT event{call_.keyType, call_.keyLength, result.size(), call_.key, result.data()};
  if (const auto callback = services_.syncQueryCallback.Load()) callback(&event);
}

ZarqResult StartQuery(const CGlobalConfig& config, const QueryServices& services, const QueryArguments& call,
                      Tally& tally) {
  tally.Count(Counter::Queries);
  *call.bucketId = ZARQ_NO_BUCKET;
  if (call.key == nullptr || call.keyLength == 0) {
    if (call.length != nullptr) *call.length = 0;
    return ZARQ_QUERY_FAILED;
  }
  if (!HasOutput(call)) return ZARQ_ERR_INVALID_ARGUMENT;
  // It could never be sent: the caller would wait for the whole time-out, or an asynchronous answer for ever.
  if (call.keyLength > MaxKeySize(call.keyType)) {
    *call.length = 0;
    return ZARQ_ERR_INVALID_ARGUMENT;
  }

  const Bytes key(call.key, call.keyLength);
  if (call.keyType == ZARQ_KEY_LCRC && key.size() < ZARQ_CRC_KEY_SIZE) [[unlikely]] {
    const PaddedKey padded(key);
    return Query(config, services, call, padded.GetKey(), tally).Run();
  }
  return Query(config, services, call, key, tally).Run();
}

// Counts what AnswerAbsentKey answered after a tick had passed, as a Tally of those counts would.
[[gnu::noinline, gnu::cold]] void CountSlowAbsentKey(uint32_t elapsed) {
  UpdateCounters([elapsed](PerfCounterBlock& block) {
    for (const Counter counter : {Counter::Queries, Counter::PatternLookups, Counter::PatternAbsent}) ++block[counter];
    RefreshHitRatio(block);
    block.AddTime(kQueryTime, elapsed);
  });
}

// With the look-up inlined, which spares the common query a call and a frame of a tenth of its instructions. While the
// pattern has no tables, a verdict that leaves the call to the general road.
[[gnu::flatten]] Membership LookUpInCurrentPattern(ReaderSlot& slot, const uint8_t* key) {
  ReadSection section(slot);
  const Crc0Pattern* pattern = g_CurrentPattern->Peek(section);
  const PatternTables* tables = pattern != nullptr ? pattern->PeekTables(section) : nullptr;
  return tables != nullptr ? tables->Lookup(LoadUnaligned<CrcKey>(key)).membership : Membership::Removed;
}

// Counts what AnswerFromCache answered after a tick had passed, as a Tally of those counts would.
[[gnu::noinline, gnu::cold]] void CountSlowCacheHit(Counter table, uint32_t elapsed) {
  UpdateCounters([table, elapsed](PerfCounterBlock& block) {
    for (const Counter counter : {Counter::Queries, Counter::PatternLookups, table, Counter::CacheHits})
      ++block[counter];
    RefreshHitRatio(block);
    block.AddTime(kQueryTime, elapsed);
  });
}

// How AnswerAbsentKey left the common call.
struct CommonVerdict {
  enum class Kind : uint8_t { Answered, General, InMainTable, InDiffTable };

  Kind kind;
  uint32_t start = 0;          // the tick at which a key that the pattern holds was looked up
  ReaderSlot* slot = nullptr;  // the thread's, for a key that the pattern holds
};

// The common call of a key that the current pattern holds, answered from the cache as Query::RunInBucket and Deliver
// would answer a hit, and counted as a Tally would count it, while nothing else that they do would show: no line of
// the log, such as the dump of the bucket, and no sync query callback. Otherwise, and when the cache cannot answer at
// once, it has changed nothing. Inlined, in the frame that the common call keeps anyway.
std::optional<ZarqResult> AnswerFromCache(CommonVerdict found, const uint8_t* key, uint8_t** buffer, uint32_t* length,
                                          uint64_t* bucketId) {
  ReaderSlot& slot = *found.slot;
  if (log::LogFile::IsEnabled() || !g_SyncQueryCallback.IsEmpty()) return std::nullopt;
  const uint32_t capacity = *length;
  crccache::CachedAnswer answer;
  {
    ReadSection section(slot);
    crccache::CCrcCache* const cache = crccache::g_CrcCache->Peek(section);
    if (cache == nullptr) return std::nullopt;
    // Without room, the buffer is not written, whatever it points to.
    answer =
        cache->AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE>(key, ZARQ_CRC_KEY_SIZE), {*buffer, capacity});
  }
  if (answer.bucket == ZARQ_NO_BUCKET) return std::nullopt;

  ZarqResult rc = ZARQ_OK;
  *length = answer.piece.size;
  *bucketId = answer.bucket;
  if (!answer.piece.isLast) {
    if (capacity != 0) {
      rc = ZARQ_QUERY_MORE_DATA;
    } else if (*buffer == nullptr) {
      const MutableBytes result = g_Buckets->GetResult(answer.bucket);
      *buffer = result.data();
      *length = static_cast<uint32_t>(result.size());
    } else {
      rc = ZARQ_QUERY_FAILED;
    }
  } else if (answer.piece.size == 0) {
    // An empty answer, for which the host gets no bucket.
    g_Buckets->Release(std::exchange(*bucketId, ZARQ_NO_BUCKET));
  }

  const bool inMain = found.kind == CommonVerdict::Kind::InMainTable;
  const uint32_t elapsed = platform::TickCount() - found.start;
  if (elapsed != 0) [[unlikely]] {
    CountSlowCacheHit(inMain ? Counter::InMainTable : Counter::InDiffTable, elapsed);
  } else if (inMain) {
    g_HitsInMainTable.Add(&slot);
  } else {
    g_HitsInDiffTable.Add(&slot);
  }
  return rc;
}

// Not inlined, so that the common call needs no frame to keep what the general road would need.
[[gnu::noinline]] ZarqResult RunGeneralRoad(ZARQ_QUERY_CONTEXT* context, uint32_t keyType, const uint8_t* key,
                                            uint32_t keyLength, uint8_t** buffer, uint32_t* length,
                                            uint64_t* bucketId) {
  return RunQueryInExport({context, keyType, key, keyLength, buffer, length, bucketId});
}

// The common call of a 16-byte CRC key without a context, checked but for its configuration. A key that the pattern
// holds is left to AnswerFromCache.
CommonVerdict AnswerAbsentKey(const uint8_t* key, uint32_t* length, uint64_t* bucketId) {
  constexpr CommonVerdict kGeneral{CommonVerdict::Kind::General};
  ConfigAccessor* const accessor = ConfigAccessor::GetExisting();
  // A thread's first section takes its slot, which may throw: the general road opens it.
  ReaderSlot* const slot = ReadSection::ExistingSlot();
  if (accessor == nullptr || slot == nullptr) [[unlikely]] {
    return kGeneral;
  }
  const CGlobalConfig& config = accessor->GetConfig();
  if (config.IsDisableBF) return kGeneral;
  const timespec started = platform::ReadTickClock();
  const uint32_t start = platform::TickOf(started);
  if (config.ScanMode != ZARQ_SCAN_MODE_LOCAL &&
      IsForceQueryPeriodElapsed(config, start, g_LastServerQueryTick.load(std::memory_order_relaxed))) {
    return kGeneral;
  }
  const Membership found = LookUpInCurrentPattern(*slot, key);
  if (found != Membership::Unknown) {
    if (found == Membership::InMainTable) return {CommonVerdict::Kind::InMainTable, start, slot};
    return found == Membership::Added ? CommonVerdict{CommonVerdict::Kind::InDiffTable, start, slot} : kGeneral;
  }
  *bucketId = ZARQ_NO_BUCKET;
  *length = 0;
  // As a Tally of these counts would count them: a reading that has not moved is a tick that has not.
  const timespec ended = platform::ReadTickClock();
  if (platform::AreSameReading(started, ended)) [[likely]] {
    g_AbsentKeys.Add(slot);
  } else {
    CountSlowAbsentKey(platform::TickOf(ended) - start);
  }
  return {CommonVerdict::Kind::Answered};
}

// The general road meets again what the common one threw, and answers it as any call's. Everything else of the common
// call is inlined, the cache's look-up and the take of a bucket included. No array lives in this frame, and nothing is
// written through an address in it but the clock's readings: its guard would cost every query five instructions.
[[gnu::noinline, gnu::flatten]] __attribute__((no_stack_protector)) ZarqResult AnswerCommonCall(const uint8_t* key,
                                                                                                uint8_t** buffer,
                                                                                                uint32_t* length,
                                                                                                uint64_t* bucketId) {
  try {
    const CommonVerdict found = AnswerAbsentKey(key, length, bucketId);
    if (found.kind == CommonVerdict::Kind::Answered) return ZARQ_OK;
    if (found.kind != CommonVerdict::Kind::General) {
      if (const std::optional<ZarqResult> rc = AnswerFromCache(found, key, buffer, length, bucketId)) return *rc;
    }
  } catch (...) {
    platform::PassThreadEnd();
  }
  return RunGeneralRoad(nullptr, ZARQ_KEY_LCRC, key, ZARQ_CRC_KEY_SIZE, buffer, length, bucketId);
}

}  // namespace

std::atomic<uint32_t> g_LastServerQueryTick = platform::TickCount();

ZarqResult AnswerQuery(ZARQ_QUERY_CONTEXT* context, uint32_t keyType, const uint8_t* key, uint32_t keyLength,
                       uint8_t** buffer, uint32_t* length, uint64_t /*reserved*/, uint64_t* bucketId) {
  if (context == nullptr && keyType == ZARQ_KEY_LCRC && keyLength == ZARQ_CRC_KEY_SIZE && key != nullptr &&
      bucketId != nullptr && *bucketId == 0 && HasOutput(buffer, length)) {
    return AnswerCommonCall(key, buffer, length, bucketId);
  }
  return RunGeneralRoad(context, keyType, key, keyLength, buffer, length, bucketId);
}

ZarqResult RunQuery(const CGlobalConfig& config, const QueryServices& services, const QueryArguments& arguments) {
  ReadSection::PrepareThread();
  if (arguments.bucketId == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  Tally tally;
  if (*arguments.bucketId == 0) return StartQuery(config, services, arguments, tally);
  if (!HasOutput(arguments)) return ZARQ_ERR_INVALID_ARGUMENT;
  return DeliverPiece(services.buckets, arguments, *arguments.bucketId);
}

}  // namespace corvane::zarq
