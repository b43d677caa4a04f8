#include "pattern/zarqstorage.h"

#include <algorithm>
#include <array>

#include "support/Result.h"

namespace corvane::zarq {

void IRefCounter::Release() const {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

ZarqResult PositionedStorage::Seek(int64_t offset, SeekOrigin origin) {
  auto target = static_cast<uint64_t>(offset);
  switch (origin) {
    case SeekOrigin::Start: break;
    case SeekOrigin::Current: target += position_; break;
    case SeekOrigin::End: target += GetSize(); break;
    default: return ZARQ_ERR_INVALID_ARGUMENT;
  }
  if (target > GetSize()) return ZARQ_CRC0_OUT_OF_RANGE;  // So is one before the start, having wrapped.
  position_ = target;
  return ZARQ_OK;
}

IoResult PositionedStorage::MoveBehind(IoResult transfer, uint64_t offset) {
  if (transfer.count != 0) position_ = offset + transfer.count;
  return transfer;
}

IoResult PositionedStorage::CopyOut(Bytes content, MutableBytes buffer, uint64_t offset) {
  const size_t count = std::min(buffer.size(), content.size() - offset);
  std::copy_n(content.subspan(offset).begin(), count, buffer.begin());
  return IoResult::OfRead(count, buffer.size());
}

IoResult DummyStorage::Read(MutableBytes buffer) {
  return IoResult::OfRead(std::min(buffer.size(), GetRemaining()), buffer.size());
}

IoResult DummyStorage::Write(Bytes bytes) {
  size_ = std::max(size_, GetPosition() + bytes.size());
  return MoveBehind({ZARQ_OK, bytes.size()}, GetPosition());
}

ZarqResult ReadStorage(ZARQStorage& source, uint64_t length) {
  std::array<uint8_t, kPieceSize> piece;
  for (uint64_t done = 0; done < length; done += piece.size()) {
    ZARQ_TRY_LOG(source.Read({piece.data(), std::min(length - done, piece.size())}), Error,
                 "storage read failed, rc={0}");
  }
  return ZARQ_OK;
}

IoResult CopyStorageRange(const StoragePtr& source, uint64_t sourceOffset, uint64_t length, const StoragePtr& target,
                          uint64_t targetOffset) {
  if (!source || !target) return {ZARQ_ERR_INVALID_ARGUMENT};
  ByteVector buffer(std::min<uint64_t>(length, kCopyPieceSize));
  uint64_t done = 0;
  while (done < length) {
    const MutableBytes piece(buffer.data(), std::min(length - done, buffer.size()));
    if (const ZarqResult rc = source->Peek(piece, sourceOffset + done); rc != ZARQ_OK) {
      ZARQ_LOG(Error, "read from source storage failed, offset={0} rc={1}", sourceOffset + done, rc);
      return {rc, done};
    }
    if (const IoResult written = target->WriteAt(piece, targetOffset + done); written.rc != ZARQ_OK) {
      ZARQ_LOG(Error, "write to output storage failed, offset={0}, rc={1}", targetOffset + done, written.rc);
      return {written.rc, done + written.count};
    }
    done += piece.size();
  }
  return {ZARQ_OK, done};
}

}  // namespace corvane::zarq
