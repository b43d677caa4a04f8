#include "update/crc0ptn_update.h"

#include "pattern/crc0dtbl_merge.h"
#include "pattern/crc0ptn_load.h"
#include "pattern/crc0ptn_merge.h"
#include "pattern/crc0ptn_reader.h"
#include "service/CRCCache.h"
#include "support/FileSystemOp.h"
#include "support/PerfCounters.h"

namespace corvane::zarq {
namespace {

size_t CountVersions(const DiffTablePtr& diff) { return diff ? diff->GetDiffVersionCount() : 0; }
uint64_t CountCrcs(const DiffTablePtr& diff) { return diff ? diff->GetCrcCount() : 0; }

class PatternUpdate {
 public:
  PatternUpdate(StoragePtr package, uint64_t target, CrcDiffCallback callback, const UpdateEnvironment& environment)
      : package_(std::move(package)),
        target_(target),
        callback_(callback),
        config_(environment.config),
        stop_(environment.stop),
        pattern_(environment.pattern),
        cache_(environment.cache) {}

  // Lists the package's blocks, carries out a purge mark and reads a FULL block.
  ZarqResult Open();
  ZarqResult Apply();

 private:
  ZarqResult ReadDiffs(BlockEntries entries);
  ZarqResult PreparePatternFiles();
  void GiveEmptyPatternAFile();
  bool ExceedsLimits() const;

  ZarqResult Append();
  ZarqResult WriteFullPackage(NativeFilePtr& file);
  ZarqResult WriteFullMerge(BlockEntries behindMark, NativeFilePtr& file);
  ZarqResult AppendUsedBlocks(const StoragePtr& target, uint64_t& end);
  ZarqResult SwapIn(const NativeFilePtr& file);

  // Of the new diffs, which apply to `before`.
  void PurgeChangedKeys(const PatternTables& before) const;
  void PurgeAll(Counter reason) const;
  // Of the pattern that this update was handed; 0 without one.
  uint64_t LoadedVersion() const;

  const StoragePtr package_;
  const uint64_t target_;
  const CrcDiffCallback callback_;
  const CGlobalConfig& config_;
  const platform::Event& stop_;
  PatternHolder& pattern_;
  const AtomicShared<crccache::CCrcCache>& cache_;
  const Path folder_ = config_.GetPtnPath();
  const Path newPath_ = JoinWithinMaxPath(folder_, kNewPatternFileName);

  Crc0PatternReader reader_;
  BlockEntries diffEntries_;
  MainTablePtr packageMain_;
  DiffChain diffs_;
  PatternPtr current_;
};

ZarqResult PatternUpdate::Open() {
  const PatternPtr pattern = pattern_.Load();
  if (!pattern) return ZARQ_ERR_NOT_INITIALIZED;
  ZARQ_TRY(CheckPatternWritable(*pattern));
  diffs_.lastVersion = pattern->GetVersion();
  // The blocks before a damaged place are applied all the same.
  const ZarqResult parsed = reader_.Parse(package_, diffs_.lastVersion, std::min(target_, kMaxPatternVersion));
  const BlockEntries entries = reader_.GetEntries();
  // A package that would take the pattern beyond the version asked for is not believed in any part.
  if (parsed == ZARQ_ERR_VERSION_SEQUENCE || entries.empty() || entries.front().tag == PatternBlockTag::Sentinel) {
    return parsed != ZARQ_OK ? parsed : ZARQ_ERR_FILE_FORMAT;
  }
  if (SplitEntries(entries, PatternBlockTag::CachePurgeMark).found != nullptr) PurgeAll(Counter::PurgesByMark);

  const SplitEntries full(entries, PatternBlockTag::Full);
  diffEntries_ = full.found != nullptr ? full.after : full.before;
  if (full.found == nullptr) {
    // Diffs alone would make every other key absent, as they would from a file.
    if (!pattern->GetMainTable()) {
      return ZARQ_FAIL(ZARQ_CRC0_NO_MAIN_TABLE, Error, "No main table in the pattern or the package, rc={0}",
                       ZARQ_CRC0_NO_MAIN_TABLE);
    }
    // Marks alone must not pass a damaged package off as applied.
    return SplitEntries(entries, PatternBlockTag::Diff).found != nullptr ? ZARQ_OK : parsed;
  }
  ZARQ_TRY(reader_.ReadMainTable(*full.found, BitsArrayKind::InFile, packageMain_));
  diffs_.lastVersion = packageMain_->GetVersion();
  return ZARQ_OK;
}

ZarqResult PatternUpdate::Apply() {
  const SplitEntries mark(diffEntries_, PatternBlockTag::FullMergeMark);
  ZARQ_TRY(ReadDiffs(mark.before));
  ZARQ_TRY(PreparePatternFiles());

  const bool fullMerge = mark.found != nullptr || ExceedsLimits();
  if (!fullMerge && !packageMain_) return Append();

  NativeFilePtr file;
  ZARQ_TRY(fullMerge ? WriteFullMerge(mark.after, file) : WriteFullPackage(file));
  uint64_t end = file->GetSize();
  ZARQ_TRY(AppendUsedBlocks(file, end));
  ZARQ_TRY(file->Flush());
  GiveEmptyPatternAFile();
  const uint64_t oldVersion = current_->GetVersion();
  const ZarqResult rc = SwapIn(file);
  // A swap that fails half-way leaves the new pattern live, and the old answers are then no less stale.
  if (packageMain_ && (rc == ZARQ_OK || LoadedVersion() != oldVersion)) PurgeAll(Counter::PurgesByFullPattern);
  return rc;
}

ZarqResult PatternUpdate::ReadDiffs(BlockEntries entries) {
  const ZarqResult rc = reader_.ReadDiffTables(entries, diffs_, &stop_);
  const PatternPtr pattern = pattern_.Load();
  const auto tables = pattern ? pattern->GetTables() : nullptr;
  // Those behind a FULL block apply to it.
  PurgeChangedKeys(packageMain_ ? PatternTables{packageMain_, {}} : tables ? *tables : PatternTables{});
  if (stop_.IsSet()) return ZARQ_ERR_ABORTED;
  return rc == ZARQ_ERR_VERSION_SEQUENCE && diffs_.table ? ZARQ_OK : rc;
}

ZarqResult PatternUpdate::PreparePatternFiles() {
  RecoverReadOnlyToNormal(newPath_);
  ZARQ_TRY(SettlePatternFile(folder_, BitsArrayKind{config_.BAS.Get()}, pattern_));
  current_ = pattern_.Load();
  return current_ ? ZARQ_OK : ZARQ_ERR_NOT_INITIALIZED;
}

// As late as can be: the pattern may be empty only because a good file could not be read at start-up.
void PatternUpdate::GiveEmptyPatternAFile() {
  if (current_->GetTables()) return;
  const Path path = JoinWithinMaxPath(folder_, kPatternFileName);
  RecoverReadOnlyToNormal(path);
  current_->CreatePatternFile(path);
}

bool PatternUpdate::ExceedsLimits() const {
  if (packageMain_ || !diffs_.table) return false;
  const DiffTablePtr old = current_->GetDiffTable();
  return CountVersions(old) + CountVersions(diffs_.table) >
             std::min<size_t>(config_.FullMergeMaxVersion, kMaxDiffVersions) ||
         CountCrcs(old) + CountCrcs(diffs_.table) > config_.FullMergeMaxCount;
}

// The fold comes first: blocks in the file that the table does not cover would be appended again by the next update.
ZarqResult PatternUpdate::Append() {
  if (!diffs_.table) return ZARQ_OK;
  DiffTablePtr merged;
  const ZarqResult rc = MergeDiffTables(current_->GetDiffTable(), diffs_.table, merged, &stop_);
  ZARQ_LOG(Debug, "Merge return code:{0}", rc);
  ZARQ_TRY(rc);

  const NativeFilePtr& file = current_->GetPatternFile();
  uint64_t end = current_->GetDataEnd();
  ZARQ_TRY(AppendUsedBlocks(file, end));
  // The host is told of the changes once this returns: they must outlast a power cut. Blocks that the disk may not hold
  // must not be believed by the next start either, while this one answers the failure.
  if (const ZarqResult flushed = file->Flush(); flushed != ZARQ_OK) {
    if (file->Resize(current_->GetDataEnd()) == ZARQ_OK) file->Flush();
    return flushed;
  }
  current_->SetDiffTable(merged);
  current_->SetDataEnd(end);
  return ZARQ_OK;
}

ZarqResult PatternUpdate::WriteFullPackage(NativeFilePtr& file) {
  ZARQ_TRY(CreateNewPatternFile(folder_, file));
  return WriteFullPattern(*packageMain_, file, &stop_);
}

// Leaves the blocks behind the mark in `diffs_`, to be appended. They are read before anything is written: diffs out of
// sequence end what can be applied, but a package that so takes the pattern nowhere has failed, and is to be counted as
// such until the whole pattern is fetched. What they change is purged and reported only once the merge under them has
// succeeded: a merge that fails, and fails again on every retry, changes none of it.
ZarqResult PatternUpdate::WriteFullMerge(BlockEntries behindMark, NativeFilePtr& file) {
  const MainTablePtr main = packageMain_ ? packageMain_ : current_->GetMainTable();
  // Open refuses such a package already; a merge never stands on that alone.
  if (!main) return ZARQ_CRC0_NO_MAIN_TABLE;
  DiffTablePtr diff = diffs_.table;
  if (DiffTablePtr old = packageMain_ ? nullptr : current_->GetDiffTable()) {
    if (CountVersions(old) + CountVersions(diff) > kMaxDiffVersions) {
      old = CollapseDiffVersions(old);
      diff = CollapseDiffVersions(diff);
    }
    ZARQ_TRY(MergeDiffTables(old, diff, diff, &stop_));
  }

  const bool advanced = packageMain_ || diffs_.table;
  diffs_ = {diff ? diff->GetVersion() : main->GetVersion()};
  const ZarqResult rc = reader_.ReadDiffTable(behindMark, diffs_, &stop_);
  if (rc != ZARQ_OK && (rc != ZARQ_ERR_VERSION_SEQUENCE || !(advanced || diffs_.table))) return rc;

  ZARQ_TRY(CreateNewPatternFile(folder_, file));
  const ZarqResult written = diff ? MergeMainAndDiff(main, diff, file, &stop_) : WriteFullPattern(*main, file, &stop_);
  if (diff) ZARQ_LOG(Debug, "Merge return code:{0}", written);
  if (written == ZARQ_OK) PurgeChangedKeys({main, diff});
  return written;
}

// The target then ends with the blocks, or as it did before them.
ZarqResult PatternUpdate::AppendUsedBlocks(const StoragePtr& target, uint64_t& end) {
  const uint64_t start = end;
  const ZarqResult rc = CopyBlocks(package_, diffs_.used, target, end);
  if (target) target->Resize(rc == ZARQ_OK ? end : start);
  return rc;
}

ZarqResult PatternUpdate::SwapIn(const NativeFilePtr& file) {
  current_ = nullptr;  // The swap waits for every holder of the old pattern.
  PatternPtr newer;
  const ZarqResult rc = UpdateAndLoadPattern(pattern_, newer, file);
  ZARQ_LOG(Debug, "UpdateAndLoadPattern return code:{0}", rc);
  ZARQ_TRY(rc);
  RemoveFile(file->GetFileName());
  if (!newer) return ZARQ_FAIL(ZARQ_CRC0_NO_PATTERN, Error, "tmpptn is NULL, set rc to {0}", ZARQ_CRC0_NO_PATTERN);
  return ZARQ_OK;
}

void PatternUpdate::PurgeChangedKeys(const PatternTables& before) const {
  const auto cache = cache_.Load();
  if (cache && diffs_.table) cache->Purge(*diffs_.table, before, callback_);
}

uint64_t PatternUpdate::LoadedVersion() const {
  const PatternPtr pattern = pattern_.Load();
  return pattern ? pattern->GetVersion() : 0;
}

void PatternUpdate::PurgeAll(Counter reason) const {
  const auto cache = cache_.Load();
  if (!cache) return;
  cache->Purge(callback_);
  AddToCounter(reason);
}

}  // namespace

ZarqResult CheckPatternWritable(const Crc0Pattern& pattern) {
  const NativeFilePtr& file = pattern.GetPatternFile();
  if (!file || (file->GetMode() & kModeWritable) != 0) return ZARQ_OK;
  return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "The pattern file {0} may be read but not written, rc={1}",
                   file->GetFileName().native(), ZARQ_ERR_SYSTEM);
}

ZarqResult UpdateCrc0Pattern(const StoragePtr& package, uint64_t target, CrcDiffCallback callback,
                             const UpdateEnvironment& environment) {
  PatternUpdate update(package, target, callback, environment);
  ZARQ_TRY(update.Open());
  const ZarqResult rc = update.Apply();
  PublishPatternCounters(environment.pattern);
  WritePatternVersionRecord(environment.pattern);
  return rc;
}

}  // namespace corvane::zarq
