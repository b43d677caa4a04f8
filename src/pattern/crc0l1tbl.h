#pragma once

// The first level of a table: its categories by their 12-byte key (docs/formats.md#blocks), and the 16-byte CRC key.

#include <algorithm>
#include <array>
#include <compare>
#include <cstring>
#include <vector>

#include "pattern/CategorySlots.h"
#include "pattern/crc0ptn_block.h"
#include "support/Result.h"

namespace corvane::zarq {

struct CategoryKey {
  auto operator<=>(const CategoryKey&) const = default;  // NOLINT(modernize-use-nullptr)

  std::array<uint32_t, 3> words{};
};

// The 16 bytes of a CRC key.
struct CrcKey {
  CategoryKey category;
  uint32_t crc = 0;
};
static_assert(sizeof(CrcKey) == ZARQ_CRC_KEY_SIZE);

enum class Membership : uint32_t {
  Unknown = 0,  // to the table asked; from the whole pattern it means absent
  InMainTable = 1,
  Added = 2,
  Removed = 0xFFFFFFFF,
};

struct LookupResult {
  bool IsPresent() const { return membership == Membership::InMainTable || membership == Membership::Added; }

  Membership membership = Membership::Unknown;
  uint64_t version = 0;  // that brought the key; 0 unless it is present
};

// The categories of one table, read or merged. Each costs a table of its own in memory and in time, whatever its size
// in the file; a pattern needs far fewer.
inline constexpr size_t kMaxCategories = size_t{1} << 16;

inline ZarqResult CheckCategoryCount(uint64_t count) {
  if (count <= kMaxCategories) return ZARQ_OK;
  return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "{0} categories are more than {1}, the table is refused", count,
                   kMaxCategories);
}

// The slots by which a table finds its categories, for as many as it may hold.
inline constexpr size_t kMaxCategorySlotBytes = CategorySlotCount(kMaxCategories) * CategorySlots::kSlotSize;

// The element of a sorted range that `project` maps to `wanted`, or null. It does not branch on the elements.
template <class T, class Value, class Projection = std::identity>
const T* FindSorted(std::span<const T> sorted, const Value& wanted, Projection project = {}) {
  if (sorted.empty()) return nullptr;
  const T* first = sorted.data();
  for (size_t count = sorted.size(); count > 1; count -= count / 2) {
    const T* middle = first + count / 2;
    first = project(*middle) <= wanted ? middle : first;
  }
  return project(*first) == wanted ? first : nullptr;
}

// The upper level of both tables: categories in key order, each with a `Context`. Built by one thread, and constant
// from when it is published.
template <class Context>
class Crc0L1Table {
 public:
  struct Category {
    CategoryKey key;
    Context context;
  };

  uint64_t GetBaseVersion() const { return baseVersion_; }
  uint64_t GetVersion() const { return version_; }
  void SetVersions(uint64_t baseVersion, uint64_t version) {
    baseVersion_ = baseVersion;
    version_ = version;
  }

  // Of the whole pattern at this table's version.
  uint32_t GetChecksum() const { return checksum_; }
  void SetChecksum(uint32_t checksum) { checksum_ = checksum; }

  std::span<const Category> GetCategories() const { return categories_; }
  size_t GetCategoryCount() const { return categories_.size(); }

  uint32_t GetCrcCount() const {
    uint64_t count = 0;
    for (const auto& [key, context] : categories_) count += context.table ? context.table->GetCount() : 0;
    return static_cast<uint32_t>(count);
  }

  // A category that is already there stays as it is. One inserted before others leaves the look-ups to the binary
  // search until PlaceCategories.
  Context& FindOrInsertCategory(const CategoryKey& key, Context context = {}) {
    auto place = std::partition_point(categories_.begin(), categories_.end(),
                                      [&key](const Category& category) { return category.key < key; });
    if (place == categories_.end() || place->key != key) {
      place = categories_.insert(place, {key, std::move(context)});
      slots_.Added(Ranks{categories_}, static_cast<size_t>(place - categories_.begin()));
    }
    return place->context;
  }

  const Context* FindCategory(const CategoryKey& key) const {
    const uint32_t index = FindCategoryIndex(key);
    return index != CategorySlots::kNone ? &categories_[index].context : nullptr;
  }
  // Its place among the categories, or CategorySlots::kNone.
  uint32_t FindCategoryIndex(const CategoryKey& key) const {
    uint64_t head = 0;
    std::memcpy(&head, key.words.data(), sizeof head);
    const uint32_t index = slots_.Find(head, key.words[2]);
    if (index != CategorySlots::kNone || slots_.IsReady()) return index;
    const Category* found =
        FindSorted(GetCategories(), Rank(key), [](const Category& category) { return Rank(category.key); });
    return found != nullptr ? static_cast<uint32_t>(found - categories_.data()) : CategorySlots::kNone;
  }

  // After categories were inserted out of key order, and before the table is published: finds each its slot, once for
  // them all. A table filled in key order needs it not.
  void PlaceCategories() { slots_.Rebuild(Ranks{categories_}); }

  // Whether FindCategory finds the categories by their slots, what those take, and how often they were filled anew.
  bool HasCategorySlots() const { return slots_.IsReady(); }
  size_t GetCategorySlotBytes() const { return slots_.GetSize(); }
  size_t GetCategorySlotFills() const { return slots_.GetFillCount(); }

 protected:
  // Reads a FULL or DIFF payload, of which `readContext(Context&)` reads what follows each key.
  template <class ReadContext>
  ZarqResult ReadPayload(ZARQStorage& storage, ReadContext readContext) {
    PatternContentHeader header;
    uint32_t count = 0;
    ZARQ_TRY(storage.ReadValue(header));
    SetChecksum(header.checksum);
    SetVersions(header.baseVersion, header.version);
    ZARQ_TRY(storage.ReadValue(count));
    ZARQ_TRY(CheckCategoryCount(count));
    std::vector<Category> read;
    for (; count > 0; --count) {
      Category& category = read.emplace_back();
      ZARQ_TRY(storage.ReadValue(category.key));
      ZARQ_TRY(readContext(category.context));
    }
    // In order, each is inserted at the end, whatever the file's order was.
    std::stable_sort(read.begin(), read.end(), [](const Category& a, const Category& b) { return a.key < b.key; });
    for (Category& category : read) FindOrInsertCategory(category.key, std::move(category.context));
    return ZARQ_OK;
  }

 private:
  // The keys' order as that of numbers, which compare in one step.
  static CategoryRank Rank(const CategoryKey& key) {
    return CategoryRank{key.words[0]} << 64 | uint64_t{key.words[1]} << 32 | key.words[2];
  }

  // What the slots are built from.
  struct Ranks {
    size_t size() const { return categories.size(); }
    CategoryRank operator[](size_t index) const { return Rank(categories[index].key); }

    std::span<const Category> categories;
  };

  uint32_t checksum_ = 0;
  uint64_t baseVersion_ = 0;
  uint64_t version_ = 0;
  std::vector<Category> categories_;
  CategorySlots slots_;
};

}  // namespace corvane::zarq
