#include "pattern/bucketstarts.h"

#include <algorithm>
#include <limits>

namespace corvane::zarq {

void BucketStarts::Count(size_t bucket, uint32_t count) {
  if (form_ != Form::Listed) List();
  if (filled_.empty() || filled_.back() != bucket) {
    filled_.push_back(static_cast<uint32_t>(bucket));
    starts_.push_back(starts_.back());
  }
  starts_.back() += count;
}

void BucketStarts::Assign(std::vector<uint32_t> starts) {
  std::vector<uint32_t> bases((starts.size() + kGroupSize - 1) / kGroupSize);
  std::vector<uint16_t> offsets(starts.size());
  filled_ = std::vector<uint32_t>();
  for (size_t index = 0; index < starts.size(); ++index) {
    if (index % kGroupSize == 0) bases[index / kGroupSize] = starts[index];
    const uint32_t offset = starts[index] - bases[index / kGroupSize];
    if (offset > std::numeric_limits<uint16_t>::max()) {
      starts_ = std::move(starts);
      form_ = Form::Plain;
      return;
    }
    offsets[index] = static_cast<uint16_t>(offset);
  }
  starts_ = std::vector<uint32_t>();
  bases_ = std::move(bases);
  offsets_ = std::move(offsets);
  form_ = Form::Packed;
  spreads_.assign((offsets_.size() + kSpreadSpan - 1) / kSpreadSpan, 0);
  for (size_t index = 0; index < offsets_.size(); ++index) {
    const size_t group = index / kGroupSize;
    const uint32_t even = EvenStep(bases_[group], NextBase(group), index % kGroupSize);
    const uint32_t start = PackedAt(index);
    const auto spread =
        static_cast<uint8_t>(std::min<uint32_t>(std::max(start, even) - std::min(start, even), kUnknownSpread));
    // The entry begins a bucket of its span, and ends the last one of the span before.
    spreads_[index / kSpreadSpan] = std::max(spreads_[index / kSpreadSpan], spread);
    if (index % kSpreadSpan == 0 && index % kGroupSize != 0) {
      spreads_[index / kSpreadSpan - 1] = std::max(spreads_[index / kSpreadSpan - 1], spread);
    }
  }
}

BucketStarts::Range BucketStarts::FindListed(size_t bucket) const {
  const auto found = std::lower_bound(filled_.begin(), filled_.end(), bucket);
  if (found == filled_.end() || *found != bucket) return {};
  const auto at = static_cast<size_t>(found - filled_.begin());
  return {starts_[at], starts_[at + 1]};
}

std::pair<size_t, uint32_t> BucketStarts::Locate(uint32_t index, size_t from) const {
  if (form_ == Form::Listed) {
    const auto at = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
    return {filled_[at], starts_[at + 1]};
  }
  while (Find(from).last <= index) ++from;
  return {from, Find(from).last};
}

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
