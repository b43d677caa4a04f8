#include "pattern/crc0ptn_bas.h"

#include <algorithm>
#include <array>

#include "pattern/crc0ptn_helper.h"
#include "support/Result.h"

namespace corvane::zarq {
namespace {

constexpr uint8_t kLebMore = 0x80;
constexpr uint8_t kLebValue = 0x7F;
constexpr uint32_t kLebLastShift = 28;

}  // namespace

Leb128::Leb128(uint32_t value) {
  for (; value > kLebValue; value >>= 7) bytes[size++] = static_cast<uint8_t>(value | kLebMore);
  bytes[size++] = static_cast<uint8_t>(value);
}

ZarqResult ReadLeb128(ZARQStorage& source, uint32_t& value, Leb128Overflow overflow) {
  value = 0;
  for (uint32_t shift = 0; shift <= kLebLastShift; shift += 7) {
    uint8_t byte = 0;
    ZARQ_TRY(source.ReadValue(byte));
    if (shift == kLebLastShift && byte > 0x0F && overflow == Leb128Overflow::Refuse) break;
    value |= static_cast<uint32_t>(byte & kLebValue) << shift;
    if ((byte & kLebMore) == 0) return ZARQ_OK;
  }
  return kInvalidLeb128;
}

IoResult BAS_FromFile::Peek(MutableBytes buffer, uint64_t offset) const {
  if (offset > size_) {
    return {
        ZARQ_FAIL(ZARQ_ERR_INVALID_ARGUMENT, Warn, "Cannot read data (offset={0}) from the EOF ({1})", offset, size_)};
  }
  const size_t amount = std::min(buffer.size(), size_ - offset);
  const IoResult read = amount != 0 ? Unmask(lower_->Peek(buffer.first(amount), base_ + offset), buffer) : IoResult{};
  return read.rc != ZARQ_OK ? read : IoResult::OfRead(read.count, buffer.size());
}

StorageView BAS_FromFile::GetView() const {
  const StorageView file = lower_ ? lower_->GetView() : StorageView{};
  if (file.bytes.size() < base_ + size_) return {};
  return {file.bytes.subspan(base_, size_), Mask(file.mask)};
}

FileExtent BAS_FromFile::GetFileExtent() const {
  const FileExtent file = lower_ ? lower_->GetFileExtent() : FileExtent{};
  if (file.file == nullptr || file.size < base_ + size_) return {};
  return {file.file, file.offset + base_, size_, Mask(file.mask)};
}

IoResult BAS_FromFile::Put(Bytes /*bytes*/, uint64_t /*offset*/) {
  return {ZARQ_FAIL(ZARQ_ERR_NOT_SUPPORTED, Warn, "BAS_FromFile only support read operation.")};
}

ZarqResult BAS_FromFile::Resize(uint64_t /*size*/) {
  return ZARQ_FAIL(ZARQ_ERR_NOT_SUPPORTED, Warn, "BAS_FromFile::Resize operation is not supported.");
}

ZarqResult BAS_FromFile::Clone(StoragePtr& /*clone*/) const {
  return ZARQ_FAIL(ZARQ_ERR_NOT_SUPPORTED, Warn, "BAS_FromFile::Clone operation is not supported.");
}

ZarqResult BAS_FromFile::CopyTo(ZARQStorage& target) const {
  ZARQ_TRY(WriteLeb128(size_, target));
  std::array<uint8_t, kPieceSize> buffer;
  for (uint64_t done = 0; done < size_; done += buffer.size()) {
    const MutableBytes piece(buffer.data(), std::min(size_ - done, buffer.size()));
    ZARQ_TRY(Peek(piece, done));
    ZARQ_TRY(target.Write(piece));
  }
  return ZARQ_OK;
}

ZarqResult BAS_FromFile::Load(ZARQStorage& source) {
  uint32_t size = 0;
  StoragePtr file;
  ZARQ_TRY_LOG(ReadLeb128(source, size), Error, "Read number of bytes failed, rc={0}");
  ZARQ_TRY_LOG(source.Clone(file), Error, "Clone storage failed, rc={0}");
  lower_ = std::move(file);
  base_ = source.GetPosition();
  size_ = size;
  ZARQ_TRY_LOG(ReadStorage(source, size_), Error, "read file failed, rc={0}");
  return ZARQ_OK;
}

StoragePtr BAS_FromFile::Through(StoragePtr lower) const {
  const boost::intrusive_ptr<BAS_FromFile> window = new BAS_FromFile;
  window->lower_ = std::move(lower);
  window->base_ = base_;
  window->size_ = size_;
  return window;
}

ZARQStorageMode BAS_FromFile::GetMode() const {
  return lower_ ? lower_->GetMode() & ~kModeWritable : kModeOpen | kModeReadable;
}

IoResult BAS_ByVector::Peek(MutableBytes buffer, uint64_t offset) const {
  if (offset <= GetSize()) return CopyOut(bytes_, buffer, offset);
  ZARQ_LOG(Error, "Read from an invalid file offset, offset={0}, size={1}", offset, GetSize());
  return {ZARQ_ERR_INVALID_ARGUMENT};
}

IoResult BAS_ByVector::Put(Bytes bytes, uint64_t offset) {
  if (offset > GetSize()) {
    ZARQ_LOG(Warn, "cannot write over the EOF. offset={0}, size={1}", offset, GetSize());
    return {ZARQ_ERR_INVALID_ARGUMENT};
  }
  if (const uint64_t end = offset + bytes.size(); end > GetSize() && Resize(end) != ZARQ_OK) {
    ZARQ_LOG(Warn, "vector resize failed, current={0} expected={1}", GetSize(), end);
  }
  const size_t count = std::min(bytes.size(), GetSize() - offset);
  std::copy_n(bytes.begin(), count, bytes_.data() + offset);
  return {count < bytes.size() ? ZARQ_CRC0_SHORT_WRITE : ZARQ_OK, count};
}

ZarqResult BAS_ByVector::Resize(uint64_t size) {
  return CatchOutOfMemory([&] {
    bytes_.resize(size);
    return ZARQ_OK;
  });
}

ZarqResult BAS_ByVector::Clone(StoragePtr& clone) const {
  clone = new BAS_ByVector(bytes_);
  return clone->SeekTo(GetPosition());
}

ZarqResult BAS_ByVector::CopyTo(ZARQStorage& target) const {
  ZARQ_TRY_LOG(WriteLeb128(static_cast<uint32_t>(GetSize()), target), Error, "CopyTo failed, rc={0}");
  ZARQ_TRY_LOG(target.Write(bytes_), Error, "CopyTo failed, rc={0}");
  return ZARQ_OK;
}

ZarqResult BAS_ByVector::Load(ZARQStorage& source) {
  uint32_t size = 0;
  ZARQ_TRY_LOG(ReadLeb128(source, size), Error, "read count failed, rc={0}");
  if (size > source.GetRemaining()) return ZARQ_ERR_END_OF_FILE;
  if (Resize(size) != ZARQ_OK) {
    return ZARQ_FAIL(ZARQ_CRC0_SHORT_WRITE, Warn, "cannot do vector.resize(), current size={0}, expect={1}", GetSize(),
                     size);
  }
  ZARQ_TRY_LOG(source.Read(bytes_), Error, "read data from storage failed, rc={0}");
  return ZARQ_OK;
}

StoragePtr BAS_Factory(BitsArrayKind kind) {
  if (kind == BitsArrayKind::InMemory) return new BAS_ByVector;
  return new BAS_FromFile;
}

}  // namespace corvane::zarq
