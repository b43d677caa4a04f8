#pragma once

// A compressed set of CRCs: the "set" of docs/formats.md#blocks, with its bucket index, read in place.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "pattern/bitsarray.h"
#include "pattern/bucketstarts.h"
#include "pattern/crc0ptn_bas.h"
#include "support/Locks.h"

namespace corvane::zarq {

enum class Crc0Operator : uint8_t { Add = 1, Remove = 2, RemoveAll = 3 };

constexpr bool IsValidOperator(Crc0Operator op) { return op >= Crc0Operator::Add && op <= Crc0Operator::RemoveAll; }
constexpr bool IsValidBucketBits(uint32_t k) { return k >= 1 && k <= 27; }
constexpr bool IsValidCountWidth(uint32_t width) { return width >= 1 && width <= 31; }

// The k that puts 17 to 32 of that many CRCs into the average bucket.
uint32_t ChooseBucketBits(uint32_t count);

class Crc0CompressedTable;

// A bucket's summary holds bit `value >> (width - kSummaryValueBits)` for each of its values: 64 bits.
inline constexpr uint32_t kSummaryValueBits = 6;

// What a look-up in memory needs of a complete table, kept a cache line each in the main table's array of probes, so
// that no pointer is followed before the summary, the index and the values. One made otherwise asks the table, for
// every bucket of its index ends past `readableEnd`: so it is where the values are read from a file, where the index
// lists its buckets or keeps them without offsets, which only buckets far larger than a table makes need, and for
// values of fewer bits than a summary takes.
struct alignas(kCacheLineSize) TableProbe {
  // As the table's Contains, of which this is the probe, where it can answer; elsewhere what `askTable()` answers.
  template <class AskTable>
  bool Contains(uint32_t crc, const AskTable& askTable) const;
  // Whether no table in memory backs it.
  bool AsksTable() const { return values == nullptr; }

  // `crc >> summaryShift` is the bucket followed by the summary's bit of the value. The summary of each bucket
  // (bitsarray::SummarizeValues) is 0 until a look-up of the bucket has filled it in; a table of small buckets has one
  // that holds every value for them all, at index 0 whatever the bucket.
  std::atomic<uint64_t>* summaries = &everyValue;
  uint32_t summaryShift = 32 - kSummaryValueBits - 1;
  uint32_t summaryIndexMask = 0;
  // BucketStarts::Entries.
  const uint32_t* bases = kNoBases.data();
  const uint16_t* offsets = kNoOffsets.data();
  // A bucket whose values end past this index is searched by the table: a probe's read of a word could pass the bytes
  // at `values`.
  uint32_t readableEnd = 0;
  uint32_t width = 32 - 1;  // of a value: 32 - k
  const uint8_t* values = nullptr;
  uint64_t wordMask = 0;   // the bytes' mask, in every byte
  uint32_t valueMask = 0;  // MaskFor(width)

  // Of a probe that asks the table: two buckets, k = 1, each of them with a value.
  static inline std::atomic<uint64_t> everyValue{~uint64_t{0}};
  static constexpr std::array<uint32_t, 1> kNoBases = {0};
  static constexpr std::array<uint16_t, 3> kNoOffsets = {0, 1, 2};

 private:
  static bool Lacks(uint64_t summary, uint32_t summaryBit) {
    return (summary >> summaryBit % bitsarray::kSummaryBits & 1) == 0;
  }
  // Of the values from index `first` up to `last`, which are the bucket of `crc`.
  bool Search(uint32_t crc, uint32_t first, uint32_t last) const;
  // The same after it has filled in the bucket's summary, apart from the look-up's road: what it keeps across the call
  // to summarize would cost every other look-up.
  [[gnu::noinline, gnu::cold]] bool FillSummaryAndSearch(uint32_t crc, uint32_t first, uint32_t last) const;
};

// The average bucket from which a table in memory keeps the summaries of its buckets, which spare an absent key most
// searches, for 8 bytes a bucket: at most 2 bytes a value, a tenth of what the values take in a file of usual buckets
// (ChooseBucketBits). Smaller buckets need few probes.
inline constexpr uint64_t kMinSummarizedBucketSize = 4;
// The most values of a bucket that its first look-up reads to summarize it, at some 18 instructions each. A bucket of
// more, which only a file that crowds its values makes (ChooseBucketBits gives 17 to 32 on average), keeps a summary
// that rules out nothing, as one of so many values would do anyway, and each look-up reads of it what its search
// probes.
inline constexpr uint32_t kMaxSummarizedBucketSize = 4096;

// The set of CRCs of one category. The top k bits of a CRC select a bucket, and only the other bits are stored.
class Crc0CompressedTable {
 public:
  // To be loaded.
  Crc0CompressedTable() = default;
  // To be appended to, in memory.
  explicit Crc0CompressedTable(uint32_t k);

  Crc0Operator GetOperator() const { return operator_; }
  uint64_t GetCount() const { return values_ ? values_->GetCount() : 0; }

  // Also true when the values cannot be read.
  bool Contains(uint32_t crc) const {
    if (!values_) return false;
    const size_t bucket = crc >> (32 - k_);
    const uint32_t value = crc & bitsarray::MaskFor(32 - k_);
    const auto find = [this, bucket] { return starts_.Find(bucket); };
    // From a file, a stretch that holds the bucket is read while the bucket's entries of the index come from memory.
    if (const auto around = values_->IsInFile() ? starts_.Around(bucket) : std::nullopt) {
      return values_->MayContainWithin(around->first, around->last, find, value);
    }
    const BucketStarts::Range range = find();
    return values_->MayContain(range.first, range.last, value);
  }

  // The same, not inlined: for where the probe of the table cannot answer.
  bool ContainsByTable(uint32_t crc) const;

  // In ascending order.
  ZarqResult Append(uint32_t crc);

  // The file storage that the values are read from in place, or null.
  StoragePtr GetValueFile() const;
  // The same table, its values read through `file`, a layer over GetValueFile().
  Crc0CompressedTable ReadingThrough(const StoragePtr& file) const;

  ZarqResult Load(ZARQStorage& storage, BitsArrayKind kind);
  // Valid while the table lives and is not appended to.
  TableProbe MakeProbe();
  // What the summaries of its buckets take, once a probe has been made.
  size_t GetSummaryBytes() const { return summaries_ ? sizeof(std::atomic<uint64_t>) << k_ : 0; }
  // The format has no place for an empty table: leave its category out.
  ZarqResult Save(ZARQStorage& storage) const;

 private:
  friend class CompressedTableCursor;

  ZarqResult LoadStarts(ZARQStorage& storage, uint64_t valueBytes);
  ZarqResult SaveCounts(ZARQStorage& storage) const;

  uint32_t k_ = 0;
  // For the probes, made by the first one. Copies of the table share them, as they do the values.
  std::shared_ptr<std::atomic<uint64_t>[]> summaries_;
  BucketStarts starts_;
  std::optional<bitsarray::BitsArray> values_;
  Crc0Operator operator_ = Crc0Operator::Add;
};

template <class AskTable>
bool TableProbe::Contains(uint32_t crc, const AskTable& askTable) const {
  const uint32_t summaryBit = crc >> summaryShift;
  const uint32_t bucket = summaryBit >> kSummaryValueBits;
  // It depends on the bucket alone: one filled in that lacks the value spares the search and the read of the index.
  const uint64_t summary = summaries[bucket & summaryIndexMask].load(std::memory_order_relaxed);
  if (summary != 0 && Lacks(summary, summaryBit)) return false;
  const uint32_t first = bases[bucket / BucketStarts::kGroupSize] + offsets[bucket];
  const uint32_t last = bases[(bucket + 1) / BucketStarts::kGroupSize] + offsets[bucket + 1];
  if (first == last) return false;
  if (last > readableEnd) return askTable();
  if (summary == 0) [[unlikely]]
    return FillSummaryAndSearch(crc, first, last);
  return Search(crc, first, last);
}

inline bool TableProbe::Search(uint32_t crc, uint32_t first, uint32_t last) const {
  const uint64_t firstBit = uint64_t{first} * width;
  const uint32_t count = last - first;
  // The probes depend on one another; without this a bucket across two cache lines would miss twice in a row.
  __builtin_prefetch(&values[firstBit / 8]);
  __builtin_prefetch(&values[(firstBit + uint64_t{count} * width) / 8]);
  return bitsarray::SearchValues(values, wordMask, width, valueMask, firstBit, count, crc & valueMask);
}

// Walks the CRCs of a table, which must outlive it, in ascending order. A failed read ends the walk.
class CompressedTableCursor {
 public:
  explicit CompressedTableCursor(const Crc0CompressedTable& table);

  bool AtEnd() const { return atEnd_; }
  uint32_t GetCrc() const { return crc_; }
  ZarqResult GetStatus() const { return values_ ? values_->GetStatus() : ZARQ_OK; }

  void Next() {
    atEnd_ = !values_ || index_ == end_;
    if (atEnd_) return;
    if (index_ == bucketEnd_) {
      const auto [bucket, end] = starts_->Locate(index_, bucket_);
      bucket_ = static_cast<uint32_t>(bucket);
      bucketEnd_ = end;
    }
    ++index_;
    crc_ = bucket_ << valueBits_ | values_->Next();
    atEnd_ = values_->GetStatus() != ZARQ_OK;
  }

 private:
  const BucketStarts* starts_;
  std::optional<bitsarray::BitsArrayStream> values_;
  uint32_t end_;
  uint32_t valueBits_;
  uint32_t bucket_ = 0;
  uint32_t bucketEnd_ = 0;  // of the values of `bucket_`
  uint32_t index_ = 0;
  uint32_t crc_ = 0;
  bool atEnd_ = false;
};

}  // namespace corvane::zarq
