#include "pattern/bitsarray.h"

#include <algorithm>
#include <array>

#include "platform/File.h"
#include "support/Result.h"

namespace corvane::zarq::bitsarray {
namespace {

constexpr size_t kStreamWindowSize = 32768;

// The bytes that hold the values from `first` up to `last`.
struct Extent {
  Extent(uint64_t first, uint64_t last, uint32_t width)
      : offset(first * width / 8), size(BytesFor(last, width) - offset), firstBit(first * width % 8) {}

  uint64_t offset;
  uint64_t size;
  uint64_t firstBit;
};

}  // namespace

BitsArray::BitsArray(StoragePtr storage, uint32_t width, uint64_t count)
    : storage_(std::move(storage)),
      view_(storage_->GetView()),
      file_(storage_->GetFileExtent()),
      width_(width),
      mask_(MaskFor(width)),
      count_(count) {}

std::optional<uint32_t> BitsArray::Get(uint64_t index) const {
  const Extent extent(index, index + 1, width_);
  uint64_t word = 0;
  if (storage_->Peek(MutableBytesOf(word).first(extent.size), extent.offset).rc != ZARQ_OK) return std::nullopt;
  return static_cast<uint32_t>(word >> extent.firstBit) & mask_;
}

ZarqResult BitsArray::Set(uint64_t index, uint32_t value) {
  const Extent extent(index, index + 1, width_);
  uint64_t word = 0;
  const MutableBytes covering = MutableBytesOf(word).first(extent.size);
  // The value may reach beyond the present end.
  if (const ZarqResult rc = storage_->Peek(covering, extent.offset); rc != ZARQ_OK && rc != ZARQ_ERR_END_OF_FILE) {
    return rc;
  }
  word = (word & ~(uint64_t{mask_} << extent.firstBit)) | (uint64_t{value & mask_} << extent.firstBit);
  const ZarqResult rc = storage_->WriteAt(BytesOf(word).first(extent.size), extent.offset);
  view_ = storage_->GetView();
  file_ = storage_->GetFileExtent();
  return rc;
}

ZarqResult BitsArray::PushBack(uint32_t value) {
  ZARQ_TRY(Set(count_, value));
  ++count_;
  return ZARQ_OK;
}

uint64_t SummarizeValues(const uint8_t* bytes, uint64_t wordMask, uint32_t width, uint32_t mask, uint64_t firstBit,
                         uint64_t count) {
  const uint32_t shift = SummaryShift(width);
  uint64_t summary = 0;
  for (uint64_t bit = firstBit; count != 0; --count, bit += width) {
    const auto value = static_cast<uint32_t>((LoadUnaligned<uint64_t>(bytes + bit / 8) ^ wordMask) >> (bit % 8)) & mask;
    summary |= uint64_t{1} << (value >> shift);
  }
  return summary;
}

bool BitsArray::MayContain(uint64_t first, uint64_t last, uint32_t value) const {
  if (first == last) return false;
  if (BytesFor(last, width_) + kWordSize > view_.bytes.size()) return MayContainByReading(first, last, value);
  // The probes depend on one another; without this a bucket across two cache lines would miss twice in a row.
  __builtin_prefetch(&view_.bytes[first * width_ / 8]);
  __builtin_prefetch(&view_.bytes[last * width_ / 8]);
  return Search(view_.bytes.data(), view_.mask, first * width_, last - first, value);
}

// The probes of SearchValues, each read on its own until what is left fits one read: a file whose values are out of
// order is then answered as in memory.
bool BitsArray::MayContainByReading(uint64_t first, uint64_t last, uint32_t value) const {
  uint64_t count = std::bit_floor(last - first);
  // Moves on to `middle` where the value there is not above `value`. False when it cannot be read.
  const auto probe = [&](uint64_t middle) {
    const std::optional<uint32_t> found = Get(middle);
    if (found && *found <= value) first = middle;
    return found.has_value();
  };
  // What lies beyond the largest power of two first; from there on each step is half the one before.
  if (last - count != first && !probe(last - count)) return true;
  while (Extent(first, first + count, width_).size > kSearchWindowSize) {
    count /= 2;
    if (!probe(first + count)) return true;
  }
  Window window;
  return !Read(first, first + count, window) || MayContainIn(window, first, first + count, value);
}

bool BitsArray::Read(uint64_t first, uint64_t last, Window& window) const {
  const Extent extent(first, last, width_);
  window.first = first;
  window.last = last;
  window.offset = extent.offset;
  const MutableBytes bytes(window.bytes.data(), extent.size);
  std::fill_n(&window.bytes[extent.size], kWordSize, 0);
  // Straight from the file, still masked: the layers of the storage cost a look-up more than the unmasking.
  if (file_.file != nullptr && extent.offset + extent.size <= file_.size) {
    const platform::Transfer read = file_.file->ReadAt(bytes, file_.offset + extent.offset);
    window.mask = file_.mask;
    if (!read.error && read.count == bytes.size()) return true;
  }
  // Through the storage, also where the file failed, so that the storage reports it.
  window.mask = 0;
  return storage_->Peek(bytes, extent.offset).rc == ZARQ_OK;
}

bool BitsArray::MayContainIn(const Window& window, uint64_t first, uint64_t last, uint32_t value) const {
  if (first == last) return false;
  if (first < window.first || last > window.last) return MayContain(first, last, value);
  return Search(window.bytes.data(), window.mask, first * width_ - window.offset * 8, last - first, value);
}

bool BitsArray::Search(const uint8_t* bytes, uint8_t byteMask, uint64_t firstBit, uint64_t count,
                       uint32_t value) const {
  return SearchValues(bytes, byteMask * uint64_t{0x0101'0101'0101'0101}, width_, mask_, firstBit,
                      static_cast<uint32_t>(count), value);
}

bool BitsArrayStream::Refill() {
  if (status_ != ZARQ_OK) return false;
  offset_ += bit_ / 8;
  bit_ %= 8;
  const size_t size = std::min(end_ - offset_, kStreamWindowSize);
  window_.resize(size + kWordSize);
  status_ = bit_ + width_ > size * 8 ? ZARQ_ERR_FILE_FORMAT : storage_->Peek({window_.data(), size}, offset_).rc;
  filledBits_ = status_ == ZARQ_OK ? size * 8 : 0;
  return status_ == ZARQ_OK;
}

}  // namespace corvane::zarq::bitsarray
