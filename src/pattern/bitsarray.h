#pragma once

// Values of a fixed width, from 1 to 32 bits, packed least significant bit first (docs/formats.md#blocks).

#include <array>
#include <bit>
#include <optional>

#include "pattern/zarqstorage.h"

namespace corvane::zarq::bitsarray {

constexpr uint64_t BytesFor(uint64_t count, uint32_t width) { return (count * width + 7) / 8; }
constexpr uint32_t MaskFor(uint32_t width) { return static_cast<uint32_t>((uint64_t{1} << width) - 1); }

// A value is read as one word, so that many bytes must be readable from its first one on.
inline constexpr size_t kWordSize = sizeof(uint64_t);
// Holds a bucket four times the usual size, so that a look-up in a file is one read.
inline constexpr size_t kSearchWindowSize = 512;

// The halvings of a search that are unrolled, as many as the cases of SearchValues: those of buckets of fewer than
// 4,096 values.
inline constexpr uint32_t kUnrolledHalvings = 11;

// Whether `value` is among the `count` ascending values of `width` bits from `firstBit` on, each byte of which is to be
// combined with `wordMask`'s; `count` is at least 1, and `mask` is MaskFor(width). Without a branch on the values,
// which no processor could predict; every search of a bits array takes these probes, so that all find the same in
// whatever order the values lie. The first probe takes what lies beyond the largest power of two in `count`, so that
// each step after it is half the one before: a shift where a multiplication would be.
inline bool SearchValues(const uint8_t* bytes, uint64_t wordMask, uint32_t width, uint32_t mask, uint64_t firstBit,
                         uint32_t count, uint32_t value) {
  const auto valueAt = [&](uint64_t bit) {
    return static_cast<uint32_t>((LoadUnaligned<uint64_t>(bytes + bit / 8) ^ wordMask) >> (bit % 8)) & mask;
  };
  auto rounds = static_cast<uint32_t>(std::bit_width(count) - 1);
  uint64_t step = uint64_t{width} << rounds;
  const uint64_t rest = firstBit + uint64_t{count} * width - step;
  firstBit = valueAt(rest) <= value ? rest : firstBit;
  const auto halve = [&] {
    step /= 2;
    const uint64_t middle = firstBit + step;
    firstBit = valueAt(middle) <= value ? middle : firstBit;
  };
  // The halvings unrolled, entered at the first that `count` takes: no test of a loop between two probes. Only a
  // bucket far larger than any that a table makes takes the loop.
  for (; rounds > kUnrolledHalvings; --rounds) halve();
  // NOLINTBEGIN(bugprone-branch-clone): each case is one halving, and falls through to the next.
  switch (rounds) {
    case 11: halve(); [[fallthrough]];
    case 10: halve(); [[fallthrough]];
    case 9: halve(); [[fallthrough]];
    case 8: halve(); [[fallthrough]];
    case 7: halve(); [[fallthrough]];
    case 6: halve(); [[fallthrough]];
    case 5: halve(); [[fallthrough]];
    case 4: halve(); [[fallthrough]];
    case 3: halve(); [[fallthrough]];
    case 2: halve(); [[fallthrough]];
    case 1: halve(); [[fallthrough]];
    case 0: break;
    default: __builtin_unreachable();
  }
  // NOLINTEND(bugprone-branch-clone)
  // Hides where `firstBit` came from, so that the compiler reads its value again rather than branch on the last probe.
  asm("" : "+r"(firstBit));
  return valueAt(firstBit) == value;
}

// The bits of a bucket's summary: bit `v >> shift` is set for each of the bucket's values v, with the shift that leaves
// six bits of a value (none for values of fewer bits).
inline constexpr uint32_t kSummaryBits = 64;
constexpr uint32_t SummaryShift(uint32_t width) { return width > 6 ? width - 6 : 0; }

// The summary of the `count` values of `width` bits from `firstBit` on, as SearchValues reads them: wherever they lie,
// a value whose bit is clear is none of them.
uint64_t SummarizeValues(const uint8_t* bytes, uint64_t wordMask, uint32_t width, uint32_t mask, uint64_t firstBit,
                         uint64_t count);

// Random access. Any number of threads may use the const operations at once.
class BitsArray {
 public:
  // Nothing else may change the storage from now on.
  BitsArray(StoragePtr storage, uint32_t width, uint64_t count = 0);

  uint64_t GetCount() const { return count_; }
  uint32_t GetWidth() const { return width_; }
  const ZARQStorage& GetStorage() const { return *storage_; }
  // Whether a look-up reads the values from a file.
  bool IsInFile() const { return file_.file != nullptr; }
  // The bytes in memory, where there are any.
  const StorageView& GetView() const { return view_; }

  // Nothing when the storage cannot be read.
  std::optional<uint32_t> Get(uint64_t index) const;
  ZarqResult Set(uint64_t index, uint32_t value);
  ZarqResult PushBack(uint32_t value);

  // Searches the ascending values from `first` up to `last`. A failed read counts as present: the server then decides.
  bool MayContain(uint64_t first, uint64_t last, uint32_t value) const;

  // The same for the range that `find()` returns, which lies within `first` up to `last`. From a file, that stretch is
  // read first, so that what `find` needs from memory arrives while the read runs.
  template <class Find>
  bool MayContainWithin(uint64_t first, uint64_t last, const Find& find, uint32_t value) const {
    if (file_.file == nullptr || BytesFor(last, width_) - first * width_ / 8 > kSearchWindowSize) {
      const auto [from, to] = find();
      return MayContain(from, to, value);
    }
    Window window;
    const bool read = Read(first, last, window);
    const auto [from, to] = find();
    // The stretch may reach past what can still be read while the bucket itself does not: it answers as on its own.
    return read ? MayContainIn(window, from, to, value) : MayContain(from, to, value);
  }

 private:
  // The bytes of the values from `first` up to `last`, of which the first lies at `offset` in the storage.
  struct Window {
    std::array<uint8_t, kSearchWindowSize + kWordSize> bytes;
    uint64_t first;
    uint64_t last;
    uint64_t offset;
    uint8_t mask;
  };

  bool MayContainByReading(uint64_t first, uint64_t last, uint32_t value) const;
  // At most kSearchWindowSize bytes. False when they cannot be read.
  bool Read(uint64_t first, uint64_t last, Window& window) const;
  bool MayContainIn(const Window& window, uint64_t first, uint64_t last, uint32_t value) const;
  // `count` fits 32 bits: an index tells where the values of a table lie in 32.
  bool Search(const uint8_t* bytes, uint8_t byteMask, uint64_t firstBit, uint64_t count, uint32_t value) const;

  StoragePtr storage_;
  StorageView view_;
  FileExtent file_;
  uint32_t width_;
  uint32_t mask_;
  uint64_t count_;
};

// Sequential access to a stretch of a storage, which must outlive the stream, through a window of limited size.
class BitsArrayStream {
 public:
  BitsArrayStream(const ZARQStorage& storage, uint64_t offset, uint64_t byteCount, uint32_t width)
      : storage_(&storage), offset_(offset), end_(offset + byteCount), width_(width) {}
  explicit BitsArrayStream(const BitsArray& array)
      : BitsArrayStream(array.GetStorage(), 0, array.GetStorage().GetSize(), array.GetWidth()) {}

  // 0 once the status tells of a failure. Asking for more values than the stretch holds is ZARQ_ERR_FILE_FORMAT.
  uint32_t Next() {
    if (bit_ + width_ > filledBits_ && !Refill()) return 0;
    const uint64_t word = LoadUnaligned<uint64_t>(&window_[bit_ / 8]) >> (bit_ % 8);
    bit_ += width_;
    return static_cast<uint32_t>(word) & MaskFor(width_);
  }

  ZarqResult GetStatus() const { return status_; }

 private:
  bool Refill();

  const ZARQStorage* storage_;
  uint64_t offset_;  // of the window
  uint64_t end_;
  uint32_t width_;
  ByteVector window_;
  uint64_t bit_ = 0;
  uint64_t filledBits_ = 0;
  ZarqResult status_ = ZARQ_OK;
};

}  // namespace corvane::zarq::bitsarray
