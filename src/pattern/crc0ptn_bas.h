#pragma once

// The storages under a bits array: the "array" of docs/formats.md#blocks. Serialised, each is a LEB128 byte count
// followed by the bytes.

#include "pattern/zarqstorage.h"

namespace corvane::zarq {

// The setting "BAS": where the values of a loaded pattern stay. Any other number counts as InFile.
enum class BitsArrayKind : uint32_t { InFile = 1, Mapped = 2, InMemory = 3 };

// A count that goes on beyond five bytes.
inline constexpr ZarqResult kInvalidLeb128 = 0xFFFFFFFF;

struct Leb128 {
  explicit Leb128(uint32_t value);
  Bytes GetBytes() const { return {bytes, size}; }

  uint8_t bytes[5] = {};
  size_t size = 0;
};

inline ZarqResult WriteLeb128(uint32_t value, ZARQStorage& target) { return target.Write(Leb128(value).GetBytes()); }

// What becomes of bits beyond the 32nd.
enum class Leb128Overflow { Drop, Refuse };
ZarqResult ReadLeb128(ZARQStorage& source, uint32_t& value, Leb128Overflow overflow = Leb128Overflow::Drop);

// A read-only window on the masked bytes of a file, which it unmasks itself: a look-up then passes one layer less. It
// keeps the file open.
class BAS_FromFile final : public PositionedStorage {
 public:
  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  StorageView GetView() const override;
  FileExtent GetFileExtent() const override;
  uint64_t GetSize() const override { return size_; }
  ZarqResult Resize(uint64_t size) override;
  ZarqResult Clone(StoragePtr& clone) const override;
  ZarqResult CopyTo(ZARQStorage& target) const override;
  // `source` is a layer that unmasks the file.
  ZarqResult Load(ZARQStorage& source) override;
  ZARQStorageType GetType() const override { return ZARQStorageType::BitsFromFile; }
  StoragePtr GetLowerStorage() const override { return lower_; }
  ZARQStorageMode GetMode() const override;

  // The same window, read through `lower`, a layer over the storage that this one reads.
  StoragePtr Through(StoragePtr lower) const;

 private:
  IoResult Put(Bytes bytes, uint64_t offset) override;

  StoragePtr lower_;
  uint64_t base_ = 0;
  uint32_t size_ = 0;
};

// Bytes in memory.
class BAS_ByVector final : public PositionedStorage {
 public:
  explicit BAS_ByVector(ByteVector bytes = {}) : bytes_(std::move(bytes)) {}

  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  StorageView GetView() const override { return {bytes_}; }
  uint64_t GetSize() const override { return bytes_.size(); }
  ZarqResult Resize(uint64_t size) override;
  void Reserve(uint64_t capacity) override { bytes_.reserve(capacity); }
  uint64_t GetCapacity() const override { return bytes_.capacity(); }
  ZarqResult Clone(StoragePtr& clone) const override;
  ZarqResult CopyTo(ZARQStorage& target) const override;
  ZarqResult Load(ZARQStorage& source) override;
  ZARQStorageType GetType() const override { return ZARQStorageType::BitsByVector; }
  ZARQStorageMode GetMode() const override { return kModeOpen | kModeReadable | kModeWritable | kModeInMemory; }

 private:
  IoResult Put(Bytes bytes, uint64_t offset) override;

  ByteVector bytes_;
};

StoragePtr BAS_Factory(BitsArrayKind kind);

}  // namespace corvane::zarq
