/*
 * Tests the small support pieces one by one: text conversion, file operations, the disk space
 * reserve, the sharded shared pointer and the performance counters. Files are made with relative
 * names in the working folder, and faults are injected by call and file name. The concurrent tests
 * compare exact totals once their writers are joined, so that a lost or doubled update shows. The
 * counter tests read values back by byte offset from the block in shared memory, which exists only
 * between a start and a stop of its manager.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <numeric>
#include <semaphore>

#include "fixtures/FileFaults.h"
#include "fixtures/Files.h"
#include "support/AtomicShared.h"
#include "support/CounterCombiner.h"
#include "support/DiskSpaceReserve.h"
#include "support/FileSystemOp.h"
#include "support/PerfCounters.h"
#include "support/QueryStatistics.h"
#include "support/Text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using FileSystem::FileSystemOp;
using fixtures::ReadCounter;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(Text, ConvertsBothWaysAndReplacesWhatIsInvalid) {
  EXPECT_EQ(WideToString(u"aä€😀"), "aä€😀");
  EXPECT_EQ(MultiByteToWString("aä€😀"), u"aä€😀");
  // A lead byte without its continuation costs only itself, so the z after it survives; 0xFF and
  // the cut-off 0xE2 at the end give one replacement each.
  EXPECT_EQ(MultiByteToWString("\xC3z\xFF\xE2"), u"\uFFFDz\uFFFD\uFFFD");
  EXPECT_EQ(WideToString(std::u16string{0xD800, u'z'}), "\uFFFDz");
  EXPECT_EQ(ToAnsiString(nullptr), "");
}

TEST(Text, BufferIsTerminatedAndNeverEndsInHalfACharacter) {
  // Filled with x, so that a missing terminator would show.
  std::array<char, 4> narrow{'x', 'x', 'x', 'x'};
  // The result counts the terminator: 1 + 2 + 1 bytes just fit. With the euro sign it would be 1 +
  // 3 + 1, so the answer is 0 and the buffer keeps the whole characters that fit.
  EXPECT_EQ(WideToMultiByteBuf(u"aä", narrow), 4);
  EXPECT_EQ(WideToMultiByteBuf(u"a€", narrow), 0);
  EXPECT_STREQ(narrow.data(), "a");
  std::array<char16_t, 3> wide{};
  // The emoji is a surrogate pair: 1 + 2 + 1 units exceed 3, and its first half must not be left
  // behind.
  EXPECT_EQ(MultiByteToWideBuf("a😀", wide), 0);
  EXPECT_EQ(std::u16string(wide.data()), u"a");
}

TEST(FileSystemOp, ReportsThroughTheRecord) {
  FileSystem::Error error;
  // A missing file is an answer here and not an error, whereas asking for its size is one.
  EXPECT_FALSE(FileSystemOp::Exists("missing", &error));
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(FileSystemOp::FileSize("missing", &error), FileSystemOp::kUnknownSize);
  EXPECT_EQ(error.code, ENOENT);

  ASSERT_TRUE(EnsureFolder("d"));
  EXPECT_TRUE(FileSystemOp::WriteFile("d/a", 10, 0));
  // An existing file is not overwritten: the size is still 10 after the rename below.
  EXPECT_FALSE(FileSystemOp::WriteFile("d/a", 20, 0, &error));
  EXPECT_EQ(error.message, "failed to open file:d/a");
  // A size of 0 fails only after the file was created. The empty d/b that stays behind is what
  // makes the copy below fail with EEXIST, and what the rename then replaces.
  EXPECT_FALSE(FileSystemOp::WriteFile("d/b", 0, 0, &error));
  EXPECT_EQ(error.message, "failed to seek file:d/b");
  FileSystemOp::CopyFile("d/a", "d/b", &error);
  EXPECT_EQ(error.code, EEXIST);
  FileSystemOp::Rename("d/a", "d/b", &error);
  EXPECT_EQ(FileSystemOp::FileSize("d/b"), 10);

  std::vector<Path> entries;
  EXPECT_TRUE(FileSystemOp::ListDirectory("d", true, &entries));
  EXPECT_THAT(entries, ElementsAre(fs::absolute("d/b")));
  // Two entries go: d/b and the folder itself.
  EXPECT_EQ(FileSystemOp::RemoveAll("d"), 2);
  EXPECT_FALSE(FileSystemOp::ListDirectory("d", false, &entries));
}

// Another user may fill a folder that it shares with the library; a listing stops at its bound all the same.
TEST(FileSystemOp, ListingLooksAtNoMoreNamesThanItsBound) {
  fs::create_directory("many");
  // Makes one file more than the bound; the listing still succeeds and just leaves one out.
  for (size_t i = 0; i <= platform::kMaxListedNames; ++i) fixtures::WriteFile("many/" + std::to_string(i), "");
  std::vector<Path> entries;
  EXPECT_TRUE(FileSystemOp::ListDirectory("many", false, &entries));
  EXPECT_EQ(entries.size(), platform::kMaxListedNames);
}

TEST(FileSystemOp, ReadOnlyFileBecomesWritableButNeverThroughALink) {
  fixtures::WriteFile("file", "");
  fs::permissions("file", fs::perms::owner_read);
  fs::create_symlink(fs::absolute("file"), "link");
  // Neither a link nor a missing file is worth a log line. The status below follows no link, as it
  // asks for the file by its own name.
  RecoverReadOnlyToNormal("link");
  RecoverReadOnlyToNormal("missing");
  EXPECT_EQ(fs::status("file").permissions(), fs::perms::owner_read);
  EXPECT_EQ(fixtures::Log(), "");

  RecoverReadOnlyToNormal("file");
  EXPECT_EQ(fs::status("file").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // 300 characters exceed the 255 that a file name may have, so even the check for existence
  // fails, which is logged, unlike a file that is merely missing.
  const std::string tooLong(300, 'n');
  RecoverReadOnlyToNormal(tooLong);
  EXPECT_THAT(fixtures::Log(), HasSubstr("[RecoverReadOnlyToNormal] exists failed. msg:tbasic_filesystem_error (" +
                                         tooLong + ") failed:File name too long \r\n"));
}

TEST(DiskSpaceReserve, OccupiesRealBlocks) {
  constexpr uint32_t kSize = 3 << 20;
  DiskSpaceReserve reserve;
  EXPECT_FALSE(reserve.Init("tmp", 0));
  // Init accepts a folder that cannot be used; only IsReady tells that nothing can be reserved
  // there.
  EXPECT_TRUE(reserve.Init("missing/parent", kSize));
  EXPECT_FALSE(reserve.IsReady());

  uint32_t reserved = 0;
  ASSERT_TRUE(reserve.Init("tmp", kSize) && reserve.IsReady() && reserve.Reserve(reserved));
  struct stat status {};
  ::stat("tmp/ZarqReserve.tmp", &status);
  EXPECT_EQ(reserved, kSize);
  // st_blocks counts units of 512 bytes. A sparse file would have the right length but too few
  // blocks.
  EXPECT_GE(status.st_blocks * 512, kSize);
  reserve.Release();
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST(DiskSpaceReserve, NameThatAnotherUserHoldsIsLeftAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant a file of another user";
  fixtures::WriteFile("ZarqReserve.tmp", "theirs");
  ASSERT_EQ(::chown("ZarqReserve.tmp", 65534, 65534), 0);
  // Starts at 1, so that the 0 below must have been written by the call.
  uint32_t reserved = 1;
  EXPECT_FALSE(CreateReserveFile("ZarqReserve.tmp", 1'000'000, reserved));
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(fixtures::ReadFile("ZarqReserve.tmp"), "theirs");
  EXPECT_THAT(fixtures::Log(),
              HasSubstr("[CreateReserveFile] ZarqReserve.tmp is held by another user: no disk space is reserved"));
}

TEST(DiskSpaceReserve, ShrinksByTenthsWhileTheDiskIsFull) {
  constexpr uint32_t kSize = 1'000'000;
  // Each refusal takes a tenth off: 1'000'000, 900'000, then 810'000 is granted after two. With
  // 1000 refusals no size is granted, and an empty file remains.
  const std::pair<int, uint32_t> cases[] = {{0, kSize}, {2, 810'000}, {1000, 0}};
  for (const auto& [full, expected] : cases) {
    int refusals = full;
    const fixtures::FileFaults faults([&refusals](fixtures::FileCall call, const std::string& name) {
      // The count drops only for a matching call, as the tests before it cut the expression short.
      return call == fixtures::FileCall::Allocate && name == "ZarqReserve.tmp" && refusals-- > 0 ? ENOSPC : 0;
    });
    uint32_t reserved = 1;
    EXPECT_EQ(CreateReserveFile("ZarqReserve.tmp", kSize, reserved), expected != 0) << full;
    EXPECT_EQ(reserved, expected);
    EXPECT_EQ(fs::file_size("ZarqReserve.tmp"), expected);
  }

  const fixtures::FileFaults broken(fixtures::FileCall::Allocate, "ZarqReserve.tmp", EIO);
  uint32_t reserved = 1;
  EXPECT_FALSE(CreateReserveFile("ZarqReserve.tmp", kSize, reserved));
  EXPECT_EQ(reserved, 0);
}

TEST(AtomicShared, ReplacedObjectIsSolelyOwnedOnceEveryThreadHasLetGo) {
  AtomicShared<int> holder;
  holder.Store(std::make_shared<int>(1));
  std::shared_ptr<int> held;
  // Loads on another thread, so that the reference may come from another shard; the copy in held
  // outlives that thread.
  std::thread([&] { held = holder.Load(); }).join();

  // The 1 is a temporary with the same value at another address: Replace compares identity.
  EXPECT_EQ(holder.Replace(1, nullptr), nullptr) << "an equal object is not the object";
  const std::shared_ptr<int> old = holder.Replace(*held, std::make_shared<int>(2));
  EXPECT_EQ(*holder.Load(), 2);
  // held is still a second owner. Only after its reset can the wait for sole ownership succeed.
  EXPECT_GT(old.use_count(), 1);
  held.reset();
  EXPECT_TRUE(WaitUntilSoleOwner(old));
}

// Two writers swap at once while others read: each object stored is handed back once, by the swap that replaced it or
// as the one that stays, and every shard ends with the object that stays.
TEST(AtomicShared, WritersThatSwapAtOnceEachHandBackWhatTheyReplaced) {
  // The values tell the writers apart: 0 is the first object, 1 to 3000 come from the exchanger
  // and 3001 to 6000 from the replacer.
  constexpr int kSwaps = 3000;
  AtomicShared<int> holder;
  holder.Store(std::make_shared<int>(0));
  std::vector<int> stored{0};
  std::vector<int> handedBack;
  {
    std::atomic<bool> writing = true;
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (writing) {
          const std::shared_ptr<int> copy = holder.Load();
          // The section covers the use of the bare pointer from Peek, which owns nothing; the copy
          // from Load needs none.
          ReadSection section;
          const int* peeked = holder.Peek(section);
          if (!copy || peeked == nullptr || *copy < 0 || *peeked < 0) ADD_FAILURE() << "a torn object was read";
        }
      });
    }
    std::latch start(2);
    std::vector<int> exchanged;
    std::vector<int> replaced;
    std::vector<int> replacedWith;
    std::jthread exchanger([&] {
      start.arrive_and_wait();
      for (int i = 1; i <= kSwaps; ++i) exchanged.push_back(*holder.Exchange(std::make_shared<int>(i)));
    });
    std::jthread replacer([&] {
      start.arrive_and_wait();
      for (int i = 1; i <= kSwaps; ++i) {
        // Holding current keeps its address from being used for a new object, which Replace could
        // otherwise take for the old one.
        const std::shared_ptr<int> current = holder.Load();
        // Null means that the exchanger came first. The new object was then never stored, so its
        // number must not enter replacedWith.
        if (const std::shared_ptr<int> old = holder.Replace(*current, std::make_shared<int>(kSwaps + i))) {
          replaced.push_back(*old);
          replacedWith.push_back(kSwaps + i);
        }
      }
    });
    // The writers are joined before their vectors are read, and writing is cleared before the
    // block ends, where the readers are joined and would otherwise loop on.
    exchanger.join();
    replacer.join();
    writing = false;
    for (int i = 1; i <= kSwaps; ++i) stored.push_back(i);
    stored.insert(stored.end(), replacedWith.begin(), replacedWith.end());
    handedBack = exchanged;
    handedBack.insert(handedBack.end(), replaced.begin(), replaced.end());
  }
  ReadSection section;
  const int* kept = holder.Peek(section);
  // The object that stays was never handed back; with it both lists must match, number for number.
  handedBack.push_back(*kept);
  std::sort(stored.begin(), stored.end());
  std::sort(handedBack.begin(), handedBack.end());
  EXPECT_EQ(handedBack, stored);
  // One new thread for each shard, to look at all of them. The section above still keeps the
  // object behind kept alive.
  std::vector<std::jthread> threads(kShardCount);
  for (std::jthread& thread : threads) thread = std::jthread([&] { EXPECT_EQ(holder.Load().get(), kept); });
}

TEST(Counters, BlockLivesFromStartToReleaseAndReplacesThoseOfTheDead) {
  const std::string own = "/dev/shm/ZarqPerf." + std::to_string(::getpid());
  // Linux gives out no process number this high, so the name surely belongs to no living process.
  const std::string dead = "/dev/shm/ZarqPerf." + std::to_string(1'000'000'000 + ::getpid());
  fixtures::WriteFile(own, "left by an earlier owner of this number");
  fixtures::WriteFile(dead, "");
  // Counting while there is no block must do no harm, here before the start and again after the
  // close.
  AddToCounter(Counter::Queries);

  CZarqPerfMonMgr::Instance().Initialize();
  ASSERT_TRUE(CZarqPerfMonMgr::Instance().CreateInstance());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(fs::status(own).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

  for (const double milliseconds : {120.9, 80.0}) {
    CQueryStatistics::Instance().AddSize({1, 2, 30, 400});
    CQueryStatistics::Instance().AddTime(milliseconds);
  }
  CounterCombiner combiner(
      [](PerfCounterBlock& block, uint64_t times) { block[Counter::CachePurgedNonCrc] += 3 * times; });
  // More threads than shards, so that some must share one.
  std::vector<std::jthread> threads(kShardCount + 8);
  for (std::jthread& thread : threads) {
    thread = std::jthread([&combiner] {
      for (int i = 0; i < 10'000; ++i) {
        AddToCounter(Counter::CachePurgedNonCrc);
        combiner.Add();
      }
    });
  }
  // Clearing joins the threads; the totals are exact only after that.
  threads.clear();

  // The times count in whole milliseconds: 120 + 80 = 200, last 80, average 100, longest 120. The
  // sizes were added twice, so their sum is 2 * 433 = 866. The last value is 40 threads * 10'000
  // rounds * (1 + 3), which holds for a kShardCount of 32.
  const std::map<size_t, uint64_t> expected = {{24, 2},    {40, 200}, {48, 80},   {56, 100},
                                               {64, 120},  {72, 0},   {152, 2},   {160, 4},
                                               {168, 800}, {176, 60}, {184, 866}, {424, 1'600'000}};
  for (const auto& [offset, value] : expected) EXPECT_EQ(ReadCounter(offset), value) << offset;

  CZarqPerfMonMgr::Instance().UnInitialize();
  CZarqPerfMonMgr::CloseSingleton();
  AddToCounter(Counter::Queries);
  EXPECT_FALSE(fs::exists(own));
}

// Each duration after its occurrence is counted, as every caller adds them: the four counters stay those of all the
// durations so far, whichever come, the many of no time among them, and occurrences counted without one.
TEST(Counters, TimeCountersDescribeEveryDurationSoFar) {
  const std::vector<std::vector<uint64_t>> histories = {
      {0, 0, 0}, {5, 0, 0, 0, 0}, {0, 7, 0, 0}, {3, 1, 0, 9, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 2}};
  for (const std::vector<uint64_t>& history : histories) {
    SCOPED_TRACE(testing::PrintToString(history));
    PerfCounterBlock block;
    std::vector<uint64_t> seen;
    for (const uint64_t milliseconds : history) {
      // An occurrence counted before a wait, its duration later.
      if (milliseconds == 1) ++block[Counter::Queries];
      ++block[Counter::Queries];
      block.AddTime(kQueryTime, milliseconds);
      seen.push_back(milliseconds);
      const uint64_t total = std::accumulate(seen.begin(), seen.end(), uint64_t{0});
      ASSERT_EQ(block[Counter::QueryTimeTotal], total);
      // A duration of 0 still moves the average: for 0, 7, 0, 0 it goes 0, 3, 2, 1.
      ASSERT_EQ(block[Counter::QueryTimeAverage], total / block[Counter::Queries]);
      ASSERT_EQ(block[Counter::QueryTimeMax], *std::max_element(seen.begin(), seen.end()));
    }
  }

  // A duration whose occurrence went to the block of the run before, as that of a call that outlives a stop and a
  // start: the average stays 0 while there is no occurrence, and the next, of no time, gives it its value.
  PerfCounterBlock block;
  // No occurrence is counted yet, so the average must not divide by 0.
  block.AddTime(kQueryTime, 4);
  EXPECT_EQ(block[Counter::QueryTimeAverage], 0U);
  ++block[Counter::Queries];
  block.AddTime(kQueryTime, 0);
  EXPECT_EQ(block[Counter::QueryTimeAverage], 4U);
}

// A collector that took the collection on before a stop, and reaches the counter lock only after the next start,
// counts nothing of the run that ended into the new run's block: what the shards held then, its own occurrence among
// them, goes with the block that it was counted for. What others leave after the start is counted there.
TEST(Counters, CollectionAcrossAStopAndAStartCountsOnlyWhatTheNewRunLeft) {
  // The byte offset of the counter: eight bytes for each one, behind the first 24 of the block.
  constexpr size_t kCounted = 24 + 8 * static_cast<size_t>(Counter::CachePurgedNonCrc);
  const auto start = [] {
    CZarqPerfMonMgr::Instance().Initialize();
    ASSERT_TRUE(CZarqPerfMonMgr::Instance().CreateInstance());
    ResetPerfCounters();
  };
  const auto stop = [] {
    CZarqPerfMonMgr::Instance().ReleaseInstance();
    CZarqPerfMonMgr::Instance().UnInitialize();
    CZarqPerfMonMgr::CloseSingleton();
  };
  std::atomic<bool> paused = false;
  std::latch collecting(1);
  std::binary_semaphore resume(0);
  CounterCombiner combiner([](PerfCounterBlock& block, uint64_t times) { block[Counter::CachePurgedNonCrc] += times; },
                           [&] {
                             // Only the first collector stops here; later ones pass, or the second
                             // thread would wait for a release that comes after its join.
                             if (paused.exchange(true)) return;
                             collecting.count_down();
                             resume.acquire();
                           });
  start();
  // A thread's first occurrence finds others counting, as far as the combiner knows, and leaves it in its shard.
  std::jthread collector([&] { combiner.Add(); });
  // The stop must not come before the collector has taken the collection on, or the test would
  // miss the case it is for.
  collecting.wait();
  stop();
  start();
  std::jthread([&] { combiner.Add(); }).join();
  // The second thread's occurrence is in place by now. The resumed collector may count that one
  // alone, which gives 1; its own belonged to the ended run.
  resume.release();
  collector.join();
  EXPECT_EQ(ReadCounter(kCounted), 1);

  combiner.Add();
  EXPECT_EQ(ReadCounter(kCounted), 2);
  stop();
}

}  // namespace
}  // namespace corvane
