#include "service/CRCCache.h"

#include <algorithm>
#include <map>

#include "pattern/crc0ptn_load.h"
#include "platform/Process.h"
#include "service/CacheFile.h"
#include "service/QueryText.h"
#include "support/FileSystemOp.h"
#include "support/PerfCounters.h"

namespace corvane::zarq::crccache {
namespace {

constexpr std::string_view kFileName = "cache.dat";
constexpr uint64_t kMaxEntries = 32766;
constexpr ZarqResult kNoPath = 0xFFFFFFFF;
// A report does not tell the key's length, so a host may read this far.
constexpr size_t kReportedKeySize = 1024;

// The reports of one purge, until the host asks for no more.
class KeyReporter {
 public:
  explicit KeyReporter(CrcDiffCallback callback) : callback_(callback) {}

  void Report(Bytes key) {
    const ZARQ_CRC_DIFF_RECORD record{.Count = 1, .Key = key.data()};
    if (callback_ && callback_(ZARQ_CRC_DIFF_KEY, &record) != 0) callback_ = {};
  }
  bool IsListening() const { return static_cast<bool>(callback_); }

 private:
  CrcDiffCallback callback_;
};

uint64_t CountOne(std::atomic<uint64_t>& count) { return count.fetch_add(1, std::memory_order_relaxed) + 1; }

bool IsAsync(const CacheItem& item) { return (item.flags & kAsyncFlag) != 0; }

// Of a category that a diff removes whole, the CRCs that no record of the diff needs to name, yet each of which
// changed: those that it held, which only a host that listens must be told of, and those that are cached, which go.
struct HiddenCrcs {
  std::vector<uint32_t> held;
  std::vector<uint32_t> cached;
};
using HiddenCategories = std::map<CategoryKey, HiddenCrcs>;

void SortUnique(std::vector<uint32_t>& crcs) {
  if (!std::is_sorted(crcs.begin(), crcs.end())) std::sort(crcs.begin(), crcs.end());
  crcs.erase(std::unique(crcs.begin(), crcs.end()), crcs.end());
}

// Reads the values of the categories from `before` only when `told`: nobody else needs them.
HiddenCategories FindHiddenCategories(const Crc0DiffTable& diff, const PatternTables& before, bool told) {
  HiddenCategories hidden;
  for (const auto& [category, context] : diff.GetCategories()) {
    if (!context.table->HidesMainTable()) continue;
    HiddenCrcs& crcs = hidden[category];
    if (told) crcs.held = before.GetCrcsOf(category);
    SortUnique(crcs.held);  // A file's values need not ascend.
  }
  return hidden;
}

void AddCachedCrcs(const LruTable& table, HiddenCategories& hidden) {
  for (const CacheItem& item : table.GetEntries()) {
    if (item.key.size() != sizeof(CrcKey) + sizeof(uint32_t) || !IsTypedCrcKey(item.key)) continue;
    const auto key = LoadUnaligned<CrcKey>(item.key.data());
    if (const auto found = hidden.find(key.category); found != hidden.end()) found->second.cached.push_back(key.crc);
  }
  for (auto& [category, crcs] : hidden) SortUnique(crcs.cached);
}

}  // namespace

NoDestructor<AtomicShared<CCrcCache>> g_CrcCache;

CCrcCache::CCrcCache(const CGlobalConfig& config)
    : config_(config), table_(std::min(config.CacheBucketSize.Get(), kMaxEntries)) {}

CCrcCache::~CCrcCache() {
  const HitInfo info = GetHitInfo();
  ZARQ_LOG(Debug, "[CCrcCache::~CCrcCache] TotalQuery: {0}, HitQuery: {1}, HitRate: {2}%%", info.queries, info.hits,
           info.GetRate());
  // Nobody else can reach the cache any more.
  exception::Contain("CCrcCache::WriteCache", [this]() ZARQ_NO_THREAD_SAFETY_ANALYSIS { WriteCache(); });
}

ZarqResult CCrcCache::Init(const Path& folder) {
  ZARQ_LOG(Debug, "[CCrcCache::CCrcCache] CrcCache init.");
  if (folder.empty()) {
    path_ = GetCacheFileName();
    if (path_.empty()) ZARQ_LOG(Warn, "[CCrcCache::CCrcCache] GetCacheFileName() failed.");
  } else {
    if (!EnsureFolder(folder))
      ZARQ_LOG(Warn, "[CCrcCache::CCrcCache] Create cache folder({0}) failed.", folder.native());
    path_ = JoinWithinMaxPath(folder, kFileName);
  }

  const LockGuard lock(lock_);
  const ZarqResult rc = ReadCache();
  if (rc != ZARQ_OK) {
    ZARQ_LOG(Warn, "[CCrcCache::CCrcCache] ReadCache() failed. Discard all cache info.");
    RemoveFile(path_);
    table_.Clear();
  }
  ZARQ_LOG(Debug, "[CCrcCache::CCrcCache] CrcCache init. count:{0}", table_.GetCount());
  PublishCount();
  return rc;
}

Path CCrcCache::GetCacheFileName() {
  if (const std::optional<Path> folder = platform::HostFolder()) return JoinWithinMaxPath(*folder, kFileName);
  ZARQ_LOG(Warn, "[CCrcCache::GetCacheFileName] GetModuleFileName failed. err = {0}", platform::LastError().value());
  return {};
}

ZarqResult CCrcCache::ReadCache() {
  NativeFilePtr file;
  ZARQ_TRY(ZARQNativeFile::Create(path_, kAccessRead | kShareRead, file));
  const PatternPtr pattern = g_CurrentPattern->Load();
  CacheVersions versions;
  ZARQ_TRY(ReadCacheFile(file, pattern ? std::optional(pattern->GetVersion()) : std::nullopt, table_, versions));
  g_LastXBFVersion = versions.lastAnnounced;
  return ZARQ_OK;
}

ZarqResult CCrcCache::WriteCache() {
  if (path_.empty()) return ZARQ_FAIL(kNoPath, Warn, "[CCrcCache::WriteCache] WriteCache failed. Invalid path.");
  return WriteCacheFile(path_, table_, {patternVersion_, g_LastXBFVersion});
}

bool CCrcCache::Query(Bytes key, BucketId bucket) {
  if (config_.IsDisableCrcCache) return false;
  const LockGuard lock(lock_);
  const CacheItem* item = table_.Use(key);
  if (item != nullptr) g_Buckets->SetResult(bucket, item->result, true);
  CountLookup(item != nullptr);
  return item != nullptr;
}

void CCrcCache::Insert(ByteVector key, ByteVector result, uint32_t flags) {
  if (key.empty()) return;
  if (result.empty()) flags |= kAsyncFlag;
  const LockGuard lock(lock_);
  table_.Put({std::move(key), flags, std::move(result)});
  ZARQ_LOG(Debug, "[CCrcCache::Insert] Cached Item: {0}", table_.GetCount());
  if (CountOne(detail::g_Counts.inserts) % detail::kOperationsPerLogLine == 0)
    ZARQ_LOG(Debug, "[CCrcCache::Insert] Cache count : {0}", table_.GetCount());
  PublishCount();
}

void CCrcCache::Purge(CrcDiffCallback callback) {
  ZARQ_LOG(Debug, "[CCrcCache::Purge] Purge all.");
  {
    const LockGuard lock(lock_);
    table_.Clear();
    PublishCount();
  }
  if (callback) callback(ZARQ_CRC_DIFF_PURGE_ALL, nullptr);
}

void CCrcCache::Purge(const Crc0DiffTable& diff, const PatternTables& before, CrcDiffCallback callback) {
  ZARQ_LOG(Debug, "[CCrcCache::Purge] Purge after update");
  // The values of a category may have to come from the disk, which no look-up should wait for.
  HiddenCategories hidden = FindHiddenCategories(diff, before, static_cast<bool>(callback));
  const LockGuard lock(lock_);
  const size_t notCrc = table_.RemoveIf([](const CacheItem& item) {
    if (IsTypedCrcKey(item.key)) return false;
    ZARQ_LOG(Debug, "[CCrcCache::Purge] Remove one entry (not LCRC)");
    return true;
  });
  AddToCounter(Counter::CachePurgedNonCrc, notCrc);

  // A category removed whole changes every CRC of it that the diff does not add back, so those join the diff's own
  // records, in the same order. Those that are only told of are not walked once the host wants no more.
  AddCachedCrcs(table_, hidden);
  KeyReporter reporter(callback);
  size_t visited = 0;
  size_t changed = 0;
  // Called only here, under the lock.
  const auto visit = [&](const CategoryKey& category, uint32_t crc, bool mayBeCached) ZARQ_REQUIRES(lock_) {
    const ByteVector key = MakeTypedKey(ZARQ_KEY_LCRC, BytesOf(CrcKey{category, crc}));
    ++visited;
    reporter.Report(key);
    if (!mayBeCached || !table_.Remove(key)) return;
    ++changed;
    ZARQ_LOG(Debug, "[CCrcCache::Purge] Remove one entry");
  };
  std::vector<uint32_t> removable;
  for (const auto& [category, context] : diff.GetCategories()) {
    const std::span<const uint32_t> crcs = context.table->GetCrcs();
    const auto found = hidden.find(category);
    if (found == hidden.end()) {
      for (const uint32_t crc : crcs) visit(category, crc, true);
      continue;
    }
    removable.clear();
    std::set_union(crcs.begin(), crcs.end(), found->second.cached.begin(), found->second.cached.end(),
                   std::back_inserter(removable));
    const std::vector<uint32_t>& held = found->second.held;
    size_t next = 0;
    for (const uint32_t crc : removable) {
      for (; next < held.size() && held[next] < crc; ++next) {
        if (reporter.IsListening()) visit(category, held[next], false);
      }
      if (next < held.size() && held[next] == crc) ++next;
      visit(category, crc, true);
    }
    for (; next < held.size() && reporter.IsListening(); ++next) visit(category, held[next], false);
  }
  AddToCounter(Counter::CachePurgedByDiff, changed);

  const ZARQ_CRC_DIFF_RECORD endMark{};
  if (callback) callback(ZARQ_CRC_DIFF_KEY, &endMark);
  ZARQ_LOG(Debug, "[CCrcCache::Purge] Purge stats: CrcDiff count : {0}, Purge count: {1}, CrcCache cout: {2}",
           visited + notCrc, changed + notCrc, table_.GetCount());
  PublishCount();
}

void CCrcCache::PurgeAsyncEntries() {
  const LockGuard lock(lock_);
  ZARQ_LOG(Debug, "[CCrcCache::PurgeAsyncEntries] Purge async entries, CrcCache count: {0}", table_.GetCount());
  RemoveAsyncEntries();
}

void CCrcCache::PurgeAsyncEntries_Callback(CrcDiffCallback callback) {
  const LockGuard lock(lock_);
  ZARQ_LOG(Debug, "[CCrcCache::PurgeAsyncEntries_Callback] Purge async entries (flag: {0}), CrcCache count: {1}",
           kAsyncFlag, table_.GetCount());
  // No walk of the table is under way while the host's function runs.
  std::vector<ByteVector> keys;
  for (const CacheItem& item : table_.GetEntries()) {
    if (IsAsync(item) && IsTypedCrcKey(item.key)) keys.push_back(item.key);
  }
  KeyReporter reporter(callback);
  for (ByteVector& stored : keys) {
    ByteVector key = std::move(stored);
    key.resize(std::max(key.size(), kReportedKeySize));
    reporter.Report(key);
  }
  RemoveAsyncEntries();
}

void CCrcCache::RemoveAsyncEntries() {
  const size_t removed = table_.RemoveIf(IsAsync);
  ZARQ_LOG(Debug, "[CCrcCache::PurgeAsyncEntries] Purge async entries, async cache count: {0}, CrcCache count: {1}",
           removed, table_.GetCount());
  AddToCounter(Counter::CachePurgedAsync, removed);
  PublishCount();
}

HitInfo CCrcCache::GetHitInfo() const {
  const LockGuard lock(lock_);
  return {.queries = hits_ + misses_, .hits = hits_};
}

void CCrcCache::PublishCount() const { SetCounter(Counter::CacheItems, table_.GetCount()); }

}  // namespace corvane::zarq::crccache
