/*
 * Folds consecutive diffs into one diff table, from tables in memory or straight from the DIFF
 * blocks of a file. Both ways go through the sources from oldest to newest and gather, by category
 * key, the net count and the pieces that no later removal has made void; then they merge one
 * category after another. The version list is filled first, because the entries refer to it by
 * position, and position 0 means removed. The new table reaches `out` as the last step.
 */
#include "pattern/crc0dtbl_merge.h"

#include <map>

#include "pattern/DiffEntryMerger.h"
#include "pattern/zarqfile.h"

namespace corvane::zarq {
namespace {

// What the sources say of one category. Each `Piece` is one source's entries.
template <class Piece>
struct CategoryFold {
  // The net count stays: it sums the changes of all sources, also of those whose pieces are
  // dropped here.
  void RemoveAll() {
    pieces.clear();
    hidesMainTable = true;
  }

  std::vector<Piece> pieces;
  uint32_t netCount = 0;
  bool hidesMainTable = false;
  // The step that last counted here, not a number of sources. Steps start at 1, so 0 means none
  // yet.
  size_t sourcesSeen = 0;
};

// The entries of a table that follows `shift` steps of older tables.
class ShiftedTableCursor {
 public:
  ShiftedTableCursor(const Crc0WithVersionTable& table, size_t shift) : table_(&table), shift_(shift) {}

  bool AtEnd() const { return position_ == table_->GetCount(); }
  uint32_t GetCrc() const { return table_->GetCrcs()[position_]; }
  // With a shift of 3, step 2 of this table becomes step 5 of the merged one, while a removal
  // stays 0. The sum fits 16 bits because MergeDiffTableList checks the number of steps first.
  VersionIndex GetIndex() const {
    const VersionIndex index = table_->GetIndexes()[position_];
    return index == kRemovedIndex ? index : static_cast<VersionIndex>(index + shift_);
  }
  static ZarqResult GetStatus() { return ZARQ_OK; }
  void Next() { ++position_; }

  // Null when the shift changes it.
  const Crc0WithVersionTable* GetUnchangedTable() const { return shift_ == 0 || AtEnd() ? table_ : nullptr; }

 private:
  const Crc0WithVersionTable* table_;
  size_t shift_;
  size_t position_ = 0;
};

ZarqResult MergeDiffTableCategories(std::span<const DiffTablePtr> tables, MergePoll& poll, Crc0DiffTable& merged) {
  std::map<CategoryKey, CategoryFold<ShiftedTableCursor>> folds;
  size_t shift = 0;
  for (const DiffTablePtr& table : tables) {
    for (const auto& [key, context] : table->GetCategories()) {
      if (poll.ShouldStop()) return ZARQ_ERR_ABORTED;
      auto& fold = folds[key];
      ZARQ_TRY(CheckCategoryCount(folds.size()));
      fold.netCount += context.netCount;
      // Must come before the piece is added: this table's own entries are later than the removal
      // and still count.
      if (context.table->HidesMainTable()) fold.RemoveAll();
      fold.pieces.emplace_back(*context.table, shift);
    }
    shift += table->GetDiffVersionCount();
  }

  for (auto& [key, fold] : folds) {
    if (poll.ShouldStop()) return ZARQ_ERR_ABORTED;
    // A lone piece whose indexes need no shift is shared instead of copied. Its own HidesMainTable
    // agrees with the fold's, since a table that removes the category drops the pieces before it
    // and then adds itself.
    DiffCategoryContext category{fold.pieces.size() == 1 ? fold.pieces[0].GetUnchangedTable() : nullptr, fold.netCount};
    if (!category.table) ZARQ_TRY(MergeEntries(std::move(fold.pieces), fold.hidesMainTable, poll, category));
    merged.FindOrInsertCategory(key, category);
  }
  return ZARQ_OK;
}

// The categories of a block are read in the order of their keys, which is mostly that of the file: a read-ahead for
// each block turns the many small fields into few reads.
ZarqResult MergeDiffBlockCategories(std::span<const DiffBlockRecord> batch, const StoragePtr& file, MergePoll& poll,
                                    Crc0DiffTable& merged) {
  struct Piece {
    const DiffCategoryRecord* record;
    VersionIndex step;
  };
  std::map<CategoryKey, CategoryFold<Piece>> folds;
  for (size_t step = 1; step <= batch.size(); ++step) {
    for (const DiffCategoryRecord& record : batch[step - 1].categories) {
      if (poll.ShouldStop()) return ZARQ_ERR_ABORTED;
      auto& fold = folds[record.key];
      ZARQ_TRY(CheckCategoryCount(folds.size()));
      if (std::exchange(fold.sourcesSeen, step) == step) continue;  // Within a block, a key's first category counts.
      fold.netCount += record.netCount;
      // A removal leaves no piece, so a category whose last record is one reaches MergeEntries
      // without cursors, and just hidesMainTable tells of it.
      if (record.removeAll) {
        fold.RemoveAll();
      } else {
        fold.pieces.push_back({&record, static_cast<VersionIndex>(step)});
      }
    }
  }

  std::vector<StoragePtr> blocks;
  for (const DiffBlockRecord& block : batch) {
    blocks.push_back(XorStorage::Create(FileReadAhead::Over(file, block.end, kDiffPieceSize)));
  }
  for (const auto& [key, fold] : folds) {
    if (poll.IsStopSet()) return ZARQ_ERR_ABORTED;
    std::vector<Crc0BlockCursor> cursors;
    for (const Piece& piece : fold.pieces) {
      // Steps count from 1, as positions in the version list do, hence the -1 for the block.
      ZARQ_TRY(Crc0BlockCursor::OpenCategory(*blocks[piece.step - 1], *piece.record, piece.step, cursors));
    }
    DiffCategoryContext category{nullptr, fold.netCount};
    ZARQ_TRY(MergeEntries(std::move(cursors), fold.hidesMainTable, poll, category));
    merged.FindOrInsertCategory(key, category);
  }
  return ZARQ_OK;
}

std::shared_ptr<Crc0DiffTable> MakeTable(uint64_t baseVersion, uint64_t version, uint32_t checksum) {
  auto table = std::make_shared<Crc0DiffTable>();
  table->SetVersions(baseVersion, version);
  table->SetChecksum(checksum);
  return table;
}

}  // namespace

// `a` and `b` are copies, so a caller may pass one variable as input and as `out`. For 5 to 7 and
// 3 to 5 the two are swapped, and then 5 meets 5; with a gap between them the call is refused.
ZarqResult MergeDiffTables(DiffTablePtr a, DiffTablePtr b, DiffTablePtr& out, const platform::Event* stop) {
  if (!a && !b) return ZARQ_ERR_INVALID_ARGUMENT;
  if (!a || !b || a == b) {
    out = a ? a : b;
    return ZARQ_OK;
  }
  if (b->GetVersion() < a->GetVersion()) a.swap(b);
  if (a->GetVersion() != b->GetBaseVersion()) return ZARQ_ERR_INVALID_ARGUMENT;
  return MergeDiffTableList(std::array{a, b}, out, stop);
}

ZarqResult MergeDiffTableList(std::span<const DiffTablePtr> tables, DiffTablePtr& out, const platform::Event* stop) {
  const auto merged =
      MakeTable(tables.front()->GetBaseVersion(), tables.back()->GetVersion(), tables.back()->GetChecksum());
  for (const DiffTablePtr& table : tables) {
    for (const uint64_t version : table->GetDiffVersions()) merged->AddDiffVersion(version);
  }
  // Checked before the categories are merged, as their shifted indexes would otherwise wrap past
  // 16 bits.
  if (merged->GetDiffVersionCount() > kMaxDiffVersions) return ZARQ_ERR_INVALID_ARGUMENT;

  MergePoll poll(stop);
  ZARQ_TRY(MergeDiffTableCategories(tables, poll, *merged));
  out = merged;
  return ZARQ_OK;
}

ZarqResult MergeDiffBlockBatch(std::span<const DiffBlockRecord> batch, const StoragePtr& file, DiffTablePtr& out,
                               const platform::Event* stop) {
  if (batch.size() > kMaxDiffVersions) return ZARQ_ERR_INVALID_ARGUMENT;
  const auto merged = MakeTable(batch.front().baseVersion, batch.back().version, batch.back().checksum);
  for (const DiffBlockRecord& record : batch) merged->AddDiffVersion(record.version);
  MergePoll poll(stop);
  ZARQ_TRY(MergeDiffBlockCategories(batch, file, poll, *merged));
  out = merged;
  return ZARQ_OK;
}

DiffTablePtr CollapseDiffVersions(const DiffTablePtr& table) {
  if (!table) return nullptr;
  const auto collapsed = MakeTable(table->GetBaseVersion(), table->GetVersion(), table->GetChecksum());
  collapsed->AddDiffVersion(table->GetVersion());
  for (const auto& [key, context] : table->GetCategories()) {
    const boost::intrusive_ptr<Crc0WithVersionTable> entries =
        new Crc0WithVersionTable(context.table->HidesMainTable());
    for (ShiftedTableCursor entry(*context.table, 0); !entry.AtEnd(); entry.Next()) {
      // Step 7 becomes 1, the single version added above, and a removal stays 0. An added CRC thus
      // reports the table's newest version.
      entries->Add(entry.GetCrc(), std::min<VersionIndex>(entry.GetIndex(), 1));
    }
    collapsed->FindOrInsertCategory(key, {entries, context.netCount});
  }
  return collapsed;
}

}  // namespace corvane::zarq
