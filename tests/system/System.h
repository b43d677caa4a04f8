#pragma once

#include <gmock/gmock.h>

#include <future>

#include "fixtures/ChildProcess.h"
#include "fixtures/Files.h"
#include "fixtures/Host.h"
#include "fixtures/ScanServer.h"

namespace fixtures {

// The offsets at which an administrator finds the counters.
enum CounterOffset : size_t {
  // The values are spelled out because they have gaps, such as from 32 to 72, and go to
  // `ReadCounter` as they are.
  kRequests = 24,
  kDownloadAttempts = 32,
  kQueries = 72,
  kFailedRequests = 80,
  kBadResponses = 88,
  kQueryTimeouts = 96,
  kProvisionalAnswers = 112,
  kQueryTimeTotal = 120,
  kQueryTimeAverage = 136,
  kBodyBytes = 168,
  kPatternLookups = 200,
  kPatternAbsent = 208,
  kEmptyAnswers = 216,
  kCacheItems = 224,
  kCacheHits = 232,
  kCacheHitRatio = 240,
  kPurgedByDiff = 248,
  kPurgedAsync = 256,
  kDownloads = 264,
  kDownloadBodyBytes = 272,
  kPatternVersion = 288,
  kCommandQueueLength = 296,
  kUpdateQueueLength = 304,
  kEventQueueLength = 312,
  kScanMode = 320,
  kCdnHits = 328,
  kServerChecks = 344,
  kInMainTable = 352,
  kInDiffTable = 360,
  kMainVersion = 368,
  kDiffVersions = 376,
  kDiffCrcs = 384,
  kForcedQueries = 392,
  kPurgesByFullPattern = 400,
  kPurgesByMark = 408,
  kPurgesByHost = 416,
  kPurgedNonCrc = 424,
};

// Stops at the mismatch with the lowest offset. The counter is read again for the message, so one
// that still moves may print another value than the one compared.
inline testing::AssertionResult CountersAre(const std::map<CounterOffset, uint64_t>& expected) {
  for (const auto& [offset, value] : expected) {
    if (ReadCounter(offset) != value)
      return testing::AssertionFailure() << "at " << offset << ": " << ReadCounter(offset);
  }
  return testing::AssertionSuccess();
}

// A stand-in server, and the sample pattern at version 102 in the pattern folder.
class System : public testing::Test {
 protected:
  System() {
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    server.Publish(102);
  }

  static Answer Known(const std::string& key) { return {ZARQ_OK, ScanServer::AnswerFor(key)}; }

  // Queries then wait until `server.Release()` or their own time-out.
  void HoldReplies() {
    server.Misbehave([](auto&, auto& reply) { reply.held = true; });
  }

  static constexpr Category kCategory = {1, 0x80000000, 0};
  // At version 102 this category holds the CRCs 1, 7 and 9, so 5 and 2 are not in the pattern.
  const std::string inMain = Key(kCategory, 1);
  const std::string added = Key(kCategory, 7);
  const std::string removed = Key(kCategory, 5);
  const std::string absent = Key(kCategory, 2);
  const History history = SampleHistory();
  ScanServer server;
};

}  // namespace fixtures
