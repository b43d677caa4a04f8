/*
 * Reads DIFF blocks in two passes. ReadDiffBlockRecord goes through a whole block once, checks its
 * structure and checksum, and notes where each category's data begins. OpenCategory later seeks to
 * such a place and makes cursors that stream the CRCs from the file. Both passes parse a Crc0Block
 * with ReadBlockLayout and differ in how they get past the arrays: the first reads the bytes, the
 * second seeks over them.
 */
#include "pattern/crc0dblk.h"

namespace corvane::zarq {
namespace {

// Where the parts of one Crc0Block lie.
struct BlockLayout {
  struct Array {
    uint64_t offset = 0;
    uint32_t size = 0;
  };

  Crc0Operator op = {};
  uint8_t k = 0;
  Array values;
  uint8_t countWidth = 0;
  Array counts;
};

// Gets past an array's bytes: a checksum layer has to read them, anything else seeks.
using PassOver = ZarqResult (*)(ZARQStorage& storage, uint64_t length);

ZarqResult SeekOver(ZARQStorage& storage, uint64_t length) { return storage.SeekTo(storage.GetPosition() + length); }

ZarqResult ReadArrayLayout(ZARQStorage& storage, PassOver passOver, BlockLayout::Array& array) {
  ZARQ_TRY(ReadLeb128(storage, array.size, Leb128Overflow::Refuse));
  // Taken after the length has been read, so it is the place of the array's first byte.
  array.offset = storage.GetPosition();
  return passOver(storage, array.size);
}

ZarqResult ReadBlockLayout(ZARQStorage& storage, PassOver passOver, BlockLayout& block) {
  ZARQ_TRY(storage.ReadValue(block.op));
  if (!IsValidOperator(block.op)) return ZARQ_ERR_FILE_FORMAT;
  if (block.op == Crc0Operator::RemoveAll) return ZARQ_OK;

  ZARQ_TRY(storage.ReadValue(block.k));
  if (!IsValidBucketBits(block.k)) return ZARQ_ERR_FILE_FORMAT;
  ZARQ_TRY(ReadArrayLayout(storage, passOver, block.values));
  ZARQ_TRY(storage.ReadValue(block.countWidth));
  if (!IsValidCountWidth(block.countWidth)) return ZARQ_ERR_FILE_FORMAT;
  return ReadArrayLayout(storage, passOver, block.counts);
}

ZarqResult ReadCategoryRecord(ZARQStorage& payload, DiffCategoryRecord& category) {
  ZARQ_TRY(payload.ReadValue(category.key));
  ZARQ_TRY(payload.ReadValue(category.netCount));
  // OpenCategory seeks the file to this place, so it has to lie before the block count is read.
  category.dataOffset = payload.GetPosition();

  uint8_t blockCount = 0;
  ZARQ_TRY(payload.ReadValue(blockCount));
  for (int i = 0; i < blockCount; ++i) {
    BlockLayout block;
    ZARQ_TRY(ReadBlockLayout(payload, ReadStorage, block));
    if (block.op == Crc0Operator::RemoveAll) category.removeAll = true;
  }
  // A category needs at least one block, and a RemoveAll block has to be its sole one.
  return blockCount == 0 || (category.removeAll && blockCount > 1) ? ZARQ_ERR_FILE_FORMAT : ZARQ_OK;
}

}  // namespace

// The record fills up while the payload is read, before the checksum is compared, so its contents
// count only once the result is ZARQ_OK.
ZarqResult ReadDiffBlockRecord(DiffBlockRecord& record, const StoragePtr& source, const MergePoll& poll) {
  BlockReader block(source);
  PatternContentHeader header;
  ZARQ_TRY(block.ReadHeader());
  ZARQ_TRY(block.Payload().ReadValue(header));
  record = {header.checksum, header.baseVersion, header.version, {}, block.GetEnd()};
  if (record.version <= record.baseVersion) return ZARQ_ERR_FILE_FORMAT;

  uint32_t count = 0;
  ZARQ_TRY(block.Payload().ReadValue(count));
  ZARQ_TRY(CheckCategoryCount(count));
  for (; count > 0; --count) {
    if (poll.IsStopSet()) return ZARQ_ERR_ABORTED;
    ZARQ_TRY(ReadCategoryRecord(block.Payload(), record.categories.emplace_back()));
  }

  if (block.GetChecksum() != block.GetHeader().checksum) return ZARQ_ERR_CHECKSUM;
  // A matching checksum is not enough: the categories must also end just where the header says the
  // block does.
  return block.GetBytesRead() == block.GetHeader().length ? ZARQ_OK : ZARQ_ERR_FILE_FORMAT;
}

ZarqResult Crc0BlockCursor::OpenCategory(ZARQStorage& file, const DiffCategoryRecord& category, VersionIndex step,
                                         std::vector<Crc0BlockCursor>& cursors) {
  uint8_t blockCount = 0;
  ZARQ_TRY(file.SeekTo(category.dataOffset));
  ZARQ_TRY(file.ReadValue(blockCount));
  if (blockCount != 1 && blockCount != 2) return ZARQ_ERR_FILE_FORMAT;

  for (; blockCount > 0; --blockCount) {
    BlockLayout block;
    ZARQ_TRY(ReadBlockLayout(file, SeekOver, block));
    // A category that is removed whole has no entries to walk, so the caller has to handle it by
    // its removeAll flag.
    if (block.op == Crc0Operator::RemoveAll) return ZARQ_ERR_FILE_FORMAT;
    cursors.push_back({{file, block.values.offset, block.values.size, 32U - block.k},
                       {file, block.counts.offset, block.counts.size, block.countWidth},
                       block.k,
                       block.op == Crc0Operator::Add ? step : kRemovedIndex});
  }
  return ZARQ_OK;
}

Crc0BlockCursor::Crc0BlockCursor(bitsarray::BitsArrayStream values, bitsarray::BitsArrayStream counts, uint32_t k,
                                 VersionIndex index)
    : values_(std::move(values)), counts_(std::move(counts)), k_(k), index_(index) {
  Next();
}

// The counts say how many values there are. The array's length would take its padding for more.
void Crc0BlockCursor::Next() {
  // Passes over empty buckets. The counter runs one ahead of the current bucket: for the counts 0
  // and 2 with k = 1 it stands at 2 when the loop ends, so the CRC gets the top bit 1. At the end
  // it stays put, and a further call ends again.
  for (; leftInBucket_ == 0; ++bucketsEntered_) {
    atEnd_ = bucketsEntered_ == uint32_t{1} << k_ || counts_.GetStatus() != ZARQ_OK;
    if (atEnd_) return;
    leftInBucket_ = counts_.Next();
  }
  --leftInBucket_;
  crc_ = (bucketsEntered_ - 1) << (32 - k_) | values_.Next();
  // A failed read looks like the end here, so GetStatus has to tell the two apart.
  atEnd_ = values_.GetStatus() != ZARQ_OK;
}

}  // namespace corvane::zarq
