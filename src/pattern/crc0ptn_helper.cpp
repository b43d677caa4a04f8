#include "pattern/crc0ptn_helper.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "pattern/crc0ptn_block.h"
#include "support/Result.h"

namespace corvane::zarq {
namespace {

// Leaves the caller's bytes as they are.
IoResult WriteMasked(ZARQStorage& target, Bytes bytes, uint64_t offset) {
  std::array<uint8_t, kPieceSize> masked;
  IoResult total;
  while (total.rc == ZARQ_OK && total.count < bytes.size()) {
    const Bytes piece = bytes.subspan(total.count, std::min(bytes.size() - total.count, masked.size()));
    std::transform(piece.begin(), piece.end(), masked.begin(), Mask);
    const IoResult written = target.WriteAt({masked.data(), piece.size()}, offset + total.count);
    total = {written.rc, total.count + written.count};
  }
  return total;
}

}  // namespace

uint32_t Crc32Update(uint32_t running, Bytes bytes) {
  if (bytes.empty()) return running;  // zlib takes a null pointer as a request for its initial value.
  return ~static_cast<uint32_t>(crc32_z(~running, bytes.data(), bytes.size()));
}

std::string FormatPointer(const void* address) { return fmt::format("{0:016X}", reinterpret_cast<uintptr_t>(address)); }

IoResult XorStorage::ReadAt(MutableBytes buffer, uint64_t offset) {
  return Unmask(lower_->ReadAt(buffer, offset), buffer);
}

IoResult XorStorage::WriteAt(Bytes bytes, uint64_t offset) { return WriteMasked(*lower_, bytes, offset); }

IoResult XorStorage::Peek(MutableBytes buffer, uint64_t offset) const {
  return Unmask(lower_->Peek(buffer, offset), buffer);
}

StorageView XorStorage::GetView() const {
  const StorageView view = lower_->GetView();
  return {view.bytes, Mask(view.mask)};
}

void StorageChecksumHelper::Start(Bytes prefix) {
  broken_ = false;
  crc_ = Crc32Update(0, prefix);
  next_ = GetPosition();
}

ZarqResult StorageChecksumHelper::PatchHeader(uint64_t headerOffset) {
  const uint64_t position = GetPosition();
  const ZarqResult rc = lower_->WriteAt(BytesOf(GetChecksum()), headerOffset + offsetof(PatternBlockHeader, checksum));
  lower_->SeekTo(position);
  return rc;
}

IoResult StorageChecksumHelper::Read(MutableBytes buffer) {
  if (GetPosition() != next_) broken_ = true;
  const IoResult read = lower_->Read(buffer);
  if (read.rc != ZARQ_OK) {
    ZARQ_LOG(Warn, "Read from lower storage is not succeed, checksum failed. rc={0}", read.rc);
    broken_ = true;
    return read;
  }
  if (masked_) Unmask(read, buffer);
  Accumulate(buffer);
  return read;
}

IoResult StorageChecksumHelper::Write(Bytes bytes) {
  if (GetPosition() != next_) {
    ZARQ_LOG(Warn, "Write operation is not in sequence, checksum failed. offset={0}, last={1}", GetPosition(), next_);
    broken_ = true;
  }
  const IoResult written = masked_ ? WriteMasked(*lower_, bytes, GetPosition()) : lower_->Write(bytes);
  if (written.rc != ZARQ_OK) {
    ZARQ_LOG(Error, "write failed, rc={0}", written.rc);
    broken_ = true;
  }
  Accumulate(bytes);
  return written;
}

void StorageChecksumHelper::Accumulate(Bytes plain) {
  if (broken_) return;
  crc_ = Crc32Update(crc_, plain);
  next_ += plain.size();
}

}  // namespace corvane::zarq
