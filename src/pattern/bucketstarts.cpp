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

void BucketStarts::Seal(size_t bucketCount) {
  if (form_ != Form::Listed) return;
  if (bucketCount > kBucketsPerValue * size_t{GetValueCount()}) {
    filled_.shrink_to_fit();
    starts_.shrink_to_fit();
    return;
  }
  std::vector<uint32_t> plain(bucketCount + 1, GetValueCount());
  for (size_t at = 0, bucket = 0; at < filled_.size(); ++at) {
    for (; bucket <= filled_[at]; ++bucket) plain[bucket] = starts_[at];
  }
  filled_ = {};
  starts_ = std::move(plain);
  form_ = Form::Plain;
  Pack();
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
  bases_ = {};
  offsets_ = {};
  form_ = Form::Listed;
}

void BucketStarts::Pack() {
  std::vector<uint32_t> bases((starts_.size() + kGroupSize - 1) / kGroupSize);
  std::vector<uint16_t> offsets(starts_.size());
  for (size_t index = 0; index < starts_.size(); ++index) {
    if (index % kGroupSize == 0) bases[index / kGroupSize] = starts_[index];
    const uint32_t offset = starts_[index] - bases[index / kGroupSize];
    if (offset > std::numeric_limits<uint16_t>::max()) return;
    offsets[index] = static_cast<uint16_t>(offset);
  }
  starts_ = {};
  bases_ = std::move(bases);
  offsets_ = std::move(offsets);
  form_ = Form::Packed;
}

}  // namespace corvane::zarq
