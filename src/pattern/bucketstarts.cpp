#include "pattern/bucketstarts.h"

#include <limits>

namespace corvane::zarq {

void BucketStarts::Assign(std::vector<uint32_t> starts) {
  std::vector<uint32_t> bases((starts.size() + kGroupSize - 1) / kGroupSize);
  std::vector<uint16_t> offsets(starts.size());
  for (size_t index = 0; index < starts.size(); ++index) {
    if (index % kGroupSize == 0) bases[index / kGroupSize] = starts[index];
    const uint32_t offset = starts[index] - bases[index / kGroupSize];
    if (offset > std::numeric_limits<uint16_t>::max()) {
      plain_ = std::move(starts);
      bases_.clear();
      offsets_.clear();
      return;
    }
    offsets[index] = static_cast<uint16_t>(offset);
  }
  plain_.clear();
  plain_.shrink_to_fit();
  bases_ = std::move(bases);
  offsets_ = std::move(offsets);
}

void BucketStarts::Count(size_t bucket) {
  if (plain_.empty()) {
    std::vector<uint32_t> plain(offsets_.size());
    for (size_t index = 0; index < plain.size(); ++index) plain[index] = (*this)[index];
    plain_ = std::move(plain);
    bases_ = {};
    offsets_ = {};
  }
  if (bucket + 1 >= plain_.size()) plain_.resize(bucket + 2, plain_.back());
  ++plain_.back();
}

}  // namespace corvane::zarq
