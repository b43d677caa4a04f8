/*
 * Keeps running totals that tell where each bucket's values begin, in one of three forms. Count
 * works on a list of the filled buckets alone, turning any other form into it first; Assign takes
 * a start for every bucket and packs them as 16-bit offsets from a base per group, or keeps them
 * plain where a group spans too much.
 */
#include "pattern/bucketstarts.h"

#include <algorithm>
#include <limits>

namespace corvane::zarq {

// Buckets must come in ascending order, as only the last one listed is compared and the look-ups
// search by halving. starts_ keeps one entry more than filled_: from {0}, counting 3 in bucket 3
// and 4 in bucket 7 gives filled_ {3, 7} and starts_ {0, 3, 7}.
void BucketStarts::Count(size_t bucket, uint32_t count) {
  if (form_ != Form::Listed) List();
  if (filled_.empty() || filled_.back() != bucket) {
    filled_.push_back(static_cast<uint32_t>(bucket));
    starts_.push_back(starts_.back());
  }
  starts_.back() += count;
}

// One pass, a group at a time: the group's next base is known before its entries are, so that how far they stray is
// told while they are packed.
void BucketStarts::Assign(std::vector<uint32_t> starts) {
  const size_t groups = (starts.size() + kGroupSize - 1) / kGroupSize;
  std::vector<uint32_t> bases(groups);
  std::vector<uint16_t> offsets(starts.size());
  std::vector<uint8_t> spreads((starts.size() + kSpreadSpan - 1) / kSpreadSpan);
  filled_ = std::vector<uint32_t>();
  for (size_t group = 0; group < groups; ++group) {
    const size_t begin = group * kGroupSize;
    const size_t end = std::min(begin + kGroupSize, starts.size());
    const uint32_t base = starts[begin];
    const uint32_t next = end < starts.size() ? starts[end] : starts.back();
    // The starts ascend, so the group's last offset is its largest; if that one fits 16 bits, they
    // all do.
    if (starts[end - 1] - base > std::numeric_limits<uint16_t>::max()) {
      starts_ = std::move(starts);
      form_ = Form::Plain;
      return;
    }
    bases[group] = base;
    for (size_t index = begin; index < end; ++index) {
      const uint32_t start = starts[index];
      offsets[index] = static_cast<uint16_t>(start - base);
      const uint32_t even = EvenStep(base, next, index - begin);
      const auto spread =
          static_cast<uint8_t>(std::min<uint32_t>(std::max(start, even) - std::min(start, even), kUnknownSpread));
      // The entry begins a bucket of its span, and ends the last one of the span before.
      uint8_t& own = spreads[index / kSpreadSpan];
      own = std::max(own, spread);
      // Index 0 has no span before it, which the second test also rules out.
      if (index % kSpreadSpan == 0 && index != begin) {
        uint8_t& before = spreads[index / kSpreadSpan - 1];
        before = std::max(before, spread);
      }
    }
  }
  starts_ = std::vector<uint32_t>();
  bases_ = std::move(bases);
  offsets_ = std::move(offsets);
  spreads_ = std::move(spreads);
  form_ = Form::Packed;
}

BucketStarts::Range BucketStarts::FindListed(size_t bucket) const {
  const auto found = std::lower_bound(filled_.begin(), filled_.end(), bucket);
  if (found == filled_.end() || *found != bucket) return {};
  const auto at = static_cast<size_t>(found - filled_.begin());
  return {starts_[at], starts_[at + 1]};
}

// `index` must be below the total, and `from` not past the bucket sought, since the walk only goes
// forward. Listed, with filled_ {3, 7} and starts_ {0, 3, 7}, index 3 has 7 as the first start
// above it, so it lies in bucket 7, which ends at 7. Empty buckets are passed over either way.
std::pair<size_t, uint32_t> BucketStarts::Locate(uint32_t index, size_t from) const {
  if (form_ == Form::Listed) {
    const auto at = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
    return {filled_[at], starts_[at + 1]};
  }
  while (Find(from).last <= index) ++from;
  return {from, Find(from).last};
}

// Built aside, because ForEachFilled still reads the present form; the members change only once it
// is done.
void BucketStarts::List() {
  std::vector<uint32_t> filled;
  std::vector<uint32_t> starts = {0};
  ForEachFilled([&](size_t bucket, uint32_t count) {
    filled.push_back(static_cast<uint32_t>(bucket));
    starts.push_back(starts.back() + count);
  });
  filled_ = std::move(filled);
  starts_ = std::move(starts);
  bases_ = std::vector<uint32_t>();
  offsets_ = std::vector<uint16_t>();
  spreads_ = std::vector<uint8_t>();
  form_ = Form::Listed;
}

}  // namespace corvane::zarq
