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
  TableProbe probe{};  // of `table`, once it has been read
};

// The whole pattern at one version: the content of a FULL block.
class Crc0MainTable : public Crc0L1Table<CategoryContext> {
 public:
  LookupResult Lookup(const CrcKey& key) const {
    const CategoryContext* category = FindCategory(key.category);
    if (category == nullptr) return {};
    const auto askTable = [category, crc = key.crc] {
      return category->table && category->table->ContainsByTable(crc);
    };
    if (!category->probe.Contains(key.crc, askTable)) return {};
    return {Membership::InMainTable, GetVersion()};
  }

  // In ascending order, and only to a category that was inserted with a table. Any other is just made known.
  ZarqResult AddCrc(const CrcKey& key);

  ZarqResult Read(ZARQStorage& storage, BitsArrayKind kind);
  // The payload behind its content header. Categories without CRCs are left out. A stop that `poll` sees between two
  // categories ends it with ZARQ_ERR_ABORTED.
  ZarqResult Write(ZARQStorage& storage, const MergePoll& poll = MergePoll()) const;
};

using MainTablePtr = std::shared_ptr<const Crc0MainTable>;

// One FULL block at the storage's position. Unless `kind` is InMemory, the table goes on reading from `source`'s file.
ZarqResult ReadFullPattern(Crc0MainTable& table, const StoragePtr& source, BitsArrayKind kind);
// A stop set meanwhile ends it with ZARQ_ERR_ABORTED, and leaves the block unfinished: each category costs a read of
// the table's file and a write, and a whole pattern takes seconds.
ZarqResult WriteFullPattern(const Crc0MainTable& table, const StoragePtr& output,
                            const platform::Event* stop = nullptr);

}  // namespace corvane::zarq
