#pragma once

// The layers that give stored bytes their form: the byte mask and the checksum.

#include <string>

#include "pattern/zarqstorage.h"
#include "support/Constants.h"

namespace corvane::zarq {

// CRC-32 of IEEE 802.3, but started at 0 and never inverted.
uint32_t Crc32Update(uint32_t running, Bytes bytes);

// The byte mask is its own inverse: it is put on and taken off alike.
inline uint8_t Mask(uint8_t byte) { return byte ^ kByteMask; }

// Takes the mask off the bytes that `read` brought into `buffer`. Inline, for the look-ups that read a file.
inline IoResult Unmask(IoResult read, MutableBytes buffer) {
  for (uint8_t& byte : buffer.first(read.count)) byte = Mask(byte);
  return read;
}

// An address for a log message, without "0x".
std::string FormatPointer(const void* address);

// Applies the byte mask in both directions.
class XorStorage final : public StorageLayer {
 public:
  using StorageLayer::StorageLayer;
  static StoragePtr Create(StoragePtr lower) { return new XorStorage(std::move(lower)); }

  IoResult Read(MutableBytes buffer) override { return ReadAt(buffer, GetPosition()); }
  IoResult ReadAt(MutableBytes buffer, uint64_t offset) override;
  IoResult Write(Bytes bytes) override { return WriteAt(bytes, GetPosition()); }
  IoResult WriteAt(Bytes bytes, uint64_t offset) override;
  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  StorageView GetView() const override;
  ZARQStorageType GetType() const override { return ZARQStorageType::Xor; }
};

// Sums up the plain bytes that pass through it in sequence. When `masked`, the lower storage holds them masked.
class StorageChecksumHelper final : public StorageLayer {
 public:
  using Ptr = boost::intrusive_ptr<StorageChecksumHelper>;

  StorageChecksumHelper(StoragePtr lower, bool masked) : StorageLayer(std::move(lower)), masked_(masked) {}
  static Ptr Create(StoragePtr lower, bool masked = true) {
    return new StorageChecksumHelper(std::move(lower), masked);
  }

  // Begins a sequence at the lower storage's position. `prefix` counts as if it had passed through first.
  void Start(Bytes prefix = {});
  // 0 once a transfer has failed or left the sequence.
  uint32_t GetChecksum() const { return broken_ ? 0 : crc_; }
  // Writes the checksum into the block header at that offset, and keeps the position.
  ZarqResult PatchHeader(uint64_t headerOffset);

  IoResult Read(MutableBytes buffer) override;
  IoResult Write(Bytes bytes) override;
  ZarqResult CopyTo(ZARQStorage& target) const override { return lower_->CopyTo(target); }
  ZarqResult Load(ZARQStorage& source) override { return lower_->Load(source); }
  ZARQStorageType GetType() const override { return ZARQStorageType::Checksum; }

 private:
  void Accumulate(Bytes plain);

  const bool masked_;
  bool broken_ = false;
  uint32_t crc_ = 0;
  uint64_t next_ = 0;
};

}  // namespace corvane::zarq
