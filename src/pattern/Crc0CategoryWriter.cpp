/*
 * Writes a category in one pass: Begin puts out the fields that follow from the count alone,
 * PushValue packs the low bits of each CRC and tallies its bucket, and Finish appends the tallies.
 * The tallies take the width of the largest, so they can only follow the last CRC.
 */
#include "pattern/Crc0CategoryWriter.h"

#include <bit>

#include "pattern/crc0ctbl.h"

namespace corvane::zarq {
namespace {

Leb128 SizeOfArray(uint64_t count, uint32_t width) {
  return Leb128(static_cast<uint32_t>(bitsarray::BytesFor(count, width)));
}

}  // namespace

// A CRC's top bits choose its bucket and the rest are stored: with 8 bucket bits there are 256
// buckets, and 0x12345678 puts 0x345678 in bucket 0x12.
Crc0CategoryWriter::Crc0CategoryWriter(ZARQStorage& storage, uint32_t count)
    : storage_(storage),
      count_(count),
      valueBits_(32 - ChooseBucketBits(count)),
      valueMask_(bitsarray::MaskFor(valueBits_)),
      bucketCounts_(size_t{1} << (32 - valueBits_)) {}

ZarqResult Crc0CategoryWriter::Begin() {
  constexpr std::array<uint8_t, 2> kBlockCountAndOperator = {1, static_cast<uint8_t>(Crc0Operator::Add)};
  ZARQ_TRY_LOG(Put(BytesOf(count_)), Error, "write net count failed, rc={0}");
  ZARQ_TRY_LOG(Put(kBlockCountAndOperator), Error, "write block count and crc0 operator failed, rc={0}");
  ZARQ_TRY_LOG(Put(BytesOf(static_cast<uint8_t>(32 - valueBits_))), Error, "write k bits failed, rc={0}");
  ZARQ_TRY_LOG(Put(SizeOfArray(count_, valueBits_).GetBytes()), Error, "write count of storage failed, rc={0}");
  return ZARQ_OK;
}

ZarqResult Crc0CategoryWriter::Finish() {
  ZARQ_TRY_LOG(PadToByte(), Error, "flush bitsarray to file failed, rc={0}");
  // Just wide enough for the fullest bucket: a count of 7 takes 3 bits, one of 8 takes 4.
  const auto width =
      static_cast<uint8_t>(std::bit_width(*std::max_element(bucketCounts_.begin(), bucketCounts_.end())));
  ZARQ_TRY_LOG(Put(BytesOf(width)), Error, "write n bits failed, rc={0}");
  ZARQ_TRY_LOG(Put(SizeOfArray(bucketCounts_.size(), width).GetBytes()), Error,
               "write count of bitsarray failed, rc={0}");
  for (const uint32_t count : bucketCounts_) {
    ZARQ_TRY_LOG(PushBits(count, width), Error, "push l2 value to bitsarray failed, rc={0}");
  }
  ZARQ_TRY_LOG(PadToByte(), Error, "flush bitsarray failed, rc={0}");
  ZARQ_TRY_LOG(Drain(), Error, "flush failed, rc={0}");
  return ZARQ_OK;
}

// On entry fill_ is below kBufferSize, so a field of up to kSlack bytes fits even where it runs
// past that mark; Drain then writes the excess too.
ZarqResult Crc0CategoryWriter::Put(Bytes field) {
  std::copy(field.begin(), field.end(), &buffer_[fill_]);
  fill_ += field.size();
  return fill_ < kBufferSize ? ZARQ_OK : Drain();
}

// PushBits leaves fewer than 8 bits held, so one byte takes them, with zeros above.
ZarqResult Crc0CategoryWriter::PadToByte() {
  if (heldBits_ == 0) return ZARQ_OK;
  const auto last = static_cast<uint8_t>(accumulator_);
  accumulator_ = heldBits_ = 0;
  return Put(BytesOf(last));
}

ZarqResult Crc0CategoryWriter::Drain() {
  const size_t size = std::exchange(fill_, 0);
  ZARQ_TRY_LOG(storage_.Write({buffer_.data(), size}), Error, "write {0} bytes failed, rc={1}", size);
  return ZARQ_OK;
}

}  // namespace corvane::zarq
