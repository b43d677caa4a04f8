/*
 * Loads a DIFF pattern into a table in memory. ReadDiffPattern reads the header, has the table
 * read each category, and then verifies the block. For a category, the blocks are loaded as
 * compressed tables first, and cursors over them are merged into the context as the entries of one
 * step.
 */
#include "pattern/crc0dtbl.h"

#include "pattern/DiffEntryMerger.h"

namespace corvane::zarq {
namespace {

// The entries of a loaded Crc0Block, in a table of one step.
class LoadedBlockCursor : public CompressedTableCursor {
 public:
  explicit LoadedBlockCursor(const Crc0CompressedTable& block)
      : CompressedTableCursor(block), index_(block.GetOperator() == Crc0Operator::Add ? 1 : kRemovedIndex) {}

  VersionIndex GetIndex() const { return index_; }

 private:
  VersionIndex index_;
};

ZarqResult ReadBlocks(ZARQStorage& storage, BitsArrayKind kind, std::vector<Crc0CompressedTable>& blocks) {
  uint8_t count = 0;
  ZARQ_TRY(storage.ReadValue(count));
  blocks.resize(count);
  for (Crc0CompressedTable& block : blocks) {
    ZARQ_TRY(block.Load(storage, kind));
    // A block that removes everything cannot stand beside others, so the merge below may judge by
    // the first block alone.
    if (block.GetOperator() == Crc0Operator::RemoveAll && count != 1) return ZARQ_ERR_FILE_FORMAT;
  }
  return ZARQ_OK;
}

}  // namespace

ZarqResult DiffCategoryContext::Read(ZARQStorage& storage, BitsArrayKind kind) {
  ZARQ_TRY_LOG(storage.ReadValue(netCount), Error, "Read net count failed, rc={0}");
  ZARQ_LOG(Info, "Net count = {0}", netCount);
  ZARQ_LOG(Info, "Read Crc0Block(s)...");
  std::vector<Crc0CompressedTable> blocks;
  ZARQ_TRY_LOG(ReadBlocks(storage, kind, blocks), Error, "Read Crc0Block(s) failed, rc={0}");

  const bool removeAll = !blocks.empty() && blocks.front().GetOperator() == Crc0Operator::RemoveAll;
  MergePoll neverStops;
  // The cursors point into `blocks`, which therefore has to live until the merge is done. A
  // RemoveAll block has no values, so its cursor starts at its end and the flag alone carries its
  // meaning.
  ZARQ_TRY_LOG(MergeEntries(std::vector<LoadedBlockCursor>(blocks.begin(), blocks.end()), removeAll, neverStops, *this),
               Error, "Crc0Blocks enum failed, rc={0}");
  return ZARQ_OK;
}

ZarqResult Crc0DiffTable::Read(ZARQStorage& storage, BitsArrayKind kind) {
  return ReadPayload(storage, [&](DiffCategoryContext& context) { return context.Read(storage, kind); });
}

ZarqResult ReadDiffPattern(Crc0DiffTable& table, const StoragePtr& source, BitsArrayKind kind) {
  BlockReader block(source);
  ZARQ_TRY_LOG(block.ReadHeader(), Error, "Read pattern header failed, rc={0}");
  ZARQ_TRY(table.Read(block.Payload(), kind));
  ZARQ_TRY(block.Verify(log::LogSeverity::Warn));
  // The table is filled before the block is verified, but the version is added only after that has
  // succeeded.
  table.AddDiffVersion(table.GetVersion());
  return ZARQ_OK;
}

}  // namespace corvane::zarq
