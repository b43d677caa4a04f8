#include "pattern/crc0ptn_reader.h"

#include <set>

#include "pattern/crc0dtbl_merge.h"

namespace corvane::zarq {
namespace {

constexpr size_t kBatchSize = 50;

bool IsValidMark(const PatternBlockHeader& header) {
  return header.length == 0 && header.checksum == Crc32Update(0, BytesOf(PatternBlockHeader{header.tag}));
}

// The start of a FULL or DIFF payload, read in one go.
#pragma pack(push, 4)
struct ContentStart {
  PatternContentHeader content;
  uint32_t categoryCount = 0;
};
#pragma pack(pop)

// `payload` stands at the start of the block's payload. A FULL or DIFF entry gets the count of its categories.
ZarqResult IsWanted(ZARQStorage& payload, uint64_t minimumVersion, uint64_t maximumVersion, PatternBlockEntry& entry,
                    bool& wanted) {
  const PatternBlockHeader& header = entry;
  ContentStart start;
  const PatternContentHeader& content = start.content;
  switch (header.tag) {
    case PatternBlockTag::Cache:
    case PatternBlockTag::Table: wanted = true; break;
    case PatternBlockTag::FullMergeMark:
    case PatternBlockTag::CachePurgeMark: wanted = IsValidMark(header); break;
    case PatternBlockTag::Full:
    case PatternBlockTag::Diff:
      // A block too short for its content header is found damaged when it is read.
      if (header.length >= sizeof start) {
        ZARQ_TRY(payload.ReadValue(start));
      } else if (minimumVersion != 0 || header.length >= sizeof content) {
        ZARQ_TRY(payload.ReadValue(start.content));
      }
      entry.categoryCount = start.categoryCount;
      // A copy: the packed field may lie where no reference to it could.
      if (const uint64_t version = content.version; version > maximumVersion) {
        return ZARQ_FAIL(ZARQ_ERR_VERSION_SEQUENCE, Error, "pattern version {0} is beyond {1}, the file is refused",
                         version, maximumVersion);
      }
      wanted = minimumVersion == 0 || (header.tag == PatternBlockTag::Full ? content.version > minimumVersion
                                                                           : content.baseVersion >= minimumVersion);
      break;
    default: wanted = false;
  }
  return ZARQ_OK;
}

ZarqResult TooManyBlocks() {
  return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn, "more than {0} blocks, the rest is not read", kMaxPatternBlocks);
}

bool IsDiff(const PatternBlockEntry& entry) {
  if (entry.tag == PatternBlockTag::Diff) return true;
  ZARQ_LOG(Debug, "read diff table, ignore pattern type:0x{0:04x}", static_cast<uint32_t>(entry.tag));
  return false;
}

ZarqResult CheckSequence(uint64_t lastVersion, uint64_t baseVersion) {
  if (lastVersion == 0 || baseVersion == lastVersion) return ZARQ_OK;
  return ZARQ_FAIL(ZARQ_ERR_VERSION_SEQUENCE, Warn, "pattern version is not in sequence, last={0}, this={1}",
                   lastVersion, baseVersion);
}

// A table that does not end where the next block is to start is of no use, and nor is the list of its blocks.
void Resume(DiffChain& chain) {
  if (!chain.table) return;
  if (chain.lastVersion == 0) chain.lastVersion = chain.table->GetVersion();
  if (chain.lastVersion != chain.table->GetVersion()) chain = {chain.lastVersion};
}

}  // namespace

SplitEntries::SplitEntries(BlockEntries entries, PatternBlockTag tag) : before(entries) {
  const auto last = std::find_if(entries.rbegin(), entries.rend(), [tag](auto& entry) { return entry.tag == tag; });
  if (last == entries.rend()) return;
  found = &*last;
  before = {entries.data(), found};
  after = entries.subspan(before.size() + 1);
}

ZarqResult Crc0PatternReader::Parse(StoragePtr storage, uint64_t minimumVersion, uint64_t maximumVersion,
                                    size_t maxCategoryRecords) {
  storage_ = std::move(storage);
  unmasked_ = XorStorage::Create(storage_);
  recordsLeft_ = maxCategoryRecords;
  size_t walked = 0;
  do {
    const uint64_t offset = storage_->GetPosition();
    const ZarqResult rc =
        walked++ < kMaxPatternBlocks ? ParseBlock(offset, minimumVersion, maximumVersion) : TooManyBlocks();
    ZARQ_TRY_LOG(rc, Warn, "parse pattern failed, offset={0}, rc={1}", offset);
  } while (storage_->GetRemaining() != 0);
  entries_.push_back({{}, static_cast<uint32_t>(storage_->GetSize())});
  return ZARQ_OK;
}

ZarqResult Crc0PatternReader::ParseBlock(uint64_t offset, uint64_t minimumVersion, uint64_t maximumVersion) {
  PatternBlockHeader header;
  bool wanted = false;
  ZARQ_TRY_LOG(storage_->ReadValue(header), Error, "read pattern header failed, offset={0}, rc={1}", offset);
  PatternBlockEntry entry{header, static_cast<uint32_t>(offset)};
  ZARQ_TRY(IsWanted(*unmasked_, minimumVersion, maximumVersion, entry, wanted));
  if (wanted) entries_.push_back(entry);
  const uint64_t next = entry.GetEnd();
  if (next > INT32_MAX || next > storage_->GetSize()) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn,
                     "invalid file format, next offset is not correct. current={0}, next={1}, size={2}", offset,
                     static_cast<int32_t>(next), storage_->GetSize());
  }
  ZARQ_TRY_LOG(storage_->SeekTo(next), Warn, "seek to next offset({0}) failed, rc={1}", next);
  return ZARQ_OK;
}

ZarqResult Crc0PatternReader::ReadMainTable(const PatternBlockEntry& entry, BitsArrayKind kind, MainTablePtr& table) {
  table = nullptr;
  if (entry.tag != PatternBlockTag::Full) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn, "the specified offset is not a full pattern, offset={0}",
                     entry.offset);
  }
  ZARQ_TRY(TakeCategoryRecords(entry));
  const auto read = std::make_shared<Crc0MainTable>();
  storage_->SeekTo(entry.offset);
  ZARQ_TRY_LOG(ReadFullPattern(*read, storage_, kind), Error, "read main table from offset={0} failed. rc={1}",
               entry.offset);
  position_ = entry.GetEnd();
  table = read;
  return ZARQ_OK;
}

ZarqResult Crc0PatternReader::ReadDiffTable(BlockEntries entries, DiffChain& chain, const platform::Event* stop) {
  Resume(chain);
  chain.used.reserve(chain.used.size() + entries.size());
  for (const PatternBlockEntry& entry : entries) {
    if (!IsDiff(entry)) continue;
    ZARQ_TRY(TakeCategoryRecords(entry));
    const auto step = std::make_shared<Crc0DiffTable>();
    storage_->SeekTo(entry.offset);
    ZARQ_TRY_LOG(ReadDiffPattern(*step, storage_, BitsArrayKind::InFile), Warn,
                 "read diff table from offset={0} failed. rc={1}", entry.offset);
    ZARQ_TRY(CheckSequence(chain.lastVersion, step->GetBaseVersion()));
    ZARQ_TRY_LOG(MergeDiffTables(chain.table, step, chain.table, stop), Warn, "merge failed. rc={0}");
    chain.lastVersion = chain.table->GetVersion();
    chain.used.push_back(entry);
    position_ = entry.GetEnd();
  }
  return ZARQ_OK;
}

ZarqResult Crc0PatternReader::ReadDiffTables(BlockEntries entries, DiffChain& chain, const platform::Event* stop) {
  Resume(chain);
  std::vector<DiffTablePtr> tables;
  if (chain.table) tables.push_back(chain.table);
  const size_t room = kMaxDiffVersions - (chain.table ? chain.table->GetDiffVersionCount() : 0);
  std::vector<PatternBlockEntry> used;

  const MergePoll poll(stop);
  ZarqResult rc = ZARQ_OK;
  for (size_t done = 0; done < entries.size() && rc == ZARQ_OK; done += kBatchSize) {
    Batch batch;
    DiffTablePtr table;
    rc = ReadBatch(entries.subspan(done, std::min(kBatchSize, entries.size() - done)),
                   tables.empty() ? chain.lastVersion : tables.back()->GetVersion(), room - used.size(), poll, batch);
    if (poll.IsStopSet()) return ZARQ_ERR_ABORTED;
    // A block that fails now lies before the one that ended the batch.
    if (const ZarqResult merged = MergeSoundStart(batch, stop, table); merged != ZARQ_OK) rc = merged;
    if (rc == ZARQ_ERR_ABORTED) return rc;
    if (table) tables.push_back(table);
    used.insert(used.end(), batch.entries.begin(), batch.entries.end());
  }
  if (used.empty()) return rc;

  chain.used.reserve(chain.used.size() + used.size());  // Nothing may fail once the table has changed.
  ZARQ_TRY(MergeDiffTableList(tables, chain.table, stop));
  chain.lastVersion = chain.table->GetVersion();
  chain.used.insert(chain.used.end(), used.begin(), used.end());
  position_ = used.back().GetEnd();
  return rc;
}

// `room` is the number of steps that the table can still take.
ZarqResult Crc0PatternReader::ReadBatch(BlockEntries entries, uint64_t lastVersion, size_t room, const MergePoll& poll,
                                        Batch& batch) {
  for (const PatternBlockEntry& entry : entries) {
    if (!IsDiff(entry)) continue;
    ZARQ_TRY(TakeCategoryRecords(entry));
    DiffBlockRecord record;
    storage_->SeekTo(entry.offset);
    ZARQ_TRY_LOG(ReadDiffBlockRecord(record, storage_, poll), Warn, "read pattern block from offset={0} failed. rc={1}",
                 entry.offset);
    ZARQ_TRY(CheckSequence(lastVersion, record.baseVersion));
    ZARQ_TRY_LOG(batch.records.size() < room ? ZARQ_OK : ZARQ_ERR_INVALID_ARGUMENT, Warn, "merge failed, rc={0}");
    lastVersion = record.version;
    batch.records.push_back(std::move(record));
    batch.entries.push_back(entry);
  }
  return ZARQ_OK;
}

// Some damage shows only when the entries are decoded. It must not cost the good blocks before it, so the batch is
// shortened to the blocks before the first that fails. Shortening it a block at a time would decode its first blocks
// once for each block behind them; instead each block is decoded alone, once, so that a batch that fails costs at most
// three decodes of its blocks.
ZarqResult Crc0PatternReader::MergeSoundStart(Batch& batch, const platform::Event* stop, DiffTablePtr& table) {
  if (batch.records.empty()) return ZARQ_OK;
  const ZarqResult whole = MergeDiffBlockBatch(batch.records, storage_, table, stop);
  if (whole == ZARQ_OK || whole == ZARQ_ERR_ABORTED) return whole;
  size_t sound = 0;
  const ZarqResult first = FindSoundStart(batch.records, stop, sound);
  if (first == ZARQ_ERR_ABORTED) return first;
  if (sound != 0 && MergeDiffBlockBatch(std::span(batch.records).first(sound), storage_, table, stop) != ZARQ_OK)
    sound = 0;
  batch.records.erase(batch.records.begin() + static_cast<ptrdiff_t>(sound), batch.records.end());
  batch.entries.erase(batch.entries.begin() + static_cast<ptrdiff_t>(sound), batch.entries.end());
  ZARQ_TRY_LOG(first != ZARQ_OK ? first : whole, Warn, "merge failed, rc={0}");
  return ZARQ_OK;
}

// `sound` is the number of blocks before the first that fails alone, or that takes the fold past kMaxCategories.
ZarqResult Crc0PatternReader::FindSoundStart(std::span<const DiffBlockRecord> records, const platform::Event* stop,
                                             size_t& sound) {
  std::set<CategoryKey> keys;
  for (sound = 0; sound < records.size(); ++sound) {
    for (const DiffCategoryRecord& category : records[sound].categories) keys.insert(category.key);
    ZARQ_TRY(CheckCategoryCount(keys.size()));
    DiffTablePtr alone;
    ZARQ_TRY(MergeDiffBlockBatch(records.subspan(sound, 1), storage_, alone, stop));
  }
  return ZARQ_OK;
}

ZarqResult Crc0PatternReader::TakeCategoryRecords(const PatternBlockEntry& entry) {
  if (entry.categoryCount > recordsLeft_) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn, "{0} more category records are past the bound, offset={1} is not read",
                     entry.categoryCount, entry.offset);
  }
  recordsLeft_ -= entry.categoryCount;
  return ZARQ_OK;
}

ZarqResult CopyBlocks(const StoragePtr& source, BlockEntries blocks, const StoragePtr& target, uint64_t& offset) {
  for (const PatternBlockEntry& block : blocks) {
    ZARQ_TRY(CopyStorageRange(source, block.offset, block.GetSize(), target, offset));
    offset += block.GetSize();
  }
  return ZARQ_OK;
}

}  // namespace corvane::zarq
