#include "pattern/zarqfile.h"

#include "support/Result.h"

namespace corvane::zarq {
namespace {

platform::Sharing SharingOf(uint32_t access) {
  if ((access & kShareRead) == 0) return platform::Sharing::None;
  return (access & kShareWrite) != 0 ? platform::Sharing::All : platform::Sharing::Read;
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
                      kind == kAccessCreate ? platform::Creation::CreateAlways : platform::Creation::OpenExisting,
                      SharingOf(access), permissions);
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

}  // namespace corvane::zarq
