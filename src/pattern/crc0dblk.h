#pragma once

// DIFF blocks (docs/formats.md#blocks) as streams from their file, so that many can be merged at once without a table
// for each.

#include "pattern/MergePoll.h"
#include "pattern/crc0dtbl.h"

namespace corvane::zarq {

struct DiffCategoryRecord {
  CategoryKey key;
  bool removeAll = false;
  uint32_t netCount = 0;
  uint64_t dataOffset = 0;  // of the count of its Crc0Blocks
};

struct DiffBlockRecord {
  uint32_t checksum = 0;
  uint64_t baseVersion = 0;
  uint64_t version = 0;
  std::vector<DiffCategoryRecord> categories;  // in file order
  uint64_t end = 0;                            // of the block in its file
};

// Verifies the DIFF block at the storage's position and notes where its categories lie. A stop ends it with
// ZARQ_ERR_ABORTED between two categories.
ZarqResult ReadDiffBlockRecord(DiffBlockRecord& record, const StoragePtr& source, const MergePoll& poll = MergePoll());

// Walks the entries of one Crc0Block.
class Crc0BlockCursor {
 public:
  // Appends a cursor for each of the one or two Crc0Blocks of a category that is not removed whole. What they add gets
  // the index `step`. `file` unmasks the file and must outlive them.
  static ZarqResult OpenCategory(ZARQStorage& file, const DiffCategoryRecord& category, VersionIndex step,
                                 std::vector<Crc0BlockCursor>& cursors);

  bool AtEnd() const { return atEnd_; }
  uint32_t GetCrc() const { return crc_; }
  VersionIndex GetIndex() const { return index_; }
  ZarqResult GetStatus() const { return values_.GetStatus() != ZARQ_OK ? values_.GetStatus() : counts_.GetStatus(); }
  void Next();

 private:
  Crc0BlockCursor(bitsarray::BitsArrayStream values, bitsarray::BitsArrayStream counts, uint32_t k, VersionIndex index);

  bitsarray::BitsArrayStream values_;
  bitsarray::BitsArrayStream counts_;
  uint32_t k_;
  VersionIndex index_;
  uint32_t bucketsEntered_ = 0;
  uint32_t leftInBucket_ = 0;
  uint32_t crc_ = 0;
  bool atEnd_ = false;
};

}  // namespace corvane::zarq
