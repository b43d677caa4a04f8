/*
 * Builds, loads, saves and probes a compressed set of CRCs, with an index of bucket starts beside
 * one packed array of values that lack their bucket bits. Load and Save pass the parts in the same
 * order: operator, k, values, count width, counts. Load adds up the counts to rebuild the index,
 * which then tells how many values the array holds. MakeProbe borrows pointers into the index, the
 * values and the shared summaries, and look-ups fill in the summaries bucket by bucket.
 */
#include "pattern/crc0ctbl.h"

#include <algorithm>
#include <bit>

#include "support/Result.h"

namespace corvane::zarq {

using bitsarray::BitsArray;

// Takes the bit width of count - 1 less five, but at least 1. For 1000 CRCs, 999 has 10 bits, so k
// is 5 and 32 buckets hold about 31 values each; a single CRC gives k = 1. Zero is answered first,
// since count - 1 would wrap.
uint32_t ChooseBucketBits(uint32_t count) {
  constexpr uint32_t kBitsWithinBucket = 5;
  if (count == 0) return 0;
  return std::max(static_cast<uint32_t>(std::bit_width(count - 1)), kBitsWithinBucket + 1) - kBitsWithinBucket;
}

Crc0CompressedTable::Crc0CompressedTable(uint32_t k) : k_(k), values_(BitsArray(new BAS_ByVector, 32 - k)) {}

ZarqResult Crc0CompressedTable::Append(uint32_t crc) {
  if (!values_) return ZARQ_OK;
  ZARQ_TRY(values_->PushBack(crc));
  starts_.Count(crc >> (32 - k_));
  // A summary filled in earlier could lack the new value and make a probe deny it, so the next
  // MakeProbe starts over.
  summaries_.reset();
  return ZARQ_OK;
}

StoragePtr Crc0CompressedTable::GetValueFile() const {
  if (!values_ || !values_->IsInFile() || values_->GetStorage().GetType() != ZARQStorageType::BitsFromFile)
    return nullptr;
  return values_->GetStorage().GetLowerStorage();
}

// Needs a table for which GetValueFile gives a file: its check of the storage type is what makes
// the cast below valid.
Crc0CompressedTable Crc0CompressedTable::ReadingThrough(const StoragePtr& file) const {
  Crc0CompressedTable table = *this;
  const auto& window = static_cast<const BAS_FromFile&>(values_->GetStorage());
  table.values_.emplace(window.Through(file), values_->GetWidth(), values_->GetCount());
  return table;
}

// Expects a fresh table, since LoadStarts may add to the index in place. A RemoveAll block ends
// after its operator and leaves the table without values, so Contains answers false.
ZarqResult Crc0CompressedTable::Load(ZARQStorage& storage, BitsArrayKind kind) {
  ZARQ_TRY_LOG(storage.ReadValue(operator_), Error, "Read crc0 operator failed, rc={0}");
  if (!IsValidOperator(operator_)) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "Unsupported crc0 operator, op={0}", static_cast<int>(operator_));
  }
  if (operator_ == Crc0Operator::RemoveAll) return ZARQ_OK;

  uint8_t k = 0;
  ZARQ_TRY_LOG(storage.ReadValue(k), Error, "Read k bits failed, rc={0}");
  if (!IsValidBucketBits(k)) return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "Invalid k bits (k={0})", k);
  k_ = k;

  const StoragePtr values = BAS_Factory(kind);
  ZARQ_TRY_LOG(values->Load(storage), Error, "Read BitsArrayStorage from file failed, rc={0}");
  ZARQ_TRY(LoadStarts(storage, values->GetSize()));
  values_.emplace(values, 32 - k_, starts_.GetValueCount());
  return ZARQ_OK;
}

bool Crc0CompressedTable::ContainsByTable(uint32_t crc) const { return Contains(crc); }

TableProbe Crc0CompressedTable::MakeProbe() {
  const std::optional<BucketStarts::Entries> entries = starts_.GetEntries();
  const uint32_t width = 32 - k_;
  // With k = 27 a value has 5 bits, too few for the 6 of a summary, and summaryShift would fall
  // below zero.
  if (!values_ || values_->IsInFile() || !entries || width < kSummaryValueBits) return {};
  const StorageView& view = values_->GetView();
  if (view.bytes.empty()) return {};
  // The largest end of a bucket for which BytesFor(end, width) and a word more are there.
  const uint64_t readable =
      view.bytes.size() < bitsarray::kWordSize ? 0 : (view.bytes.size() - bitsarray::kWordSize) * 8 / width;
  const size_t bucketCount = size_t{1} << k_;
  if (!summaries_ && values_->GetCount() >= kMinSummarizedBucketSize * bucketCount) {
    summaries_.reset(new std::atomic<uint64_t>[bucketCount]());
  }
  // Without summaries the index mask of 0 sends each bucket to everyValue, whose bits are all set.
  // That word is never 0, so no look-up goes on to FillSummaryAndSearch, which would write to it.
  return {.summaries = summaries_ ? summaries_.get() : &TableProbe::everyValue,
          .summaryShift = width - kSummaryValueBits,
          .summaryIndexMask = summaries_ ? ~uint32_t{0} : 0,
          .bases = entries->bases,
          .offsets = entries->offsets,
          .readableEnd = static_cast<uint32_t>(std::min<uint64_t>(readable, UINT32_MAX)),
          .width = width,
          .values = view.bytes.data(),
          .wordMask = view.mask * uint64_t{0x0101'0101'0101'0101},
          .valueMask = bitsarray::MaskFor(width)};
}

bool TableProbe::FillSummaryAndSearch(uint32_t crc, uint32_t first, uint32_t last) const {
  const uint32_t summaryBit = crc >> summaryShift;
  // The bucket has at least one value, so the word stored is not 0 and later look-ups skip this
  // step.
  const uint64_t filled =
      last - first > kMaxSummarizedBucketSize
          ? ~uint64_t{0}
          : bitsarray::SummarizeValues(values, wordMask, width, valueMask, uint64_t{first} * width, last - first);
  // Threads that fill in the same bucket at once store the same.
  summaries[summaryBit >> kSummaryValueBits].store(filled, std::memory_order_relaxed);
  return !Lacks(filled, summaryBit) && Search(crc, first, last);
}

ZarqResult Crc0CompressedTable::LoadStarts(ZARQStorage& storage, uint64_t valueBytes) {
  uint8_t width = 0;
  ZARQ_TRY_LOG(storage.ReadValue(width), Error, "Read l2 n bits failed, rc={0}");
  if (!IsValidCountWidth(width)) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "L2 n bits is invalid : bits={0}", width);
  }
  BAS_ByVector counts;
  ZARQ_TRY_LOG(counts.Load(storage), Error, "Read l2 bits array failed, rc={0}");

  const auto tooShort = [](uint64_t needed, uint64_t present) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "Min bytes needed for bits array is not enough, min={0}, current={1}",
                     needed, present);
  };
  const size_t bucketCount = size_t{1} << k_;
  const uint64_t needed = bitsarray::BytesFor(bucketCount, width);
  if (counts.GetSize() < needed) return tooShort(needed, counts.GetSize());

  // The index grows with the values that the array has room for: the counts may call for more, but they size nothing.
  const uint64_t valuesHeld = std::min<uint64_t>(valueBytes * 8 / (32 - k_), UINT32_MAX);
  // With k = 5 a value has 27 bits. An array of 27 bytes has room for 8 values, fewer than the 32
  // buckets, so the filled ones are listed; 270 bytes have room for 80, and each bucket gets an
  // entry.
  const bool listsFilled = BucketStarts::ListsFilled(bucketCount, valuesHeld);
  std::vector<uint32_t> starts(listsFilled ? 0 : bucketCount + 1);
  bitsarray::BitsArrayStream stream(counts, 0, needed, width);
  uint64_t total = 0;
  for (size_t bucket = 0; bucket < bucketCount; ++bucket) {
    const uint32_t count = stream.Next();
    total += count;
    if (!listsFilled) {
      // The cast may cut a total past 32 bits, but the check after the loop then refuses the table
      // before these entries are used.
      starts[bucket + 1] = static_cast<uint32_t>(total);
    } else if (count != 0 && total <= valuesHeld) {
      starts_.Count(bucket, count);
    }
  }
  if (total > valuesHeld) return tooShort(bitsarray::BytesFor(total, 32 - k_), valueBytes);
  if (!listsFilled) starts_.Assign(std::move(starts));
  return ZARQ_OK;
}

ZarqResult Crc0CompressedTable::Save(ZARQStorage& storage) const {
  if (operator_ != Crc0Operator::RemoveAll && GetCount() == 0) {
    return ZARQ_FAIL(ZARQ_ERR_INVALID_ARGUMENT, Warn, "crc0 operator({0}) is not remove all, but the table is empty",
                     static_cast<int>(operator_));
  }
  ZARQ_TRY_LOG(storage.WriteValue(operator_), Error, "Write crc0 operator failed, rc={0}");
  if (!values_) return ZARQ_OK;
  ZARQ_TRY_LOG(storage.WriteValue(static_cast<uint8_t>(k_)), Error, "Write k value failed, rc={0}");
  ZARQ_TRY(values_->GetStorage().CopyTo(storage));
  return SaveCounts(storage);
}

ZarqResult Crc0CompressedTable::SaveCounts(ZARQStorage& storage) const {
  uint32_t largest = 0;
  starts_.ForEachFilled([&largest](size_t /*bucket*/, uint32_t count) { largest = std::max(largest, count); });
  // The largest count sets the width for all: 32 takes 6 bits, 31 takes 5. Save has refused a
  // table without values, which would get the width 0 that Load rejects.
  const auto width = static_cast<uint8_t>(std::bit_width(largest));

  // The empty buckets cost their bits, but no time.
  const size_t bucketCount = size_t{1} << k_;
  BitsArray packed(new BAS_ByVector(ByteVector(bitsarray::BytesFor(bucketCount, width))), width, bucketCount);
  ZarqResult rc = ZARQ_OK;
  starts_.ForEachFilled([&](size_t bucket, uint32_t count) {
    // The walk cannot be stopped from here, so the first failure is kept and later buckets are
    // passed by.
    if (rc == ZARQ_OK) rc = packed.Set(bucket, count);
  });
  ZARQ_TRY(rc);
  ZARQ_TRY_LOG(storage.WriteValue(width), Error, "Write n bits failed, rc={0}");
  ZARQ_TRY_LOG(packed.GetStorage().CopyTo(storage), Error, "Write l2 count array failed, rc={0}");
  return ZARQ_OK;
}

CompressedTableCursor::CompressedTableCursor(const Crc0CompressedTable& table)
    : starts_(&table.starts_), end_(table.starts_.GetValueCount()), valueBits_(32 - table.k_) {
  if (table.values_) values_.emplace(*table.values_);
  // Stands the cursor on the first CRC, or at the end if there is none.
  Next();
}

}  // namespace corvane::zarq
