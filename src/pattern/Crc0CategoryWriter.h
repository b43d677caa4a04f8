#pragma once

// Writes one category of a table in the table format of docs/formats.md#blocks, set by set.

#include <array>

#include "pattern/crc0l1tbl.h"

namespace corvane::zarq {

// Streams one category of a FULL block to a storage, holding no more of it than the counts of its buckets. Every field
// goes through one buffer, which is written out whenever it is full: a field's write fails only when the storage
// refuses the buffer that it completes.
class Crc0CategoryWriter {
 public:
  // Exactly `count` CRCs, at least one, are to follow.
  Crc0CategoryWriter(ZARQStorage& storage, uint32_t count);

  // The key first, then Begin, the CRCs and Finish.
  ZarqResult WriteKey(const CategoryKey& key) { return Put(BytesOf(key)); }
  ZarqResult Begin();

  // In ascending order.
  ZarqResult PushValue(uint32_t crc) {
    ++bucketCounts_[crc >> valueBits_];
    return PushBits(crc & valueMask_, valueBits_);
  }

  ZarqResult Finish();

 private:
  static constexpr size_t kBufferSize = 32768;
  // Beyond a full buffer: one field, or the word that a value is put in with.
  static constexpr size_t kSlack = 32;

  ZarqResult PushBits(uint32_t value, uint32_t width) {
    accumulator_ |= uint64_t{value} << heldBits_;
    heldBits_ += width;
    std::memcpy(&buffer_[fill_], &accumulator_, sizeof accumulator_);
    fill_ += heldBits_ / 8;
    accumulator_ >>= heldBits_ / 8 * 8;
    heldBits_ %= 8;
    return fill_ < kBufferSize ? ZARQ_OK : Drain();
  }

  ZarqResult Put(Bytes field);
  ZarqResult PadToByte();
  ZarqResult Drain();

  ZARQStorage& storage_;
  uint32_t count_;
  uint32_t valueBits_;
  uint32_t valueMask_;
  std::vector<uint32_t> bucketCounts_;
  uint64_t accumulator_ = 0;
  uint32_t heldBits_ = 0;
  ByteVector buffer_ = ByteVector(kBufferSize + kSlack);
  size_t fill_ = 0;
};

}  // namespace corvane::zarq
