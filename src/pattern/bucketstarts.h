#pragma once

// The index of a compressed table (docs/formats.md#blocks): where each bucket's values begin. A look-up reads it once,
// at a place that no cache holds, so its size is what a look-up in memory waits for; one in a file reads meanwhile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::zarq {

// The values of a table lie in 2^k buckets, and the index tells where each bucket's values begin. It never takes much
// more memory than the values do, whatever the number of buckets: a file may give many buckets to few values. While
// the table is being filled, and when the buckets far outnumber the values, it lists only the buckets that hold
// values. Otherwise it has an entry for every bucket, kept as a 16-bit offset from a 32-bit base for each group of
// buckets, half the size of the plain entries, unless some group spans more values than an offset can tell. Each span
// of a group's buckets also keeps how far the entries that bound them lie from even steps between the group's base and
// the next: from that little, which stays in cache, a look-up that has to read anyway knows a stretch that holds its
// bucket before the entries arrive.
class BucketStarts {
 public:
  // The values of one bucket: the indexes from `first` up to `last`.
  struct Range {
    uint32_t first = 0;
    uint32_t last = 0;
  };

  // Whether the index of a complete table of that many buckets and values lists the filled buckets alone.
  static bool ListsFilled(size_t bucketCount, uint64_t valueCount) {
    return bucketCount > kBucketsPerValue * valueCount;
  }

  // An entry for each bucket, and one for the end of the last: they ascend from 0.
  void Assign(std::vector<uint32_t> starts);
  // `count` values more in `bucket`, which is the last one so far or a later one.
  void Count(size_t bucket, uint32_t count = 1);

  uint32_t GetValueCount() const { return form_ == Form::Packed ? PackedAt(offsets_.size() - 1) : starts_.back(); }

  Range Find(size_t bucket) const {
    if (form_ == Form::Packed) return {PackedAt(bucket), PackedAt(bucket + 1)};
    if (form_ == Form::Plain) return {starts_[bucket], starts_[bucket + 1]};
    return FindListed(bucket);
  }

  // A range that holds the values of `bucket`, worked out without the bucket's entries, or none. It asks memory for
  // those entries, so that Find, called once that range has been read, does not wait for them.
  std::optional<Range> Around(size_t bucket) const {
    if (form_ != Form::Packed) return std::nullopt;
    __builtin_prefetch(&offsets_[bucket]);
    __builtin_prefetch(&offsets_[bucket + 1]);
    const size_t group = bucket / kGroupSize;
    const uint32_t spread = spreads_[bucket / kSpreadSpan];
    if (spread == kUnknownSpread) return std::nullopt;
    const uint32_t first = bases_[group];
    const uint32_t next = NextBase(group);
    const size_t step = bucket % kGroupSize;
    const uint32_t from = EvenStep(first, next, step);
    const uint32_t to = EvenStep(first, next, step + 1);
    return Range{from - std::min(spread, from - first), to + std::min(spread, next - to)};
  }

  // Where Find reads an index that keeps an offset for every bucket: bucket b begins at bases[b / kGroupSize] +
  // offsets[b]. None for one that lists its buckets or keeps them without offsets.
  struct Entries {
    const uint32_t* bases = nullptr;
    const uint16_t* offsets = nullptr;
  };
  static constexpr size_t kGroupSize = 64;
  std::optional<Entries> GetEntries() const {
    if (form_ == Form::Packed) return Entries{bases_.data(), offsets_.data()};
    return std::nullopt;
  }

  // The bucket that holds the value at `index`, searched from `from` on, and where its values end.
  std::pair<size_t, uint32_t> Locate(uint32_t index, size_t from) const;

  // Calls `visit(bucket, count)` for each bucket that holds values, in ascending order.
  template <class Visit>
  void ForEachFilled(Visit visit) const {
    if (form_ == Form::Listed) {
      for (size_t at = 0; at < filled_.size(); ++at) visit(size_t{filled_[at]}, starts_[at + 1] - starts_[at]);
      return;
    }
    for (size_t bucket = 0; bucket + 1 < GetEntryCount(); ++bucket) {
      if (const Range range = Find(bucket); range.last != range.first) visit(bucket, range.last - range.first);
    }
  }

 private:
  enum class Form : uint8_t { Listed, Packed, Plain };

  // The buckets that share what is kept of how far their entries stray: a part of a group, since entries stray least
  // near the group's ends.
  static constexpr size_t kSpreadSpan = 16;
  // Of a group whose entries stray further from even steps.
  static constexpr uint8_t kUnknownSpread = 0xFF;
  // An entry for every bucket is made only for a table that has room for at least this many values per bucket.
  static constexpr size_t kBucketsPerValue = 1;

  uint32_t PackedAt(size_t index) const { return bases_[index / kGroupSize] + offsets_[index]; }
  uint32_t NextBase(size_t group) const { return group + 1 < bases_.size() ? bases_[group + 1] : GetValueCount(); }
  // Where the entry `step` of a group would lie if its values were spread evenly from `first` to `next`.
  static uint32_t EvenStep(uint32_t first, uint32_t next, size_t step) {
    return first + static_cast<uint32_t>(uint64_t{next - first} * step / kGroupSize);
  }
  size_t GetEntryCount() const { return form_ == Form::Packed ? offsets_.size() : starts_.size(); }
  Range FindListed(size_t bucket) const;
  void List();

  Form form_ = Form::Listed;
  // Listed: the buckets that hold values, ascending, with where each begins in `starts_`, which ends with the number of
  // values. Plain: where each bucket begins, and the number of values.
  std::vector<uint32_t> filled_;
  std::vector<uint32_t> starts_ = {0};
  // Packed.
  std::vector<uint32_t> bases_;
  std::vector<uint16_t> offsets_;
  // For each span of buckets, how far the entries that bound them lie at most from EvenStep.
  std::vector<uint8_t> spreads_;
};

}  // namespace corvane::zarq
