#pragma once

// Lists the blocks of a pattern file or package (docs/formats.md#blocks) and reads their tables.

#include "pattern/crc0dblk.h"
#include "pattern/crc0dtbl.h"
#include "pattern/crc0mtbl.h"
#include "platform/Event.h"

namespace corvane::zarq {

struct PatternBlockEntry : PatternBlockHeader {
  uint64_t GetSize() const { return sizeof(PatternBlockHeader) + uint64_t{length}; }
  uint64_t GetEnd() const { return offset + GetSize(); }

  uint32_t offset = 0;         // of the header
  uint32_t categoryCount = 0;  // that a FULL or DIFF block says it holds, as the walk read it
};

using BlockEntries = std::span<const PatternBlockEntry>;

// A list of entries, cut at its last block with a given tag. Without one, all the entries lie before it.
struct SplitEntries {
  SplitEntries(BlockEntries entries, PatternBlockTag tag);

  BlockEntries before;
  const PatternBlockEntry* found = nullptr;
  BlockEntries after;
};

// The DIFF blocks read so far. Whatever a read answers, the three fields agree with one another.
struct DiffChain {
  uint64_t lastVersion = 0;  // that the next block must start from; 0 accepts any
  DiffTablePtr table = {};
  std::vector<PatternBlockEntry> used = {};
};

// The blocks that one walk passes, of any kind. A pattern file holds one FULL block, at most kMaxDiffVersions DIFF
// blocks and a few marks; the rest of a file that has more is not read.
inline constexpr size_t kMaxPatternBlocks = size_t{1} << 17;

// The category records that the tables of one walk read, summed over its FULL and DIFF blocks. Each costs a table,
// whatever its size, while those of one block are read together, in pieces: a real pattern holds about 10^4, a full
// chain of one-category diff steps 65,535 and one FULL block at most kMaxCategories. A block that would pass it is
// refused as damaged, unread.
inline constexpr size_t kMaxCategoryRecords = size_t{1} << 20;

// Walks a file's chain of blocks, and then reads tables from them. One thread. The tables may outlive the reader.
class Crc0PatternReader {
 public:
  // Lists the blocks from the storage's position on, but for those that `minimumVersion`, if not 0, has made obsolete.
  // A FULL or DIFF block of a version beyond `maximumVersion` ends the walk with ZARQ_ERR_VERSION_SEQUENCE, so that a
  // caller may refuse the whole file; one of more than kMaxPatternBlocks ends it with ZARQ_ERR_FILE_FORMAT. What was
  // listed before a failure stays usable; only a complete list ends with the sentinel. The tables read from the list
  // take at most `maxCategoryRecords` category records together.
  ZarqResult Parse(StoragePtr storage, uint64_t minimumVersion, uint64_t maximumVersion = kMaxPatternVersion,
                   size_t maxCategoryRecords = kMaxCategoryRecords);

  BlockEntries GetEntries() const { return entries_; }
  // The offset behind the last block that went into a table.
  uint64_t GetPosition() const { return position_; }

  // Unlike the rest of this folder, it clears `table` first: after a failure it is null.
  ZarqResult ReadMainTable(const PatternBlockEntry& entry, BitsArrayKind kind, MainTablePtr& table);

  // Both extend the chain by the DIFF blocks among the entries, and answer the first failure; after it the chain holds
  // what was read before it. The first reads them one
  // by one, the second in batches, which is faster when there are many.
  ZarqResult ReadDiffTable(BlockEntries entries, DiffChain& chain, const platform::Event* stop = nullptr);
  ZarqResult ReadDiffTables(BlockEntries entries, DiffChain& chain, const platform::Event* stop = nullptr);

  // Takes the entry's categories from those that the walk may still read, before its table is read; a block that
  // would pass the bound is refused with ZARQ_ERR_FILE_FORMAT, as damaged there. Each read above calls it.
  ZarqResult TakeCategoryRecords(const PatternBlockEntry& entry);

 private:
  struct Batch {
    std::vector<DiffBlockRecord> records;
    std::vector<PatternBlockEntry> entries;
  };

  ZarqResult ParseBlock(uint64_t offset, uint64_t minimumVersion, uint64_t maximumVersion);
  ZarqResult ReadBatch(BlockEntries entries, uint64_t lastVersion, size_t room, const MergePoll& poll, Batch& batch);
  ZarqResult MergeSoundStart(Batch& batch, const platform::Event* stop, DiffTablePtr& table);
  ZarqResult FindSoundStart(std::span<const DiffBlockRecord> records, const platform::Event* stop, size_t& sound);

  uint64_t position_ = 0;
  size_t recordsLeft_ = kMaxCategoryRecords;
  StoragePtr storage_;
  StoragePtr unmasked_;
  std::vector<PatternBlockEntry> entries_;
};

// Copies whole blocks to `offset` in the target, which then stands behind the last of them.
ZarqResult CopyBlocks(const StoragePtr& source, BlockEntries blocks, const StoragePtr& target, uint64_t& offset);

}  // namespace corvane::zarq
