#include "pattern/zarqfile.h"

#include <algorithm>

#include "support/Result.h"

namespace corvane::zarq {
namespace {

platform::Sharing SharingOf(uint32_t access) {
  if ((access & kShareRead) == 0) return platform::Sharing::None;
  return (access & kShareWrite) != 0 ? platform::Sharing::All : platform::Sharing::Read;
}

platform::Creation CreationOf(uint32_t access) {
  if ((access & 0xFF) != kAccessCreate) return platform::Creation::OpenExisting;
  return (access & kCreateNewOnly) != 0 ? platform::Creation::CreateNew : platform::Creation::CreateAlways;
}

IoResult RefuseRead(uint64_t offset, uint64_t size) {
  return {ZARQ_FAIL(ZARQ_ERR_INVALID_ARGUMENT, Warn, "read over the EOF, offset={0}, size={1}", offset, size)};
}

}  // namespace

ZarqResult ZARQNativeFile::Create(const Path& path, uint32_t access, NativeFilePtr& holder, uint32_t permissions) {
  const uint32_t kind = access & 0xFF;
  if (kind != kAccessCreate && kind != kAccessRead && kind != kAccessReadWrite) return ZARQ_ERR_INVALID_ARGUMENT;

  auto data = std::make_shared<FileData>();
  std::error_code error =
      data->file.Open(path, kind == kAccessRead ? platform::Access::Read : platform::Access::ReadWrite,
                      CreationOf(access), SharingOf(access), permissions);
  // A file of unknown size must not pass for an empty one, which would be deleted as damaged.
  const std::optional<uint64_t> size = error ? std::nullopt : data->file.Size();
  if (!size) {
    if (!error) error = platform::LastError();
    return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "CreateFileW failed, last error={0}, file={1}", error.value(),
                     path.native());
  }
  data->size = *size;
  data->path = path;
  data->mode = kModeOpen | kModeReadable | (kind != kAccessRead ? kModeWritable : 0);
  holder = new ZARQNativeFile(std::move(data));
  return ZARQ_OK;
}

IoResult ZARQNativeFile::Peek(MutableBytes buffer, uint64_t offset) const {
  const uint64_t size = GetSize();
  if (offset > size) return RefuseRead(offset, size);
  const platform::Transfer read = data_->file.ReadAt(buffer.first(std::min(buffer.size(), size - offset)), offset);
  if (read.error) {
    return {ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "read file failed, last error={0}", read.error.value()), read.count};
  }
  return IoResult::OfRead(read.count, buffer.size());
}

IoResult ZARQNativeFile::Put(Bytes bytes, uint64_t offset) {
  if ((GetMode() & kModeWritable) == 0) {
    return {ZARQ_FAIL(ZARQ_CRC0_NOT_WRITABLE, Error, "storage is not writable, storage mode = {0:04x}", GetMode())};
  }
  if (offset > GetSize()) {
    return {ZARQ_FAIL(ZARQ_ERR_INVALID_ARGUMENT, Warn, "write over the EOF, offset={0}, size={1}", offset, GetSize())};
  }
  const platform::Transfer written = data_->file.WriteAt(bytes, offset);
  data_->size = std::max(GetSize(), offset + written.count);
  if (written.error) {
    ZARQ_LOG(Error, "write file failed, last error={0}", written.error.value());
    return {ZARQ_ERR_SYSTEM, written.count};
  }
  return {written.count < bytes.size() ? ZARQ_CRC0_SHORT_WRITE : ZARQ_OK, written.count};
}

ZarqResult ZARQNativeFile::Flush() {
  std::error_code error = data_->file.Flush();
  if (!error) error = platform::FlushName(data_->path);
  return error ? ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "flush file buffer failed, last error={0}", error.value()) : ZARQ_OK;
}

ZarqResult ZARQNativeFile::Resize(uint64_t size) {
  if ((GetMode() & kModeWritable) == 0) {
    return ZARQ_FAIL(ZARQ_CRC0_NOT_WRITABLE, Error, "storage is not writable, cannot be resize. storage mode = {0:04x}",
                     GetMode());
  }
  if (size == GetSize()) return ZARQ_OK;
  if (const std::error_code error = data_->file.Resize(size)) {
    return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "Resize failed, new size={0}, last error={1}", size, error.value());
  }
  data_->size = size;
  return ZARQ_OK;
}

ZarqResult ZARQNativeFile::Clone(StoragePtr& clone) const {
  clone = new ZARQNativeFile(data_);
  return ZARQ_OK;
}

ZarqResult ZARQMemoryMappedFile::Create(const NativeFilePtr& file, StoragePtr& holder) {
  if (!file) return ZARQ_ERR_INVALID_ARGUMENT;
  platform::Mapping mapping;
  if (const std::error_code error = mapping.Map(file->GetHandle(), platform::Access::Read)) {
    return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "memory-mapped file create failed, last error={0}", error.value());
  }
  holder = new ZARQMemoryMappedFile(file, std::move(mapping));
  return ZARQ_OK;
}

IoResult ZARQMemoryMappedFile::Peek(MutableBytes buffer, uint64_t offset) const {
  return offset > GetSize() ? RefuseRead(offset, GetSize()) : CopyOut(mapping_.GetBytes(), buffer, offset);
}

ZarqResult ZARQMemoryMappedFile::Clone(StoragePtr& clone) const {
  clone = new ZARQMemoryMappedFile(file_, mapping_);
  return ZARQ_OK;
}

StoragePtr FileReadAhead::Over(StoragePtr lower, uint64_t end, size_t pieceSize) {
  const FileExtent extent = lower->GetFileExtent();
  // Only a file storage's own extent begins at its first byte and is plain.
  if (extent.file == nullptr || extent.offset != 0 || extent.mask != 0) return lower;
  return new FileReadAhead(std::move(lower), *extent.file, end, pieceSize);
}

IoResult FileReadAhead::ReadAt(MutableBytes buffer, uint64_t offset) {
  const IoResult read = Peek(buffer, offset);
  if (read.count != 0) lower_->SeekTo(offset + read.count);
  return read;
}

IoResult FileReadAhead::Peek(MutableBytes buffer, uint64_t offset) const {
  const bool held = offset >= pieceOffset_ && offset + buffer.size() <= pieceOffset_ + piece_.size();
  if (buffer.empty() || (!held && !Fetch(offset, buffer.size()))) return lower_->Peek(buffer, offset);
  std::copy_n(&piece_[offset - pieceOffset_], buffer.size(), buffer.begin());
  return {ZARQ_OK, buffer.size()};
}

bool FileReadAhead::Fetch(uint64_t offset, size_t size) const {
  const uint64_t reach = std::min(end_, GetSize());
  if (failed_ || size > pieceSize_ || offset > reach || size > reach - offset) return false;
  piece_.resize(std::min<uint64_t>(pieceSize_, reach - offset));
  pieceOffset_ = offset;
  const platform::Transfer read = file_.ReadAt(piece_, offset);
  failed_ = read.error || read.count != piece_.size();
  if (failed_) piece_ = ByteVector();
  return !failed_;
}

IoResult FileWriteBehind::Read(MutableBytes buffer) {
  const ZarqResult rc = Drain();
  return rc != ZARQ_OK ? IoResult{rc} : lower_->Read(buffer);
}

IoResult FileWriteBehind::ReadAt(MutableBytes buffer, uint64_t offset) {
  const ZarqResult rc = Drain();
  return rc != ZARQ_OK ? IoResult{rc} : lower_->ReadAt(buffer, offset);
}

IoResult FileWriteBehind::Peek(MutableBytes buffer, uint64_t offset) const {
  if (!gathered_.empty()) return {ZARQ_ERR_NOT_SUPPORTED};  // What the file holds is not yet all there is.
  return lower_->Peek(buffer, offset);
}

IoResult FileWriteBehind::Write(Bytes bytes) {
  if (gathered_.size() + bytes.size() > pieceSize_) {
    if (const ZarqResult rc = Drain(); rc != ZARQ_OK) return {rc};
    if (bytes.size() >= pieceSize_) return lower_->Write(bytes);
  }
  if (gathered_.capacity() < pieceSize_) gathered_.reserve(pieceSize_);
  gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
  return {ZARQ_OK, bytes.size()};
}

IoResult FileWriteBehind::WriteAt(Bytes bytes, uint64_t offset) {
  if (offset == GetPosition()) return Write(bytes);
  const ZarqResult rc = Drain();
  return rc != ZARQ_OK ? IoResult{rc} : lower_->WriteAt(bytes, offset);
}

ZarqResult FileWriteBehind::Flush() {
  ZARQ_TRY(Drain());
  return lower_->Flush();
}

ZarqResult FileWriteBehind::Seek(int64_t offset, SeekOrigin origin) {
  ZARQ_TRY(Drain());
  return lower_->Seek(offset, origin);
}

ZarqResult FileWriteBehind::Drain() {
  if (gathered_.empty()) return ZARQ_OK;
  const IoResult written = lower_->Write(gathered_);
  gathered_.clear();
  return written.rc;
}

}  // namespace corvane::zarq
