/*
 * Checks the answer cache through whole life cycles: a file is planted, a cache is initialised
 * from it, look-ups and inserts run, and destroying the cache saves it again. The fixture owns the
 * cache in an optional, so cache.reset() is the stop that writes cache/cache.dat, and a restart
 * reads what that stop left. Look-ups take their answers through the global bucket pool, and the
 * current pattern, the last announced version and the registered callback are global too, so tests
 * that change them have later steps depending on that state. The table and the file reader are
 * also tested without a cache around them.
 */
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fixtures/FileFaults.h"
#include "fixtures/Files.h"
#include "fixtures/PatternBuilder.h"
#include "fixtures/PowerCutChecks.h"
#include "pattern/crc0ptn_bas.h"
#include "pattern/crc0ptn_load.h"
#include "service/CRCCache.h"
#include "service/CacheFile.h"
#include "service/QueryText.h"
#include "service/curl_headerfunction.h"

namespace corvane::zarq::crccache {
namespace {

using namespace fixtures;
using testing::ElementsAre;

constexpr Category kSampleCategory = {1, 0x80000000, 0};

ByteVector CrcKeyOf(uint32_t crc) { return MakeTypedKey(ZARQ_KEY_LCRC, AsBytes(Key(kSampleCategory, crc))); }
ByteVector NameKey(std::string_view name) { return MakeTypedKey(ZARQ_KEY_NAME, AsBytes(name)); }

// Members are destroyed in reverse order, so a cache still running at the end of a test makes its
// last save while config and defaults are alive.
class Cache : public testing::Test {
 protected:
  Cache() { LoadPattern(Sample("crcz.ptn")); }

  static void LoadPattern(const std::string& content) {
    // The current pattern is dropped before crcz.ptn is rewritten, so the file changes with no
    // pattern in the global holder, and the load then fills it anew.
    g_CurrentPattern->Store(nullptr);
    WriteFile("crcz.ptn", content);
    LoadCrc0Pattern(".", BitsArrayKind::InFile, *g_CurrentPattern);
  }

  ZarqResult Start(uint64_t capacity, const std::string& file = {}) {
    // The running cache must stop before the file is planted: its save goes to the same path, and
    // Restart's own reset would otherwise write over the planted content.
    cache.reset();
    WriteFile("cache/cache.dat", file);
    return Restart(capacity);
  }

  // From what the last stop left.
  ZarqResult Restart(uint64_t capacity) {
    // Stops the old cache before the capacity changes, because config is shared with it and not a
    // copy made per start.
    cache.reset();
    config.CacheBucketSize = capacity;
    return cache.emplace(config).Init("cache");
  }

  // Answers of 100 bytes, to be saved by the next stop beside the sample's.
  void Fill(size_t count) {
    for (size_t each = 0; each < count; ++each) cache->Insert(NameKey("answer " + std::to_string(each)), Answer(), 0);
    // The saved file carries this version, and loading compares it with the pattern's: 102 lets
    // the next Restart accept what this cache writes, where 101 would be refused.
    cache->SetPatternVersion(102);
  }
  static ByteVector Answer() { return ByteVector(100, 'r'); }

  // A miss gives nullopt, while a stored empty answer gives an empty string, and tests rely on the
  // difference. A hit also counts as a use, so calling this changes which entry is evicted next.
  // The text is copied out before the lease gives the bucket back, and a free bucket is needed,
  // since the zero time-out does not wait for one.
  std::optional<std::string> Find(const ByteVector& key) {
    const BucketLease bucket(g_Buckets->GetOneBucket({}));
    if (!cache->Query(key, *bucket)) return std::nullopt;
    return std::string(AsText(g_Buckets->GetResult(*bucket)));
  }

  // Keeps the CRC of each report, with 0 for the end mark.
  CrcDiffCallback Reporter() {
    return {[](uint32_t, const ZARQ_CRC_DIFF_RECORD* record, void* context) {
              auto& self = *static_cast<Cache*>(context);
              // The CRC is read from the four bytes at offset 12 of the reported key, behind the
              // category. A record with a count of 0 is the end mark and its key is not read.
              self.reports.push_back(record->Count != 0 ? LoadUnaligned<uint32_t>(record->Key + 12) : 0);
              return self.callbackAnswer;
            },
            this};
  }

  const CDefaultSetting defaults;
  CGlobalConfig config{defaults};
  std::optional<CCrcCache> cache;
  std::vector<uint32_t> reports;
  // What the callback returns to the cache: 0 asks for further reports, 1 asks for no more.
  uint32_t callbackAnswer = 0;
};

TEST_F(Cache, SampleIsReadAndWrittenBackToTheByte) {
  ASSERT_EQ(Start(5, Sample("cache.dat")), ZARQ_OK);
  EXPECT_EQ(g_LastXBFVersion, 102);
  // The length is given because the answer begins with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(Find(NameKey("setup")), std::string("\0\1\2", 3));
  EXPECT_EQ(Find(CrcKeyOf(7)), "clean");
  // The comparison with the sample below proves that this entry is left out of the file: one more
  // item would change its bytes.
  cache->Insert(NameKey("empty answers are not written"), {}, 0);
  cache->SetPatternVersion(102);
  cache.reset();
  EXPECT_EQ(ReadFile("cache/cache.dat"), Sample("cache.dat"));
}

TEST_F(Cache, StopSavesTheWholeFileInOneWrite) {
  ASSERT_EQ(Start(5000, Sample("cache.dat")), ZARQ_OK);
  Fill(1000);
  size_t writes = 0;
  {
    // Returning 0 injects no fault, so this only counts. The prefix match also catches writes to a
    // temporary name such as cache.dat.new, and the scope ends before the restart, so the count
    // covers the stop alone.
    const FileFaults counter([&writes](FileCall call, const std::string& name) {
      if (call == FileCall::Write && name.starts_with("cache.dat")) ++writes;
      return 0;
    });
    cache.reset();
  }
  EXPECT_EQ(writes, 1U);
  EXPECT_THAT(ListFolder("cache"), ElementsAre("cache.dat"));
  ASSERT_EQ(Restart(5000), ZARQ_OK);
  EXPECT_EQ(Find(CrcKeyOf(7)), "clean");
  EXPECT_EQ(Find(NameKey("answer 999")), AsText(Answer()));
}

// On a disk too small for the new cache, or one that fails to flush it, the stop leaves the cache of the stop before.
TEST_F(Cache, StopThatCannotSaveTheWholeCacheKeepsTheOneBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk";
  std::filesystem::create_directory("cache");
  // The 64k disk holds 65,536 bytes. A thousand answers of 100 bytes need at least 100,000 and
  // cannot fit; ten need little more than 1,000, so in the second case the flush is what fails.
  ASSERT_EQ(::mount("tmpfs", "cache", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0);
  const std::tuple<const char*, size_t, int> cases[] = {
      {"more than the disk holds", 1000, 0},
      {"a flush that fails", 10, EIO},
  };
  for (const auto& [what, answers, flushError] : cases) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Start(5000, Sample("cache.dat")), ZARQ_OK);
    Fill(answers);
    {
      // In the first case the error is 0, which injects nothing and leaves the full disk as the
      // cause of the failure.
      const FileFaults unflushed(FileCall::Flush, "cache.dat", flushError);
      cache.reset();
    }
    EXPECT_EQ(ReadFile("cache/cache.dat"), Sample("cache.dat"));
    EXPECT_THAT(ListFolder("cache"), ElementsAre("cache.dat"));
  }
  ::umount2("cache", MNT_DETACH);
}

// In a folder that others may write, a name planted beside the cache keeps no stop from saving it, and stays as it was;
// a leftover of this user's, as a killed stop leaves, goes.
TEST_F(Cache, NameHeldBesideTheCacheKeepsNoStopFromSavingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's file";
  constexpr uid_t kNobody = 65534;
  // A fatal assertion in here ends just the lambda, which is why the loop calls it through
  // ASSERT_NO_FATAL_FAILURE.
  const auto plantFile = [](uid_t owner) {
    WriteFile("cache/cache.dat.new", "planted");
    ASSERT_EQ(::chown("cache/cache.dat.new", owner, owner), 0);
  };
  const std::tuple<const char*, std::function<void()>, bool> cases[] = {
      {"another user's file", [&] { plantFile(kNobody); }, true},
      {"another user's link",
       [] {
         WriteFile("elsewhere", "untouched");
         // A relative target is resolved from the link's own folder, so this names the file in the
         // working folder. The owner is then set with lchown, as chown would follow the link and
         // change the target instead.
         std::filesystem::create_symlink("../elsewhere", "cache/cache.dat.new");
         ASSERT_EQ(::lchown("cache/cache.dat.new", kNobody, kNobody), 0);
       },
       true},
      {"a leftover of this user's", [&] { plantFile(::geteuid()); }, false},
  };
  for (const auto& [what, plant, stays] : cases) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Start(5000, Sample("cache.dat")), ZARQ_OK);
    Fill(10);
    ASSERT_NO_FATAL_FAILURE(plant());
    // For the link this reads through to its target, so the later comparison also notices a save
    // that went through the link.
    const std::string planted = ReadFile("cache/cache.dat.new");
    cache.reset();
    if (stays) {
      EXPECT_THAT(ListFolder("cache"), ElementsAre("cache.dat", "cache.dat.new"));
      EXPECT_EQ(ReadFile("cache/cache.dat.new"), planted);
    } else {
      EXPECT_THAT(ListFolder("cache"), ElementsAre("cache.dat"));
    }
    ASSERT_EQ(Restart(5000), ZARQ_OK);
    EXPECT_EQ(Find(NameKey("answer 9")), AsText(Answer()));
    // Clears the name for the next case; for a link this removes the link and not its target.
    std::filesystem::remove("cache/cache.dat.new");
  }
  EXPECT_EQ(ReadFile("elsewhere"), "untouched");
}

TEST_F(Cache, PowerCutDuringAStopLeavesTheCacheBeforeOrTheNewOneWhole) {
  ASSERT_EQ(Start(5000, Sample("cache.dat")), ZARQ_OK);
  Fill(100);
  // Recording starts after the cache is filled, so the changes counted are those of the stop.
  PowerCuts disk("cache");
  cache.reset();
  const size_t changes = disk.Stop();
  EXPECT_TRUE(SurvivesEveryCut(
      disk, changes, [this] { Restart(5000); },
      [this] {
        // CRC 7 is in the sample and, carried over, in the new cache, so it is found whichever of
        // the two survived; a miss means that neither could be loaded.
        const bool kept = Find(CrcKeyOf(7)) == "clean";
        cache.reset();  // Its own stop comes before the next cut, which undoes it.
        return kept ? testing::AssertionSuccess() : testing::AssertionFailure() << "the cache is lost";
      }));
  const std::vector<std::string> files = disk.ChangedFiles();
  // The cut lies beyond the last recorded change. Here the old cache is no longer good enough:
  // answer 99 was added by Fill, so finding it shows that the new file was in place.
  disk.Cut(changes + 1, {files.begin(), files.end()});
  ASSERT_EQ(Restart(5000), ZARQ_OK);
  EXPECT_EQ(Find(NameKey("answer 99")), AsText(Answer())) << "once the stop has saved it";
}

TEST_F(Cache, UnusableFileIsDeletedAndLeavesNothingBehind) {
  std::string flipped = Sample("cache.dat");
  // Flips the lowest bit of the last byte, so the length stays right and the content does not.
  flipped.back() ^= 1;
  // An item is a 16-bit key length, the key, a 32-bit field, a 32-bit answer length and the
  // answer. This one claims 0xFFFFFFF0 bytes and supplies none, so the reader must notice the end
  // of the data instead of trusting the length.
  const std::string hugeResult = Raw(uint16_t{1}) + "k" + Raw(0) + Raw(0xFFFFFFF0);
  const std::tuple<std::string, uint64_t, ZarqResult> cases[] = {
      {flipped, 5, ZARQ_ERR_CHECKSUM},
      {Sample("cache.dat"), 1, ZARQ_ERR_CHECKSUM},
      {Sample("cache.dat").substr(0, 50), 5, ZARQ_ERR_FILE_FORMAT},
      {Sample("crcz.ptn"), 5, ZARQ_ERR_FILE_FORMAT},
      {Block("LCAC", Raw(uint64_t{101}) + Raw(uint64_t{9}) + Raw(0)), 5, ZARQ_ERR_FILE_FORMAT},
      {Block("LCAC", Raw(uint64_t{102}) + Raw(uint64_t{9}) + Raw(1) + hugeResult), 5, ZARQ_ERR_END_OF_FILE},
  };
  for (const auto& [file, capacity, result] : cases) {
    EXPECT_EQ(Start(capacity, file), result);
    EXPECT_FALSE(Find(CrcKeyOf(7)));
    EXPECT_EQ(g_LastXBFVersion, 0);
    EXPECT_TRUE(std::filesystem::is_empty("cache"));
  }
}

TEST_F(Cache, OnlyANewKeyEvictsTheLeastRecentlyUsed) {
  Start(3);
  // The repeated c takes one place, leaving c, b, a from newest to oldest. Finding a gives a, c,
  // b; replacing c gives c, a, b with nothing evicted; the new key d then pushes out b.
  for (const char* name : {"a", "b", "c", "c", "c"}) cache->Insert(NameKey(name), {'1'}, 0);
  EXPECT_EQ(Find(NameKey("a")), "1");
  cache->Insert(NameKey("c"), {'2'}, 0);
  cache->Insert(NameKey("d"), {'1'}, 0);
  EXPECT_FALSE(Find(NameKey("b")));
  EXPECT_EQ(Find(NameKey("c")), "2");
  // The setting works on a running cache: a is still stored, and the look-up fails because of the
  // switch alone.
  config.IsDisableCrcCache = true;
  EXPECT_FALSE(Find(NameKey("a")));

  Start(0);
  cache->Insert(NameKey("a"), {'1'}, 0);
}

// The common call's look-up answers a hit as Query and then ReadResult would, and counts it as Query does; all else it
// leaves to Query, having changed and counted nothing. Each bucket keeps a copy of its own, which outlives the entry.
TEST_F(Cache, CommonCallIsAnsweredFromACopyOfItsOwnOrLeftToTheGeneralLookUp) {
  // With room for one entry, the insert of CRC 8 further down is sure to evict CRC 7 while buckets
  // still hold its answer.
  Start(1);
  const ByteVector answer(100, 'r');
  cache->Insert(CrcKeyOf(7), answer, 0);
  const auto common = [this](uint32_t crc, MutableBytes buffer) {
    const ByteVector key = CrcKeyOf(crc);
    return cache->AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE>(key.data(), ZARQ_CRC_KEY_SIZE), buffer);
  };
  const auto counted = [this] { return std::pair(cache->GetHitInfo().queries, cache->GetHitInfo().hits); };

  // The 64 bytes take the first part of a 100-byte answer, so the piece is reported as unfinished,
  // and ReadResult later brings the remaining 36 and the end.
  std::array<uint8_t, 64> piece{};
  std::vector<BucketLease> hits;
  for (uint32_t hit = 1; hit <= 2; ++hit) {
    const CachedAnswer found = common(7, piece);
    hits.emplace_back(found.bucket);
    ASSERT_TRUE(hits.back());
    EXPECT_THAT(found.piece, testing::FieldsAre(piece.size(), false));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), answer.begin()));
    EXPECT_EQ(counted(), std::pair(hit, hit));
  }
  cache->Insert(CrcKeyOf(8), ByteVector(100, 'x'), 0);
  EXPECT_THAT(g_Buckets->ReadResult(*hits[0], piece), testing::Optional(testing::FieldsAre(36, true)));
  // Reading the evicted entry's place would show the x of the answer that replaced it.
  EXPECT_EQ(piece[0], 'r');
  for (const BucketLease& hit : hits) EXPECT_EQ(AsText(g_Buckets->GetResult(*hit)), AsText(answer));

  EXPECT_EQ(common(7, piece).bucket, ZARQ_NO_BUCKET) << "evicted";
  EXPECT_THAT(common(8, {}).piece, testing::FieldsAre(0, false)) << "a host that reads none of it";
  config.IsDisableCrcCache = true;
  EXPECT_EQ(common(8, piece).bucket, ZARQ_NO_BUCKET);
  config.IsDisableCrcCache = false;
  std::vector<BucketLease> all;
  // Takes buckets until the pool has none; the last lease is empty, which ends the loop, and
  // clearing the vector gives the others back.
  while (all.emplace_back(g_Buckets->GetOneBucket({}))) {
  }
  EXPECT_EQ(common(8, piece).bucket, ZARQ_NO_BUCKET) << "no bucket free";
  all.clear();
  // Two hits on CRC 7 and one on CRC 8 make three; the evicted, disabled and bucketless look-ups
  // added neither a query nor a hit.
  EXPECT_EQ(counted(), std::pair(3U, 3U));
  EXPECT_FALSE(Find(CrcKeyOf(7)));
  EXPECT_EQ(counted(), std::pair(4U, 3U)) << "the general look-up counts a miss";
}

// The common call copies each answer that fits whole, of any length, byte for byte and no further: short answers go in
// pieces that overlap.
TEST_F(Cache, CommonCallCopiesAnAnswerOfAnyLengthThatFitsAndNoMore) {
  constexpr size_t kRoom = 80;
  Start(kRoom);
  for (uint32_t length = 0; length <= kRoom; ++length) {
    ByteVector answer(length);
    // Neighbouring bytes differ, so a piece copied to the wrong offset shows: length 3 gives 93,
    // 94, 95. The start also moves with the length, so bytes of the previous answer do not pass
    // for this one.
    for (uint32_t at = 0; at < length; ++at) answer[at] = static_cast<uint8_t>(length * 31 + at);
    cache->Insert(CrcKeyOf(length), answer, 0);
    const ByteVector key = CrcKeyOf(length);
    // The 16 bytes past the room are a guard: the call is told of 80 bytes, and the check for
    // dashes runs to the end of the array.
    std::array<uint8_t, kRoom + 16> buffer;
    buffer.fill('-');
    const CachedAnswer found = cache->AnswerCrcKey(
        std::span<const uint8_t, ZARQ_CRC_KEY_SIZE>(key.data(), ZARQ_CRC_KEY_SIZE), {buffer.data(), kRoom});
    const BucketLease hit(found.bucket);
    ASSERT_TRUE(hit) << length;
    // An empty answer is complete at once, with 0 bytes and true, unlike a longer answer read into
    // an empty buffer.
    EXPECT_THAT(found.piece, testing::FieldsAre(length, true)) << length;
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buffer.begin())) << length;
    EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](uint8_t byte) { return byte == '-'; })) << length;
  }
}

// A hit that finds no bucket free is left to Query as it came: the entry keeps its place in the order of use, so that
// the next new key evicts it as it would have without the look-up.
TEST_F(Cache, CommonCallWithoutABucketLeavesTheOrderOfUse) {
  Start(2);
  cache->Insert(CrcKeyOf(7), {'7'}, 0);
  cache->Insert(CrcKeyOf(8), {'8'}, 0);
  std::vector<BucketLease> all;
  while (all.emplace_back(g_Buckets->GetOneBucket({}))) {
  }
  const ByteVector key = CrcKeyOf(7);
  std::array<uint8_t, 8> piece{};
  EXPECT_EQ(
      cache->AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE>(key.data(), ZARQ_CRC_KEY_SIZE), piece).bucket,
      ZARQ_NO_BUCKET);
  all.clear();
  // CRC 7 is the older of the two. Had the failed look-up counted as a use, CRC 8 would go here
  // instead.
  cache->Insert(CrcKeyOf(9), {'9'}, 0);
  EXPECT_FALSE(Find(CrcKeyOf(7))) << "the least recently used went";
  EXPECT_EQ(Find(CrcKeyOf(8)), "8");
}

// A purge may hold the lock while the host's callback runs; the common call's look-up does not wait for it.
TEST_F(Cache, CommonCallDoesNotWaitForTheLock) {
  Start(9);
  cache->Insert(CrcKeyOf(7), {'1'}, 0);
  // The empty answer is what the purge reports, so it makes the callback run; CRC 7 stays as the
  // entry to look for.
  cache->Insert(CrcKeyOf(8), {}, 0);
  struct Probe {
    CCrcCache& cache;
    BucketId found = 0;
  } probe{*cache};
  const auto callback = [](uint32_t, const ZARQ_CRC_DIFF_RECORD* record, void* context) -> uint32_t {
    if (record->Count == 0) return 0;
    auto& self = *static_cast<Probe*>(context);
    // The look-up needs a thread of its own, as the purging thread is the one holding the lock. It
    // is joined inside the callback, so a look-up that waited for the lock would hang the test.
    std::thread([&self] {
      const ByteVector key = CrcKeyOf(7);
      self.found =
          self.cache.AnswerCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE>(key.data(), ZARQ_CRC_KEY_SIZE), {})
              .bucket;
    }).join();
    return 0;
  };
  cache->PurgeAsyncEntries_Callback({callback, &probe});
  EXPECT_EQ(probe.found, ZARQ_NO_BUCKET);
  EXPECT_EQ(cache->GetHitInfo().queries, 0U);
}

// The budget counts key and answer, so a one-byte key with 3 bytes takes 4 and three entries fill
// the 12. After a is used, d evicts b. Growing a to 8 bytes evicts c. An e of 13 bytes is turned
// away without evicting others, but an a of 13 also loses its old entry, leaving d with 4.
TEST(LruTable, BytesBeyondTheBudgetEvictTheLeastRecentlyUsed) {
  LruTable table(9, 12);
  const auto put = [&table](char key, size_t answer) {
    table.Put({{static_cast<uint8_t>(key)}, 0, ByteVector(answer, 'r')});
  };
  const auto keys = [&table] {
    // Entries are listed from the most to the least recently used, followed by the bytes in use.
    std::string order;
    for (const CacheItem& item : table.GetEntries()) order += static_cast<char>(item.key[0]);
    return order + ' ' + std::to_string(table.GetBytes());
  };
  for (const char key : {'a', 'b', 'c'}) put(key, 3);
  table.Use(ByteVector{'a'});
  put('d', 3);
  EXPECT_EQ(keys(), "dac 12");
  put('a', 7);
  EXPECT_EQ(keys(), "ad 12") << "a longer answer makes room too";
  put('e', 12);
  EXPECT_EQ(keys(), "ad 12") << "larger than the whole budget";
  put('a', 12);
  EXPECT_EQ(keys(), "d 4");
}

// The entries and their chains grow with the items, past the first chains and up to the capacity, and the least
// recently used still goes first; a removed entry serves the next item.
TEST(LruTable, GrowsToItsCapacityAndEvictsInOrderOfUse) {
  constexpr uint32_t kCapacity = 300;
  LruTable table(kCapacity);
  const auto key = [](uint32_t number) { return ByteVector(BytesOf(number).begin(), BytesOf(number).end()); };
  for (uint32_t i = 0; i < kCapacity; ++i) table.Put({key(i), 0, {'r'}});
  // Using the even keys leaves the 150 odd ones oldest. Key 1 is removed, so of the 150 new keys
  // the first fills its place and the other 149 evict 3 to 299, which leaves the even keys and the
  // new ones.
  for (uint32_t i = 0; i < kCapacity; i += 2) ASSERT_TRUE(table.Use(key(i))) << i;
  ASSERT_TRUE(table.Remove(key(1)));
  for (uint32_t i = kCapacity; i < kCapacity + kCapacity / 2; ++i) table.Put({key(i), 0, {'r'}});
  EXPECT_EQ(table.GetCount(), kCapacity);
  for (uint32_t i = 0; i < kCapacity; ++i) EXPECT_EQ(table.Use(key(i)) != nullptr, i % 2 == 0) << i;
  for (uint32_t i = kCapacity; i < kCapacity + kCapacity / 2; ++i) EXPECT_TRUE(table.Use(key(i))) << i;
  EXPECT_FALSE(table.Use({})) << "an empty key, as a damaged file may give, is looked for too";
}

TEST(CacheFile, LoadStopsAtTheFirstItemBeyondTheBudget) {
  const std::string item = Raw(uint16_t{1}) + "k" + Raw(0) + Raw(16) + std::string(16, 'r');
  const std::string file = Block("LCAC", Raw(uint64_t{102}) + Raw(uint64_t{9}) + Raw(1) + item);
  // The item counts 17 bytes, one of key and 16 of answer, so a budget of 17 just holds it and 16
  // does not.
  for (const size_t budget : {size_t{16}, size_t{17}}) {
    LruTable table(5, budget);
    CacheVersions versions;
    const ZarqResult rc = ReadCacheFile(new BAS_ByVector({file.begin(), file.end()}), 102, table, versions);
    EXPECT_EQ(std::pair(rc, table.GetCount()),
              budget == 17 ? std::pair(ZARQ_OK, size_t{1}) : std::pair(ZARQ_ERR_CHECKSUM, size_t{0}));
  }
}

TEST_F(Cache, UpdatePurgesChangedAndForeignKeysEvenWhenTheHostWantsNoMoreReports) {
  for (const uint32_t answer : {0U, 1U}) {
    Start(9);
    for (const ByteVector& key : {CrcKeyOf(7), CrcKeyOf(9), NameKey("a")}) cache->Insert(key, {'1'}, 0);
    reports.clear();
    callbackAnswer = answer;
    // The reference stays valid because the global holder keeps the pattern alive; storing another
    // pattern before the purge is over would break that.
    const PatternTables& before = *g_CurrentPattern->Load()->GetTables();
    cache->Purge(*before.diff, {before.main, nullptr}, Reporter());

    // Reports follow the pattern's difference and not the cache: 5 is reported though it was never
    // inserted. After an answer of 1 the end mark still comes, and CRC 7 is purged though it went
    // unreported.
    EXPECT_EQ(reports, (answer == 0 ? Crcs{5, 7, 0x100, 0x80000000, 0} : Crcs{5, 0}));
    EXPECT_FALSE(Find(CrcKeyOf(7)) || Find(NameKey("a")));
    EXPECT_TRUE(Find(CrcKeyOf(9)));
  }
}

TEST_F(Cache, AsyncPurgeTakesProvisionalAndEmptyAnswersAndReportsCrcKeys) {
  Start(9);
  cache->Insert(CrcKeyOf(1), {'1'}, 0);
  cache->Insert(CrcKeyOf(2), {'1'}, kAsyncFlag);
  cache->Insert(CrcKeyOf(3), {}, 0);
  cache->Insert(NameKey("a"), {'1'}, kAsyncFlag);
  EXPECT_EQ(Find(CrcKeyOf(3)), "");
  cache->PurgeAsyncEntries_Callback(Reporter());
  // The most recently used comes first. The provisional name entry is removed without a report,
  // and no end mark follows, unlike in Purge.
  EXPECT_THAT(reports, ElementsAre(3, 2));
  EXPECT_FALSE(Find(CrcKeyOf(2)) || Find(CrcKeyOf(3)) || Find(NameKey("a")));
  EXPECT_TRUE(Find(CrcKeyOf(1)));
}

TEST_F(Cache, AnnouncedVersionAsksForUpdatesAndItsGrowthPurgesProvisionalAnswers) {
  Start(9);
  // The optional keeps ownership, hence the deleter that does nothing. The global pointer must be
  // cleared before the cache is destroyed, as the last line of the test does.
  g_CrcCache->Store(std::shared_ptr<CCrcCache>(&*cache, [](CCrcCache*) {}));
  g_LastXBFVersion = 0;
  std::vector<uint64_t> asked;
  QueryHeaderInfo info{config, [&asked](uint64_t version) { asked.push_back(version); }};
  // Against the loaded pattern's 102. A version without digits is 0, and after it no growth is seen.
  const std::tuple<const char*, std::vector<uint64_t>, bool> announcements[] = {
      {"X-BF: 101\r\n", {}, false},    {"X-BF: 103\r\n", {103}, true}, {"X-BF: 103\r\n", {103}, false},
      {"X-BF: 100\r\n", {}, false},    {"X-BF: 101\r\n", {}, true},    {"X-BF: none\r\n", {}, false},
      {"X-BF: 104\r\n", {104}, false},
  };
  for (const auto& [line, wanted, purges] : announcements) {
    // Put back in each round, so that a purge in one round does not decide the next.
    cache->Insert(CrcKeyOf(1), {'1'}, kAsyncFlag);
    asked.clear();
    std::string text = line;
    HeaderFunction(text.data(), 1, text.size(), &info);
    TakeFinalResponse(info, 200);
    EXPECT_EQ(asked, wanted) << line;
    EXPECT_EQ(!Find(CrcKeyOf(1)), purges) << line;
  }
  EXPECT_EQ(g_LastXBFVersion, 104);

  config.IsEnableReportCRC0 = true;
  g_CrcDiffCallback.Store(Reporter());
  cache->Insert(CrcKeyOf(1), {'1'}, kAsyncFlag);
  std::string growth = "x-bf: 105\r\n";
  HeaderFunction(growth.data(), 1, growth.size(), &info);
  TakeFinalResponse(info, 200);
  EXPECT_THAT(reports, ElementsAre(1));
  // The callback's context is this fixture, so it is unregistered before the fixture goes.
  g_CrcDiffCallback.Store({});
  g_CrcCache->Store(nullptr);
}

}  // namespace
}  // namespace corvane::zarq::crccache
