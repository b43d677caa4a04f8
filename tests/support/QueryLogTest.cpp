/*
 * Drives the query log through its public calls and then reads the log file itself, pql/zarq.dat,
 * as slots of 256 bytes. Slot 0 holds the number of the next record; records fill slots 1 to 4095
 * and then start over at 1. A worker takes the records from a queue, so a test that checks slots
 * first lets the log go, stops the holder or waits with Eventually. Other tests take the file
 * away, hold up the worker's write or open a second log on the same file, and check which calls
 * then report failure.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include "fixtures/FileFaults.h"
#include "fixtures/Files.h"
#include "support/QueryLog.h"

namespace corvane {
namespace {

using testing::StartsWith;

// 4096 slots of 256 bytes and one byte more: 4096 * 256 + 1.
constexpr size_t kFileSize = 1'048'577;

// The text must fit one slot: beyond 256 bytes the unsigned subtraction would wrap round.
std::string Padded(const std::string& text) { return text + std::string(256 - text.size(), ' '); }
std::string Slot(size_t number) { return fixtures::ReadFile("pql/zarq.dat").substr(number * 256, 256); }

// The log is destroyed on return, and the callers read the file straight afterwards. A failed
// ASSERT leaves only this helper, not the test that called it.
void WriteOneRecord(const std::string& text) {
  CMMaplog log;
  ASSERT_TRUE(log.Init("pql"));
  EXPECT_TRUE(log.Write(PqlLogKey::ScanMode, text, 1'720'000'000));
}

TEST(QueryLog, StampsRecordsWithLocalTimeAndTheStandardOffset) {
  // The records' time is 09:46:40 UTC on 3 July 2024. The third zone is on daylight time then, so
  // its clock reads 05:46:40, four hours behind, yet the offset written is the standard -0500.
  const std::pair<const char*, const char*> zones[] = {{"IST-5:30", "2024/07/03 15:16:40+0530"},
                                                       {"NST3:30", "2024/07/03 06:16:40-0330"},
                                                       {"EST5EDT,M3.2.0,M11.1.0", "2024/07/03 05:46:40-0500"}};
  size_t number = 0;
  for (const auto& [zone, stamp] : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Each call opens a new log, which goes on from the number in slot 0: records 1, 2 and 3, then
    // 4 as the next.
    WriteOneRecord("1");
    ++number;
    EXPECT_EQ(Slot(number), Padded("\r\n000" + std::to_string(number) + ',' + stamp + ",ScanMode   ,1,"));
  }
  EXPECT_EQ(Slot(0), Padded("#NEXTMESSAGENO:4,"));
  EXPECT_EQ(std::filesystem::file_size("pql/zarq.dat"), kFileSize);
}

TEST(QueryLog, LongRecordRunsOnAcrossTheEndOfTheRing) {
  fixtures::WriteFile("pql/zarq.dat", "#NEXTMESSAGENO:4095,");
  std::filesystem::resize_file("pql/zarq.dat", kFileSize);
  // Number, stamp and key take 44 bytes, so slot 4095 holds the first 212 of the 600 characters,
  // slot 1 the next 256, and slot 2 the last 132 and a comma. The wrap skips slot 0, and the next
  // number is 3.
  WriteOneRecord(std::string(600, 'x'));
  EXPECT_THAT(Slot(4095), StartsWith("\r\n4095,"));
  EXPECT_EQ(Slot(1), std::string(256, 'x'));
  EXPECT_EQ(Slot(0), Padded("#NEXTMESSAGENO:3,"));
}

TEST(QueryLog, DamagedFileIsStartedAnew) {
  // In turn: a number below the first record slot, one past the last, a second comma, no header at
  // all, and a good header in a file one byte short. Had the 7 been accepted, slot 0 would end at
  // 8 instead of 2.
  const std::pair<const char*, size_t> files[] = {{"#NEXTMESSAGENO:0,", kFileSize},
                                                  {"#NEXTMESSAGENO:4096,", kFileSize},
                                                  {"#NEXTMESSAGENO:7,,", kFileSize},
                                                  {"", kFileSize},
                                                  {"#NEXTMESSAGENO:7,", kFileSize - 1}};
  for (const auto& [header, size] : files) {
    fixtures::WriteFile("pql/zarq.dat", header);
    std::filesystem::resize_file("pql/zarq.dat", size);
    WriteOneRecord("new");
    EXPECT_EQ(Slot(0), Padded("#NEXTMESSAGENO:2,")) << header;
  }
}

TEST(QueryLog, WorkerThatLosesItsFileStopsTakingRecords) {
  CMMaplog log;
  ASSERT_TRUE(log.Init("pql"));
  std::filesystem::resize_file("pql/zarq.dat", 0);
  // The answer is ignored, since the worker may notice the loss before or after this record is
  // queued.
  log.Write(PqlLogKey::BFVer, "1", 0);
  ASSERT_TRUE(fixtures::Eventually([&] { return !log.IsStarted(); }));
  EXPECT_FALSE(log.Write(PqlLogKey::BFVer, "2", 0));
  EXPECT_TRUE(log.Init("pql"));
}

TEST(QueryLog, RecordsThatTheWorkerCannotTakeWaitUpToTheirBound) {
  CMMaplog log;
  ASSERT_TRUE(log.Init("pql"));
  std::atomic<bool> stuck = false;
  std::atomic<bool> going = false;
  const fixtures::FileFaults hangingDisk([&](fixtures::FileCall call, const std::string& name) {
    if (call != fixtures::FileCall::Write || !name.ends_with("zarq.dat")) return 0;
    stuck = true;
    while (!going) std::this_thread::yield();
    return 0;
  });
  ASSERT_TRUE(log.Write(PqlLogKey::BFVer, "first", 0));
  // Once the worker hangs in its write, "first" no longer counts as pending, so the loop below
  // meets an empty queue. It tries one record more than the bound, and just that one must be
  // refused.
  ASSERT_TRUE(fixtures::Eventually([&] { return stuck.load(); }));
  size_t queued = 0;
  for (size_t i = 0; i <= kMaxPendingRecords; ++i) queued += log.Write(PqlLogKey::BFVer, "1", 0) ? 1 : 0;
  going = true;
  EXPECT_EQ(queued, kMaxPendingRecords);
}

// Another handler that finds the header unreadable, as it is while slot 0 is being rewritten, must not truncate the
// file under the owner's mapping, nor write into its ring with a numbering of its own.
TEST(QueryLog, FileInUseIsLeftToItsOwner) {
  CMMaplog owner;
  ASSERT_TRUE(owner.Init("pql"));
  for (const std::string header : {"#NEXTMESSAGENO:1,", "                 "}) {
    // Opened for reading too, so that the file is not truncated; the 17 blanks cover the 17
    // characters of the header.
    std::fstream("pql/zarq.dat", std::ios::in | std::ios::out | std::ios::binary) << header;
    CMMaplog other;
    EXPECT_FALSE(other.Init("pql")) << header;
    EXPECT_FALSE(other.Write(PqlLogKey::BFVer, "other", 0));
    EXPECT_EQ(std::filesystem::file_size("pql/zarq.dat"), kFileSize);
  }
  // The file's header is blank by now, so the 2 expected in slot 0 comes from the owner's own
  // count.
  ASSERT_TRUE(owner.Write(PqlLogKey::BFVer, "owner", 0));
  ASSERT_TRUE(fixtures::Eventually([] { return Slot(0) == Padded("#NEXTMESSAGENO:2,"); }));
  EXPECT_THAT(Slot(1), testing::HasSubstr(",BFVer      ,owner,"));
}

// Whoever else may write the file can cut it short at any moment, also after the worker looked at its size: the worker
// must then lose records, not the host.
TEST(QueryLog, FileCutShortUnderTheWorkerCostsRecordsOnly) {
  std::atomic<bool> done = false;
  std::thread cutter([&] {
    while (!done) {
      // Either may fail while the worker replaces the file; the next turn tries again.
      std::ignore = ::truncate("pql/zarq.dat", 0);
      std::ignore = ::truncate("pql/zarq.dat", kFileSize);
    }
  });
  for (int round = 0; round < 400; ++round) {
    CMMaplog log;
    // Nothing is expected of a round's calls: the test passes if the process outlives the reads
    // and writes of a mapping whose file shrinks.
    if (!log.Init("pql")) continue;
    for (int record = 0; record < 20 && log.Write(PqlLogKey::BFVer, "1", 0); ++record) {
    }
  }
  done = true;
  cutter.join();
}

TEST(QueryLog, HolderDropsRecordsUnlessStartedAndSwitchedOn) {
  CMMaplogHolder& holder = CMMaplogHolder::Instance();
  holder.SetEnabled(true);
  EXPECT_FALSE(holder.Init("missing/parent"));
  EXPECT_FALSE(holder.WriteRecord(PqlLogKey::BFVer, "not started"));
  ASSERT_TRUE(holder.Init("pql"));
  // 0xFFF00 is 4095 * 256: the text alone would fill the whole ring, which leaves no room for its
  // number and stamp. The refused record uses up no number, as slot 0 shows at the end.
  EXPECT_FALSE(holder.WriteRecord(PqlLogKey::BFVer, std::string(0xFFF00, 'x')));
  EXPECT_TRUE(holder.WriteRecordW(PqlLogKey::CSSAddr, u"höst"));
  holder.SetEnabled(false);
  EXPECT_FALSE(holder.WriteRecord(PqlLogKey::BFVer, "off"));
  holder.Stop();
  EXPECT_THAT(Slot(1), testing::HasSubstr(",CSSAddr    ,höst,"));
  EXPECT_EQ(Slot(0), Padded("#NEXTMESSAGENO:2,"));
}

}  // namespace
}  // namespace corvane
