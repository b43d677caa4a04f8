#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/FileFaults.h"
#include "fixtures/PatternChecks.h"
#include "fixtures/PowerCutChecks.h"
#include "pattern/crc0ptn_load.h"
#include "update/Update.h"
#include "update/crc0ptn_update.h"

namespace corvane::zarq {
namespace {

using namespace fixtures;
using testing::ElementsAre;

constexpr uid_t kNobody = 65534;
constexpr const char* kSquatted = "ptn/crcznew.ptn";

// Another user takes the name of the new pattern first, in a folder that all may write: as a file, or as a link to a
// file of ours.
void Squat(bool link) {
  std::filesystem::permissions("ptn", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  if (link) {
    WriteFile("ours", "untouched");
    std::filesystem::create_symlink("../ours", kSquatted);
  } else {
    WriteFile(kSquatted, "planted");
  }
  ASSERT_EQ(::lchown(kSquatted, kNobody, kNobody), 0);
}

testing::AssertionResult SquatStays(bool link) {
  struct stat status {};
  if (::lstat(kSquatted, &status) != 0 || status.st_uid != kNobody) return testing::AssertionFailure() << "it went";
  if (!link) return testing::AssertionResult(ReadFile(kSquatted) == "planted") << "the planted file was written";
  if (std::filesystem::read_symlink(kSquatted) != "../ours") return testing::AssertionFailure() << "the link changed";
  return testing::AssertionResult(ReadFile("ours") == "untouched") << "written through the link";
}

class Apply : public testing::Test {
 protected:
  Apply() { config.SetFolders(u"ptn", u"tmp", u"cache"); }

  static void Load() {
    g_CurrentPattern->Store(nullptr);
    if (LoadCrc0Pattern("ptn", BitsArrayKind::InFile, *g_CurrentPattern) == ZARQ_OK) return;
    g_CurrentPattern->Store(std::make_shared<Crc0Pattern>(BitsArrayKind::InFile));
  }

  static void Install(const std::string& pattern) {
    std::filesystem::remove_all("ptn");
    WriteFile("ptn/crcz.ptn", pattern);
    Load();
  }

  // Asked for the latest version that any package here reaches.
  ZarqResult Update(const std::string& package, uint64_t target = kMaxPatternVersion) {
    return UpdateCrc0Pattern(InMemory(package), target, {}, Environment());
  }

  // Applies "package.bin" to the sample, setting the stop at the `stopAt`th such call on the file `name`, if any, and
  // returns how many such calls there were.
  size_t ApplyStoppedAt(FileCall call, const std::string& name, size_t stopAt, ZarqResult& rc) {
    Install(Sample("crcz.ptn"));
    stop.Reset();
    NativeFilePtr file;
    EXPECT_EQ(ZARQNativeFile::Create("package.bin", kAccessRead, file), ZARQ_OK);
    size_t calls = 0;
    const FileFaults counter([&](FileCall made, const std::string& on) {
      if (made == call && on == name && ++calls == stopAt) stop.Set();
      return 0;
    });
    rc = UpdateCrc0Pattern(file, kMaxPatternVersion, {}, Environment());
    return calls;
  }

  UpdateEnvironment Environment() const {
    return {.config = config, .stop = stop, .pattern = *g_CurrentPattern, .cache = *crccache::g_CrcCache};
  }

  // Now, and after a restart.
  testing::AssertionResult PatternIs(uint64_t version) const {
    if (testing::AssertionResult live = Serves(g_CurrentPattern->Load(), history, version); !live) return live;
    Load();
    return Serves(g_CurrentPattern->Load(), history, version) << " after a restart";
  }

  const History history = SampleHistory();
  const CDefaultSetting defaults;
  CGlobalConfig config{defaults};
  platform::Event stop{platform::Event::kManualReset};
};

using QuietApply = Apply;

TEST_F(Apply, PackageTakesThePatternAsFarAsItSoundlyCan) {
  std::string damaged = history.Diffs(102, 103);
  damaged[13] ^= 1;
  const std::string misfit = DiffBlock(history.At(102), history.At(100), 103, 104);
  struct Case {
    const char* what;
    std::string package;
    ZarqResult result;
    uint64_t version;
    uint64_t mainVersion;
    bool leavesNewFile = false;  // for the next start to try
  };
  const Case cases[] = {
      {"diffs, some of them old", history.Diffs(100, 105), ZARQ_OK, 105, 100},
      {"diffs with a gap", history.Diffs(102, 103) + history.Diffs(104, 105), ZARQ_OK, 103, 100},
      {"the sample", Sample("package.bin"), ZARQ_OK, 105, 104},
      {"a whole pattern", history.Full(104) + history.Diffs(104, 105), ZARQ_OK, 105, 104},
      {"one to merge", history.Full(103) + history.Diffs(103, 104) + FullMergeMark() + history.Diffs(104, 105), ZARQ_OK,
       105, 104},
      {"a merge mark alone", FullMergeMark(), ZARQ_OK, 102, 102},
      {"a purge mark alone", CachePurgeMark(), ZARQ_OK, 102, 100},
      {"nothing new", history.Full(102), ZARQ_ERR_FILE_FORMAT, 102, 100},
      {"nothing", "", ZARQ_ERR_END_OF_FILE, 102, 100},
      {"a damaged first diff", damaged, ZARQ_ERR_CHECKSUM, 102, 100},
      {"a first diff out of sequence", history.Diffs(103, 104), ZARQ_ERR_VERSION_SEQUENCE, 102, 100},
      {"the same behind a mark", FullMergeMark() + history.Diffs(103, 104), ZARQ_ERR_VERSION_SEQUENCE, 102, 100},
      {"a mark and the start of a diff", CachePurgeMark() + damaged.substr(0, 20), ZARQ_ERR_END_OF_FILE, 102, 100},
      {"a merge that does not add up", history.Diffs(102, 103) + misfit + FullMergeMark(), ZARQ_ERR_CHECKSUM, 102, 100,
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    Install(Sample("crcz.ptn"));
    EXPECT_EQ(Update(each.package), each.result);
    EXPECT_EQ(std::filesystem::exists("ptn/crcznew.ptn"), each.leavesNewFile);
    EXPECT_EQ(g_CurrentPattern->Load()->GetMainTable()->GetVersion(), each.mainVersion);
    EXPECT_TRUE(PatternIs(each.version));
  }
}

TEST_F(Apply, PackageThatGoesBeyondTheVersionAskedForIsRefusedWhole) {
  const std::tuple<const char*, std::string, uint64_t> cases[] = {
      {"an empty pattern of the last version there is", FullBlock({}, UINT64_MAX), 300},
      {"one version too far", history.Full(104) + history.Diffs(104, 105), 104},
      {"diffs that end beyond 32 bits", history.Diffs(102, 104) + Block("DIFF", Payload(0, 104, 1ULL << 32, {})),
       UINT64_MAX},
      {"a mark before it", FullMergeMark() + history.Full(105), 103},
  };
  for (const auto& [what, package, target] : cases) {
    SCOPED_TRACE(what);
    Install(Sample("crcz.ptn"));
    EXPECT_EQ(Update(package, target), ZARQ_ERR_VERSION_SEQUENCE);
    EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == Sample("crcz.ptn"));
    EXPECT_FALSE(std::filesystem::exists("ptn/crcznew.ptn"));
    EXPECT_TRUE(PatternIs(102));
  }
}

// A batch of diffs that fails is read again to find its sound start, but each block of it at most three times, not once
// for each block behind it.
TEST_F(Apply, DamageLateInABatchOfDiffsCostsAFewReadsOfIt) {
  constexpr uint64_t kSound = 9;
  const auto package = [](bool damaged) {
    std::string diffs;
    for (uint64_t step = 0; step < 50; ++step) {
      std::vector<std::string> categories = SmallCategories(20, 1000);
      // The counts call for a CRC that the values do not hold: found only when the entries are decoded.
      const std::string lacking = Crc0Block(kAdd, 1, std::vector<uint32_t>{5}, std::vector<uint32_t>{2, 0});
      if (damaged && step >= kSound) categories.push_back(CategoryRecord({2000}, 2, {lacking}));
      diffs += Block("DIFF", Payload(0, 102 + step, 103 + step, categories));
    }
    return diffs;
  };
  const auto reads = [&](bool damaged, ZarqResult& rc) {
    Install(Sample("crcz.ptn"));
    WriteFile("package.bin", package(damaged));
    NativeFilePtr file;
    EXPECT_EQ(ZARQNativeFile::Create("package.bin", kAccessRead, file), ZARQ_OK);
    size_t count = 0;
    const FileFaults faults([&](FileCall call, const std::string& name) {
      if (call == FileCall::Read && name == "package.bin") ++count;
      return 0;
    });
    rc = UpdateCrc0Pattern(file, kMaxPatternVersion, {}, Environment());
    return count;
  };
  ZarqResult rc = ZARQ_OK;
  const size_t sound = reads(false, rc);
  EXPECT_EQ(rc, ZARQ_OK);
  EXPECT_EQ(GetCurrentPatternVersion(), 152U);
  const size_t damaged = reads(true, rc);
  EXPECT_NE(rc, ZARQ_OK);
  EXPECT_EQ(GetCurrentPatternVersion(), 102U);
  EXPECT_LT(damaged, 2 * sound);
}

// A batch of diffs holds up to 50 blocks of up to 65,536 categories each: the stop is looked at between categories, not
// only between batches. Set at the read of the package a quarter of the way through, while its records are read, it
// lets at most one more piece of the file be read.
TEST_F(Apply, StopDuringTheReadOfABatchOfDiffsEndsTheApplyAtOnce) {
  WriteFile("package.bin", DiffsOfManyCategories(1 << 18, history.At(102), 102));
  ZarqResult rc = ZARQ_OK;
  const size_t whole = ApplyStoppedAt(FileCall::Read, "package.bin", 0, rc);
  ASSERT_EQ(rc, ZARQ_OK);
  EXPECT_LE(ApplyStoppedAt(FileCall::Read, "package.bin", whole / 4, rc), whole / 4 + 1);
  EXPECT_EQ(rc, ZARQ_ERR_ABORTED);
  EXPECT_TRUE(PatternIs(102));
}

// A whole pattern is measured, then written, a category at a time: a stop set during either, a quarter of the way
// through, lets at most one more category be read or written.
TEST_F(Apply, StopDuringTheWriteOfAWholePatternEndsTheApplyAtOnce) {
  std::mt19937 random(7);
  WriteFile("package.bin", FullBlock(RandomModel(4096, 3, random), 500));
  for (const auto& [call, name] : {std::pair(FileCall::Read, "package.bin"), {FileCall::Write, "crcznew.ptn"}}) {
    SCOPED_TRACE(name);
    ZarqResult rc = ZARQ_OK;
    const size_t whole = ApplyStoppedAt(call, name, 0, rc);
    ASSERT_EQ(rc, ZARQ_OK);
    EXPECT_LE(ApplyStoppedAt(call, name, whole / 4, rc), whole / 4 + 4);
    EXPECT_EQ(rc, ZARQ_ERR_ABORTED);
    EXPECT_TRUE(PatternIs(102));
  }
}

// Neither a whole pattern nor a full merge, which every update is once the diffs pass the limit, needs the name; what
// the other user holds stays as it was. A swap that the disk cut short half-way is completed by the next update.
TEST_F(Apply, NameOfTheNewPatternThatAnotherUserHoldsKeepsNoWholePatternOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's file";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "another user's link" : "another user's file");
    Install(Sample("crcz.ptn"));
    ASSERT_NO_FATAL_FAILURE(Squat(link));
    {
      const FileFaults full(FileCall::Write, "crcz.ptn", ENOSPC);
      EXPECT_EQ(Update(history.Full(103)), ZARQ_ERR_SYSTEM);
    }
    EXPECT_TRUE(Serves(g_CurrentPattern->Load(), history, 103));
    EXPECT_EQ(Update(history.Full(104)), ZARQ_OK);
    EXPECT_TRUE(PatternIs(104));
    const uint32_t limit = config.FullMergeMaxVersion;
    config.FullMergeMaxVersion = 0;
    EXPECT_EQ(Update(history.Diffs(104, 105)), ZARQ_OK);
    config.FullMergeMaxVersion = limit;
    EXPECT_EQ(g_CurrentPattern->Load()->GetMainTable()->GetVersion(), 105U);
    EXPECT_TRUE(PatternIs(105));
    EXPECT_THAT(ListFolder("ptn"), ElementsAre("crcz.ptn", "crcznew.ptn"));
    EXPECT_TRUE(SquatStays(link));
  }
}

// What a swap that the power cut short left beside another user's name: the newest of its own is taken over.
TEST_F(Apply, StartBesideANameThatAnotherUserHoldsTakesOverTheNewestNewPatternOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's file";
  Install(Sample("crcz.ptn"));
  ASSERT_NO_FATAL_FAILURE(Squat(false));
  WriteFile("ptn/crcznew.ptn.00000000000000ff", history.Full(103));
  std::filesystem::last_write_time("ptn/crcznew.ptn.00000000000000ff",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  WriteFile("ptn/crcznew.ptn.ff00000000000000", history.Full(104));
  Load();
  EXPECT_TRUE(Serves(g_CurrentPattern->Load(), history, 104));
  EXPECT_THAT(ListFolder("ptn"), ElementsAre("crcz.ptn", "crcznew.ptn"));
  EXPECT_TRUE(SquatStays(false));
}

TEST_F(Apply, EitherLimitCallsForAFullMergeOnceItIsPassed) {
  // With 103 the pattern has three diff versions, and there are four changed CRCs.
  for (const auto& [versions, crcs, mainVersion] : {std::tuple(3U, 4U, 100), {2, 4, 103}, {3, 3, 103}}) {
    Install(Sample("crcz.ptn"));
    config.FullMergeMaxVersion = versions;
    config.FullMergeMaxCount = crcs;
    EXPECT_EQ(Update(history.Diffs(102, 103)), ZARQ_OK);
    EXPECT_EQ(g_CurrentPattern->Load()->GetMainTable()->GetVersion(), mainVersion);
  }
}

TEST_F(QuietApply, FullMergeComesBeforeTheVersionIndexesRunOut) {
  std::string pattern = Sample("crcz.ptn");
  constexpr uint64_t kLast = 100 + 65'535;
  for (uint64_t version = 102; version < kLast; ++version)
    pattern += Block("DIFF", Payload(0, version, version + 1, {}));
  Install(pattern);
  config.FullMergeMaxVersion = UINT32_MAX;
  ASSERT_EQ(Update(DiffBlock(history.At(102), history.At(105), kLast, kLast + 1)), ZARQ_OK);
  EXPECT_EQ(g_CurrentPattern->Load()->GetMainTable()->GetVersion(), kLast + 1);
  EXPECT_TRUE(Agree(*g_CurrentPattern->Load()->GetTables(), history, 105));
}

TEST_F(Apply, FileThatCouldNotBeReadAtStartUpStaysUntilItsSuccessorIsWhole) {
  {
    const FileFaults unreadable(FileCall::Read, "crcz.ptn", EIO);
    Install(Sample("crcz.ptn"));
  }
  const FileFaults full(FileCall::Write, "crcznew.ptn", ENOSPC);
  EXPECT_EQ(Update(history.Full(105)), ZARQ_ERR_SYSTEM);
  Load();
  EXPECT_TRUE(PatternIs(102));
}

// Diffs that the disk may not hold are not believed by the next start either.
TEST_F(Apply, AppendedDiffsThatCouldNotBeFlushedAreCutBack) {
  Install(Sample("crcz.ptn"));
  {
    const FileFaults unflushed(FileCall::Flush, "crcz.ptn", EIO);
    EXPECT_EQ(Update(history.Diffs(102, 103)), ZARQ_ERR_SYSTEM);
  }
  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == Sample("crcz.ptn"));
  EXPECT_TRUE(PatternIs(102));
  EXPECT_EQ(Update(history.Diffs(102, 103)), ZARQ_OK);
  EXPECT_TRUE(PatternIs(103));
}

// The new pattern file is read back before it is swapped in. A fault of the disk there is no fault of the package, and
// is answered as such wherever it strikes; damage found there is.
TEST_F(Apply, ReadFaultOnTheNewPatternIsAnsweredAsTheDisksAndDamageAsThePackages) {
  const std::pair<const char*, std::string> forms[] = {
      {"a whole pattern", history.Full(105)},
      {"a full merge", history.Diffs(102, 103) + FullMergeMark()},
      {"a whole pattern and diffs behind it", history.Full(104) + history.Diffs(104, 105)},
  };
  for (const auto& [what, package] : forms) {
    SCOPED_TRACE(what);
    ZarqResult rc = ZARQ_ERR_SYSTEM;
    for (int spared = 0; rc != ZARQ_OK; ++spared) {
      SCOPED_TRACE(spared);
      Install(Sample("crcz.ptn"));
      {
        const FileFaults unreadable(FileCall::Read, "crcznew.ptn", EIO, spared);
        rc = Update(package);
      }
      ASSERT_TRUE(rc == ZARQ_OK || rc == ZARQ_ERR_SYSTEM) << rc;
      ASSERT_GE(g_CurrentPattern->Load()->GetVersion(), 102U);
    }
    // A byte flipped on its way to the disk: of a table, or of the tag of the main table's block, which leaves the
    // diffs behind it without the keys that they change.
    for (const bool inTag : {false, true}) {
      SCOPED_TRACE(inTag ? "in the tag" : "in a table");
      Install(Sample("crcz.ptn"));
      {
        const FileFaults damage([&, flipped = false](FileCall call, const std::string& name) mutable {
          if (call == FileCall::Flush && name == "crcznew.ptn" && !std::exchange(flipped, true)) {
            std::string content = ReadFile("ptn/crcznew.ptn");
            content[inTag ? 0 : content.size() / 2] ^= 1;
            std::ofstream("ptn/crcznew.ptn", std::ios::binary | std::ios::in) << content;
          }
          return 0;
        });
        EXPECT_EQ(Update(package), ZARQ_CRC0_NO_PATTERN);
      }
      EXPECT_TRUE(PatternIs(102));
    }
  }
}

TEST_F(QuietApply, PowerCutAtAnyChangeLeavesTheOldPatternOrTheNewWhole) {
  struct Case {
    const char* what;
    std::string package;
    uint64_t version;
    bool unreadable = false;  // at start-up, so that the update finds an empty pattern
    bool squatted = false;    // another user holds the name of the new pattern
  };
  const Case cases[] = {
      {"diffs appended", history.Diffs(102, 103), 103},
      {"a whole pattern", history.Full(105), 105},
      {"a full merge", history.Diffs(102, 103) + FullMergeMark(), 103},
      {"a whole pattern in place of one that could not be read", history.Full(105), 105, true},
      {"a whole pattern beside another user's name", history.Full(105), 105, false, true},
      {"a full merge beside another user's name", history.Diffs(102, 103) + FullMergeMark(), 103, false, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    if (each.squatted && ::geteuid() != 0) continue;  // another user's file needs root to plant
    {
      const FileFaults unreadable(FileCall::Read, "crcz.ptn", each.unreadable ? EIO : 0);
      Install(Sample("crcz.ptn"));
    }
    if (each.squatted) {
      ASSERT_NO_FATAL_FAILURE(Squat(false));
    }
    PowerCuts disk("ptn");
    ASSERT_EQ(Update(each.package), ZARQ_OK);
    const size_t changes = disk.Stop();
    EXPECT_TRUE(SurvivesEveryCut(disk, changes, Load, [&] {
      const PatternPtr pattern = g_CurrentPattern->Load();
      if (Serves(pattern, history, 102)) return testing::AssertionSuccess();
      return Serves(pattern, history, each.version);
    }));
    // The host has been told of the changes and the cache has lost their keys: what the update answered as done is on
    // the disk.
    const std::vector<std::string> files = disk.ChangedFiles();
    disk.Cut(changes + 1, {files.begin(), files.end()});  // after the last flush too
    Load();
    EXPECT_TRUE(Serves(g_CurrentPattern->Load(), history, each.version)) << "once the update has answered";
  }
}

// A run that died before it flushed the new file leaves the start to finish the swap.
TEST_F(QuietApply, PowerCutWhileAStartFinishesASwapLeavesTheOldPatternOrTheNewWhole) {
  for (const bool squatted : {false, true}) {
    SCOPED_TRACE(squatted ? "beside another user's name" : "in its own name");
    if (squatted && ::geteuid() != 0) continue;  // another user's file needs root to plant
    Install(Sample("crcz.ptn"));
    if (squatted) {
      ASSERT_NO_FATAL_FAILURE(Squat(false));
    }
    PowerCuts disk("ptn");
    WriteFile(squatted ? "ptn/crcznew.ptn.0123456789abcdef" : "ptn/crcznew.ptn", history.Full(105));
    Load();
    ASSERT_TRUE(Serves(g_CurrentPattern->Load(), history, 105));
    const size_t changes = disk.Stop();
    EXPECT_TRUE(SurvivesEveryCut(disk, changes, Load, [&] {
      const PatternPtr pattern = g_CurrentPattern->Load();
      if (Serves(pattern, history, 102)) return testing::AssertionSuccess();
      return Serves(pattern, history, 105);
    }));
  }
}

TEST_F(Apply, EmptyPatternTakesOnlyAWholePatternAndAStopChangesNothing) {
  Install("");
  for (const std::string& package : {FullMergeMark(), history.Diffs(100, 102), CachePurgeMark()}) {
    EXPECT_EQ(Update(package), ZARQ_CRC0_NO_MAIN_TABLE);
    EXPECT_EQ(ReadFile("ptn/crcz.ptn"), "");
    EXPECT_FALSE(g_CurrentPattern->Load()->GetTables());
  }
  EXPECT_EQ(Update(Sample("crcz.ptn")), ZARQ_OK);
  stop.Set();
  EXPECT_EQ(Update(Sample("package.bin")), ZARQ_ERR_ABORTED);
  EXPECT_TRUE(PatternIs(102));
}

// Seconds of the setting; 0 is no limit to libcurl, as the largest number is to the executor.
TEST(UpdateThread, LimitOfTheSettingIsNeverShortenedByWrapping) {
  constexpr uint32_t kNone = HttpUpdateExecutor::kNoTimeout;
  for (const auto& [seconds, milliseconds] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 0}, {1800, 1'800'000}, {4'294'967, 4'294'967'000}, {4'294'968, kNone}, {UINT32_MAX, kNone}}) {
    EXPECT_EQ(UpdateTimeoutMs(seconds), milliseconds) << seconds;
  }
}

}  // namespace
}  // namespace corvane::zarq
