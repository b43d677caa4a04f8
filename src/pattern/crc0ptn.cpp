/*
 * Opens pattern files and publishes their content as one pair of main and diff table, of which
 * either may be null. Client mode starts at the last FULL block, keeps what it could read, and
 * cuts a writable file back to its sound part; on request it also writes a merged file next to it.
 * Server mode loads the blocks one by one and reports the first failure. Both store the pair
 * through SetTables even after a failure, and the getters take it from GetTables.
 */
#include "pattern/crc0ptn.h"

#include "pattern/AppliedCrcs.h"
#include "pattern/crc0dtbl_merge.h"
#include "pattern/crc0ptn_merge.h"
#include "pattern/crc0ptn_reader.h"
#include "support/FileSystemOp.h"

namespace corvane::zarq {
namespace {

// A failure that says nothing about the file's content, so that good data may lie behind the point
// reached. ReadClientMode must not cut the file then.
bool IsInterruption(ZarqResult rc) { return rc != ZARQ_OK && !IsDamagedContent(rc); }

// One read of a file in client mode: the last FULL block, and the DIFF blocks behind it as far as they are sound.
class ClientModeRead {
 public:
  ClientModeRead(NativeFilePtr file, uint32_t flags) : file_(std::move(file)), flags_(flags) {}

  ZarqResult Run(const StoragePtr& source, BitsArrayKind kind) {
    // A parse failure is kept for later, as the blocks before it can still give a usable pattern.
    // Without a FULL block it ends the read before the diffs.
    parsed_ = reader_.Parse(source, 0);
    const SplitEntries full(reader_.GetEntries(), PatternBlockTag::Full);
    if (full.found != nullptr) {
      ZARQ_LOG(Info, "Read main table from pattern file.");
      ZARQ_TRY_LOG(reader_.ReadMainTable(*full.found, kind, main_), Error, "Read main table failed, rc={0}");
      // The diff chain has to follow on from the main table, so this comes before the diffs are
      // read.
      chain_.lastVersion = main_->GetVersion();
    } else if ((flags_ & kReadRequireMainTable) != 0) {
      return ZARQ_FAIL(ZARQ_CRC0_NO_MAIN_TABLE, Error, "No main table has been found in pattern file.");
    } else {
      ZARQ_TRY(parsed_);
    }
    const BlockEntries diffs = full.found != nullptr ? full.after : full.before;
    const bool merge = (flags_ & kReadMerge) != 0;
    if (merge) ZARQ_LOG(Info, "Merge in pattern read is enabled.");
    ZARQ_LOG(Info, "Try read diff table from pattern file.");
    ZARQ_TRY(merge ? ReadAndMergeDiffs(diffs) : ReadDiffs(diffs));
    return parsed_;
  }

  PatternTables GetTables() const { return {main_, chain_.table}; }
  uint64_t GetDataEnd() const { return reader_.GetPosition(); }
  // Run can return ZARQ_CRC0_NO_MAIN_TABLE and so hide why the parse stopped, which decides
  // whether the file may be cut.
  ZarqResult GetParseResult() const { return parsed_; }

 private:
  ZarqResult ReadDiffs(BlockEntries entries) {
    ZARQ_TRY_LOG(reader_.ReadDiffTables(entries, chain_), Error, "Read diff table from pattern file failed, rc={0}");
    return ZARQ_OK;
  }

  // The merged file is an offer to the load that follows. This pattern is read to its end whatever becomes of it.
  ZarqResult ReadAndMergeDiffs(BlockEntries entries) {
    const SplitEntries mark(entries, PatternBlockTag::FullMergeMark);
    ZARQ_TRY(ReadDiffs(mark.before));
    if (mark.found == nullptr) return ZARQ_OK;

    // Has to run between the two reads, while the chain holds just the diffs before the mark. With
    // a main table at 10, diffs to 11 and 12, the mark and a diff to 13, the merged file gets the
    // pattern at 12, and the last diff's block is copied behind it. Clearing `used` keeps the
    // first two from being copied as well.
    const NativeFilePtr merged = WriteMergedFile();
    chain_.used.clear();
    ZARQ_TRY(ReadDiffs(mark.after));
    if (!merged) return ZARQ_OK;
    uint64_t end = merged->GetSize();
    if (const ZarqResult rc = CopyBlocks(file_, chain_.used, merged, end); rc != ZARQ_OK) {
      ZARQ_LOG(Error, "Append diff table to main pattern file failed, rc={0}", rc);
    }
    return ZARQ_OK;
  }

  NativeFilePtr WriteMergedFile() const {
    const Path path = JoinWithinMaxPath(file_->GetFileName().parent_path(), kNewPatternFileName);
    NativeFilePtr merged;
    if (const ZarqResult rc = ZARQNativeFile::Create(path, kAccessCreate | kShareRead, merged); rc != ZARQ_OK) {
      return ZARQ_FAIL(nullptr, Error, "Native file ({0}) create failed, rc={1}", path.native(), rc);
    }
    if (const ZarqResult rc = MergeMainAndDiff(main_, chain_.table, merged); rc != ZARQ_OK) {
      // A half-written file must not stay, or a later load could take it for a finished one.
      RemoveFile(path);
      return ZARQ_FAIL(nullptr, Error, "main+diff table merge failed, rc={0}", rc);
    }
    return merged;
  }

  const NativeFilePtr file_;
  const uint32_t flags_;
  Crc0PatternReader reader_;
  ZarqResult parsed_ = ZARQ_OK;
  MainTablePtr main_;
  DiffChain chain_;
};

ZarqResult LoadMainTable(const StoragePtr& file, BitsArrayKind kind, MainTablePtr& main) {
  const auto table = std::make_shared<Crc0MainTable>();
  ZARQ_TRY_LOG(ReadFullPattern(*table, file, kind), Warn, "Load main table failed, rc={0}");
  main = table;
  return ZARQ_OK;
}

ZarqResult LoadDiffTable(const StoragePtr& file, BitsArrayKind kind, DiffTablePtr& diff) {
  const auto table = std::make_shared<Crc0DiffTable>();
  ZARQ_TRY_LOG(ReadDiffPattern(*table, file, kind), Warn, "Load idff table failed, rc={0}");
  diff = table;
  return ZARQ_OK;
}

// After a failure `tables` has the last main table that was read, and no diff table.
ZarqResult ReadEveryBlock(const StoragePtr& file, BitsArrayKind kind, PatternTables& tables) {
  Crc0PatternReader reader;
  ZARQ_TRY(reader.Parse(file, 0));
  DiffTablePtr diffs;
  for (const PatternBlockEntry& entry : reader.GetEntries()) {
    DiffTablePtr step;
    ZARQ_TRY(reader.TakeCategoryRecords(entry));
    file->SeekTo(entry.offset);
    switch (entry.tag) {
      case PatternBlockTag::Full:
        ZARQ_LOG(Info, "Load main table from offset={0}", entry.offset);
        ZARQ_TRY_LOG(LoadMainTable(file, kind, tables.main), Error, "Load main table from offset={0} failed, rc={1}",
                     entry.offset);
        break;
      case PatternBlockTag::Diff:
        ZARQ_LOG(Info, "Load diff table from offset={0}", entry.offset);
        ZARQ_TRY_LOG(LoadDiffTable(file, kind, step), Error, "Load diff table from offset={0} failed, rc={1}",
                     entry.offset);
        // The first diff meets a null `diffs` and is taken as it is. A later one must adjoin the
        // fold: 10 to 11 followed by 12 to 13 is an error.
        ZARQ_TRY_LOG(MergeDiffTables(diffs, step, diffs), Error,
                     "Merge diff table failed, last diff file offset={0}, rc={1}", entry.offset);
        break;
      case PatternBlockTag::FullMergeMark: ZARQ_LOG(Info, "Ignore full merge mark @offset={0}", entry.offset); break;
      case PatternBlockTag::Sentinel:
        // Until the sentinel the fold stays local, which is why a failure leaves no diff table
        // behind.
        if (diffs && diffs->GetCategoryCount() != 0) tables.diff = diffs;
        break;
      default:
        return ZARQ_FAIL(ZARQ_CRC0_UNSUPPORTED_BLOCK, Warn, "Not supported file type={0}",
                         static_cast<uint32_t>(entry.tag));
    }
  }
  return ZARQ_OK;
}

}  // namespace

std::vector<uint32_t> PatternTables::GetCrcsOf(const CategoryKey& category) const {
  const CategoryContext* kept = main ? main->FindCategory(category) : nullptr;
  const DiffCategoryContext* changed = diff ? diff->FindCategory(category) : nullptr;
  const Crc0WithVersionTable unchanged(false);
  const Crc0WithVersionTable& entries = changed != nullptr ? *changed->table : unchanged;
  const Crc0CompressedTable nothing;
  const bool mainCounts = kept != nullptr && kept->table && !entries.HidesMainTable();
  const Crc0CompressedTable& held = mainCounts ? *kept->table : nothing;

  std::vector<uint32_t> crcs;
  const auto collect = [&crcs](uint32_t crc) {
    crcs.push_back(crc);
    return ZARQ_OK;
  };
  MergePoll neverStops;
  ForEachAppliedCrc(CompressedTableCursor(held), entries, neverStops, collect);
  return crcs;
}

// A reload may fall between two calls, so a caller who needs both tables of one read takes them
// from GetTables.
MainTablePtr Crc0Pattern::GetMainTable() const {
  const auto tables = GetTables();
  return tables ? tables->main : nullptr;
}

DiffTablePtr Crc0Pattern::GetDiffTable() const {
  const auto tables = GetTables();
  return tables ? tables->diff : nullptr;
}

uint64_t Crc0Pattern::GetVersion() const {
  const auto tables = GetTables();
  if (!tables) return ZARQ_FAIL(0U, Warn, "Cannot get pattern version, no table is existed");
  uint64_t version = 0;
  if (tables->diff) {
    version = tables->diff->GetVersion();
    ZARQ_LOG(Info, "Get version from diff table(0x{0}), version={1}", FormatPointer(tables->diff.get()), version);
  }
  if (version == 0 && tables->main) {
    version = tables->main->GetVersion();
    ZARQ_LOG(Info, "Get version from main table(0x{0}), version={1}", FormatPointer(tables->main.get()), version);
  }
  return version;
}

ZarqResult Crc0Pattern::Open(const Path& path, uint32_t flags) {
  // A pattern that this user may read but not write, such as one that root installed, is read as it is: only the next
  // update, which must write it, fails. Nor is such a file cut back to what could be read.
  const uint32_t access = platform::MayWrite(path) ? kAccessReadWrite : kAccessRead;
  NativeFilePtr file;
  ZARQ_TRY_LOG(ZARQNativeFile::Create(path, access | kShareRead, file), Error, "Failed to open file:{0}, rc={1}",
               path.native());
  if ((flags & kReadClientMode) != 0) {
    ZARQ_LOG(Info, "Using client mode to read pattern");
    return ReadClientMode(file, flags);
  }
  ZARQ_LOG(Info, "Using server mode to read pattern");
  return ReadServerMode(file);
}

ZarqResult Crc0Pattern::ReadClientMode(const NativeFilePtr& file, uint32_t flags) {
  StoragePtr source = file;
  // An empty file cannot be mapped, but must be found to be damaged like any other.
  if (readMode_ == BitsArrayKind::Mapped && file->GetSize() != 0) {
    ZARQ_TRY_LOG(ZARQMemoryMappedFile::Create(file, source), Error, "Create memory mapped file failed, rc={0}");
  }
  source->SeekTo(0);

  ClientModeRead read(file, flags);
  const ZarqResult rc = CatchOutOfMemory([&] { return read.Run(source, readMode_); });
  // Done after a failure too: what was read so far may be a usable pattern, and the test at the
  // end looks for it.
  SetTables(read.GetTables());
  file_ = file;
  dataEnd_ = read.GetDataEnd();
  readInterrupted_ = IsInterruption(rc) || IsInterruption(read.GetParseResult());
  // A file of 1000 bytes that is sound up to 800 shrinks to 800. After an interruption it keeps
  // its length, since the rest was not judged.
  if (!readInterrupted_ && (file->GetMode() & kModeWritable) != 0) file->Resize(dataEnd_);

  if (rc == ZARQ_OK || !GetTables()) return rc;
  ZARQ_LOG(Info, "Ignore error(rc={0}) as long as we have at least one pattern", rc);
  return ZARQ_OK;
}

ZarqResult Crc0Pattern::ReadServerMode(const NativeFilePtr& file) {
  PatternTables tables;
  const ZarqResult rc = CatchOutOfMemory([&] { return ReadEveryBlock(file, readMode_, tables); });
  SetTables(std::move(tables));
  file_ = file;
  // Reading again would meet the same unsupported block, so it does not count as an interruption.
  readInterrupted_ = IsInterruption(rc) && rc != ZARQ_CRC0_UNSUPPORTED_BLOCK;
  return rc;
}

ZarqResult Crc0Pattern::CreatePatternFile(const Path& path) {
  file_ = nullptr;  // An earlier one would keep the new one from being opened.
  dataEnd_ = 0;
  return ZARQNativeFile::Create(path, kAccessCreate | kShareRead, file_);
}

void Crc0Pattern::Clear() {
  tables_.Store(nullptr);
  file_ = nullptr;
  dataEnd_ = 0;
}

ZarqResult Crc0Pattern::CopyFrom(const Crc0Pattern& other) {
  // Clear lets go of file_, hence the copy. A file has to be open or created before this call, and
  // after a failed copy the pattern stays empty and without a file.
  const NativeFilePtr file = file_;
  Clear();
  ZARQ_TRY(CopyStorageRange(other.file_, 0, other.dataEnd_, file, 0));
  ZARQ_TRY(file->Resize(other.dataEnd_));
  ZARQ_TRY(file->Flush());
  // The tables are built anew from this pattern's own file, since the other's may go on reading
  // from theirs.
  ZARQ_TRY(ReadClientMode(file, kReadClientMode));
  // ReadClientMode forgives damage once it has a table, and then ends early; comparing the ends
  // finds that.
  return dataEnd_ == other.dataEnd_ ? ZARQ_OK : ZARQ_ERR_SYSTEM;
}

void Crc0Pattern::SetTables(PatternTables tables) {
  // Null rather than an empty pair, so that a test of GetTables tells whether there is any table.
  tables_.Store(tables.main || tables.diff ? std::make_shared<PatternTables>(std::move(tables)) : nullptr);
}

}  // namespace corvane::zarq
