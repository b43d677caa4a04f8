#pragma once

// The interface through which every byte of a pattern, a package or the cache file (docs/formats.md#blocks) is read
// and written.
//
// Out-parameters throughout this folder: an object that a function gives through one changes only on success, unless
// the function says what it holds after a failure.

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>

#include "platform/Bytes.h"
#include "zarq/ZARQHdler.h"

namespace corvane::platform {
class File;
}  // namespace corvane::platform

namespace corvane::zarq {

// Base of the objects held by boost::intrusive_ptr. References may pass between threads.
class IRefCounter {
 public:
  IRefCounter() = default;
  IRefCounter(const IRefCounter&) = delete;
  IRefCounter& operator=(const IRefCounter&) = delete;
  virtual ~IRefCounter() = default;

  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

  friend void intrusive_ptr_add_ref(const IRefCounter* object) { object->AddRef(); }
  friend void intrusive_ptr_release(const IRefCounter* object) { object->Release(); }

 private:
  mutable std::atomic<uint32_t> count_ = 0;
};

enum class ZARQStorageType : uint32_t {
  NativeFile = 0x100001,
  Dummy = 0x100002,
  BitsFromFile = 0x200001,
  Checksum = 0x200002,
  Xor = 0x200003,
  BitsByVector = 0x8100001,
  MemoryMappedFile = 0x8200001,
};

using ZARQStorageMode = uint32_t;
inline constexpr ZARQStorageMode kModeReadable = 1;
inline constexpr ZARQStorageMode kModeWritable = 2;
inline constexpr ZARQStorageMode kModeOpen = 4;
inline constexpr ZARQStorageMode kModeInMemory = 8;

enum class SeekOrigin : uint32_t { Start, Current, End };

// The code of a transfer, and the bytes that it moved whatever the code.
struct IoResult {
  // ZARQ_ERR_END_OF_FILE unless all that was wanted has arrived.
  static IoResult OfRead(size_t count, size_t wanted) {
    return {count < wanted ? ZARQ_ERR_END_OF_FILE : ZARQ_OK, count};
  }

  operator ZarqResult() const { return rc; }  // NOLINT(google-explicit-constructor)

  ZarqResult rc = ZARQ_OK;
  size_t count = 0;
};

// A storage's content where it lies in memory, each byte still to be combined with `mask`.
struct StorageView {
  Bytes bytes;
  uint8_t mask = 0;
};

// Where a storage's content lies in an open file, each byte still to be combined with `mask`: a look-up reads it there
// in one call, past the layers between. The file lives as long as the storage.
struct FileExtent {
  const platform::File* file = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t mask = 0;
};

class ZARQStorage;
using StoragePtr = boost::intrusive_ptr<ZARQStorage>;

// Any number of threads may use the const operations at once; the others serve one thread, and whoever needs a position
// of their own makes a clone. What a storage cannot do answers ZARQ_ERR_NOT_SUPPORTED.
class ZARQStorage : public IRefCounter {
 public:
  // All four leave the position behind the bytes that they moved.
  virtual IoResult Read(MutableBytes buffer) = 0;
  virtual IoResult ReadAt(MutableBytes /*buffer*/, uint64_t /*offset*/) { return {ZARQ_ERR_NOT_SUPPORTED}; }
  virtual IoResult Write(Bytes bytes) = 0;
  virtual IoResult WriteAt(Bytes /*bytes*/, uint64_t /*offset*/) { return {ZARQ_ERR_NOT_SUPPORTED}; }

  virtual ZarqResult Flush() { return ZARQ_OK; }
  // Not beyond the size.
  virtual ZarqResult Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual uint64_t GetSize() const = 0;
  virtual ZarqResult Resize(uint64_t /*size*/) { return ZARQ_ERR_NOT_SUPPORTED; }
  virtual void Reserve(uint64_t /*capacity*/) {}
  virtual uint64_t GetCapacity() const { return GetSize(); }
  virtual ZarqResult Clone(StoragePtr& /*clone*/) const { return ZARQ_ERR_NOT_SUPPORTED; }

  // Write and read the content as a serialised bits array, at the other storage's position.
  virtual ZarqResult CopyTo(ZARQStorage& /*target*/) const { return ZARQ_ERR_NOT_SUPPORTED; }
  virtual ZarqResult Load(ZARQStorage& /*source*/) { return ZARQ_ERR_NOT_SUPPORTED; }

  virtual ZARQStorageType GetType() const = 0;
  virtual StoragePtr GetLowerStorage() const { return nullptr; }
  virtual ZARQStorageMode GetMode() const = 0;

  virtual uint64_t GetPosition() const = 0;
  // ReadAt that leaves the position alone: how look-ups read a published table.
  virtual IoResult Peek(MutableBytes /*buffer*/, uint64_t /*offset*/) const { return {ZARQ_ERR_NOT_SUPPORTED}; }
  // Empty unless the content lies in memory. Valid until the storage changes.
  virtual StorageView GetView() const { return {}; }
  // Empty unless the content is read from a file. Valid until the storage changes.
  virtual FileExtent GetFileExtent() const { return {}; }

  ZarqResult SeekTo(uint64_t position) { return Seek(static_cast<int64_t>(position), SeekOrigin::Start); }
  uint64_t GetRemaining() const { return GetSize() - GetPosition(); }
  ZarqResult ReadValue(Plain auto& value) { return Read(MutableBytesOf(value)); }
  ZarqResult WriteValue(const Plain auto& value) { return Write(BytesOf(value)); }
};

// Base of the storages that keep a position of their own: they need only Peek and, to be writable, Put.
class PositionedStorage : public ZARQStorage {
 public:
  IoResult Read(MutableBytes buffer) override { return ReadAt(buffer, position_); }
  IoResult ReadAt(MutableBytes buffer, uint64_t offset) override { return MoveBehind(Peek(buffer, offset), offset); }
  IoResult Write(Bytes bytes) override { return WriteAt(bytes, position_); }
  IoResult WriteAt(Bytes bytes, uint64_t offset) override { return MoveBehind(Put(bytes, offset), offset); }
  ZarqResult Seek(int64_t offset, SeekOrigin origin) override;
  uint64_t GetPosition() const override { return position_; }

 protected:
  virtual IoResult Put(Bytes /*bytes*/, uint64_t /*offset*/) { return {ZARQ_ERR_NOT_SUPPORTED}; }
  IoResult MoveBehind(IoResult transfer, uint64_t offset);
  // Peek for content in memory. `offset` must not lie beyond it.
  static IoResult CopyOut(Bytes content, MutableBytes buffer, uint64_t offset);

 private:
  uint64_t position_ = 0;
};

// A storage over another one, to which it passes all that it does not change. Its clone is a clone of that storage.
class StorageLayer : public ZARQStorage {
 public:
  explicit StorageLayer(StoragePtr lower) : lower_(std::move(lower)) {}

  ZarqResult Flush() override { return lower_->Flush(); }
  ZarqResult Seek(int64_t offset, SeekOrigin origin) override { return lower_->Seek(offset, origin); }
  uint64_t GetSize() const override { return lower_->GetSize(); }
  ZarqResult Resize(uint64_t size) override { return lower_->Resize(size); }
  void Reserve(uint64_t capacity) override { lower_->Reserve(capacity); }
  uint64_t GetCapacity() const override { return lower_->GetCapacity(); }
  ZarqResult Clone(StoragePtr& clone) const override { return lower_->Clone(clone); }
  StoragePtr GetLowerStorage() const override { return lower_; }
  ZARQStorageMode GetMode() const override { return lower_->GetMode(); }
  uint64_t GetPosition() const override { return lower_->GetPosition(); }

 protected:
  const StoragePtr lower_;
};

// Counts the bytes written to it and keeps none: tells a block's length before the block is written.
class DummyStorage final : public PositionedStorage {
 public:
  static StoragePtr Create() { return new DummyStorage; }

  IoResult Read(MutableBytes buffer) override;
  IoResult ReadAt(MutableBytes /*buffer*/, uint64_t /*offset*/) override { return {}; }
  IoResult Write(Bytes bytes) override;
  IoResult WriteAt(Bytes /*bytes*/, uint64_t /*offset*/) override { return {}; }
  uint64_t GetSize() const override { return size_; }
  ZARQStorageType GetType() const override { return ZARQStorageType::Dummy; }
  ZARQStorageMode GetMode() const override { return kModeOpen | kModeReadable | kModeWritable; }

 private:
  uint64_t size_ = 0;
};

// Bulk transfers go in pieces of this size: few system calls, and still modest for the stack of a host's thread.
inline constexpr size_t kPieceSize = size_t{16} * 1024;

// Reads and drops `length` bytes, so that a checksum layer sees them.
ZarqResult ReadStorage(ZARQStorage& source, uint64_t length);

// What a copy moves in one read and one write.
inline constexpr size_t kCopyPieceSize = size_t{256} * 1024;

IoResult CopyStorageRange(const StoragePtr& source, uint64_t sourceOffset, uint64_t length, const StoragePtr& target,
                          uint64_t targetOffset);

}  // namespace corvane::zarq
