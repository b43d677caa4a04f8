#include "pattern/crc0ptn_block.h"

#include "pattern/crc0ptn_bas.h"
#include "pattern/zarqfile.h"
#include "support/Result.h"

namespace corvane::zarq {

bool IsDamagedContent(ZarqResult rc) {
  return rc == ZARQ_ERR_CHECKSUM || rc == ZARQ_ERR_FILE_FORMAT || rc == ZARQ_ERR_VERSION_SEQUENCE ||
         rc == ZARQ_ERR_END_OF_FILE || rc == ZARQ_CRC0_NO_MAIN_TABLE || rc == kInvalidLeb128;
}

ZarqResult BlockReader::ReadHeader() {
  ZARQ_TRY(source_->ReadValue(header_));
  payloadOffset_ = source_->GetPosition();
  payload_ = StorageChecksumHelper::Create(FileReadAhead::Over(source_, GetEnd()));
  payload_->Start(BytesOf(PatternBlockHeader{header_.tag, header_.length}));
  return ZARQ_OK;
}

ZarqResult BlockReader::Verify(log::LogSeverity severity) const {
  if (GetBytesRead() != header_.length) {
    ZARQ_LOG_AT(severity, "Invalid file format, expected length={0}, actual={1}", header_.length, GetBytesRead());
    return ZARQ_ERR_FILE_FORMAT;
  }
  if (GetChecksum() != header_.checksum) {
    ZARQ_LOG_AT(severity, "Invalid file checksum, expected=0x{0:04x}, actual=0x{1:04x}", header_.checksum,
                GetChecksum());
    return ZARQ_ERR_CHECKSUM;
  }
  return ZARQ_OK;
}

ZarqResult BlockWriter::WriteHeader(PatternBlockTag tag, uint64_t payloadLength) {
  if (payloadLength > INT32_MAX) return ZARQ_CRC0_OUT_OF_RANGE;
  const PatternBlockHeader header{tag, static_cast<uint32_t>(payloadLength)};
  ZARQ_TRY(payload_->GetLowerStorage()->WriteValue(header));
  payload_->Start(BytesOf(header));
  return ZARQ_OK;
}

}  // namespace corvane::zarq
