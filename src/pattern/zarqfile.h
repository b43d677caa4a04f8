#pragma once

// The storages over a file of the disk: read and written in place, or mapped, and the layers that read and write it in
// large pieces.

#include <memory>

#include "pattern/zarqstorage.h"
#include "platform/Mapping.h"

namespace corvane::zarq {

// The access word of a file: one of the first three, and any of the others. kAccessCreate truncates a file that is
// there; with kCreateNewOnly it fails instead where the name is taken, by anything, a link included.
inline constexpr uint32_t kAccessCreate = 1;
inline constexpr uint32_t kAccessRead = 2;
inline constexpr uint32_t kAccessReadWrite = 3;
inline constexpr uint32_t kShareRead = 0x100;
inline constexpr uint32_t kShareWrite = 0x200;
inline constexpr uint32_t kCreateNewOnly = 0x10000;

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

// What a layer of the two below moves in one system call at most, and holds meanwhile.
inline constexpr size_t kFilePieceSize = size_t{256} * 1024;

// Reads a file in large pieces for a reader of many small fields, such as the walk of a block. A read that the piece
// held is served from it; any other fetches a piece from its offset, up to `end`. A read that no piece can serve
// (beyond `end` or the file's size, larger than a piece), and every read after a piece could not be read whole, goes to
// the file storage below as asked, so that a failure is reported, logged and placed exactly as it would be without this
// layer. Writes are refused; the position is the file storage's. It serves one thread.
class FileReadAhead final : public StorageLayer {
 public:
  // `lower` itself unless it is a file in place: a mapping or bytes in memory gain nothing.
  static StoragePtr Over(StoragePtr lower, uint64_t end = UINT64_MAX, size_t pieceSize = kFilePieceSize);

  IoResult Read(MutableBytes buffer) override { return ReadAt(buffer, GetPosition()); }
  IoResult ReadAt(MutableBytes buffer, uint64_t offset) override;
  IoResult Write(Bytes /*bytes*/) override { return {ZARQ_ERR_NOT_SUPPORTED}; }
  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  ZARQStorageType GetType() const override { return lower_->GetType(); }

 private:
  FileReadAhead(StoragePtr lower, const platform::File& file, uint64_t end, size_t pieceSize)
      : StorageLayer(std::move(lower)), file_(file), end_(end), pieceSize_(pieceSize) {}
  // Whether the piece now holds those bytes.
  bool Fetch(uint64_t offset, size_t size) const;

  const platform::File& file_;
  const uint64_t end_;
  const size_t pieceSize_;
  mutable ByteVector piece_;
  mutable uint64_t pieceOffset_ = 0;
  mutable bool failed_ = false;
};

// Gathers sequential writes into pieces for a writer of many small fields, such as a merge. A write that continues the
// gathered bytes joins them; anything else (a write elsewhere, a read, a seek, a flush) first writes them out. The
// position is that of the bytes gathered, and the storage below has it once they are out. A failure to write them out
// is reported by whatever caused it, and logged by the storage below: a field's failure may so show at a later field.
// What is still gathered goes out when the layer does. It serves one thread.
class FileWriteBehind final : public StorageLayer {
 public:
  explicit FileWriteBehind(StoragePtr lower, size_t pieceSize = kFilePieceSize)
      : StorageLayer(std::move(lower)), pieceSize_(pieceSize) {}
  FileWriteBehind(const FileWriteBehind&) = delete;
  ~FileWriteBehind() override { Drain(); }

  IoResult Read(MutableBytes buffer) override;
  IoResult ReadAt(MutableBytes buffer, uint64_t offset) override;
  IoResult Write(Bytes bytes) override;
  IoResult WriteAt(Bytes bytes, uint64_t offset) override;
  IoResult Peek(MutableBytes buffer, uint64_t offset) const override;
  ZarqResult Flush() override;
  ZarqResult Seek(int64_t offset, SeekOrigin origin) override;
  uint64_t GetSize() const override { return std::max(lower_->GetSize(), GetPosition()); }
  uint64_t GetPosition() const override { return lower_->GetPosition() + gathered_.size(); }
  ZARQStorageType GetType() const override { return lower_->GetType(); }

  // Writes out what is gathered.
  ZarqResult Drain();

 private:
  const size_t pieceSize_;
  ByteVector gathered_;
};

}  // namespace corvane::zarq
