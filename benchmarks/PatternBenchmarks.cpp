// The pattern store, and the plain operations that everything is measured against.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "HeapWatch.h"
#include "Workload.h"
#include "fixtures/Files.h"
#include "pattern/crc0ptn_load.h"
#include "pattern/crc0ptn_merge.h"
#include "update/crc0ptn_update.h"

namespace bench {
namespace {

using namespace corvane::zarq;
using benchmark::DoNotOptimize;
using benchmark::State;

PatternPtr LoadInstalled(PatternHolder& holder) {
  // Emptied before the load, so that the holder does not keep the last pattern beside the one
  // being read.
  holder.Store(nullptr);
  if (LoadCrc0Pattern("ptn", BitsArrayKind{g_Bas}, holder) != ZARQ_OK) throw std::runtime_error("no pattern");
  return holder.Load();
}

void ReadAndCrc(State& state) {
  InstallPattern(Large().full);
  std::vector<uint8_t> piece(size_t{64} * 1024);
  for ([[maybe_unused]] auto _ : state) {
    const int file = ::open("ptn/crcz.ptn", O_RDONLY);
    uLong crc = 0;
    // The CRC runs on from piece to piece, as if the file were read at once; a read of 0 at the
    // end, or of -1, ends the loop.
    for (ssize_t size = 0; (size = ::read(file, piece.data(), piece.size())) > 0;) {
      crc = crc32_z(crc, piece.data(), static_cast<size_t>(size));
    }
    DoNotOptimize(crc);
    ::close(file);
  }
}
BENCHMARK(ReadAndCrc);

void Lookup(State& state, Plain plain) {
  InstallPattern(Large().full);
  PatternHolder holder;
  const auto tables = LoadInstalled(holder)->GetTables();
  const auto lookup = [&tables](const Key& key) { return tables->Lookup(std::bit_cast<CrcKey>(key)); };
  MeasureAgainst(state, lookup, plain);
}
// The captured name is part of the benchmark's name, and kBounds finds the figure as
// Lookup/BinarySearch:ratio. If only one side is renamed, the figure becomes NAN and its bound
// counts as missed.
BENCHMARK_CAPTURE(Lookup, BinarySearch, Plain::Search);
BENCHMARK_CAPTURE(Lookup, Pread, Plain::Read);

void Load(State& state) {
  InstallPattern(Large().full);
  // Taken once Large() is built and installed, so that its model and blocks are not counted.
  const double before = HeapInUse();
  PatternHolder holder;
  for ([[maybe_unused]] auto _ : state) LoadInstalled(holder);
  // The holder still has the last round's pattern here, which is what this figure measures.
  state.counters["MiB"] = HeapInUse() - before;
}
BENCHMARK(Load);

// The pattern comes as a function, so that its keys are built when the benchmark runs and not when
// it is registered.
void FullMerge(State& state, const Pattern& (*pattern)()) {
  InstallPattern(pattern().full + pattern().diff);
  PatternHolder holder;
  const auto tables = LoadInstalled(holder)->GetTables();
  // Starts after the load, so that the peak leaves out the tables and shows what the merge itself
  // allocates on this thread.
  const HeapWatch heap;
  for ([[maybe_unused]] auto _ : state) {
    NativeFilePtr output;
    ZARQNativeFile::Create("ptn/merged", kAccessCreate, output);
    if (MergeMainAndDiff(tables->main, tables->diff, output) != ZARQ_OK) state.SkipWithError("the merge failed");
    std::filesystem::remove("ptn/merged");
  }
  state.counters["MiB"] = heap.GetPeak();
}
BENCHMARK_CAPTURE(FullMerge, Large, Large);
BENCHMARK_CAPTURE(FullMerge, Small, Small);

// Packages of 100 new keys each.
void ApplyDiff(State& state, const Pattern& (*pattern)()) {
  InstallPattern(pattern().full);
  // An installed pattern lies on the disk: each update flushes what it appends, and not the pattern's bytes too.
  const int installed = ::open("ptn/crcz.ptn", O_RDONLY | O_CLOEXEC);
  ::fsync(installed);
  ::close(installed);
  LoadInstalled(*g_CurrentPattern);
  const CDefaultSetting defaults;
  CGlobalConfig config(defaults);
  config.SetFolders(u"ptn", u"tmp", u"cache");
  const corvane::platform::Event stop(corvane::platform::Event::kManualReset);

  std::mt19937 random(3);
  std::vector<StoragePtr> packages;
  // One package for each round, made before the timing. They form a chain from version 1 of the
  // installed block: the first leads from 1 to 2, the hundredth from 100 to 101, so they are
  // applied in this order.
  for (uint64_t version = 1; version <= static_cast<uint64_t>(state.max_iterations); ++version) {
    const fixtures::Model added = {{pattern().model.begin()->first, fixtures::RandomCrcs(100, random)}};
    const std::string block = fixtures::DiffBlock({}, added, version, version + 1);
    packages.emplace_back(new BAS_ByVector({block.begin(), block.end()}));
  }
  auto package = packages.begin();
  const UpdateEnvironment environment{
      .config = config, .stop = stop, .pattern = *g_CurrentPattern, .cache = *crccache::g_CrcCache};
  for ([[maybe_unused]] auto _ : state) {
    if (UpdateCrc0Pattern(*package++, kMaxPatternVersion, {}, environment) != ZARQ_OK)
      state.SkipWithError("the update failed");
  }
  // The holder is global and would otherwise keep this pattern in memory during later benchmarks.
  g_CurrentPattern->Store(nullptr);
}
// With a fixed count the library needs no trial runs to choose one. The 100 packages add 10,000
// keys, 0.1 % of the large pattern or 1 % of the small one.
BENCHMARK_CAPTURE(ApplyDiff, Large, Large)->Iterations(100);
BENCHMARK_CAPTURE(ApplyDiff, Small, Small)->Iterations(100);

}  // namespace
}  // namespace bench
