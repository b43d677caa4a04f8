#pragma once

// The main table: the FULL block of docs/formats.md#blocks, each category's CRCs compressed.

#include <memory>

#include "pattern/MergePoll.h"
#include "pattern/crc0ctbl.h"
#include "pattern/crc0l1tbl.h"

namespace corvane::zarq {

struct CategoryContext {
  bool IsEmpty() const { return !table || table->GetCount() == 0; }

  ZarqResult Read(ZARQStorage& storage, BitsArrayKind kind);
  // Not for an empty one.
  ZarqResult Write(ZARQStorage& storage) const;

  std::shared_ptr<Crc0CompressedTable> table;
  uint32_t netCount = 0;
};

// The whole pattern at one version: the content of a FULL block.
class Crc0MainTable : public Crc0L1Table<CategoryContext> {
 public:
  Crc0MainTable() = default;
  // Its probes point into it.
  Crc0MainTable(const Crc0MainTable&) = delete;
  Crc0MainTable& operator=(const Crc0MainTable&) = delete;

  LookupResult Lookup(const CrcKey& key) const {
    const uint32_t index = FindCategoryIndex(key.category);
    if (index == CategorySlots::kNone) return {};
    const auto askTable = [this, index, crc = key.crc] {
      const std::shared_ptr<Crc0CompressedTable>& table = GetCategories()[index].context.table;
      return table && table->ContainsByTable(crc);
    };
    if (!probes_[index & probeIndexMask_].Contains(key.crc, askTable)) return {};
    return {Membership::InMainTable, GetVersion()};
  }

  // In ascending order, and only to a category that was inserted with a table. Any other is just made known.
  ZarqResult AddCrc(const CrcKey& key);
  // As the categories' own, and drops the probes: a category inserted before others moves their indices.
  CategoryContext& FindOrInsertCategory(const CategoryKey& key, CategoryContext context = {}) {
    DropProbes();
    return Crc0L1Table::FindOrInsertCategory(key, std::move(context));
  }

  ZarqResult Read(ZARQStorage& storage, BitsArrayKind kind);
  // The payload behind its content header. Categories without CRCs are left out. A stop that `poll` sees between two
  // categories ends it with ZARQ_ERR_ABORTED.
  ZarqResult Write(ZARQStorage& storage, const MergePoll& poll = MergePoll()) const;

 private:
  // Once every category is in: a probe for each of them, where any table can have one.
  void MakeProbes();
  void DropProbes();

  // The probe of each category, in its order, kept apart from the categories so that a table read from a file, which
  // has none, keeps no room for them: it has the one probe that asks the table, for every category.
  std::vector<TableProbe> ownProbes_;
  const TableProbe* probes_ = &kAskingTable;
  uint32_t probeIndexMask_ = 0;

  static const TableProbe kAskingTable;
};

using MainTablePtr = std::shared_ptr<const Crc0MainTable>;

// One FULL block at the storage's position. Unless `kind` is InMemory, the table goes on reading from `source`'s file.
ZarqResult ReadFullPattern(Crc0MainTable& table, const StoragePtr& source, BitsArrayKind kind);
// A stop set meanwhile ends it with ZARQ_ERR_ABORTED, and leaves the block unfinished: each category costs a read of
// the table's file and a write, and a whole pattern takes seconds.
ZarqResult WriteFullPattern(const Crc0MainTable& table, const StoragePtr& output,
                            const platform::Event* stop = nullptr);

}  // namespace corvane::zarq
