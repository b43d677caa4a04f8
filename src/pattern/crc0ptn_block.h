#pragma once

// The frame of a block (docs/formats.md#blocks), shared by pattern files, update packages and "cache.dat": a plain
// header, then a masked payload. The checksum covers the header, with its checksum word 0, and the plain payload.

#include "pattern/crc0ptn_helper.h"
#include "support/Log.h"

namespace corvane::zarq {

enum class PatternBlockTag : uint32_t {
  Sentinel = 0,                 // in memory only: ends the list of a file that was walked to its end
  Full = 0x4C4C5546,            // "FULL"
  Diff = 0x46464944,            // "DIFF"
  Cache = 0x4341434C,           // "LCAC"
  Table = 0x444C4254,           // "TBLD"
  FullMergeMark = 0x474D4746,   // "FGMG"
  CachePurgeMark = 0x47555043,  // "CPUG"
};

struct PatternBlockHeader {
  PatternBlockTag tag = PatternBlockTag::Sentinel;
  uint32_t length = 0;  // of the payload
  uint32_t checksum = 0;
};

// The start of a FULL or DIFF payload.
#pragma pack(push, 4)
struct PatternContentHeader {
  uint32_t checksum = 0;  // of the whole pattern at `version`
  uint64_t baseVersion = 0;
  uint64_t version = 0;
};
#pragma pack(pop)

static_assert(sizeof(PatternBlockHeader) == 12 && sizeof(PatternContentHeader) == 20);

// The host asks for versions and reads them in 32 bits, so that no pattern it could have asked for is later than this.
// A server or a file that speaks of a later one is not believed.
inline constexpr uint64_t kMaxPatternVersion = UINT32_MAX;

// Whether a failure is the fault of the bytes read, rather than of the disk or the memory.
bool IsDamagedContent(ZarqResult rc);

// Reads one block at the storage's position: from a file in place, its payload in large pieces.
class BlockReader {
 public:
  explicit BlockReader(const StoragePtr& source) : source_(source), payload_(StorageChecksumHelper::Create(source)) {}

  ZarqResult ReadHeader();
  ZARQStorage& Payload() { return *payload_; }

  const PatternBlockHeader& GetHeader() const { return header_; }
  uint64_t GetBytesRead() const { return payload_->GetPosition() - payloadOffset_; }
  // Of the block as its header tells it, once the header has been read.
  uint64_t GetEnd() const { return payloadOffset_ + header_.length; }
  uint32_t GetChecksum() const { return payload_->GetChecksum(); }
  // After the payload has been read: its length first, then its checksum.
  ZarqResult Verify(log::LogSeverity severity) const;

 private:
  StoragePtr source_;
  StorageChecksumHelper::Ptr payload_;
  PatternBlockHeader header_;
  uint64_t payloadOffset_ = 0;
};

// Writes one block at the storage's position. Until it is finished, no reader accepts it.
class BlockWriter {
 public:
  explicit BlockWriter(const StoragePtr& output)
      : payload_(StorageChecksumHelper::Create(output)), headerOffset_(output->GetPosition()) {}

  ZarqResult WriteHeader(PatternBlockTag tag, uint64_t payloadLength);
  ZARQStorage& Payload() { return *payload_; }
  ZarqResult Finish() { return payload_->PatchHeader(headerOffset_); }

 private:
  StorageChecksumHelper::Ptr payload_;
  uint64_t headerOffset_;
};

}  // namespace corvane::zarq
