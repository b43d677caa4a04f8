#pragma once

// The index of a compressed table: where each bucket's values begin. A look-up reads it once, at a place that no cache
// holds, so its size is what a look-up waits for.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::zarq {

// Entry b is where bucket b begins, and the last one is where the last bucket ends; they ascend from 0. Once assigned,
// they are kept as a 16-bit offset for each entry from a 32-bit base for each group of entries, half the size of the
// plain entries, unless some group spans more values than an offset can tell. While the table is being appended to,
// they stay plain.
class BucketStarts {
 public:
  // At least one entry.
  void Assign(std::vector<uint32_t> starts);
  // One value more in `bucket`, which is the last one so far or a later one.
  void Count(size_t bucket);

  size_t size() const { return plain_.empty() ? offsets_.size() : plain_.size(); }
  uint32_t operator[](size_t index) const {
    return plain_.empty() ? bases_[index / kGroupSize] + offsets_[index] : plain_[index];
  }
  uint32_t back() const { return (*this)[size() - 1]; }

 private:
  static constexpr size_t kGroupSize = 64;

  std::vector<uint32_t> plain_ = {0};  // empty once packed
  std::vector<uint32_t> bases_;
  std::vector<uint16_t> offsets_;
};

}  // namespace corvane::zarq
