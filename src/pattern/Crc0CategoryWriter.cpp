#include "pattern/Crc0CategoryWriter.h"

#include <bit>

#include "pattern/crc0ctbl.h"

namespace corvane::zarq {
namespace {

Leb128 SizeOfArray(uint64_t count, uint32_t width) {
  return Leb128(static_cast<uint32_t>(bitsarray::BytesFor(count, width)));
}

}  // namespace

Crc0CategoryWriter::Crc0CategoryWriter(ZARQStorage& storage, const CategoryKey& key, uint32_t count)
    : storage_(storage),
      valueBits_(32 - ChooseBucketBits(count)),
      valueMask_(bitsarray::MaskFor(valueBits_)),
      bucketCounts_(size_t{1} << (32 - valueBits_)) {
  constexpr uint8_t kBlockCount = 1;
  Put(BytesOf(key));
  Put(BytesOf(count));
  Put(BytesOf(kBlockCount));
  Put(BytesOf(Crc0Operator::Add));
  Put(BytesOf(static_cast<uint8_t>(32 - valueBits_)));
  Put(SizeOfArray(count, valueBits_).GetBytes());
}

ZarqResult Crc0CategoryWriter::Finish() {
  PadToByte();
  const auto width =
      static_cast<uint8_t>(std::bit_width(*std::max_element(bucketCounts_.begin(), bucketCounts_.end())));
  Put(BytesOf(width));
  Put(SizeOfArray(bucketCounts_.size(), width).GetBytes());
  for (const uint32_t count : bucketCounts_) {
    ZARQ_TRY_LOG(PushBits(count, width), Error, "push l2 value to bitsarray failed, rc={0}");
  }
  PadToByte();
  ZARQ_TRY_LOG(Drain(), Error, "flush failed, rc={0}");
  return ZARQ_OK;
}

void Crc0CategoryWriter::Put(Bytes field) {
  std::copy(field.begin(), field.end(), &buffer_[fill_]);
  fill_ += field.size();
}

void Crc0CategoryWriter::PadToByte() {
  if (heldBits_ != 0) Put(BytesOf(static_cast<uint8_t>(accumulator_)));
  accumulator_ = heldBits_ = 0;
}

ZarqResult Crc0CategoryWriter::Drain() {
  const size_t size = std::exchange(fill_, 0);
  ZARQ_TRY_LOG(storage_.Write({buffer_.data(), size}), Error, "write {0} bytes failed, rc={1}", size);
  return ZARQ_OK;
}

}  // namespace corvane::zarq
