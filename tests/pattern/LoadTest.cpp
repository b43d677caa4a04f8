/*
 * Exercises the loading, merging and swapping of pattern files against real files, once for each
 * kind of bits array. Most tests lay out the folder "ptn" through Start, which loads it into the
 * fixture's holder; Swap then replaces the loaded pattern while readers may still use the old one.
 * What the holder serves is compared with a history that models the content of each version, and
 * many tests also check the files left on the disk.
 */
#include <future>

#include "fixtures/FileFaults.h"
#include "fixtures/PatternChecks.h"
#include "pattern/crc0ptn_load.h"

namespace corvane::zarq {
namespace {

using namespace fixtures;
using testing::ElementsAre;

class Load : public testing::TestWithParam<BitsArrayKind> {
 protected:
  // Null stands for no file.
  ZarqResult Start(const std::optional<std::string>& main, const std::optional<std::string>& newer = {}) {
    // Drops the holder's old pattern, which keeps its file in use. Fault callbacks below also
    // count on the holder being empty while the folder is made anew.
    holder.Store(nullptr);
    std::filesystem::remove_all("ptn");
    std::filesystem::create_directory("ptn");
    if (main) WriteFile("ptn/crcz.ptn", *main);
    if (newer) WriteFile("ptn/crcznew.ptn", *newer);
    return LoadCrc0Pattern("ptn", GetParam(), holder);
  }

  // A failure to create or write the new file comes back as the result, before the holder is
  // touched. The file is created on each call, so a refused swap can be tried again with the same
  // content.
  ZarqResult Swap(const std::string& content) {
    NativeFilePtr file;
    ZARQ_TRY(ZARQNativeFile::Create("ptn/crcznew.ptn", kAccessCreate | kShareRead, file));
    ZARQ_TRY(file->Write(AsBytes(content)));
    PatternPtr newer;
    return UpdateAndLoadPattern(holder, newer, file);
  }

  // Must be declared before at104, which is built from it: members are initialized in the order of
  // their declaration.
  const History history = SampleHistory();
  const std::string at102 = Sample("crcz.ptn");
  const std::string at104 = history.Full(103) + history.Diffs(103, 104);
  PatternHolder holder;
};

INSTANTIATE_TEST_SUITE_P(EveryKind, Load, testing::ValuesIn(kEveryKind),
                         [](const auto& kind) { return "BAS" + std::to_string(static_cast<int>(kind.param)); });

TEST_P(Load, EndsWithTheNewestSoundPatternInTheOneFile) {
  std::string badSecondDiff = at102;
  // The last byte belongs to the diff from 101 to 102, so a flipped bit there costs that diff
  // alone and leaves 101.
  badSecondDiff.back() ^= 1;
  using File = std::optional<std::string>;
  // Each case names the main file, the new file, the version to be served and the final size of
  // crcz.ptn. The size shows what became of the blocks: half a header behind at102 is cut off
  // again, and after a merge mark a full block at 104 and one diff to 105 remain.
  const std::tuple<const char*, File, File, uint64_t, size_t> cases[] = {
      {"as it is", at102, {}, 102, at102.size()},
      {"half a header at the end", at102 + "DIFF12", {}, 102, at102.size()},
      {"half a block at the end", at102 + history.Diffs(102, 103).substr(0, 30), {}, 102, at102.size()},
      {"a damaged diff", badSecondDiff, {}, 101, (history.Full(100) + history.Diffs(100, 101)).size()},
      {"only the new file", {}, at104, 104, at104.size()},
      {"a newer new file", at102, at104, 104, at104.size()},
      {"an older new file", at104, at102, 104, at104.size()},
      {"an unfinished new file", at102, at104.substr(0, 100), 102, at102.size()},
      {"a new file of diffs alone", at102, "fULL" + at104.substr(4), 102, at102.size()},
      {"an empty new file", at102, "", 102, at102.size()},
      {"an unfinished copy", at104.substr(0, 100) + at102.substr(100), at104, 104, at104.size()},
      {"a merge mark", at102 + Sample("package.bin"), {}, 105, (history.Full(104) + history.Diffs(104, 105)).size()},
      {"a diff beyond what a host can ask for",
       at102 + Block("DIFF", Payload(0, 102, kMaxPatternVersion + 1, {})),
       {},
       102,
       at102.size()},
  };
  for (const auto& [what, main, newer, version, size] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Start(main, newer), ZARQ_OK);
    EXPECT_TRUE(Serves(holder.Load(), history, version));
    EXPECT_THAT(ListFolder("ptn"), ElementsAre("crcz.ptn"));
    EXPECT_EQ(ReadFile("ptn/crcz.ptn").size(), size);
  }
}

// None of these contents gives a full block that can be used: the diffs lack their base, the cut
// file ends inside its first block, and the filler blocks use up the number that a walk may pass
// before the full block is reached.
TEST_P(Load, FileWithoutAPatternIsDeleted) {
  // Beyond a bound, as a file planted or left by an earlier release may be, is damaged too.
  const std::string contents[] = {
      "junk",
      history.Diffs(100, 101),
      at102.substr(0, 200),
      FullBlock({}, kMaxPatternVersion + 1),
      Block("FULL", Payload(0, 0, 102, SmallCategories(kMaxCategories + 1))),
      EmptyBlocks("LCAC", kMaxPatternBlocks) + at102,
  };
  for (const std::string& content : contents) {
    EXPECT_EQ(Start(content), ZARQ_CRC0_NO_PATTERN);
    EXPECT_FALSE(holder.Load());
    EXPECT_TRUE(std::filesystem::is_empty("ptn"));
  }
}

TEST_P(Load, FileTornAtABlockBoundaryOrBesideItKeepsTheWholeBlocksBeforeIt) {
  const size_t full = history.Full(100).size();
  const size_t first = full + history.Diffs(100, 101).size();
  ASSERT_EQ(first + history.Diffs(101, 102).size(), at102.size());
  for (const auto& [boundary, version] :
       {std::pair(full, uint64_t{100}), std::pair(first, uint64_t{101}), std::pair(at102.size(), uint64_t{102})}) {
    for (const size_t cut : {boundary - 1, boundary, boundary + 1}) {
      SCOPED_TRACE(cut);
      // One byte short of a boundary loses the block that ends there. Around the end of the diff
      // to 101, the three cuts keep 100, 101 and 101; just short of the first boundary the result
      // is 99, which means no pattern.
      const uint64_t kept = cut < boundary ? version - 1 : version;
      const size_t end = kept == 100 ? full : kept == 101 ? first : at102.size();
      const std::string torn = at102.substr(0, cut);
      if (kept < 100) {
        EXPECT_EQ(Start(torn), ZARQ_CRC0_NO_PATTERN);
        continue;
      }
      ASSERT_EQ(Start(torn), ZARQ_OK);
      EXPECT_TRUE(Serves(holder.Load(), history, kept));
      EXPECT_EQ(std::filesystem::file_size("ptn/crcz.ptn"), std::min(end, torn.size()));
    }
  }
}

TEST_P(Load, ReadErrorOrLackOfMemoryAtAnyPointCostsNothing) {
  const std::tuple<const char*, std::string, std::optional<std::string>, uint64_t> cases[] = {
      {"crcz.ptn", at102 + Sample("package.bin"), {}, 105},
      {"crcz.ptn", at102 + history.Diffs(102, 105), at102, 105},
      {"crcznew.ptn", at102, at104, 104},
  };
  for (const auto& [failing, main, newer, version] : cases) {
    // Each read fails once in each way.
    for (int trial = 0, reads = 1; trial / 2 < reads; ++trial) {
      SCOPED_TRACE(failing + (' ' + std::to_string(trial)));
      {
        // Counts this run's reads of the failing file; the loop goes on while they outnumber trial
        // / 2. A run without such reads therefore ends the case.
        reads = 0;
        // trial / 2 picks the read and trial % 2 the way it fails: trial 5 lets reads 0 and 1 pass
        // and throws bad_alloc at read 2. The name is tested before the count is raised, so reads
        // of the other file do not shift it.
        const FileFaults faults([&, file = failing](FileCall call, const std::string& name) {
          if (call != FileCall::Read || name != file || reads++ != trial / 2) return 0;
          return trial % 2 == 0 ? EIO : throw std::bad_alloc();
        });
        Start(main, newer);
      }
      // The faulty load may have failed or got by. What counts is that the files it left still
      // lead to the expected version, so they are loaded again without Start, which would replace
      // them.
      holder.Store(nullptr);
      ASSERT_EQ(LoadCrc0Pattern("ptn", GetParam(), holder), ZARQ_OK);
      ASSERT_TRUE(Serves(holder.Load(), history, version));
    }
  }
}

TEST_P(Load, PathThatWouldReachMaxPathIsNeverOpened) {
  // Beside a folder of 250 characters "crcz.ptn" makes a path of 259, "crcznew.ptn" one of 262; beside one of 251
  // "crcz.ptn" reaches 260.
  const std::string folder(250, 'd');
  std::filesystem::create_directory(folder);
  WriteFile(folder + "/crcz.ptn", at102);
  WriteFile(folder + "/crcznew.ptn", at104);
  EXPECT_EQ(LoadCrc0Pattern(folder, GetParam(), holder), ZARQ_OK);
  EXPECT_TRUE(Serves(holder.Load(), history, 102));
  // The new file is the newer one, yet it is neither loaded nor deleted, as its path is too long
  // to open.
  EXPECT_TRUE(ReadFile(folder + "/crcznew.ptn") == at104);

  holder.Store(nullptr);
  const std::string longer(251, 'd');
  std::filesystem::create_directory(longer);
  WriteFile(longer + "/crcz.ptn", at102);
  EXPECT_EQ(LoadCrc0Pattern(longer, GetParam(), holder), ZARQ_CRC0_NO_PATTERN);
  EXPECT_TRUE(ReadFile(longer + "/crcz.ptn") == at102);
}

TEST_P(Load, NewFileThatCannotBeReadIsNotMergedOver) {
  if (GetParam() == BitsArrayKind::Mapped) GTEST_SKIP() << "a mapped file is read without the calls that fail";
  const std::string newer = history.Full(104) + history.Diffs(104, 105);
  {
    const FileFaults faults(FileCall::Read, "crcznew.ptn", EIO);
    // The merge mark gives this load something to merge while the new file cannot be read; that
    // file must come out unchanged.
    EXPECT_EQ(Start(at102 + Sample("package.bin"), newer), ZARQ_OK);
  }
  EXPECT_TRUE(Serves(holder.Load(), history, 105));
  EXPECT_TRUE(ReadFile("ptn/crcznew.ptn") == newer);
}

TEST_P(Load, FileThatAnotherHandlerHoldsIsLeftAlone) {
  ASSERT_EQ(Start(at102), ZARQ_OK);
  PatternHolder second;
  // The fixture's holder keeps the file in use. The second load finds no pattern, but must not
  // delete the file as it does one without a pattern.
  EXPECT_EQ(LoadCrc0Pattern("ptn", GetParam(), second), ZARQ_CRC0_NO_PATTERN);
  EXPECT_EQ(Crc0Pattern(GetParam()).CreatePatternFile("ptn/crcz.ptn"), ZARQ_ERR_SYSTEM);
  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == at102);
}

TEST_P(Load, EachFileIsOnTheDiskBeforeTheOtherIsTouched) {
  for (const bool withMain : {true, false}) {
    std::vector<std::string> steps;
    const FileFaults faults([&](FileCall call, const std::string& name) {
      const std::map<FileCall, std::string> verbs = {
          {FileCall::Write, "write "}, {FileCall::Flush, "flush "}, {FileCall::Remove, "remove "}};
      // Records only the steps taken once a pattern is served. Start empties the holder first, so
      // the second round leaves out the clearing away of the first round's files.
      const bool loading = holder.Load() != nullptr;
      if (loading && verbs.contains(call)) steps.push_back(verbs.at(call) + name);
      return 0;
    });
    ASSERT_EQ(Start(withMain ? std::optional(at102) : std::nullopt, at104), ZARQ_OK);
    // The folder is flushed as well as the file, so that the main file's entry is on the disk
    // before the only other copy is removed.
    std::vector<std::string> expected = {"write crcz.ptn", "flush crcz.ptn", "flush ptn", "remove crcznew.ptn"};
    // Writing over an old main file destroys a good copy, so the new file must have reached the
    // disk by then. Without an old one these two flushes are not expected.
    if (withMain) expected.insert(expected.begin(), {"flush crcznew.ptn", "flush ptn"});
    EXPECT_EQ(steps, expected);
  }
}

TEST_P(Load, PatternLivesInTheNewFileUntilTheDiskHasRoom) {
  {
    const FileFaults faults([&](FileCall call, const std::string& name) {
      // The holder is empty while Start lays out the files, so the disk is full only for writes
      // made once a pattern is served.
      return call == FileCall::Write && name == "crcz.ptn" && holder.Load() ? ENOSPC : 0;
    });
    // The error is about the files: the pattern at 104 is served all the same, and a later
    // SettlePatternFile can finish the work.
    EXPECT_EQ(Start(at102, at104), ZARQ_ERR_SYSTEM);
    EXPECT_EQ(SettlePatternFile("ptn", GetParam(), holder), ZARQ_ERR_SYSTEM);
    EXPECT_TRUE(Serves(holder.Load(), history, 104));
  }
  EXPECT_EQ(SettlePatternFile("ptn", GetParam(), holder), ZARQ_OK);
  EXPECT_THAT(ListFolder("ptn"), ElementsAre("crcz.ptn"));
  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == at104);
}

TEST_P(Load, SwapGivesUpOnAReaderThatKeepsTheOldPattern) {
  ASSERT_EQ(Start(at102), ZARQ_OK);
  PatternPtr reader = holder.Load();
  EXPECT_EQ(Swap(at104), ZARQ_CRC0_PATTERN_IN_USE);
  EXPECT_EQ(holder.Load(), reader);
  EXPECT_TRUE(Serves(reader, history, 102));

  reader = nullptr;
  EXPECT_EQ(Swap(at104), ZARQ_OK);
  EXPECT_TRUE(Serves(holder.Load(), history, 104));
}

TEST_P(Load, SwapGivesUpOnASectionThatStaysOpen) {
  ASSERT_EQ(Start(at102), ZARQ_OK);
  std::promise<void> opened;
  std::promise<void> close;
  // The promises fix the order: the section opens before Swap starts and closes only after it
  // returns. A swap that waited for the reader without limit would hang here.
  std::thread reader([&] {
    ReadSection section;
    const Crc0Pattern* peeked = holder.Peek(section);
    opened.set_value();
    close.get_future().wait();
    EXPECT_TRUE(Agree(*peeked->PeekTables(section), history, 102)) << "its pattern unchanged while it reads";
  });
  opened.get_future().wait();
  EXPECT_EQ(Swap(at104), ZARQ_CRC0_PATTERN_IN_USE);
  close.set_value();
  reader.join();
  EXPECT_TRUE(Serves(holder.Load(), history, 102));
  EXPECT_EQ(Swap(at104), ZARQ_OK);
  EXPECT_TRUE(Serves(holder.Load(), history, 104));
}

// Each section judges a few keys that the versions disagree on by the version of the tables that it finds.
TEST_P(Load, SwapsDuringAStormOfSectionsLeaveEveryLookupRight) {
  ASSERT_EQ(Start(at102), ZARQ_OK);
  std::vector<CrcKey> keys;
  for (const auto& [category, crcs] : history.Everything()) {
    for (const uint32_t crc : crcs) {
      // A key that is the same from 102 to 105 would be answered right even by the wrong tables,
      // so only keys that differ at some version are kept, each once.
      const bool first = Holds(history.At(102), category, crc);
      for (uint64_t version = 103; version <= 105; ++version) {
        if (Holds(history.At(version), category, crc) != first) {
          keys.push_back({{category}, crc});
          break;
        }
      }
    }
  }
  ASSERT_GE(keys.size(), 4U);

  std::atomic<bool> swapping = true;
  const auto storm = [&] {
    size_t wrong = 0;
    while (swapping) {
      ReadSection section;
      const PatternTables& tables = *holder.Peek(section)->PeekTables(section);
      // The diff, where there is one, carries the version reached; the main table tells only that
      // of its full block.
      const Model& model = history.At(tables.diff ? tables.diff->GetVersion() : tables.main->GetVersion());
      for (const CrcKey& key : keys)
        wrong += tables.Lookup(key).IsPresent() != Holds(model, key.category.words, key.crc);
    }
    return wrong;
  };
  std::array readers = {std::async(std::launch::async, storm), std::async(std::launch::async, storm)};
  for (uint64_t version = 103; version <= 105; ++version) {
    // Not an ASSERT: returning here would leave swapping true, and the futures of std::async wait
    // for their threads when destroyed, so the test would never end.
    EXPECT_EQ(Swap(history.Full(version)), ZARQ_OK) << version;
  }
  swapping = false;
  for (auto& reader : readers) EXPECT_EQ(reader.get(), 0U);
  EXPECT_TRUE(Serves(holder.Load(), history, 105));
}

TEST_P(Load, LookupsOnManyThreadsShareTheTables) {
  ASSERT_EQ(Start(at102), ZARQ_OK);
  const auto check = [this] { return static_cast<bool>(Serves(holder.Load(), history, 102)); };
  std::array others = {std::async(std::launch::async, check), std::async(std::launch::async, check)};
  EXPECT_TRUE(check() && others[0].get() && others[1].get());
}

TEST_P(Load, ServerModeReadsEveryBlockAndChangesNothing) {
  // With a bad block behind them, even the two sound diffs are dropped and the full block at 100
  // is served, whereas the loads above keep the sound diffs before a damaged one. The merge mark
  // leaves the file unmerged here.
  const std::tuple<std::string, ZarqResult, uint64_t> cases[] = {
      {at102 + Sample("package.bin"), ZARQ_OK, 105},
      {at102 + CachePurgeMark(), ZARQ_CRC0_UNSUPPORTED_BLOCK, 100},
      {at102 + history.Diffs(103, 104), ZARQ_ERR_INVALID_ARGUMENT, 100},
  };
  for (const auto& [content, result, version] : cases) {
    WriteFile("file", content);
    const auto pattern = std::make_shared<Crc0Pattern>(GetParam());
    EXPECT_EQ(pattern->Open("file", 0), result);
    EXPECT_TRUE(Serves(pattern, history, version));
    EXPECT_TRUE(ReadFile("file") == content);
  }
}

}  // namespace
}  // namespace corvane::zarq
