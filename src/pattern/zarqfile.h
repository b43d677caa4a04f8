#pragma once

// The storages over a file of the disk: read and written in place, or mapped.

#include <memory>

#include "pattern/zarqstorage.h"
#include "platform/Mapping.h"

namespace corvane::zarq {

// The access word of a file: one of the first three, and any of the others.
inline constexpr uint32_t kAccessCreate = 1;
inline constexpr uint32_t kAccessRead = 2;
inline constexpr uint32_t kAccessReadWrite = 3;
inline constexpr uint32_t kShareRead = 0x100;
inline constexpr uint32_t kShareWrite = 0x200;

class ZARQNativeFile;
using NativeFilePtr = boost::intrusive_ptr<ZARQNativeFile>;

// An open file. It is closed when the last clone goes.
class ZARQNativeFile final : public PositionedStorage {
 public:
  // `holder` changes only on success. A file that is created gets `permissions`: by default those of a pattern, which
  // other users may read.
  static ZarqResult Create(const Path& path, uint32_t access, NativeFilePtr& holder,
                           uint32_t permissions = platform::File::kReadableByAll);

  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  // Returns when both the content and the name are on the disk.
  ZarqResult Flush() override;
  uint64_t GetSize() const override { return data_->size; }
  ZarqResult Resize(uint64_t size) override;
  uint64_t GetCapacity() const override { return 0; }
  ZarqResult Clone(StoragePtr& clone) const override;
  ZARQStorageType GetType() const override { return ZARQStorageType::NativeFile; }
  ZARQStorageMode GetMode() const override { return data_->mode; }
  FileExtent GetFileExtent() const override { return {&data_->file, 0, GetSize()}; }

  const platform::File& GetHandle() const { return data_->file; }
  const Path& GetFileName() const { return data_->path; }

 private:
  struct FileData {
    platform::File file;
    std::atomic<uint64_t> size;  // An update appends while look-ups read.
    Path path;
    ZARQStorageMode mode = 0;
  };

  explicit ZARQNativeFile(std::shared_ptr<FileData> data) : data_(std::move(data)) {}
  IoResult Put(Bytes bytes, uint64_t offset) override;

  std::shared_ptr<FileData> data_;
};

// A read-only mapping of a file as it was when mapped. Whoever cuts the file must know that nobody reads what goes.
class ZARQMemoryMappedFile final : public PositionedStorage {
 public:
  // `holder` changes only on success.
  static ZarqResult Create(const NativeFilePtr& file, StoragePtr& holder);

  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  StorageView GetView() const override { return {mapping_.GetBytes()}; }
  uint64_t GetSize() const override { return mapping_.GetBytes().size(); }
  ZarqResult Clone(StoragePtr& clone) const override;
  ZARQStorageType GetType() const override { return ZARQStorageType::MemoryMappedFile; }
  StoragePtr GetLowerStorage() const override { return file_; }
  ZARQStorageMode GetMode() const override { return kModeOpen | kModeReadable | kModeInMemory; }

 private:
  ZARQMemoryMappedFile(NativeFilePtr file, platform::Mapping mapping)
      : file_(std::move(file)), mapping_(std::move(mapping)) {}

  NativeFilePtr file_;
  platform::Mapping mapping_;
};

}  // namespace corvane::zarq
