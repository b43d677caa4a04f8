// Any bytes as a pattern file: read both ways, looked up in, written back and merged.

#include "FuzzInput.h"
#include "fixtures/Files.h"
#include "pattern/crc0ptn.h"
#include "pattern/crc0ptn_merge.h"
#include "pattern/crc0ptn_reader.h"

using namespace corvane::zarq;

namespace {

void RequireReadable(const StoragePtr& written) {
  Crc0MainTable table;
  written->SeekTo(0);
  Require(ReadFullPattern(table, written, BitsArrayKind::InMemory) == ZARQ_OK);
}

// A walk and a look-up read a category's index in two ways. Where the file's CRCs ascend, as a look-up needs them to,
// both must find the same.
void RequireWalksFound(const Crc0MainTable& main) {
  for (const auto& [category, context] : main.GetCategories()) {
    std::vector<uint32_t> walked;
    for (CompressedTableCursor crc(*context.table); !crc.AtEnd(); crc.Next()) walked.push_back(crc.GetCrc());
    if (std::adjacent_find(walked.begin(), walked.end(), std::greater_equal<>()) != walked.end()) continue;
    for (const uint32_t crc : walked) Require(context.table->Contains(crc));
  }
}

void RequireSameEntries(const Crc0DiffTable& one, const Crc0DiffTable& other) {
  for (const auto& [category, context] : one.GetCategories()) {
    for (const uint32_t crc : context.table->GetCrcs()) {
      for (const CrcKey key : {CrcKey{category, crc}, CrcKey{category, crc + 1}}) {
        Require(one.Lookup(key).membership == other.Lookup(key).membership);
        Require(one.Lookup(key).version == other.Lookup(key).version);
      }
    }
  }
}

MainTablePtr ReadMainTable(const StoragePtr& source, BitsArrayKind kind) {
  Crc0PatternReader reader;
  reader.Parse(source, 0);
  const SplitEntries full(reader.GetEntries(), PatternBlockTag::Full);
  MainTablePtr main;
  if (full.found != nullptr) reader.ReadMainTable(*full.found, kind, main);
  return main;
}

// Whether the values are searched in the file or in memory, every key that they hold, and its neighbour, is answered
// alike, in whatever order they lie.
void RequireKindsAgree(const StoragePtr& bytes) {
  const MainTablePtr inMemory = ReadMainTable(bytes, BitsArrayKind::InMemory);
  if (!inMemory) return;
  constexpr const char* kFileName = "pattern_fuzzer.ptn";
  fixtures::WriteFile(kFileName, corvane::AsText(bytes->GetView().bytes));
  NativeFilePtr file;
  Require(ZARQNativeFile::Create(kFileName, kAccessRead | kShareRead, file) == ZARQ_OK);
  const MainTablePtr inFile = ReadMainTable(file, BitsArrayKind::InFile);
  Require(inFile != nullptr);
  for (const auto& [category, context] : inMemory->GetCategories()) {
    if (!context.table) continue;
    for (CompressedTableCursor crc(*context.table); !crc.AtEnd(); crc.Next()) {
      for (const CrcKey key : {CrcKey{category, crc.GetCrc()}, CrcKey{category, crc.GetCrc() + 1}}) {
        Require(inMemory->Lookup(key).IsPresent() == inFile->Lookup(key).IsPresent());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequireKindsAgree(AsBlockFile(data, size));
  Crc0PatternReader reader;
  reader.Parse(AsBlockFile(data, size), 0);
  const SplitEntries full(reader.GetEntries(), PatternBlockTag::Full);
  MainTablePtr main;
  if (full.found != nullptr) {
    reader.ReadMainTable(*full.found, size % 2 == 0 ? BitsArrayKind::InFile : BitsArrayKind::InMemory, main);
  }

  DiffChain batch;
  DiffChain single;
  reader.ReadDiffTables(reader.GetEntries(), batch);
  reader.ReadDiffTable(reader.GetEntries(), single);
  if (batch.table && batch.used.size() == single.used.size()) {
    Require(batch.table->GetVersion() == single.table->GetVersion());
    RequireSameEntries(*batch.table, *single.table);
    RequireSameEntries(*single.table, *batch.table);
  }
  if (!main) return 0;

  for (const auto& [category, context] : main->GetCategories()) {
    for (const uint32_t crc : {0U, 0x12345678U, UINT32_MAX}) PatternTables{main, batch.table}.Lookup({category, crc});
  }
  RequireWalksFound(*main);
  if (const StoragePtr copy = new BAS_ByVector; WriteFullPattern(*main, copy) == ZARQ_OK) RequireReadable(copy);
  if (const StoragePtr merged = new BAS_ByVector; MergeMainAndDiff(main, single.table, merged) == ZARQ_OK) {
    RequireReadable(merged);
  }
  return 0;
}
