#include <cstring>
#include <numeric>
#include <sstream>

#include "fixtures/FileFaults.h"
#include "fixtures/PatternChecks.h"
#include "pattern/bucketstarts.h"
#include "pattern/crc0dtbl_merge.h"
#include "pattern/crc0ptn_merge.h"
#include "pattern/zarqfile.h"

namespace corvane::zarq {
namespace {

using namespace fixtures;

constexpr Category kA = {1, 2, 3};

// A file read both ways: its DIFF blocks in batches and one by one.
struct Read {
  explicit Read(const std::string& file) : Read(InMemory(file)) {}
  explicit Read(const StoragePtr& file) {
    Crc0PatternReader reader;
    reader.Parse(file, 0);
    const SplitEntries full(reader.GetEntries(), PatternBlockTag::Full);
    if (full.found != nullptr) mainResult = reader.ReadMainTable(*full.found, BitsArrayKind::InMemory, main);
    batch.lastVersion = single.lastVersion = main ? main->GetVersion() : 0;
    batchResult = reader.ReadDiffTables(reader.GetEntries(), batch);
    position = reader.GetPosition();
    singleResult = reader.ReadDiffTable(reader.GetEntries(), single);
  }

  ZarqResult Merge(const StoragePtr& output = InMemory()) const { return MergeMainAndDiff(main, batch.table, output); }

  MainTablePtr main;
  DiffChain batch;
  DiffChain single;
  uint64_t position;
  ZarqResult mainResult = ZARQ_OK;
  ZarqResult batchResult;
  ZarqResult singleResult;
};

std::string Diff(uint64_t baseVersion, const std::vector<std::string>& categories, uint32_t checksum = 0) {
  return Block("DIFF", Payload(checksum, baseVersion, baseVersion + 1, categories));
}

// Both reads give that version, and so does the full merge of either.
void ExpectVersion(const Read& read, const History& history, uint64_t version) {
  for (const DiffTablePtr& diff : {read.batch.table, read.single.table}) {
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->GetDiffVersionCount(), version - history.First());
    EXPECT_TRUE(Agree({read.main, diff}, history, version));

    const StoragePtr merged = InMemory();
    ASSERT_EQ(MergeMainAndDiff(read.main, diff, merged), ZARQ_OK);
    const Read again(ContentOf(merged));
    ASSERT_EQ(again.mainResult, ZARQ_OK);
    EXPECT_EQ(again.main->GetVersion(), version);
    EXPECT_EQ(again.main->GetChecksum(), TableChecksum(history.At(version)));
    EXPECT_EQ(again.main->GetCategoryCount(), history.At(version).size());
    EXPECT_TRUE(Agree({again.main, nullptr}, history, version));
  }
}

TEST(Tables, SamplesHoldWhatTheirWriterLists) {
  const History history = SampleHistory();
  const std::array<uint32_t, 6> listed = {0x0d55d75c, 0xe16e49c3, 0x299c6db6, 0xfccccfce, 0xbdd132fb, 0x0f93e07b};
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(TableChecksum(history.At(100 + i)), listed[i]);

  const Read pattern(Sample("crcz.ptn"));
  ExpectVersion(pattern, history, 102);
  ExpectVersion(Read(Sample("crcz.ptn") + Sample("package.bin")), history, 105);

  const StoragePtr written = InMemory();
  ASSERT_EQ(WriteFullPattern(*pattern.main, written), ZARQ_OK);
  EXPECT_TRUE(Sample("crcz.ptn").starts_with(ContentOf(written)));
}

TEST(QuietTables, RandomHistoriesAgreeWithThePlainModel) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    History history(10, RandomModel(5, size_t{seed} * seed * 20, random));
    history.AddRandomSteps(120, random);
    for (const uint64_t version : {11U, 25U, 60U, 61U, 130U}) {
      ExpectVersion(Read(history.Full(10) + history.Diffs(10, version)), history, version);
    }
  }
}

TEST(Tables, KeyReportsTheVersionThatLastAddedIt) {
  History history(1, {{kA, {1, 2}}});
  for (uint32_t step = 2; step <= 120; ++step) history.Add({{kA, step == 70 ? Crcs{1, 9} : Crcs{1, 5, 9}}});
  const Read read(history.Full(1) + history.Diffs(1, 120));
  for (const DiffTablePtr& diff : {read.batch.table, read.single.table}) {
    const PatternTables tables{read.main, diff};
    EXPECT_EQ(tables.Lookup({{kA}, 1}).version, 1);
    EXPECT_EQ(tables.Lookup({{kA}, 9}).version, 2);
    EXPECT_EQ(tables.Lookup({{kA}, 5}).version, 71);
    EXPECT_EQ(tables.Lookup({{kA}, 2}).membership, Membership::Removed);
  }
}

TEST(Tables, OddButValidDiffs) {
  const std::string full = FullBlock({{kA, {1, 5}}}, 1);
  const std::string addSeven = CategoryRecord(kA, 1, {Crc0Block(kAdd, {7})});
  const std::tuple<const char*, std::vector<std::string>, Model> cases[] = {
      {"a block without CRCs hides nothing", {CategoryRecord(kA, 0, {Crc0Block(kAdd, {})})}, {{kA, {1, 5}}}},
      {"the second block wins",
       {CategoryRecord(kA, -1U, {Crc0Block(kAdd, {5}), Crc0Block(kRemove, {5})})},
       {{kA, {1}}}},
      {"a key's first category counts",
       {addSeven, CategoryRecord(kA, 0, {Crc0Block(kRemoveAll, {})})},
       {{kA, {1, 5, 7}}}},
      {"a category of removals is left out", {CategoryRecord({9}, 0, {Crc0Block(kRemove, {3})})}, {{kA, {1, 5}}}},
      {"spare bytes are no values",
       {CategoryRecord(kA, 1, {Crc0Block(kAdd, 1, {7, 0, 0}, {1, 0})})},
       {{kA, {1, 5, 7}}}},
      {"nothing is left", {CategoryRecord(kA, 0, {Crc0Block(kRemoveAll, {})})}, {}},
      {"every CRC is removed", {CategoryRecord(kA, -2U, {Crc0Block(kRemove, {1, 5})})}, {}},
  };
  for (const auto& [what, categories, expected] : cases) {
    SCOPED_TRACE(what);
    History history(1, {{kA, {0, 1, 5, 7}}});
    history.Add(expected);
    ExpectVersion(Read(full + Diff(1, categories, TableChecksum(expected))), history, 2);
  }
}

TEST(Tables, MalformedCrc0BlockIsRefusedByEveryReader) {
  // Five bytes, which hold one value of 31 bits and a part of another, and counts of 1 and 1.
  const std::string fiveBytes = std::string{kAdd, 1, 5} + std::string(5, '\0') + std::string{1, 1, 3};
  const std::pair<const char*, std::string> cases[] = {
      {"fewer values than counted", Crc0Block(kAdd, 1, {1}, {1, 1})},
      {"a value array that ends inside its last value", fiveBytes},
      {"counts that overflow", Crc0Block(kAdd, 2, {1}, {0x7FFFFFFF, 0x7FFFFFFF, 3, 0})},
      {"fewer counts than buckets", Crc0Block(kAdd, 27, {1}, {1})},
      {"k of 28", Crc0Block(kAdd, 28, {}, {0})},
      {"operator 4", Crc0Block(Operator{4}, {1})},
  };
  for (const auto& [what, block] : cases) {
    const std::string category = CategoryRecord(kA, 1, {block});
    const Read read(Block("FULL", Payload(0, 0, 1, {category})) + Diff(1, {category}));
    EXPECT_EQ(std::tie(read.mainResult, read.batchResult, read.singleResult),
              std::tuple(ZARQ_ERR_FILE_FORMAT, ZARQ_ERR_FILE_FORMAT, ZARQ_ERR_FILE_FORMAT))
        << what;
  }
  EXPECT_THAT(Log(), testing::HasSubstr("Min bytes needed for bits array is not enough, min=8, current=5"));

  const std::string removeAll = Crc0Block(kRemoveAll, {});
  EXPECT_EQ(Read(Block("FULL", Payload(0, 0, 1, {CategoryRecord(kA, 0, {removeAll})}))).mainResult,
            ZARQ_ERR_FILE_FORMAT);
  EXPECT_EQ(Read(Diff(1, {CategoryRecord(kA, 0, {removeAll, removeAll})})).singleResult, ZARQ_ERR_FILE_FORMAT);
}

// The one-by-one read builds each block's table and so accepts these; the batch read only passes over the arrays.
TEST(Tables, BatchReadRefusesWhatItCannotStream) {
  const std::string add = Crc0Block(kAdd, {7});
  const std::tuple<const char*, std::string, ZarqResult> cases[] = {
      {"a version not above its base", Block("DIFF", Payload(0, 1, 1, {})), ZARQ_ERR_FILE_FORMAT},
      {"no Crc0Block", Diff(1, {CategoryRecord(kA, 0, {})}), ZARQ_ERR_FILE_FORMAT},
      {"three Crc0Blocks", Diff(1, {CategoryRecord(kA, 1, {add, add, add})}), ZARQ_ERR_FILE_FORMAT},
      {"a count beyond 32 bits", Diff(1, {CategoryRecord(kA, 1, {std::string{kAdd, 1} + "\x81\x80\x80\x80\x10"})}),
       kInvalidLeb128},
  };
  for (const auto& [what, diff, code] : cases) {
    const Read read(FullBlock({{kA, {1}}}, 1) + diff);
    EXPECT_EQ(read.batchResult, code) << what;
    EXPECT_EQ(std::tuple(read.batch.table, read.batch.lastVersion, read.batch.used.size()), std::tuple(nullptr, 1, 0))
        << what;
  }
}

TEST(Tables, ReadAnswersTheFirstErrorAndKeepsTheBlocksBeforeIt) {
  std::mt19937 random(1);
  History history(1, RandomModel(2, 20, random));
  history.AddRandomSteps(110, random);
  for (const uint64_t good : {1U, 3U, 51U, 105U}) {
    std::string flipped = history.Diffs(good, good + 1);
    flipped[13] ^= 1;
    const std::pair<std::string, ZarqResult> damages[] = {
        {flipped, ZARQ_ERR_CHECKSUM},
        {history.Diffs(good + 1, good + 2), ZARQ_ERR_VERSION_SEQUENCE},
        {Diff(good, {CategoryRecord(kA, 2, {Crc0Block(kAdd, 1, {9, 3}, {2, 0})})}), ZARQ_ERR_FILE_FORMAT},
    };
    for (const auto& [damaged, code] : damages) {
      const std::string sound = history.Full(1) + history.Diffs(1, good);
      const Read read(sound + damaged + history.Diffs(good + 1, 111));
      EXPECT_EQ(std::tie(read.batchResult, read.singleResult), std::tie(code, code));
      EXPECT_EQ(std::tuple(read.position, read.batch.lastVersion, read.batch.used.size()),
                std::tuple(sound.size(), good, good - 1));
      EXPECT_TRUE(Agree({read.main, read.batch.table}, history, good));
    }
  }

  // A table that ends elsewhere than the chain is dropped with the blocks it came from.
  DiffChain chain = Read(history.Full(1) + history.Diffs(1, 3)).batch;
  chain.lastVersion = 2;
  EXPECT_EQ(Crc0PatternReader().ReadDiffTables({}, chain), ZARQ_OK);
  EXPECT_EQ(std::tuple(chain.table, chain.lastVersion, chain.used.size()), std::tuple(nullptr, 2, 0));
}

TEST(Tables, ParseListsWhatIsNewerAndStopsAtABadLength) {
  const auto parse = [](const std::string& file, uint64_t minimum, uint64_t start = 0,
                        uint64_t maximum = kMaxPatternVersion) {
    Crc0PatternReader reader;
    const StoragePtr storage = InMemory(file);
    storage->SeekTo(start);
    const ZarqResult rc = reader.Parse(storage, minimum, maximum);
    std::string tags = rc == ZARQ_OK ? "ok" : rc == ZARQ_ERR_VERSION_SEQUENCE ? "refused" : "failed";
    for (const PatternBlockEntry& entry : reader.GetEntries()) {
      const bool sentinel = entry.tag == PatternBlockTag::Sentinel;
      tags += " " + (sentinel ? "" : Raw(entry.tag)) + "@" + std::to_string(entry.offset);
    }
    return tags;
  };
  EXPECT_EQ(parse(FullBlock({}, 100) + Diff(99, {}) + Diff(100, {}) + FullBlock({}, 101), 100),
            "ok DIFF@72 FULL@108 @144");
  EXPECT_EQ(parse(Block("FGMG", "1234") + Block("WHAT", "?") + CachePurgeMark() + Block("TBLD", ""), 0),
            "ok CPUG@29 TBLD@41 @53");
  EXPECT_EQ(parse(FullMergeMark() + "FGMG" + Raw(0) + Raw(0) + CachePurgeMark(), 0, 12), "ok CPUG@24 @36");
  EXPECT_EQ(parse(FullMergeMark() + "WHAT" + Raw(0xFFFFFFF4) + Raw(0), 0), "failed FGMG@0");
  EXPECT_EQ(parse(FullMergeMark() + "TBLD" + Raw(3) + Raw(0) + "ab", 0), "failed FGMG@0 TBLD@12");
  EXPECT_EQ(parse("", 0), "failed");

  // A block beyond the version asked for, obsolete or not, or beyond what a host can ask for, is not believed.
  const std::string upTo102 = FullBlock({}, 100) + Diff(100, {}) + Diff(101, {});
  EXPECT_EQ(parse(upTo102 + FullBlock({}, 103), 0, 0, 102), "refused FULL@0 DIFF@36 DIFF@72");
  EXPECT_EQ(parse(upTo102, 100, 0, 101), "refused DIFF@36");
  EXPECT_EQ(parse(upTo102 + Diff(kMaxPatternVersion, {}), 0), "refused FULL@0 DIFF@36 DIFF@72");
  EXPECT_EQ(parse(FullBlock({}, kMaxPatternVersion + 1) + upTo102, 0), "refused");
  EXPECT_EQ(parse("FULL" + Raw(4) + Raw(0) + Raw(UINT32_MAX), 0), "ok FULL@0 @16") << "too short to be believed";
}

TEST(Tables, ParsePassesABoundedNumberOfBlocks) {
  for (const size_t blocks : {kMaxPatternBlocks, kMaxPatternBlocks + 1}) {
    Crc0PatternReader reader;
    const ZarqResult rc = reader.Parse(InMemory(FullBlock({}, 1) + EmptyBlocks("LCAC", blocks - 1)), 0);
    EXPECT_EQ(rc, blocks == kMaxPatternBlocks ? ZARQ_OK : ZARQ_ERR_FILE_FORMAT);
    EXPECT_EQ(reader.GetEntries().size(), kMaxPatternBlocks + (rc == ZARQ_OK ? 1 : 0)) << "with the sentinel";
  }
}

// Each category record costs reads of the file: the tables of one walk, read by any reader, take a bounded number.
TEST(Tables, TablesOfOneWalkReadABoundedNumberOfCategoryRecords) {
  // Six records: two in the FULL block, two in each DIFF step.
  const std::string file = Block("FULL", Payload(0, 0, 1, SmallCategories(2))) + Diff(1, SmallCategories(2, 10)) +
                           Diff(2, SmallCategories(2, 20));
  const auto read = [&file](size_t bound, bool batch, bool again = false) {
    Crc0PatternReader reader;
    EXPECT_EQ(reader.Parse(InMemory(file), 0, kMaxPatternVersion, bound), ZARQ_OK);
    const SplitEntries full(reader.GetEntries(), PatternBlockTag::Full);
    MainTablePtr main;
    DiffChain chain;
    ZarqResult rc = reader.ReadMainTable(*full.found, BitsArrayKind::InMemory, main);
    for (int time = again ? 2 : 1; time > 0 && rc == ZARQ_OK; --time) {
      chain = {};
      rc = batch ? reader.ReadDiffTables(full.after, chain) : reader.ReadDiffTable(full.after, chain);
    }
    return std::tuple(rc, main != nullptr, chain.used.size(), chain.table ? chain.table->GetCategoryCount() : 0);
  };
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "in batches" : "one by one");
    EXPECT_EQ(read(6, batch), std::tuple(ZARQ_OK, true, 2U, 4U));
    EXPECT_EQ(read(5, batch), std::tuple(ZARQ_ERR_FILE_FORMAT, true, 1U, 2U)) << "the step before it is used";
    EXPECT_EQ(read(3, batch), std::tuple(ZARQ_ERR_FILE_FORMAT, true, 0U, 0U));
    EXPECT_EQ(read(1, batch), std::tuple(ZARQ_ERR_FILE_FORMAT, false, 0U, 0U));
    // What is read twice costs twice.
    EXPECT_EQ(read(10, batch, true), std::tuple(ZARQ_OK, true, 2U, 4U));
    EXPECT_EQ(read(9, batch, true), std::tuple(ZARQ_ERR_FILE_FORMAT, true, 1U, 2U));
  }
}

// Each category costs a table of its own, whatever its bytes: what may be read and folded is bounded.
TEST(QuietTables, TableOfMoreCategoriesThanTheBoundIsRefusedByEveryReader) {
  // From a file: a table that leaves its values in a storage of bytes in memory takes a copy of it.
  const auto fromFile = [](const std::string& content) {
    WriteFile("file", content);
    NativeFilePtr file;
    EXPECT_EQ(ZARQNativeFile::Create("file", kAccessRead, file), ZARQ_OK);
    return Read(file);
  };
  const auto read = [&fromFile](uint32_t count) {
    const std::vector<std::string> categories = SmallCategories(count);
    return fromFile(Block("FULL", Payload(0, 0, 1, categories)) + Diff(1, categories));
  };
  const Read bound = read(kMaxCategories);
  EXPECT_EQ(std::tie(bound.mainResult, bound.batchResult, bound.singleResult), std::tuple(ZARQ_OK, ZARQ_OK, ZARQ_OK));
  EXPECT_EQ(bound.main->GetCategoryCount(), kMaxCategories);
  EXPECT_EQ(bound.batch.table->GetCategoryCount(), kMaxCategories);
  const Read past = read(kMaxCategories + 1);
  EXPECT_EQ(std::tie(past.mainResult, past.batchResult, past.singleResult),
            std::tuple(ZARQ_ERR_FILE_FORMAT, ZARQ_ERR_FILE_FORMAT, ZARQ_ERR_FILE_FORMAT));

  // Two diffs within the bound that together pass it: the first is kept.
  constexpr uint32_t kHalf = kMaxCategories / 2 + 1;
  const Read folded =
      fromFile(FullBlock({{kA, {1}}}, 1) + Diff(1, SmallCategories(kHalf)) + Diff(2, SmallCategories(kHalf, kHalf)));
  for (const DiffChain& chain : {folded.batch, folded.single}) {
    EXPECT_EQ(std::tuple(chain.lastVersion, chain.used.size()), std::tuple(2, 1));
  }
  EXPECT_EQ(std::tie(folded.batchResult, folded.singleResult), std::tuple(ZARQ_ERR_FILE_FORMAT, ZARQ_ERR_FILE_FORMAT));
}

TEST(Tables, MergeRefusesADiffThatDoesNotFit) {
  const auto merge = [](uint32_t netCount, uint32_t checksum) {
    const StoragePtr output = InMemory();
    const std::string diff = Diff(1, {CategoryRecord(kA, netCount, {Crc0Block(kRemove, {4})})}, checksum);
    const ZarqResult rc = Read(FullBlock({{kA, {1, 5, 9}}}, 1) + diff).Merge(output);
    EXPECT_FALSE(Read(ContentOf(output)).main) << "what a failed merge leaves must not load";
    return rc;
  };
  EXPECT_EQ(merge(-1U, 0), ZARQ_CRC0_COUNT_MISMATCH);
  EXPECT_EQ(merge(0xF0000000, 0), ZARQ_CRC0_COUNT_MISMATCH);
  EXPECT_EQ(merge(0, 1234), ZARQ_ERR_CHECKSUM);

  // Removed whole and refilled with 7: the two steps' counts must leave the one CRC, as for any other category.
  const auto refill = [](uint32_t netCount) {
    const std::string diffs =
        Diff(1, {CategoryRecord(kA, -3U, {Crc0Block(kRemoveAll, {})})}) +
        Diff(2, {CategoryRecord(kA, netCount, {Crc0Block(kAdd, {7})})}, TableChecksum({{kA, {7}}}));
    return Read(FullBlock({{kA, {1, 5, 9}}}, 1) + diffs).Merge();
  };
  EXPECT_EQ(refill(1), ZARQ_OK);
  EXPECT_EQ(refill(2), ZARQ_CRC0_COUNT_MISMATCH);

  EXPECT_LT(PeakMemory(), 400'000) << "KiB: a count from the file has sized memory";
}

TEST(Tables, IndexGrowsWithTheCrcsAndNotWithTheirBucketBits) {
  // With k = 27 the 2^27 counts of 1 bit take 16 MiB of the file, and the two CRCs justify no index of that many.
  History history(1, {{kA, {0x10, 0xFFFFFFE0}}});
  history.Add({{kA, {0x10, 0x7FFFFFE0}}});
  const std::string full = Block("FULL", Payload(TableChecksum(history.At(1)), 0, 1,
                                                 {CategoryRecord(kA, 2, {Crc0Block(kAdd, 27, {0x10, 0xFFFFFFE0})})}));
  const std::string diff =
      Diff(1, {CategoryRecord(kA, 0, {Crc0Block(kAdd, 27, {0x7FFFFFE0}), Crc0Block(kRemove, 27, {0xFFFFFFE0})})},
           TableChecksum(history.At(2)));

  const size_t heap = HeapInUse();
  const size_t peak = PeakMemory();
  const Read read(full + diff);
  EXPECT_LT(HeapInUse() - heap, size_t{1} << 20) << "bytes held by the tables";
  ExpectVersion(read, history, 2);
  const StoragePtr written = InMemory();
  ASSERT_EQ(WriteFullPattern(*read.main, written), ZARQ_OK);
  EXPECT_TRUE(ContentOf(written) == full);
  EXPECT_LT(PeakMemory() - peak, 256'000) << "KiB more at the most, from " << peak;

  // The merge gives a category that the main table lacks the k of all its entries, removals too: here 128 buckets for
  // the one CRC that is left, which still loads and answers as it did.
  std::mt19937 random(1);
  const Crcs many = RandomCrcs(3000, random);
  History removals(1, {{kA, {1}}});
  removals.Add({{kA, {1}}, {{9}, many}});
  removals.Add({{kA, {1}}, {{9}, {many[5]}}});
  ExpectVersion(Read(removals.Full(1) + removals.Diffs(1, 3)), removals, 3);
}

TEST(Tables, MergeDropsWhatIsRemovedWholeAndCountsWhatGoesIntoAnEmptyCategory) {
  const Model none;
  const Read removed(FullBlock({{kA, {1, 5}}}, 1) + Diff(1,
                                                         {CategoryRecord({9}, 0, {Crc0Block(kRemoveAll, {})}),
                                                          CategoryRecord(kA, -2U, {Crc0Block(kRemoveAll, {})})},
                                                         TableChecksum(none)));
  EXPECT_EQ(removed.Merge(), ZARQ_OK);
  EXPECT_THAT(Log(), testing::HasSubstr("A remove all crc0 operator, ignore category: 0009 0000 0000"));
  EXPECT_THAT(Log(), testing::Not(testing::HasSubstr("ignore category: 0001 0002 0003")));

  // The main table knows the category, but without CRCs; the diff adds one and counts two.
  const Model added = {{kA, {7}}};
  const std::string empty =
      Block("FULL", Payload(TableChecksum(none), 0, 1, {CategoryRecord(kA, 0, {Crc0Block(kAdd, {})})}));
  EXPECT_EQ(Read(empty + Diff(1, {CategoryRecord(kA, 2, {Crc0Block(kAdd, {7})})}, TableChecksum(added))).Merge(),
            ZARQ_CRC0_COUNT_MISMATCH);
  EXPECT_EQ(Read(empty + Diff(1, {CategoryRecord(kA, 1, {Crc0Block(kAdd, {7})})}, TableChecksum(added))).Merge(),
            ZARQ_OK);
}

TEST(Tables, MergeThatCannotWriteFailsWithTheSystemsCodeAndLeavesNoFinishedBlock) {
  std::mt19937 random(1);
  const Crcs many = RandomCrcs(100'000, random);
  Crcs more = many;
  more.insert(std::upper_bound(more.begin(), more.end(), 7U), 7);
  const Model one = {{kA, {1}}};
  const Model another = {{kA, {1}}, {{0}, {2}}};
  // The block's header is written at once, the rest in pieces, and the header again once the payload is out. The
  // number is that of the writes before the one that fails.
  const std::tuple<const char*, Model, Model, int> cases[] = {
      {"a category of the main table", one, one, 1},
      {"a category of the diff", one, another, 1},
      {"a merged category", one, {{kA, {1, 2}}}, 1},
      {"the content header at the end", one, one, 2},
      {"the category count at the end", one, one, 3},
      {"the header at the end", one, one, 4},
      {"a piece amid a merged category", {{kA, many}}, {{kA, more}}, 1},
      {"the piece after it", {{kA, many}}, {{kA, more}}, 2},
  };
  for (const auto& [what, first, second, spared] : cases) {
    SCOPED_TRACE(what);
    History history(1, first);
    history.Add(second);
    const Read read(history.Full(1) + history.Diffs(1, 2));
    NativeFilePtr output;
    ASSERT_EQ(ZARQNativeFile::Create("merged", kAccessCreate, output), ZARQ_OK);
    const size_t logged = Log().size();
    {
      // That write alone fails: nothing after it may make up for it.
      const FileFaults faults([&, spared = spared, writes = 0](FileCall call, const std::string& name) mutable {
        return call == FileCall::Write && name == "merged" && writes++ == spared ? ENOSPC : 0;
      });
      EXPECT_EQ(MergeMainAndDiff(read.main, read.batch.table, output), ZARQ_ERR_SYSTEM);
    }
    EXPECT_THAT(Log().substr(logged), testing::HasSubstr("write file failed, last error=28"));
    const std::string written = ReadFile("merged");
    ASSERT_GE(written.size(), sizeof(PatternBlockHeader));
    EXPECT_EQ(written.substr(4, 8), std::string(8, '\0'));
  }

  NativeFilePtr output;
  ASSERT_EQ(ZARQNativeFile::Create("merged", kAccessCreate, output), ZARQ_OK);
  const FileFaults faults(FileCall::Write, "merged", ENOSPC);
  const Read read(History(1, one).Full(1) + Diff(1, {}));
  EXPECT_EQ(MergeMainAndDiff(read.main, read.batch.table, output), ZARQ_ERR_SYSTEM);
  EXPECT_THAT(Log(), testing::HasSubstr("FullMergeChecksumHelper start failed"));
}

TEST(Tables, LargeMergesStreamAndNoticeTheStopEvent) {
  std::mt19937 random(1);
  History history(1, {{kA, RandomCrcs(60'000, random)}});
  history.Add({{kA, RandomCrcs(60'000, random)}});
  history.Add({{kA, RandomCrcs(100, random)}});
  const Read first(history.Full(1) + history.Diffs(1, 2));
  const Read second(history.Diffs(2, 3));
  const StoragePtr merged = InMemory();
  ASSERT_EQ(first.Merge(merged), ZARQ_OK);
  EXPECT_TRUE(ContentOf(merged) == history.Full(2));
  EXPECT_EQ(merged->GetPosition(), merged->GetSize());

  platform::Event stop(platform::Event::kManualReset);
  stop.Set();
  DiffTablePtr out;
  EXPECT_EQ(MergeMainAndDiff(first.main, first.batch.table, InMemory(), &stop), ZARQ_ERR_ABORTED);
  EXPECT_EQ(MergeDiffTables(first.batch.table, second.batch.table, out, &stop), ZARQ_ERR_ABORTED);
  EXPECT_FALSE(out);
  EXPECT_EQ(MergeDiffTables(second.batch.table, first.batch.table, out), ZARQ_OK);
  EXPECT_TRUE(Agree({first.main, out}, history, 3));
  EXPECT_EQ(MergeDiffTables(out, second.batch.table, out), ZARQ_ERR_INVALID_ARGUMENT);
}

TEST(Tables, MergedCategoriesTakeTheBucketBitsOfTheirCount) {
  // k is 1 up to 64 CRCs, 2 from 65 and 3 from 129, in a category that is streamed and in one that is built.
  std::mt19937 random(1);
  for (const size_t count : {1U, 64U, 65U, 128U, 129U}) {
    SCOPED_TRACE(count);
    Crcs crcs = RandomCrcs(count + 10, random);
    crcs.resize(count);
    History history(1, {{kA, {crcs.front()}}});
    history.Add({{kA, crcs}, {{9}, crcs}});
    const StoragePtr merged = InMemory();
    ASSERT_EQ(Read(history.Full(1) + history.Diffs(1, 2)).Merge(merged), ZARQ_OK);
    EXPECT_TRUE(ContentOf(merged) == history.Full(2));
  }
}

TEST(Tables, CollapsedDiffKeepsItsChangesAndWhatItHides) {
  History history(1, {{kA, {1, 5}}, {{9}, {2}}});
  history.Add({{{9}, {2, 3}}});
  history.Add({{kA, {7}}, {{9}, {3}}});
  const Read read(history.Full(1) + history.Diffs(1, 3));
  const DiffTablePtr collapsed = CollapseDiffVersions(read.single.table);
  const PatternTables tables{read.main, collapsed};
  EXPECT_EQ(collapsed->GetDiffVersionCount(), 1);
  EXPECT_EQ(tables.Lookup({{kA}, 7}).version, 3);
  EXPECT_TRUE(Agree(tables, history, 3));

  const StoragePtr merged = InMemory();
  ASSERT_EQ(MergeMainAndDiff(read.main, collapsed, merged), ZARQ_OK);
  EXPECT_TRUE(ContentOf(merged) == history.Full(3));
}

TEST(QuietTables, FoldStopsAt65535Versions) {
  std::string file;
  for (uint32_t version = 1; version <= 65'536; ++version) {
    file += Diff(version, version < 65'535 ? std::vector<std::string>()
                                           : std::vector{CategoryRecord(kA, 1, {Crc0Block(kAdd, {version})})});
  }
  Crc0PatternReader reader;
  DiffChain chain;
  reader.Parse(InMemory(file), 0);
  EXPECT_EQ(reader.ReadDiffTables(reader.GetEntries(), chain), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(reader.ReadDiffTable(reader.GetEntries().last(2), chain), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(chain.lastVersion, 65'536);
  EXPECT_EQ(chain.table->Lookup({{kA}, 65'535}).version, 65'536);
}

// A file cut short after it was opened, as a read as asked sees it: the bytes beyond the cut do not arrive, and the
// size stays what it was. Nothing is read ahead from it.
class CutAfterOpening final : public PositionedStorage {
 public:
  CutAfterOpening(std::shared_ptr<const std::string> bytes, size_t cut) : bytes_(std::move(bytes)), cut_(cut) {}

  IoResult Peek(MutableBytes buffer, uint64_t offset) const override {
    const size_t count = offset >= cut_ ? 0 : std::min<size_t>(buffer.size(), cut_ - offset);
    std::copy_n(bytes_->data() + offset, count, buffer.begin());
    return IoResult::OfRead(count, buffer.size());
  }
  uint64_t GetSize() const override { return bytes_->size(); }
  ZarqResult Clone(StoragePtr& clone) const override {
    clone = new CutAfterOpening(bytes_, cut_);
    return ZARQ_OK;
  }
  ZARQStorageType GetType() const override { return ZARQStorageType::NativeFile; }
  ZARQStorageMode GetMode() const override { return kModeOpen | kModeReadable; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t cut_;
};

// The messages of the log's lines, without their time and place.
std::vector<std::string> MessagesSince(size_t logged) {
  std::vector<std::string> messages;
  std::istringstream lines(Log().substr(logged));
  for (std::string line; std::getline(lines, line, '\r');) messages.push_back(line.substr(line.rfind('\t') + 1));
  return messages;
}

TEST(Tables, FileCutShortAfterOpeningFailsAsAReadAsAskedWould) {
  std::mt19937 random(1);
  History history(1, RandomModel(3, 40, random));
  history.AddRandomSteps(2, random);
  const auto content = std::make_shared<const std::string>(history.Full(1) + history.Diffs(1, 3));
  const auto outcome = [](const Read& read) {
    return std::tuple(read.mainResult, read.batchResult, read.singleResult, read.position,
                      read.main ? read.main->GetCrcCount() : 0, read.batch.table ? read.batch.table->GetVersion() : 0);
  };
  for (size_t cut = 0; cut < content->size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile("file", *content);
    NativeFilePtr file;
    ASSERT_EQ(ZARQNativeFile::Create("file", kAccessRead, file), ZARQ_OK);
    std::filesystem::resize_file("file", cut);
    size_t logged = Log().size();
    const Read inPieces(file);
    const std::vector<std::string> piecesSaid = MessagesSince(logged);
    logged = Log().size();
    const Read asAsked(StoragePtr(new CutAfterOpening(content, cut)));
    EXPECT_EQ(outcome(inPieces), outcome(asAsked));
    EXPECT_EQ(piecesSaid, MessagesSince(logged));
  }
}

TEST(Tables, ReadErrorAmidAPieceFailsTheFieldThatItHolds) {
  std::mt19937 random(1);
  // A block of several pieces.
  const History history(1, RandomModel(4, 200'000, random));
  WriteFile("file", history.Full(1));
  ASSERT_GT(history.Full(1).size(), 2 * kFilePieceSize);
  // The walk reads the header and the start of the content; the read of the table, the header and then its pieces.
  for (const int spared : {3, 4, 5}) {
    SCOPED_TRACE(spared);
    NativeFilePtr file;
    ASSERT_EQ(ZARQNativeFile::Create("file", kAccessRead, file), ZARQ_OK);
    const size_t logged = Log().size();
    const FileFaults faults(FileCall::Read, "file", EIO, spared);
    const Read read{StoragePtr(file)};
    EXPECT_EQ(read.mainResult, ZARQ_ERR_SYSTEM);
    EXPECT_FALSE(read.main);
    const std::vector<std::string> said = MessagesSince(logged);
    EXPECT_EQ(std::count(said.begin(), said.end(), "read file failed, last error=5"), 1);
  }
}

TEST(Tables, LookupInAFileIsOneReadAndAFailedOneCountsAsPresent) {
  // All in one bucket, which is too large for one read.
  Crcs crowded(5000);
  std::generate(crowded.begin(), crowded.end(), [next = 0U]() mutable { return next += 2; });
  std::mt19937 random(1);
  const History history(1, {{kA, RandomCrcs(5000, random)}, {{7}, crowded}});
  WriteFile("file", history.Full(1));
  const auto pattern = std::make_shared<Crc0Pattern>(BitsArrayKind::InFile);
  ASSERT_EQ(pattern->Open("file", kReadClientMode), ZARQ_OK);
  EXPECT_TRUE(Serves(pattern, history, 1));

  for (const auto& [key, reads] : {std::pair(CrcKey{{kA}, 0x80000001}, 1), std::pair(CrcKey{{{7}}, 5001}, 7)}) {
    for (int spared = 0; spared <= reads; ++spared) {
      const FileFaults faults(FileCall::Read, "file", EIO, spared);
      EXPECT_EQ(pattern->GetTables()->Lookup(key).IsPresent(), spared < reads) << spared;
    }
  }
}

TEST(Tables, StretchReadAroundABucketHoldsItWhereverItsValuesLie) {
  // Counts of values in each bucket. A span of 16 buckets whose starts stray far from the even steps of their group of
  // 64 tells no stretch.
  std::mt19937 random(1);
  const auto counts = [&random](size_t buckets, auto count) {
    std::vector<uint32_t> made(buckets);
    for (size_t bucket = 0; bucket < buckets; ++bucket) made[bucket] = count(bucket, random);
    return made;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;
    size_t untold;  // buckets
  };
  const std::vector<Case> cases = {
      {"even", counts(1024, [](size_t, auto&) { return 19U; }), 0},
      {"random", counts(8192, [](size_t, auto& r) { return static_cast<uint32_t>(r() % 39); }), 0},
      {"growing", counts(4096, [](size_t bucket, auto&) { return static_cast<uint32_t>(bucket % 64 / 4); }), 0},
      {"few buckets", counts(4, [](size_t, auto& r) { return static_cast<uint32_t>(r() % 40); }), 0},
      // The crowded bucket's span, and no other, is read by its entries.
      {"crowded", counts(1024, [](size_t bucket, auto&) { return bucket == 700 ? 300U : 19U; }), 16},
      // The last bucket of a group may hold more values than an offset tells: its start is still near the base.
      {"crowded at a group's end", counts(256, [](size_t bucket, auto&) { return bucket == 63 ? 70'000U : 19U; }), 64},
      // Entries too far from their group's base for an offset: every bucket is read by its entries.
      {"overcrowded", counts(256, [](size_t bucket, auto&) { return bucket == 130 ? 70'000U : 19U; }), 256},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<uint32_t> starts = {0};
    for (const uint32_t count : test.counts) starts.push_back(starts.back() + count);
    BucketStarts index;
    index.Assign(starts);
    size_t told = 0;
    for (size_t bucket = 0; bucket < test.counts.size(); ++bucket) {
      const BucketStarts::Range exact = index.Find(bucket);
      ASSERT_EQ(exact.first, starts[bucket]);
      const std::optional<BucketStarts::Range> around = index.Around(bucket);
      if (!around) continue;
      ++told;
      ASSERT_LE(around->first, exact.first) << bucket;
      ASSERT_GE(around->last, exact.last) << bucket;
    }
    EXPECT_EQ(told, test.counts.size() - test.untold);
  }
}

// The main table of a file on the disk, read for look-ups of that kind.
MainTablePtr MainTableOf(const std::string& path, BitsArrayKind kind) {
  NativeFilePtr file;
  if (ZARQNativeFile::Create(path, kAccessRead | kShareRead, file) != ZARQ_OK) return nullptr;
  StoragePtr source = file;
  if (kind == BitsArrayKind::Mapped && ZARQMemoryMappedFile::Create(file, source) != ZARQ_OK) return nullptr;
  Crc0PatternReader reader;
  reader.Parse(source, 0);
  const SplitEntries full(reader.GetEntries(), PatternBlockTag::Full);
  MainTablePtr main;
  if (full.found == nullptr || reader.ReadMainTable(*full.found, kind, main) != ZARQ_OK) return nullptr;
  return main;
}

TEST(QuietTables, LookupsOfEveryKindAgreeWhereverTheBucketsLie) {
  // Values in each bucket, as a file may give them: in groups of buckets that keep near even steps, that stray, or that
  // stray too far for a stretch to be told; with few buckets, a partial last group, spare values, and values out of
  // order, which no search can answer right but every kind must answer alike.
  std::mt19937 random(1);
  const auto uniform = [&random](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  struct Case {
    const char* name;
    uint32_t k;
    std::function<uint32_t(size_t bucket)> count;
    bool ordered = true;
    uint32_t spare = 0;
  };
  const std::vector<Case> cases = {
      {"one bucket of two", 1, [](size_t bucket) { return bucket == 0 ? 0U : 1U; }},
      {"few buckets", 3, [&](size_t) { return uniform(60); }},
      {"a partial group", 5, [&](size_t) { return uniform(9); }},
      {"one group and an end", 6, [](size_t) { return 19U; }},
      {"even", 10, [](size_t) { return 19U; }},
      {"random", 13, [&](size_t) { return uniform(39); }},
      {"random and wide", 16, [&](size_t) { return uniform(3); }},
      {"ones", 14, [](size_t) { return 1U; }},
      {"growing", 12, [](size_t bucket) { return static_cast<uint32_t>(bucket % 64 / 4); }},
      {"spreads 254 and 255", 12,
       [](size_t bucket) { return bucket % 64 == 0 ? (bucket / 64 % 2 == 0 ? 258U : 259U) : 1U; }},
      {"crowded", 10, [](size_t bucket) { return bucket == 700 ? 300U : 19U; }},
      {"front of each group", 11, [](size_t bucket) { return bucket % 64 == 0 ? 1200U : 0U; }},
      {"bursts", 12, [&](size_t bucket) { return bucket % 97 < 3 ? 200 + uniform(60) : uniform(2); }},
      {"out of order", 11, [&](size_t) { return uniform(40); }, false},
      {"spare values", 9, [&](size_t) { return uniform(20); }, true, 70},
      {"one value of many buckets", 20, [](size_t bucket) { return bucket == 12345 ? 1U : 0U; }},
      // Each number of halvings of a search, at both ends of its counts, up to one beyond those unrolled.
      {"a bucket of each size", 5,
       [](size_t bucket) {
         const auto halvings = static_cast<uint32_t>(bucket / 2);
         return halvings > bitsarray::kUnrolledHalvings + 1 ? 0U
                : bucket % 2 == 0                           ? 1U << halvings
                                                            : (2U << halvings) - 1;
       }},
      // A file is read a piece at a time where a bucket spans more than one read.
      {"out of order, a bucket too large for one read", 10, [](size_t bucket) { return bucket == 700 ? 2000U : 1U; },
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const size_t buckets = size_t{1} << test.k;
    const uint32_t valueBits = 32 - test.k;
    std::vector<uint32_t> counts(buckets);
    std::vector<uint32_t> values;
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
      counts[bucket] = test.count(bucket);
      const size_t begin = values.size();
      for (uint32_t i = 0; i < counts[bucket]; ++i) values.push_back(static_cast<uint32_t>(random()) >> test.k);
      if (test.ordered) std::sort(values.begin() + static_cast<ptrdiff_t>(begin), values.end());
    }
    for (uint32_t i = 0; i < test.spare; ++i) values.push_back(static_cast<uint32_t>(random()) >> test.k);
    const uint32_t held = static_cast<uint32_t>(values.size() - test.spare);
    WriteFile("file",
              Block("FULL", Payload(0, 0, 1, {CategoryRecord(kA, held, {Crc0Block(kAdd, test.k, values, counts)})})));

    std::vector<MainTablePtr> tables;
    for (const BitsArrayKind kind : kEveryKind) {
      tables.push_back(MainTableOf("file", kind));
      ASSERT_TRUE(tables.back()) << static_cast<int>(kind);
    }
    // Each value, its neighbours and the ends of its bucket. Values in order are found exactly.
    auto first = values.begin();
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
      const auto last = first + counts[bucket];
      // Of the many empty buckets of a large k, a sample.
      if (first == last && bucket >= 4096 && bucket % 4093 != 0) continue;
      const uint32_t top = static_cast<uint32_t>(bucket << valueBits);
      std::vector<uint32_t> lows = {0, bitsarray::MaskFor(valueBits)};
      for (auto value = first; value != last; ++value) lows.insert(lows.end(), {*value - 1, *value, *value + 1});
      for (const uint32_t low : lows) {
        const uint32_t crc = top | (low & bitsarray::MaskFor(valueBits));
        const bool inMemory = tables[2]->Lookup({{kA}, crc}).IsPresent();
        ASSERT_EQ(tables[0]->Lookup({{kA}, crc}).IsPresent(), inMemory) << bucket << " " << crc;
        ASSERT_EQ(tables[1]->Lookup({{kA}, crc}).IsPresent(), inMemory) << bucket << " " << crc;
        if (test.ordered) {
          ASSERT_EQ(inMemory, std::binary_search(first, last, crc & bitsarray::MaskFor(valueBits)))
              << bucket << " " << crc;
        }
      }
      first = last;
    }
  }
}

TEST(Tables, CategoryInsertedBeforeOthersAfterAReadLeavesEachItsOwnLookUps) {
  // Inserted after the table was read, in front of the categories read, it moves their places in the table.
  const Category kFirst = {0, 0, 0};
  const Category kLast = {7, 8, 9};
  const Crcs lows = {0x10000010, 0x20000020, 0x30000030, 0x40000040, 0x50000050};
  const Crcs highs = {0x11000011, 0x22000022, 0x33000033, 0x44000044, 0x55000055};
  WriteFile("file", Block("FULL", Payload(0, 0, 1,
                                          {CategoryRecord(kA, 5, {Crc0Block(kAdd, 2, lows)}),
                                           CategoryRecord(kLast, 5, {Crc0Block(kAdd, 2, highs)})})));
  for (const BitsArrayKind kind : kEveryKind) {
    SCOPED_TRACE(static_cast<int>(kind));
    NativeFilePtr file;
    ASSERT_EQ(ZARQNativeFile::Create("file", kAccessRead | kShareRead, file), ZARQ_OK);
    StoragePtr source = file;
    if (kind == BitsArrayKind::Mapped) {
      ASSERT_EQ(ZARQMemoryMappedFile::Create(file, source), ZARQ_OK);
    }
    Crc0MainTable table;
    ASSERT_EQ(ReadFullPattern(table, source, kind), ZARQ_OK);
    table.FindOrInsertCategory({kFirst});
    for (const uint32_t crc : lows) {
      EXPECT_TRUE(table.Lookup({{kA}, crc}).IsPresent()) << crc;
      EXPECT_FALSE(table.Lookup({{kLast}, crc}).IsPresent()) << crc;
    }
    for (const uint32_t crc : highs) EXPECT_TRUE(table.Lookup({{kLast}, crc}).IsPresent()) << crc;
    EXPECT_FALSE(table.Lookup({{kFirst}, lows[0]}).IsPresent());
  }
}

TEST(Tables, SummariesOfBucketsTakeAtMostTwoBytesAValue) {
  // 4,096 buckets of 3 values on average, and of 4: only a table in memory with the larger ones keeps summaries, of 8
  // bytes a bucket, and every kind answers alike.
  std::mt19937 random(3);
  constexpr uint32_t kBits = 12;
  for (const uint64_t average : {kMinSummarizedBucketSize - 1, kMinSummarizedBucketSize}) {
    SCOPED_TRACE(average);
    const Crcs crcs = RandomCrcs((average << kBits) + 16, random);
    WriteFile("file",
              Block("FULL",
                    Payload(0, 0, 1,
                            {CategoryRecord(kA, static_cast<uint32_t>(crcs.size()), {Crc0Block(kAdd, kBits, crcs)})})));
    for (const BitsArrayKind kind : kEveryKind) {
      const MainTablePtr table = MainTableOf("file", kind);
      ASSERT_TRUE(table);
      const size_t bytes = table->GetCategories()[0].context.table->GetSummaryBytes();
      const bool summarized = kind != BitsArrayKind::InFile && average >= kMinSummarizedBucketSize;
      EXPECT_EQ(bytes, summarized ? sizeof(uint64_t) << kBits : 0) << static_cast<int>(kind);
      EXPECT_LE(bytes, 2 * crcs.size());
      for (const uint32_t crc : crcs) {
        ASSERT_TRUE(table->Lookup({{kA}, crc}).IsPresent()) << crc;
        const uint32_t other = crc ^ 1;
        ASSERT_EQ(table->Lookup({{kA}, other}).IsPresent(), std::binary_search(crcs.begin(), crcs.end(), other))
            << other;
      }
    }
  }
}

TEST(Tables, FirstLookupOfACrowdedBucketReadsNoMoreOfItThanItsSearch) {
  // A bucket of one value more than a summary takes, in a mapped file cut short past what the search for a key below
  // all its values probes: a look-up that read the whole bucket, to summarize it, would touch a page that is gone.
  std::mt19937 random(1);
  constexpr uint32_t kK = 7;
  constexpr size_t kCrowded = 63;
  std::vector<uint32_t> counts(size_t{1} << kK, 4);
  counts[kCrowded] = kMaxSummarizedBucketSize + 1;
  std::vector<uint32_t> values;
  for (const uint32_t count : counts) {
    const size_t begin = values.size();
    for (uint32_t i = 0; i < count; ++i) values.push_back((static_cast<uint32_t>(random()) >> kK) | 1);
    std::sort(values.begin() + static_cast<ptrdiff_t>(begin), values.end());
  }
  const auto file = [&] {
    return Block(
        "FULL",
        Payload(0, 0, 1,
                {CategoryRecord(kA, static_cast<uint32_t>(values.size()), {Crc0Block(kAdd, kK, values, counts)})}));
  };
  const std::string whole = file();
  // Past the block's header, whose checksum differs too.
  values[0] ^= 2;
  const std::string changed = file();
  values[0] ^= 2;
  const size_t valuesAt = static_cast<size_t>(std::mismatch(whole.begin() + sizeof(PatternBlockHeader), whole.end(),
                                                            changed.begin() + sizeof(PatternBlockHeader))
                                                  .first -
                                              whole.begin());
  WriteFile("file", whole);
  const MainTablePtr table = MainTableOf("file", BitsArrayKind::Mapped);
  ASSERT_TRUE(table);
  ASSERT_GT(table->GetCategories()[0].context.table->GetSummaryBytes(), 0U);

  // The search's probes lie within the first half of the bucket and a word; the bucket goes on for a page and more.
  constexpr size_t kPage = 4096;
  const size_t first = std::accumulate(counts.begin(), counts.begin() + kCrowded, size_t{0});
  const size_t probed = valuesAt + bitsarray::BytesFor(first + kMaxSummarizedBucketSize / 2 + 1, 32 - kK) + 8;
  ASSERT_GT(valuesAt + bitsarray::BytesFor(first + counts[kCrowded], 32 - kK), probed + kPage);
  std::filesystem::resize_file("file", probed);
  const uint32_t below = static_cast<uint32_t>(kCrowded << (32 - kK));  // every value is odd
  EXPECT_FALSE(table->Lookup({{kA}, below}).IsPresent());
  EXPECT_FALSE(table->Lookup({{kA}, below}).IsPresent());
}

TEST(Tables, FileCutShortWhileLoadedLeavesTheBucketsBeforeTheCutAnswered) {
  // Where a read around a bucket fails, the bucket's own bytes may still be there, and answer as they always did.
  std::mt19937 random(1);
  constexpr uint32_t kK = 10;
  std::vector<uint32_t> counts(size_t{1} << kK);
  std::vector<uint32_t> values;
  for (uint32_t& count : counts) {
    count = static_cast<uint32_t>(random() % 39);
    const size_t begin = values.size();
    // Even, so that each one's successor is absent.
    for (uint32_t i = 0; i < count; ++i) values.push_back(static_cast<uint32_t>(random()) >> kK & ~1U);
    std::sort(values.begin() + static_cast<ptrdiff_t>(begin), values.end());
  }
  const auto file = [&] {
    return Block("FULL", Payload(0, 0, 1, {CategoryRecord(kA, 1, {Crc0Block(kAdd, kK, values, counts)})}));
  };
  const std::string whole = file();
  values[0] ^= 1;
  const size_t valuesAt =
      static_cast<size_t>(std::mismatch(whole.begin(), whole.end(), file().begin()).first - whole.begin());
  values[0] ^= 1;
  WriteFile("file", whole);
  const MainTablePtr table = MainTableOf("file", BitsArrayKind::InFile);
  ASSERT_TRUE(table);

  // Halfway through the values: the buckets wholly before the cut still tell that a key is absent.
  const size_t cut = valuesAt + values.size() * (32 - kK) / 8 / 2;
  std::filesystem::resize_file("file", cut);
  size_t absent = 0;
  auto first = values.begin();
  for (size_t bucket = 0; bucket < counts.size(); ++bucket) {
    const auto last = first + counts[bucket];
    const size_t end = valuesAt + bitsarray::BytesFor(static_cast<uint64_t>(last - values.begin()), 32 - kK);
    for (auto value = first; value != last; ++value) {
      const uint32_t crc = static_cast<uint32_t>(bucket << (32 - kK)) | (*value + 1);
      const bool present = table->Lookup({{kA}, crc}).IsPresent();
      ASSERT_EQ(present, end > cut) << bucket;
      absent += present ? 0 : 1;
    }
    first = last;
  }
  EXPECT_GT(absent, values.size() / 3);
}

TEST(Tables, BucketsOfAnySizeAreFoundMergedAndWritten) {
  // The index packs the starts of each 64 buckets as 16-bit offsets, unless they span more values than that.
  std::mt19937 random(1);
  for (const uint32_t crowd : {65535U, 65536U}) {
    SCOPED_TRACE(crowd);
    Crcs crowded(crowd);
    std::iota(crowded.begin(), crowded.end(), 0U);  // all in the first bucket
    History history(1, {{kA, crowded}, {{7}, RandomCrcs(5000, random)}});
    Model next = history.At(1);
    next.at(kA).push_back(0x80000000);
    history.Add(next);
    const Read read(history.Full(1) + history.Diffs(1, 2));
    ASSERT_EQ(read.mainResult, ZARQ_OK);
    ExpectVersion(read, history, 2);

    const StoragePtr written = InMemory();
    ASSERT_EQ(WriteFullPattern(*read.main, written), ZARQ_OK);
    EXPECT_TRUE(ContentOf(written) == history.Full(1));
  }
}

TEST(Tables, TableBuiltByAppendingIsWrittenWithoutItsEmptyCategories) {
  std::mt19937 random(1);
  const Model model = {{kA, RandomCrcs(129, random)}};
  Crc0MainTable table;
  table.SetVersions(0, 3);
  table.SetChecksum(TableChecksum(model));
  table.FindOrInsertCategory({kA}, {std::make_shared<Crc0CompressedTable>(ChooseBucketBits(129))});
  for (const uint32_t crc : model.at(kA)) table.AddCrc({{kA}, crc});
  table.AddCrc({{kA}, model.at(kA).back()});
  table.AddCrc({{{9}}, 1});

  const StoragePtr written = InMemory();
  ASSERT_EQ(WriteFullPattern(table, written), ZARQ_OK);
  EXPECT_TRUE(ContentOf(written) == FullBlock(model, 3));
}

// Three keys that share both slots of a hash for a table of `count` categories: no table can hold them by that hash.
std::vector<Category> CrowdingKeys(size_t hash, size_t count, std::mt19937& random) {
  const CategorySlots::Hash slots(hash, CategorySlotCount(count));
  const auto slotsOf = [&slots](const Category& key) {
    uint64_t head = 0;
    std::memcpy(&head, key.data(), sizeof head);
    auto both = slots.SlotsOf(head, key[2]);
    std::sort(both.begin(), both.end());
    return both;
  };
  const auto any = [&random] { return Category{uint32_t(random()), uint32_t(random()), uint32_t(random())}; };
  std::vector<Category> keys = {any()};
  while (keys.size() < 3) {
    if (const Category key = any(); slotsOf(key) == slotsOf(keys[0])) keys.push_back(key);
  }
  return keys;
}

// Whether a table finds each category, and nothing else, as a sorted list would, whatever keys it holds and in whatever
// order they came: by the slots that their hashes name, or by the binary search where no hash can place them.
TEST(Tables, CategoriesAreFoundAsInASortedList) {
  std::mt19937 random(1);
  const auto keys = [](size_t count, auto make) {
    std::vector<Category> made;
    for (uint32_t i = 0; i < count; ++i) made.push_back(make(i));
    return made;
  };
  const auto randomKeys = [&random, &keys](size_t count) {
    return keys(count, [&random](uint32_t) {
      return Category{uint32_t(random()), uint32_t(random()), uint32_t(random())};
    });
  };
  constexpr size_t kUnplaceable = kCategoryHashes * 3;
  std::vector<Category> unplaceable;
  for (size_t hash = 0; hash < kCategoryHashes; ++hash) {
    const std::vector<Category> crowd = CrowdingKeys(hash, kUnplaceable, random);
    unplaceable.insert(unplaceable.end(), crowd.begin(), crowd.end());
  }
  struct Case {
    const char* name;
    std::vector<Category> keys;
    bool slotted = true;
    bool shuffled = true;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"one", {{0, 0, 1}}},
      {"sharing their first 8 bytes", keys(300,
                                           [](uint32_t i) {
                                             return Category{5, 6, i};
                                           })},
      {"sharing their last 8 bytes", keys(300,
                                          [](uint32_t i) {
                                            return Category{i, 7, 7};
                                          })},
      {"apart in their top bits", keys(256,
                                       [](uint32_t i) {
                                         return Category{i << 24, i << 24, 0};
                                       })},
      {"as files number them", keys(64,
                                    [](uint32_t i) {
                                      return Category{i % 3, i * 0x9E3779B9, i};
                                    })},
      {"random", randomKeys(3000)},
      {"that no hash can place", unplaceable, false},
      {"as many as a table holds", randomKeys(kMaxCategories), true, false},
  };
  struct Value {
    uint32_t order = 0;
  };
  for (const Case& test : cases) {
    for (const bool shuffled : {false, test.shuffled}) {
      SCOPED_TRACE(std::string(test.name) + (shuffled ? ", shuffled" : ""));
      std::vector<Category> order = test.keys;
      std::sort(order.begin(), order.end());
      if (shuffled) std::shuffle(order.begin(), order.end(), random);
      Crc0L1Table<Value> table;
      std::map<Category, uint32_t> model;
      for (const Category& key : order) {
        model.emplace(key, static_cast<uint32_t>(model.size()));
        table.FindOrInsertCategory({key}, {model.at(key)});
      }
      table.PlaceCategories();
      EXPECT_EQ(table.HasCategorySlots(), test.slotted);
      EXPECT_LE(table.GetCategorySlotBytes(), kMaxCategorySlotBytes);

      // Each key, its neighbours in each word, the key that free slots hold, and keys of nobody.
      std::vector<Category> asked = {{0, 0, 0}, {0, 0, 1}};
      const std::vector<Category> others = randomKeys(1000);
      asked.insert(asked.end(), others.begin(), others.end());
      for (const auto& [key, value] : model) {
        asked.push_back(key);
        for (size_t word = 0; word < key.size() && asked.size() < 20'000; ++word) {
          for (const uint32_t change : {1U, UINT32_MAX}) {
            Category near = key;
            near[word] += change;
            asked.push_back(near);
          }
        }
      }
      for (const Category& key : asked) {
        const Value* found = table.FindCategory({key});
        const auto held = model.find(key);
        ASSERT_EQ(found != nullptr, held != model.end()) << key[0] << " " << key[1] << " " << key[2];
        if (found != nullptr) {
          ASSERT_EQ(found->order, held->second);
        }
      }
    }
  }

  // Twice as many categories try the slots again, here appended after the others.
  Crc0L1Table<Value> table;
  for (const Category& key : unplaceable) table.FindOrInsertCategory({key});
  table.PlaceCategories();
  ASSERT_FALSE(table.HasCategorySlots());
  for (uint32_t i = 0; i < kUnplaceable; ++i) table.FindOrInsertCategory({{UINT32_MAX, i, 0}});
  EXPECT_TRUE(table.HasCategorySlots());
  for (const Category& key : unplaceable) EXPECT_NE(table.FindCategory({key}), nullptr);
}

// Categories inserted before those already there, each before all here, fill the slots once, when the filler has
// inserted them all, rather than at each insertion, which costs the square of their count; the look-ups take the
// binary search meanwhile.
TEST(Tables, CategoriesInsertedOutOfKeyOrderFillTheSlotsOnce) {
  constexpr uint32_t kCount = 2000;
  struct Value {
    uint32_t key = 0;
  };
  Crc0L1Table<Value> backwards;
  for (uint32_t key = kCount; key > 0; --key) backwards.FindOrInsertCategory({{key, 0, 0}}, {key});
  EXPECT_FALSE(backwards.HasCategorySlots());
  ASSERT_NE(backwards.FindCategory({{kCount / 2, 0, 0}}), nullptr);
  EXPECT_EQ(backwards.FindCategory({{kCount / 2, 0, 0}})->key, kCount / 2);
  backwards.PlaceCategories();
  backwards.PlaceCategories();
  EXPECT_TRUE(backwards.HasCategorySlots());
  EXPECT_EQ(backwards.GetCategorySlotFills(), 2) << "the first category's, and one for all the others";
  for (uint32_t key = 1; key <= kCount; ++key) ASSERT_EQ(backwards.FindCategory({{key, 0, 0}})->key, key);
}

}  // namespace
}  // namespace corvane::zarq
