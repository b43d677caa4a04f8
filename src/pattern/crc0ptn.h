#pragma once

// A pattern: "crcz.ptn" or "crcznew.ptn" (docs/formats.md#blocks), its main and diff tables, and its file.

#include <string_view>

#include "pattern/crc0dtbl.h"
#include "pattern/crc0mtbl.h"
#include "pattern/zarqfile.h"
#include "support/AtomicShared.h"

namespace corvane::zarq {

inline constexpr std::string_view kPatternFileName = "crcz.ptn";
// Holds a newer pattern until it has been copied into the pattern file.
inline constexpr std::string_view kNewPatternFileName = "crcznew.ptn";

// How a pattern file is read.
inline constexpr uint32_t kReadClientMode = 1;        // keep what is sound, and cut off what is damaged
inline constexpr uint32_t kReadMerge = 2;             // carry out a full-merge mark, into the new pattern file
inline constexpr uint32_t kReadRequireMainTable = 4;  // fail without a FULL block

// The two tables as they were at one moment. Either may be null.
struct PatternTables {
  LookupResult Lookup(const CrcKey& key) const {
    const LookupResult changed = diff ? diff->Lookup(key) : LookupResult{};
    return changed.membership == Membership::Unknown && main ? main->Lookup(key) : changed;
  }
  // Ascending. Where the main table's values cannot all be read, it holds those read before the failure.
  std::vector<uint32_t> GetCrcsOf(const CategoryKey& category) const;

  MainTablePtr main;
  DiffTablePtr diff;
};

// A loaded pattern and its file. Any thread may use the tables, but only while it holds the pattern: the file under
// them is rewritten once nobody does. All else is for the one thread that loads or updates.
class Crc0Pattern {
 public:
  explicit Crc0Pattern(BitsArrayKind readMode) : readMode_(readMode) {}

  // Null while the pattern has no table.
  std::shared_ptr<const PatternTables> GetTables() const { return tables_.Load(); }
  // The same without a copy of the pointer, for the section's thread while the section lasts.
  const PatternTables* PeekTables(ReadSection& section) const { return tables_.Peek(section); }
  MainTablePtr GetMainTable() const;
  DiffTablePtr GetDiffTable() const;
  // 0 without a table.
  uint64_t GetVersion() const;

  ZarqResult Open(const Path& path, uint32_t flags);
  // Succeeds as long as it gets one table.
  ZarqResult ReadClientMode(const NativeFilePtr& file, uint32_t flags);
  // Fails at the first block that it cannot read, and changes no file.
  ZarqResult ReadServerMode(const NativeFilePtr& file);
  // Gives a pattern without tables an empty file.
  ZarqResult CreatePatternFile(const Path& path);
  void Clear();

  // Overwrites this pattern's file with the other's content, flushes it and reads it. Nobody else may hold this
  // pattern.
  ZarqResult CopyFrom(const Crc0Pattern& other);
  void SetDiffTable(DiffTablePtr diff) { SetTables({GetMainTable(), std::move(diff)}); }

  const NativeFilePtr& GetPatternFile() const { return file_; }
  // The offset behind the last block that the tables cover.
  uint64_t GetDataEnd() const { return dataEnd_; }
  void SetDataEnd(uint64_t dataEnd) { dataEnd_ = dataEnd; }
  // Whether the disk or the memory failed the last read, so that the file may hold more than the tables show.
  bool WasReadInterrupted() const { return readInterrupted_; }

 private:
  void SetTables(PatternTables tables);

  AtomicShared<const PatternTables> tables_;
  NativeFilePtr file_;
  uint64_t dataEnd_ = 0;
  bool readInterrupted_ = false;
  const BitsArrayKind readMode_;
};

using PatternPtr = std::shared_ptr<Crc0Pattern>;

}  // namespace corvane::zarq
