#pragma once

// The diff table: the DIFF blocks of docs/formats.md#blocks, one table over all their versions.

#include <memory>
#include <optional>

#include "pattern/crc0ctbl.h"
#include "pattern/crc0l1tbl.h"

namespace corvane::zarq {

// A place in a diff table's version list: the step that added a CRC, or kRemovedIndex.
using VersionIndex = uint16_t;
inline constexpr VersionIndex kRemovedIndex = 0;
inline constexpr size_t kMaxDiffVersions = UINT16_MAX;

// What the diffs changed in one category. Tables share it once it is filled.
class Crc0WithVersionTable : public IRefCounter {
 public:
  explicit Crc0WithVersionTable(bool hidesMainTable) : hidesMainTable_(hidesMainTable) {}

  // The category was removed whole, so that only the entries count, which came later. No file records this of a
  // refilled category; it follows from the blocks each time they are read.
  bool HidesMainTable() const { return hidesMainTable_; }
  bool IsRemoveAll() const { return hidesMainTable_ && crcs_.empty(); }

  // In ascending order.
  void Add(uint32_t crc, VersionIndex index) {
    crcs_.push_back(crc);
    indexes_.push_back(index);
  }

  size_t GetCount() const { return crcs_.size(); }
  std::span<const uint32_t> GetCrcs() const { return crcs_; }
  std::span<const VersionIndex> GetIndexes() const { return indexes_; }

  // Nothing when the main table decides.
  std::optional<VersionIndex> Find(uint32_t crc) const {
    if (const uint32_t* found = FindSorted(GetCrcs(), crc)) return indexes_[static_cast<size_t>(found - crcs_.data())];
    return hidesMainTable_ ? std::optional(kRemovedIndex) : std::nullopt;
  }

 private:
  std::vector<uint32_t> crcs_;
  std::vector<VersionIndex> indexes_;
  bool hidesMainTable_;
};

struct DiffCategoryContext {
  ZarqResult Read(ZARQStorage& storage, BitsArrayKind kind);

  boost::intrusive_ptr<const Crc0WithVersionTable> table;  // never null in a table
  uint32_t netCount = 0;                                   // the change in the number of CRCs, modulo 2^32
};

// The sum of the steps from a base version to a version: the content of one DIFF block or of several.
class Crc0DiffTable : public Crc0L1Table<DiffCategoryContext> {
 public:
  LookupResult Lookup(const CrcKey& key) const {
    const DiffCategoryContext* category = FindCategory(key.category);
    const std::optional<VersionIndex> index = category != nullptr ? category->table->Find(key.crc) : std::nullopt;
    if (!index) return {};
    const uint64_t version = versions_[*index];
    return {version != 0 ? Membership::Added : Membership::Removed, version};
  }

  // The version that each step reached, oldest first.
  std::span<const uint64_t> GetDiffVersions() const { return std::span(versions_).subspan(1); }
  size_t GetDiffVersionCount() const { return versions_.size() - 1; }
  void AddDiffVersion(uint64_t version) { versions_.push_back(version); }

  ZarqResult Read(ZARQStorage& storage, BitsArrayKind kind);

 private:
  std::vector<uint64_t> versions_ = {0};
};

using DiffTablePtr = std::shared_ptr<const Crc0DiffTable>;

// One DIFF block at the storage's position, into a new table.
ZarqResult ReadDiffPattern(Crc0DiffTable& table, const StoragePtr& source, BitsArrayKind kind);

}  // namespace corvane::zarq
