#include <sched.h>

#include <thread>

#include "System.h"
#include "fixtures/Peers.h"

namespace fixtures {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using Query = System;
// Without the log, whose lock would order the threads of a test that looks for races.
using QuietQuery = System;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kLongestAnswer = kMiB;

// ZarqQuery with the host's own buffer.
struct Call {
  ZarqResult Run(const std::string& key, uint32_t capacity) {
    length = capacity;
    return ZarqQuery(nullptr, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(key.data()),
                     static_cast<uint32_t>(key.size()), &buffer, &length, 0, &bucket);
  }
  std::string Delivered() const { return {memory.begin(), memory.begin() + length}; }

  std::array<uint8_t, 128> memory{};
  uint8_t* buffer = memory.data();
  uint32_t length = 0;
  uint64_t bucket = 0;
};

// The answer of a common call as a host reads it with that much room: the first piece, then the bucket's pieces up to
// the last, 64 bytes at a time where the first had no room; or the bucket's own bytes, when it hands them out. The
// result is that of the last call. The bucket is freed.
Answer ReadWhole(const std::string& key, uint32_t room, bool ownBuffer) {
  std::array<uint8_t, 512> memory{};
  uint8_t* buffer = ownBuffer ? memory.data() : nullptr;
  uint32_t length = room;
  uint64_t bucket = 0;
  const auto* typed = reinterpret_cast<const uint8_t*>(key.data());
  Answer answer{ZarqQuery(nullptr, ZARQ_KEY_LCRC, typed, ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket)};
  if (buffer != nullptr) answer.bytes.assign(buffer, buffer + length);
  // Refused for want of room, the answer is held all the same.
  const bool refused = answer.result == ZARQ_QUERY_FAILED && room == 0 && ownBuffer;
  if (bucket != ZARQ_NO_BUCKET && (answer.result == ZARQ_QUERY_MORE_DATA || refused)) {
    do {
      buffer = memory.data();
      length = room != 0 ? room : 64;
      answer.result = ZarqQuery(nullptr, ZARQ_KEY_LCRC, typed, ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket);
      answer.bytes.append(buffer, buffer + length);
    } while (answer.result == ZARQ_QUERY_MORE_DATA);
  }
  ZarqFreeBucket(0, bucket);
  return answer;
}

TEST_F(Query, GoesToThePatternThenTheCacheThenTheServer) {
  server.SetAnswer(added, "");
  {
    const Host host(server.Url());
    for (const std::string& key : {absent, removed, absent.substr(0, 8), inMain + "x"}) EXPECT_EQ(Ask(key), Answer{});
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(Ask(inMain), Known(inMain));
      EXPECT_EQ(Ask(added), Answer{});
      EXPECT_EQ(Ask(absent, ZARQ_KEY_NAME), Known(absent));
    }
    const std::vector<ScanServer::Request> requests = server.Queries();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_THAT(requests[0].target, testing::StartsWith("/ss/q/?BF=100&LCRC="));
    EXPECT_EQ(requests[1].target, "/ss/q/?BF=101&LCRC=70375668324C78CE39635274334D7A42&");
    EXPECT_THAT(requests[2].target, testing::StartsWith("/ss/q/?BF=102&NAME="));
    EXPECT_TRUE(CountersAre({{kQueries, 10},
                             {kPatternLookups, 8},
                             {kPatternAbsent, 3},
                             {kInMainTable, 2},
                             {kInDiffTable, 3},
                             {kCacheHits, 3},
                             {kCacheHitRatio, 42},
                             {kRequests, 3},
                             {kBodyBytes, 56},
                             {kEmptyAnswers, 1},
                             {kCacheItems, 3},
                             {kPatternVersion, 102},
                             {kMainVersion, 100},
                             {kDiffVersions, 2},
                             {kDiffCrcs, 4}}));
  }

  const Host restarted(server.Url());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  EXPECT_EQ(server.Queries().size(), 3);
  ZarqCachePurge();
  EXPECT_TRUE(CountersAre({{kQueries, 1}, {kCacheItems, 0}, {kPurgesByHost, 1}}));
}

// Absent keys are counted where their thread is, and land in the block together; the ratios stay those of the counts.
TEST_F(Query, CountsOfManyThreadsLandWholeAndTheRatiosAgreeWithThem) {
  const Host host(server.Url());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  constexpr int kHits = 50;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] {
      for (int j = 0; j < kEach; ++j) EXPECT_EQ(Ask(absent), Answer{});
    });
  }
  threads.emplace_back([this] {
    for (int j = 0; j < kHits; ++j) EXPECT_EQ(Ask(inMain), Known(inMain));
  });
  threads.clear();

  const uint64_t queries = 1 + kThreads * kEach + kHits;
  EXPECT_TRUE(CountersAre({{kQueries, queries},
                           {kPatternLookups, queries},
                           {kPatternAbsent, kThreads * kEach},
                           {kCacheHits, kHits},
                           {kCacheHitRatio, kHits * 100 / (1 + kHits)},
                           {kQueryTimeAverage, ReadCounter(kQueryTimeTotal) / queries}}));
}

// Every road of a query at once, from many threads: the absent key of the common call and of the general road, a key
// that the diff removed, a cache hit and a query of the server. Each count lands whole, and the derived ones agree.
TEST_F(QuietQuery, CountsOfEveryRoadMixedByManyThreadsLandWhole) {
  const Host host(server.Url());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  constexpr int kServerEvery = 30;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      ZARQ_QUERY_CONTEXT context{};
      for (int j = 0; j < kRounds; ++j) {
        EXPECT_EQ(Ask(absent), Answer{});
        EXPECT_EQ(Ask(absent, ZARQ_KEY_LCRC, &context), Answer{});
        EXPECT_EQ(Ask(removed), Answer{});
        EXPECT_EQ(Ask(inMain), Known(inMain));
        if (j % kServerEvery == 0) {
          const std::string key = "t" + std::to_string(i) + "/" + std::to_string(j);
          EXPECT_EQ(Ask(key, ZARQ_KEY_NAME), Known(key));
        }
      }
    });
  }
  threads.clear();

  constexpr uint64_t kEach = kThreads * kRounds;
  constexpr uint64_t kAsked = kThreads * (kRounds / kServerEvery);
  const uint64_t queries = 1 + 4 * kEach + kAsked;
  const uint64_t absentKeys = 2 * kEach;
  EXPECT_TRUE(CountersAre({{kQueries, queries},
                           {kPatternLookups, 1 + 4 * kEach},
                           {kPatternAbsent, absentKeys},
                           {kInMainTable, 1 + kEach},
                           {kInDiffTable, kEach},
                           {kCacheHits, kEach},
                           {kCacheHitRatio, kEach * 100 / (queries - absentKeys)},
                           {kCacheItems, 1 + kAsked},
                           {kQueryTimeouts, 0},
                           {kQueryTimeAverage, ReadCounter(kQueryTimeTotal) / queries}}));
}

// A stop ends at once every call that holds a bucket and waits for the server, and every call that waits for a bucket;
// the next start has all the buckets again. A call that waited out its time-out would answer ZARQ_QUERY_TIMEOUT.
TEST_F(QuietQuery, StopEndsTheWaitsForBucketsAndTheNextStartHasThemAll) {
  std::optional<Host> host(std::in_place, server.Url());
  HoldReplies();
  constexpr uint32_t kBuckets = 99;
  constexpr uint32_t kWaitingForABucket = 40;
  std::vector<std::future<Answer>> calls;
  std::atomic<uint32_t> started = 0;
  for (uint32_t i = 0; i < kBuckets + kWaitingForABucket; ++i) {
    calls.push_back(std::async(std::launch::async, [i, &started] {
      ++started;
      return Ask("k" + std::to_string(i), ZARQ_KEY_NAME);
    }));
    if (i + 1 == kBuckets) {
      ASSERT_TRUE(Eventually([] { return ReadCounter(kQueries) == kBuckets; }));
    }
  }
  ASSERT_TRUE(Eventually([&started] { return started == kBuckets + kWaitingForABucket; }));
  host.reset();
  for (std::future<Answer>& call : calls) EXPECT_EQ(call.get(), Answer{ZARQ_QUERY_FAILED});

  server.Release();
  host.emplace(server.Url());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  std::vector<uint64_t> held;
  for (uint32_t i = 0; i < kBuckets; ++i) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint64_t bucket = 0;
    ASSERT_EQ(ZarqQuery(nullptr, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(inMain.data()), 16, &bytes, &length, 0,
                        &bucket),
              ZARQ_OK);
    held.push_back(bucket);
  }
  for (const uint64_t bucket : held) ZarqFreeBucket(0, bucket);
}

// Hits of a small cache while new answers evict its entries and the host purges it: each call gets its own key's
// answer, from the cache or from the server, and never another's.
TEST_F(QuietQuery, HitsRacingEvictionsAndPurgesAnswerTheirOwnKey) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.CacheBucketSize = 8;
  const Host host(server.Url(), config);
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  constexpr int kKeys = 10;
  constexpr int kPurgeEvery = 50;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < kRounds; ++j) {
        const std::string key = "n" + std::to_string((i + j) % kKeys);
        EXPECT_EQ(Ask(key, ZARQ_KEY_NAME), Known(key));
        if (i == 0 && j % kPurgeEvery == 0) ZarqCachePurge();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ReadCounter(kQueryTimeouts), 0);
}

// The CRC keys of a category, numbered by their CRC, and for each an answer that tells its key, of its own length;
// those of every fifth are empty.
struct NumberedKeys {
  NumberedKeys(const Category& category, const Crcs& crcs, ScanServer& server) {
    for (const uint32_t crc : crcs) {
      std::string answer;
      while (crc % 5 != 0 && answer.size() < crc * 37 % 300 + 1) answer += std::to_string(crc) + ",";
      answer.resize(crc % 5 != 0 ? crc * 37 % 300 + 1 : 0);
      keys.push_back(Key(category, crc));
      answers[keys.back()] = answer;
      server.SetAnswer(keys.back(), answer);
    }
  }

  // As ReadWhole reads it, with the room that the round gives: none, as the bucket's own bytes or in the host's
  // buffer, and about as much as the answer. Three rounds in four ask one of the first five keys, which a cache of
  // eight then mostly holds.
  Answer Read(size_t round) const {
    const std::string& key = KeyOf(round);
    const auto size = static_cast<uint32_t>(answers.at(key).size());
    const std::array<uint32_t, 6> rooms = {0, 0, 1, size, size + 1, 64};
    const size_t room = round / kHotKeys % rooms.size();
    return ReadWhole(key, rooms[room], room != 0);
  }
  Answer Expected(size_t round) const { return {ZARQ_OK, answers.at(KeyOf(round))}; }
  const std::string& KeyOf(size_t round) const {
    return keys[round % 4 == 0 ? round / 4 % keys.size() : round % kHotKeys];
  }
  static constexpr size_t kHotKeys = 5;

  // Each told result, and those told that are not of their key.
  static void Tell(const ZARQ_SYNC_QUERY_EVENT* event, void* context) {
    auto& self = *static_cast<NumberedKeys*>(context);
    const std::string key(event->Key, event->Key + event->KeyLength);
    const std::string result(event->Result, event->Result + event->ResultSize);
    ++self.told;
    if (!self.answers.contains(key) || self.answers.at(key) != result) ++self.toldWrong;
  }

  std::vector<std::string> keys;
  std::map<std::string, std::string> answers;
  std::atomic<uint64_t> told = 0;
  std::atomic<uint64_t> toldWrong = 0;
};

// Threads of the host that each run `step(thread, round)` for so many rounds; `running` counts those not yet done.
std::vector<std::jthread> StartAsking(int threads, size_t rounds, std::atomic<int>& running,
                                      const std::function<void(int, size_t)>& step) {
  running = threads;
  std::vector<std::jthread> started;
  for (int i = 0; i < threads; ++i) {
    started.emplace_back([=, &running] {
      for (size_t j = 0; j < rounds; ++j) step(i, j);
      --running;
    });
  }
  return started;
}

// The same for the common call of CRC keys that the pattern holds, read with every room, while the host's sync query
// callback comes and goes and an update swaps the pattern: every call gets its own key's answer, whole, and the
// callback is told only of its own.
TEST_F(QuietQuery, CommonCallHitsRacingEvictionsPurgesCallbacksAndAnUpdateAnswerTheirOwnKey) {
  Model first{{kCategory, {}}};
  for (uint32_t crc = 1; crc <= 16; ++crc) first[kCategory].push_back(crc);
  Model next = first;
  for (uint32_t crc = 500; crc < 504; ++crc) next[kCategory].push_back(crc);
  Model last = next;
  last[kCategory].push_back(600);
  WriteFile("ptn/crcz.ptn", FullBlock(first, 102) + DiffBlock(first, next, 102, 103));
  server.Publish(103);
  NumberedKeys numbered(kCategory, next.at(kCategory), server);
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.CacheBucketSize = 8;
  const Host host(server.Url(), config);
  ASSERT_EQ(PatternVersion(), 103);

  constexpr size_t kRounds = 600;
  constexpr size_t kPurgeEvery = 50;
  std::atomic<int> running;
  std::vector<std::jthread> threads = StartAsking(6, kRounds, running, [&](int i, size_t j) {
    const size_t round = static_cast<size_t>(i) * 7 + j;
    EXPECT_EQ(numbered.Read(round), numbered.Expected(round)) << round;
    if (i == 0 && j % kPurgeEvery == 0) ZarqCachePurge();
    // Announced by the next answers of the server, and applied by the update that they start.
    if (i == 0 && j == kRounds / 4) server.Publish(104, DiffBlock(next, last, 103, 104));
  });
  threads.emplace_back([&numbered, &running] {
    while (running != 0) {
      RegisterZarqHandlerSyncQueryEventCallback(NumberedKeys::Tell, &numbered);
      std::this_thread::yield();
      RegisterZarqHandlerSyncQueryEventCallback(nullptr, nullptr);
      std::this_thread::yield();
    }
  });
  threads.clear();
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_PATTERN_UPDATED, 104));
  EXPECT_EQ(numbered.toldWrong, 0);
  EXPECT_NE(numbered.told, 0);
  EXPECT_EQ(ReadCounter(kQueryTimeouts), 0);
}

// Hits of the common call while the host stops and starts the handler again and again: each call gets its own key's
// answer, whole, or fails and holds no bucket, and the last start has every bucket. While the handler is stopped, the
// calls take the general road and leave their buckets to the workers of the next start, until none is free: a call
// whose wait for one a stop ended fails, even when that stop is over by the time it looks, as it waited out no
// time-out.
TEST_F(QuietQuery, CommonCallHitsRacingStopsAndStartsAnswerTheirOwnKeyOrFail) {
  Model model{{kCategory, {}}};
  for (uint32_t crc = 1; crc <= 16; ++crc) model[kCategory].push_back(crc);
  WriteFile("ptn/crcz.ptn", FullBlock(model, 102));
  NumberedKeys numbered(kCategory, model.at(kCategory), server);
  std::optional<Host> host(std::in_place, server.Url());
  for (const std::string& key : numbered.keys) ASSERT_EQ(Ask(key).result, ZARQ_OK) << "the server fills the cache";

  std::atomic<int> running;
  std::vector<std::jthread> threads = StartAsking(6, 3000, running, [&numbered](int i, size_t j) {
    const size_t round = static_cast<size_t>(i) * 7 + j;
    EXPECT_THAT(numbered.Read(round), testing::AnyOf(numbered.Expected(round), Answer{ZARQ_QUERY_FAILED})) << round;
  });
  int starts = 0;
  for (; running != 0; ++starts) {
    host.reset();
    host.emplace(server.Url());
  }
  threads.clear();
  EXPECT_NE(starts, 0);

  std::vector<uint64_t> held;
  for (int i = 0; i < 99; ++i) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint64_t bucket = 0;
    const std::string& key = numbered.keys[0];
    EXPECT_EQ(ZarqQuery(nullptr, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(key.data()), ZARQ_CRC_KEY_SIZE, &bytes,
                        &length, 0, &bucket),
              ZARQ_OK);
    EXPECT_EQ(std::string(bytes, bytes + length), numbered.answers.at(key));
    held.push_back(bucket);
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), ZARQ_NO_BUCKET), 0);
  for (const uint64_t bucket : held) ZarqFreeBucket(0, bucket);
}

TEST_F(Query, ReachesTheHostsCallbacksAndTheQueryLog) {
  std::vector<std::string> told;
  RegisterZarqHandlerSyncQueryEventCallback(
      [](const ZARQ_SYNC_QUERY_EVENT* event, void* context) {
        static_cast<decltype(told)*>(context)->push_back(std::string(event->Key, event->Key + event->KeyLength) + '=' +
                                                         std::string(event->Result, event->Result + event->ResultSize));
      },
      &told);
  server.SetAnswer("a", "qq");
  server.SetAnswer("b", "");
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.EnablePqlLog = 1;
  const std::string url = server.Url() + "q/?BF=102&NAME=10&";
  {
    const Host host(server.Url(), config);
    for (const char* key : {"a", "a", "b"}) Ask(key, ZARQ_KEY_NAME);
    Ask(absent);
    ASSERT_TRUE(host.AwaitEvent(ZARQ_EVENT_QUERY_ANSWERED, 0));
    EXPECT_THAT(host.Events(ZARQ_EVENT_QUERY_SENT)[0], testing::FieldsAre(6, url.size(), url));
    EXPECT_THAT(host.Events(ZARQ_EVENT_QUERY_ANSWERED)[0], testing::FieldsAre(7, 4, "0046"));
  }
  EXPECT_THAT(told, ElementsAre("a=qq", "a=qq", "b="));
  EXPECT_THAT(ReadFile("zarq.dat").substr(0, 4096),
              testing::AllOf(HasSubstr(",ZarqHandler,2.1.1071,"), HasSubstr(",BFVer      ,102,"),
                             HasSubstr(",CSSAddr    ," + server.Url()), HasSubstr(",CrcQuery   ," + url),
                             HasSubstr(",CrcResult  ,0046,")));
}

// The events of a request wait for the host by the time its caller has the answer, so that the host sees them in the
// order of its queries. On one processor, a caller that the worker wakes tends to run before the worker goes on.
TEST_F(Query, EventsOfARequestWaitForTheHostBeforeItsCallerHasTheAnswer) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  constexpr uint64_t kQueries = 50;
  struct Busy {
    std::shared_future<void> done;
    std::atomic<bool> holding = false;
  };
  std::promise<void> done;
  Busy busy{done.get_future().share()};
  const Host host(server.Url());
  RegisterZarqHandlerEventCallback(
      [](const ZARQ_HANDLER_EVENT*, void* context) {
        auto& self = *static_cast<Busy*>(context);
        self.holding = true;
        self.done.wait();
      },
      &busy);
  // The host holds the URL of the first request, and each answer and URL after it waits.
  const std::string first = "k0";
  EXPECT_EQ(Ask(first, ZARQ_KEY_NAME), Known(first));
  EXPECT_TRUE(Eventually([&] { return busy.holding.load(); }));
  for (uint64_t i = 1; i < kQueries; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Ask(key, ZARQ_KEY_NAME), Known(key));
    EXPECT_EQ(ReadCounter(kEventQueueLength), 2 * i + 1) << key;
  }
  done.set_value();
  EXPECT_TRUE(Eventually([] { return ReadCounter(kEventQueueLength) == 0; }));
}

TEST_F(Query, LongAnswerIsReadInPiecesFromItsBucket) {
  const std::string answer = std::string(128, 'a') + std::string(128, 'b') + std::string(44, 'c');
  server.SetAnswer(inMain, answer);
  const Host host(server.Url());
  Call call;
  for (const size_t offset : {0U, 128U, 256U}) {
    EXPECT_EQ(call.Run(inMain, 128), offset < 256 ? ZARQ_QUERY_MORE_DATA : ZARQ_OK);
    EXPECT_EQ(call.Delivered(), answer.substr(offset, 128));
  }
  ZarqFreeBucket(0, call.bucket);
  for (const uint64_t notHeld : {call.bucket, uint64_t{50}, uint64_t{100}, ZARQ_NO_BUCKET}) {
    call.bucket = notHeld;
    EXPECT_EQ(call.Run(inMain, 128), ZARQ_QUERY_BAD_BUCKET);
    EXPECT_EQ(call.length, 0);
    EXPECT_EQ(ZarqFreeBucket(0, notHeld), ZARQ_OK);
  }

  call.bucket = 0;
  EXPECT_EQ(call.Run(inMain, 0), ZARQ_QUERY_FAILED) << "a buffer without room";
  EXPECT_EQ(call.Run(inMain, 1), ZARQ_QUERY_MORE_DATA) << "but the answer is held";
}

// With the log off, a hit of the common call, a CRC key without a context, is answered and counted as the same call
// with a context, which takes the general road: in pieces from its bucket, whole, as the bucket's own bytes, refused
// without room, and empty, from the main table and from a diff; what a read of the bucket then finds of the answer is
// the same too. A sync query callback is told of it.
TEST_F(QuietQuery, CacheHitIsAnsweredAndCountedAsOnTheGeneralRoad) {
  server.SetAnswer(inMain, std::string(300, 'a'));
  server.SetAnswer(added, "");
  const Host host(server.Url());
  for (const std::string& key : {inMain, added}) EXPECT_EQ(Ask(key).result, ZARQ_OK) << "the server fills the cache";

  struct Seen {
    ZarqResult rc;
    std::string bytes;
    bool held;
    ZarqResult restRc = ZARQ_OK;  // of the bucket's next read, when one is held
    std::string rest;
    bool operator==(const Seen&) const = default;
  };
  const auto hit = [](ZARQ_QUERY_CONTEXT* context, const std::string& key, uint32_t capacity, bool ownBuffer) {
    std::array<uint8_t, 512> memory{};
    const auto* typed = reinterpret_cast<const uint8_t*>(key.data());
    uint8_t* buffer = ownBuffer ? memory.data() : nullptr;
    uint32_t length = capacity;
    uint64_t bucket = 0;
    Seen seen{ZarqQuery(context, ZARQ_KEY_LCRC, typed, ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket),
              std::string(reinterpret_cast<const char*>(buffer), length), bucket != ZARQ_NO_BUCKET, ZARQ_OK, ""};
    if (seen.held) {
      buffer = memory.data();
      length = memory.size();
      seen.restRc = ZarqQuery(context, ZARQ_KEY_LCRC, typed, ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket);
      seen.rest.assign(reinterpret_cast<const char*>(buffer), length);
    }
    EXPECT_EQ(ZarqFreeBucket(0, bucket), ZARQ_OK);
    return seen;
  };
  constexpr std::array kCounted = {kQueries,     kPatternLookups, kPatternAbsent, kInMainTable,
                                   kInDiffTable, kCacheHits,      kCacheItems,    kRequests};
  const auto counters = [&kCounted] {
    std::vector<uint64_t> values;
    for (const CounterOffset offset : kCounted) values.push_back(ReadCounter(offset));
    return values;
  };

  ZARQ_QUERY_CONTEXT general{};
  std::array<std::vector<Seen>, 2> seen;
  std::array<std::vector<uint64_t>, 2> counted;
  for (size_t way = 0; way < 2; ++way) {
    ZARQ_QUERY_CONTEXT* const context = way == 0 ? nullptr : &general;
    const std::vector<uint64_t> before = counters();
    for (const uint32_t capacity : {128U, 512U, 0U}) {
      for (const bool ownBuffer : {true, false}) {
        if (capacity != 0 && !ownBuffer) continue;
        seen[way].push_back(hit(context, inMain, capacity, ownBuffer));
      }
    }
    seen[way].push_back(hit(context, added, 128, true));
    for (size_t i = 0; i < kCounted.size(); ++i) counted[way].push_back(counters()[i] - before[i]);
  }
  const std::string answer(300, 'a');
  EXPECT_EQ(seen[0],
            (std::vector<Seen>{{ZARQ_QUERY_MORE_DATA, answer.substr(0, 128), true, ZARQ_OK, answer.substr(128)},
                               {ZARQ_OK, answer, true, ZARQ_OK, ""},
                               {ZARQ_QUERY_FAILED, "", true, ZARQ_OK, answer},
                               {ZARQ_OK, answer, true, ZARQ_OK, answer},
                               {ZARQ_OK, "", false, ZARQ_OK, ""}}));
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(counted[0], counted[1]);
  EXPECT_EQ(counted[0], (std::vector<uint64_t>{5, 5, 0, 4, 1, 5, 0, 0}));
  EXPECT_EQ(ReadCounter(kCacheHitRatio), ReadCounter(kCacheHits) * 100 / ReadCounter(kQueries));
  EXPECT_EQ(ReadCounter(kQueryTimeAverage), ReadCounter(kQueryTimeTotal) / ReadCounter(kQueries));
  // More than there are buckets.
  for (int each = 0; each < 100; ++each) {
    ASSERT_EQ(hit(nullptr, added, 128, true), seen[0][4]) << "an empty answer gives its bucket back";
  }

  std::vector<uint64_t> told;
  RegisterZarqHandlerSyncQueryEventCallback(
      [](const ZARQ_SYNC_QUERY_EVENT* event, void* context) {
        static_cast<std::vector<uint64_t>*>(context)->push_back(event->ResultSize);
      },
      &told);
  EXPECT_EQ(hit(nullptr, inMain, 0, false), seen[0][3]);
  RegisterZarqHandlerSyncQueryEventCallback(nullptr, nullptr);
  EXPECT_THAT(told, ElementsAre(300));
}

// A hit takes the bucket that the pool's cursor comes to, on either road: one after the bucket freed before it. So a
// host's late read of a bucket that it freed, and a second free of it, find it free, and leave the bucket of its next
// hit, which reads on to its own answer.
TEST_F(QuietQuery, CacheHitTakesTheNextBucketAfterTheOneFreedBeforeIt) {
  server.SetAnswer(inMain, std::string(300, 'a'));
  server.SetAnswer(added, std::string(300, 'b'));
  const Host host(server.Url());
  for (const std::string& key : {inMain, added}) ASSERT_EQ(Ask(key).result, ZARQ_OK) << "the server fills the cache";

  struct Read {
    ZarqResult rc;
    std::string bytes;
  };
  const auto read = [](ZARQ_QUERY_CONTEXT* context, const std::string& key, uint64_t& bucket) {
    std::array<uint8_t, 128> memory{};
    uint8_t* buffer = memory.data();
    uint32_t length = memory.size();
    const ZarqResult rc = ZarqQuery(context, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(key.data()),
                                    ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket);
    return Read{rc, std::string(reinterpret_cast<const char*>(buffer), length)};
  };
  ZARQ_QUERY_CONTEXT general{};
  for (ZARQ_QUERY_CONTEXT* const context : {static_cast<ZARQ_QUERY_CONTEXT*>(nullptr), &general}) {
    SCOPED_TRACE(context == nullptr ? "common call" : "general road");
    uint64_t freed = 0;
    ASSERT_EQ(read(context, inMain, freed).rc, ZARQ_QUERY_MORE_DATA);
    EXPECT_EQ(ZarqFreeBucket(0, freed), ZARQ_OK);
    uint64_t next = 0;
    ASSERT_EQ(read(context, added, next).rc, ZARQ_QUERY_MORE_DATA);
    EXPECT_EQ(next, freed % 99 + 1) << "the cursor's next bucket, after 99 comes 1";

    uint64_t late = freed;
    const Read stale = read(context, inMain, late);
    EXPECT_EQ(stale.rc, ZARQ_QUERY_BAD_BUCKET) << stale.bytes;
    EXPECT_EQ(ZarqFreeBucket(0, freed), ZARQ_OK);
    const Read rest = read(context, added, next);
    EXPECT_EQ(rest.rc, ZARQ_QUERY_MORE_DATA);
    EXPECT_EQ(rest.bytes, std::string(128, 'b'));
    EXPECT_EQ(ZarqFreeBucket(0, next), ZARQ_OK);
  }
}

// Answers of every length around the room of the host's buffer, as each road reads them: the first piece, the bucket's
// pieces up to the last, one read beyond it, the free, a read of the freed bucket and a second free. The common call
// and a call with a context give the same, count the same and leave the cache's order of use the same: the hits of
// either keep their keys from the evictions of the next new keys.
TEST_F(QuietQuery, CacheHitOfEveryLengthAndRoomReadsOnAsOnTheGeneralRoad) {
  constexpr std::array<size_t, 7> kLengths = {0, 1, 127, 128, 129, 300, 1000};
  constexpr uint32_t kCacheSize = 8;
  const auto keyOf = [](uint32_t crc) { return Key(kCategory, crc); };
  Model first{{kCategory, {}}};
  for (uint32_t crc = 1; crc <= kLengths.size() + kCacheSize + 2; ++crc) first[kCategory].push_back(crc);
  Model next = first;
  next[kCategory].push_back(500);  // answered like the others, from the diff
  WriteFile("ptn/crcz.ptn", FullBlock(first, 102) + DiffBlock(first, next, 102, 103));
  server.Publish(103);
  std::vector<std::pair<std::string, std::string>> answered;  // key, answer
  for (uint32_t at = 0; at < kLengths.size(); ++at) {
    std::string answer(kLengths[at], 'a');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 26);
    answered.emplace_back(keyOf(at + 1), answer);
  }
  answered.emplace_back(keyOf(500), std::string(129, 'd'));
  for (const auto& [key, answer] : answered) server.SetAnswer(key, answer);
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.CacheBucketSize = kCacheSize;
  const Host host(server.Url(), config);
  ASSERT_EQ(PatternVersion(), 103);

  // Each step as "result bytes", with "+" while a bucket is held; and the bytes of every piece together.
  struct Reading {
    std::vector<std::string> steps;
    std::string whole;
    bool operator==(const Reading&) const = default;
  };
  const auto read = [](ZARQ_QUERY_CONTEXT* context, const std::string& key, uint32_t room, bool ownBuffer) {
    Reading reading;
    std::array<uint8_t, 2048> memory{};
    uint64_t bucket = 0;
    const auto call = [&](uint32_t capacity, bool own) {
      uint8_t* buffer = own ? memory.data() : nullptr;
      uint32_t length = capacity;
      const ZarqResult rc = ZarqQuery(context, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(key.data()),
                                      ZARQ_CRC_KEY_SIZE, &buffer, &length, 0, &bucket);
      const std::string bytes = buffer != nullptr ? std::string(reinterpret_cast<const char*>(buffer), length) : "";
      reading.whole += bytes;
      reading.steps.push_back(std::to_string(rc) + " " + bytes + (bucket != ZARQ_NO_BUCKET ? "+" : ""));
      return rc;
    };
    call(room, ownBuffer);
    if (bucket == ZARQ_NO_BUCKET) return reading;
    const uint32_t onward = room != 0 ? room : 128;
    for (int piece = 0; call(onward, true) == ZARQ_QUERY_MORE_DATA && piece < 2000; ++piece) {
    }
    call(onward, true);  // beyond the last piece
    const uint64_t freed = bucket;
    reading.steps.push_back("free " + std::to_string(ZarqFreeBucket(0, freed)));
    call(onward, true);
    reading.steps.push_back("free " + std::to_string(ZarqFreeBucket(0, freed)));
    return reading;
  };
  constexpr std::array kCounted = {kQueries,   kPatternLookups, kPatternAbsent, kInMainTable,   kInDiffTable,
                                   kCacheHits, kCacheItems,     kRequests,      kQueryTimeouts, kEmptyAnswers};
  const auto counters = [&kCounted] {
    std::vector<uint64_t> values;
    for (const CounterOffset offset : kCounted) values.push_back(ReadCounter(offset));
    return values;
  };
  // Which of eight keys the cache keeps after hits of two of them, one into the host's buffer and one as the bucket's
  // own bytes, and two new keys: a local scan tells, as it asks no server and so evicts nothing.
  const auto keptAfterHits = [&](ZARQ_QUERY_CONTEXT* context) {
    const auto other = [&](uint32_t at) { return keyOf(static_cast<uint32_t>(kLengths.size()) + 1 + at); };
    ZarqCachePurge();
    for (uint32_t at = 0; at < kCacheSize; ++at) EXPECT_EQ(Ask(other(at)), Known(other(at)));
    EXPECT_EQ(read(context, other(2), 512, true).whole, Known(other(2)).bytes);
    EXPECT_EQ(Ask(other(0), ZARQ_KEY_LCRC, context), Known(other(0)));
    for (const uint32_t at : {kCacheSize, kCacheSize + 1}) EXPECT_EQ(Ask(other(at)), Known(other(at)));
    uint32_t mode = 0;
    ZarqGetScanMode(&mode);
    ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
    std::vector<bool> kept;
    for (uint32_t at = 0; at < kCacheSize; ++at) kept.push_back(Ask(other(at)).result == ZARQ_OK);
    ZarqSetScanMode(mode);
    return kept;
  };

  for (const auto& [key, answer] : answered) ASSERT_EQ(Ask(key).result, ZARQ_OK) << "the server fills the cache";
  ZARQ_QUERY_CONTEXT general{};
  std::array<std::vector<Reading>, 2> seen;
  std::array<std::vector<uint64_t>, 2> counted;
  for (size_t way = 0; way < 2; ++way) {
    ZARQ_QUERY_CONTEXT* const context = way == 0 ? nullptr : &general;
    const std::vector<uint64_t> before = counters();
    for (const auto& [key, answer] : answered) {
      const uint32_t size = static_cast<uint32_t>(answer.size());
      for (const uint32_t room : {0U, 1U, size - 1, size, size + 1, 512U}) {
        for (const bool ownBuffer : {true, false}) {
          if ((room != 0 && !ownBuffer) || room == UINT32_MAX) continue;
          seen[way].push_back(read(context, key, room, ownBuffer));
          // The bucket's own bytes, handed out, are read again from the bucket.
          EXPECT_EQ(seen[way].back().whole, ownBuffer ? answer : answer + answer)
              << "way " << way << ", " << answer.size() << " bytes, room " << room;
        }
      }
    }
    const std::vector<uint64_t> after = counters();
    for (size_t i = 0; i < kCounted.size(); ++i) counted[way].push_back(after[i] - before[i]);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(counted[0], counted[1]);
  EXPECT_EQ(counted[0][5], counted[0][0]) << "every query a hit";
  EXPECT_EQ(ReadCounter(kCacheHitRatio), ReadCounter(kCacheHits) * 100 / ReadCounter(kQueries));

  const std::vector<bool> kept = keptAfterHits(nullptr);
  EXPECT_EQ(kept, keptAfterHits(&general));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, true, false, true, true, true, true}));
}

// The cache's thinned line follows every fifth look-up, hit or missed, with the hits and misses of the process so far.
TEST_F(Query, CacheLineFollowsEveryFifthLookUpWithItsHitsAndMisses) {
  const Host host(server.Url());
  for (const std::string& key : {inMain, inMain, inMain, inMain, added, inMain, inMain, inMain, inMain, inMain, inMain})
    EXPECT_EQ(Ask(key).result, ZARQ_OK);
  std::vector<std::string> lines;
  const std::string log = Log();
  constexpr std::string_view kLine = "[CCrcCache::Query] ";
  for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1))
    lines.push_back(log.substr(at + kLine.size(), log.find_first_of("\r\n", at) - at - kLine.size()));
  EXPECT_THAT(lines, ElementsAre("Hit: 3, NonHit: 2", "Hit: 8, NonHit: 2"));
}

// With the log on, a hit of the common call writes what any hit writes: the dump of its bucket.
TEST_F(Query, CacheHitWithTheLogOnDumpsItsBucket) {
  const Host host(server.Url());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  const auto dumps = [] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("[ZarqQuery] Dump Bucket :"); at != std::string::npos;
         at = log.find("Dump Bucket", at + 1))
      ++count;
    return count;
  };
  const size_t before = dumps();
  EXPECT_EQ(Ask(inMain), Known(inMain));
  EXPECT_EQ(dumps(), before + 1);
}

TEST_F(Query, BadArgumentsAreRefusedAndHoldNoBucket) {
  const Host host(server.Url());
  const auto* key = reinterpret_cast<const uint8_t*>(inMain.data());
  uint8_t* none = nullptr;
  uint32_t zero = 0;
  uint32_t some = 8;
  EXPECT_EQ(ZarqQuery(nullptr, ZARQ_KEY_LCRC, key, 16, &none, &zero, 0, nullptr), ZARQ_ERR_INVALID_ARGUMENT);
  const std::tuple<const uint8_t*, uint32_t, uint8_t**, uint32_t*, ZarqResult> cases[] = {
      {key, 16, &none, nullptr, ZARQ_ERR_INVALID_ARGUMENT},
      {key, 16, nullptr, &zero, ZARQ_ERR_INVALID_ARGUMENT},
      {key, 16, &none, &some, ZARQ_ERR_INVALID_ARGUMENT},
      {nullptr, 16, nullptr, nullptr, ZARQ_QUERY_FAILED},
      {key, 0, &none, &zero, ZARQ_QUERY_FAILED},
  };
  for (const auto& [bytes, size, buffer, length, result] : cases) {
    uint64_t bucket = 0;
    EXPECT_EQ(ZarqQuery(nullptr, ZARQ_KEY_LCRC, bytes, size, buffer, length, 0, &bucket), result);
    EXPECT_EQ(bucket, ZARQ_NO_BUCKET);
  }
  EXPECT_TRUE(server.Queries().empty());
}

TEST_F(Query, BadResponseFailsWithItsEventAndLeaksNoBucket) {
  const std::string record = ScanServer::Record("answer");
  const std::pair<int, std::string> responses[] = {
      {200, ""},           {200, record + record},
      {200, record + "x"}, {200, record.substr(0, 9)},
      {200, Raw(-1)},      {200, ScanServer::Record(std::string(kLongestAnswer + 1, 'a'))},
      {503, record}};
  const Host host(server.Url());
  for (const auto& response : responses) {
    server.Misbehave([&](auto&, auto& reply) { std::tie(reply.status, reply.body) = response; });
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Ask(inMain), Answer{ZARQ_QUERY_FAILED}) << response.second.substr(0, 16);
  }
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_BAD_RESPONSE, 200) && host.AwaitEvent(ZARQ_EVENT_BAD_RESPONSE, 503));

  const ReservedPort nobody;
  const ZARQ_SERVER_CONFIG_EX unreachable = MakeServer("http://127.0.0.1:" + std::to_string(nobody.Number()));
  ZarqSetServerConfigEx(&unreachable);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Ask(inMain), Answer{ZARQ_QUERY_FAILED});
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_REQUEST_FAILED, 7));
  EXPECT_TRUE(CountersAre({{kRequests, 240}, {kBadResponses, 140}, {kFailedRequests, 100}, {kCacheItems, 0}}));
}

TEST_F(Query, BodyIsReadNoFurtherThanTheRecordsOfItsKeysCanReach) {
  // The answer to one key, then 8 MiB more: a body of 64 MiB for each of 50 workers would otherwise be held.
  const std::string body = ScanServer::Record("answer") + std::string(8 * kMiB, 'x');
  server.Misbehave([&body](auto&, auto& reply) { reply.body = body; });
  const Host host(server.Url());
  EXPECT_EQ(Ask(inMain), Answer{ZARQ_QUERY_FAILED});
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_BAD_RESPONSE, 200));
  EXPECT_TRUE(CountersAre({{kRequests, 1}, {kBadResponses, 1}, {kFailedRequests, 0}}));
  EXPECT_LT(ReadCounter(kBodyBytes), 2 * kMiB);
}

TEST_F(Query, TimesOutWithoutAnAnswerOrABucket) {
  const Host host(server.Url());
  ASSERT_EQ(Ask(inMain), Known(inMain));
  HoldReplies();
  ZarqSetQueryTimeout(20);
  EXPECT_EQ(Ask(added), Answer{ZARQ_QUERY_TIMEOUT});
  EXPECT_EQ(Ask(std::string(600, 'k'), ZARQ_KEY_NAME), Answer{ZARQ_ERR_INVALID_ARGUMENT}) << "too long to send";
  server.Release();
  ASSERT_TRUE(Eventually([] { return ReadCounter(kCacheItems) == 2; })) << "a late answer is kept";

  ZarqSetQueryTimeout(60'000);
  std::array<Call, 99> holders;
  for (Call& holder : holders) ASSERT_EQ(holder.Run(inMain, 128), ZARQ_OK);
  ZarqSetQueryTimeout(20);
  EXPECT_EQ(Ask(inMain), Answer{ZARQ_QUERY_TIMEOUT});
  EXPECT_EQ(Ask(absent), Answer{}) << "needs none";
  EXPECT_TRUE(Eventually([&] { return host.Events(ZARQ_EVENT_QUERY_TIMEOUT).size() == 2; }));
  EXPECT_TRUE(CountersAre({{kQueryTimeouts, 2}}));
}

TEST_F(Query, KeyTooLongForARequestIsRefusedAtOnceWhateverWouldAnswerIt) {
  const Host host(server.Url());
  ZarqSetQueryTimeout(60'000);
  ZarqSetEnableORLAAsyncScanMode(1);
  ZARQ_QUERY_CONTEXT async{};
  async.Flags = ZARQ_QUERY_FLAG_ASYNC;
  async.AsyncRequest = 1;
  constexpr uint32_t kEightDigits = 0x12345678;
  // The type, the key's length, whether it fits, and whether the query may answer later.
  const std::tuple<uint32_t, size_t, bool, ZARQ_QUERY_CONTEXT*> keys[] = {
      {ZARQ_KEY_NAME, ZARQ_MAX_KEY_SIZE, true, nullptr},
      {ZARQ_KEY_NAME, ZARQ_MAX_KEY_SIZE + 1, false, nullptr},
      {ZARQ_KEY_IDX, ZARQ_MAX_KEY_SIZE + 1, false, nullptr},
      {kEightDigits, ZARQ_MAX_KEY_SIZE - 2, true, nullptr},
      {kEightDigits, ZARQ_MAX_KEY_SIZE - 1, false, nullptr},
      {ZARQ_KEY_LCRC, 600, false, nullptr},  // the pattern would take it for absent
      {ZARQ_KEY_NAME, 600, false, &async},
  };
  for (const auto& [type, length, fits, context] : keys) {
    SCOPED_TRACE(std::to_string(type) + " " + std::to_string(length));
    const std::string key(length, 'k');
    const size_t asked = server.Queries().size();
    EXPECT_EQ(Ask(key, type, context), fits ? Known(key) : Answer{ZARQ_ERR_INVALID_ARGUMENT});
    EXPECT_EQ(server.Queries().size() - asked, fits ? 1 : 0);
  }
  EXPECT_EQ(async.State, 0U) << "never pending";
  EXPECT_TRUE(CountersAre({{kQueryTimeouts, 0}}));
}

TEST_F(Query, AsynchronousOnesTravelTogetherAndAreCollectedFromTheCache) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 1;
  const Host host(server.Url(), config);
  ZarqSetEnableORLAAsyncScanMode(1);
  HoldReplies();
  ZARQ_QUERY_CONTEXT context{};
  context.Flags = ZARQ_QUERY_FLAG_ASYNC;
  context.AsyncRequest = 1;
  for (const char* key : {"a", "b", "c", "b"}) {
    EXPECT_EQ(Ask(key, ZARQ_KEY_NAME, &context), Answer{ZARQ_QUERY_TIMEOUT});
    ASSERT_TRUE(Eventually([this] { return !server.Queries().empty(); }));
  }
  EXPECT_EQ(std::tie(context.State, context.EstimatedWaitMs), std::tuple(ZARQ_QUERY_STATE_PENDING, 1000));
  EXPECT_TRUE(CountersAre({{kCommandQueueLength, 3}, {kQueryTimeouts, 0}}));

  server.Release();
  ASSERT_TRUE(Eventually([] { return ReadCounter(kCacheItems) == 3; }));
  EXPECT_EQ(Ask("c", ZARQ_KEY_NAME, &context), Known("c"));
  EXPECT_THAT(server.Queries().back().keys, ElementsAre("b", "c"));
}

TEST_F(Query, LocalScanNeverAsksAndKeysAreCollectedOnRequest) {
  const Host host(server.Url());
  Ask(added);
  ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
  ZarqSetEnableReportCRC0(1);
  std::string keys(32, 0);
  ZARQ_QUERY_CONTEXT context{};
  context.Flags = ZARQ_QUERY_FLAG_COLLECT_KEYS;
  context.KeyCapacity = 2;
  context.KeyArray = reinterpret_cast<uint8_t*>(keys.data());
  EXPECT_EQ(Ask(inMain, ZARQ_KEY_LCRC, &context), Answer{ZARQ_QUERY_NO_LOCAL_RESULT});
  EXPECT_EQ(Ask(absent, ZARQ_KEY_LCRC, &context), Answer{});
  EXPECT_EQ(Ask(added, ZARQ_KEY_LCRC, &context), Known(added));
  EXPECT_EQ(std::tie(keys, context.KeyCount, context.KeyTotal), std::tuple(inMain + absent, 2, 3));
  EXPECT_TRUE(CountersAre({{kRequests, 1}, {kScanMode, 1}}));
}

TEST_F(Query, IsForcedToTheServerAfterAQuietPeriod) {
  WriteDefaults("ForceQueryPeriod=1");
  const Host host(server.Url());
  ASSERT_TRUE(Eventually([this] { return Ask(absent) == Known(absent); }));
  EXPECT_TRUE(CountersAre({{kForcedQueries, 1}, {kRequests, 1}}));
}

TEST_F(Query, PatternAndCacheCanBeSwitchedOff) {
  WriteDefaults("_DisableBF=1\n_DisableCRCCache=1");
  const Host host(server.Url());
  for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(Ask(absent), Known(absent));
  EXPECT_TRUE(CountersAre({{kPatternLookups, 0}, {kRequests, 2}}));
}

TEST_F(Query, AnswerOfAServerThatLagsIsDroppedWhenItCatchesUp) {
  server.Publish(100);
  const Host host(server.Url());
  Ask(inMain);
  Ask(added);
  EXPECT_TRUE(CountersAre({{kProvisionalAnswers, 1}, {kCacheItems, 2}}));
  server.Publish(102);
  Ask("a", ZARQ_KEY_NAME);
  EXPECT_TRUE(CountersAre({{kPurgedAsync, 1}, {kCacheItems, 2}}));
  Ask(inMain);
  EXPECT_TRUE(CountersAre({{kCacheHits, 1}}));
}

TEST_F(Query, EveryChangeOfASettingReachesTheNextRequest) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 1;
  const Host host(server.Url(), config);
  server.Misbehave([](auto&, auto& reply) { reply.headers["X-Cache"] = "TCP_HIT from edge"; });
  for (const auto& [wide, agent] : {std::pair(u"one", "one"), {u"two", "two"}, {u"three", "three"}}) {
    const bool asksCdn = agent[1] == 'w';
    ZarqSetUserAgent(wide);
    ZarqSetEnableAkamaiCacheInfo(asksCdn ? 1 : 0);
    Ask(agent, ZARQ_KEY_NAME);
    EXPECT_EQ(server.Queries().back().Header("user-agent"), agent);
    EXPECT_EQ(server.Queries().back().Header("pragma").starts_with("akamai-x-get-cache-key, "), asksCdn);
  }
  EXPECT_TRUE(CountersAre({{kCdnHits, 1}}));
}

// A request to a server that drips its answer ends then, however long the host would wait; libcurl's clock may
// count a little more. The defaults file shortens the limit from its 60 s.
constexpr std::chrono::seconds kRequestLimit{2};
constexpr std::chrono::seconds kClockSlack{1};
constexpr uint32_t kCurlTimedOut = 28;

// Runs `call` on a thread of its own, and tells how long it took.
template <class Call>
auto Timed(Call call) {
  return std::async(std::launch::async, [call] {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    return std::pair(result, std::chrono::steady_clock::now() - start);
  });
}

TEST_F(Query, NoRequestOutlastsTheLimitHoweverSlowlyTheServerDrips) {
  WriteDefaults("RequestTimeLimit=" + std::to_string(kRequestLimit.count()));
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 1;
  const Host host(server.Url(), config);
  server.Misbehave([](auto&, auto& reply) { reply.drips = true; });
  ZarqSetQueryTimeout(20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(inMain), Answer{ZARQ_QUERY_TIMEOUT});

  const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  auto check = Timed([&target, &tls] {
    const uint32_t longer = 600'000;
    uint32_t code = 0;
    double seconds = 0;
    return std::pair(ZarqChkServerStatusEx(&target, &tls, &longer, &code, &seconds), code);
  });
  auto probe = Timed([&target, &tls] {
    ZARQ_REMOTE_PTN_INFO info{};
    return std::pair(ZarqQueryRemoteServerPtnVer(&target, &tls, nullptr, &info), info.Detail);
  });
  const auto bound = std::chrono::steady_clock::now() + kRequestLimit + std::chrono::seconds(30);
  const auto failed = [&host] { return !host.Events(ZARQ_EVENT_REQUEST_FAILED).empty(); };
  while (!failed() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto workerTook = std::chrono::steady_clock::now() - start;
  const bool ended = failed() && check.wait_until(bound) == std::future_status::ready &&
                     probe.wait_until(bound) == std::future_status::ready;
  server.Release();  // Ends the drips, should the limit not have.
  ASSERT_TRUE(ended);
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_REQUEST_FAILED, kCurlTimedOut));
  EXPECT_GE(workerTook, kRequestLimit - kClockSlack);
  for (auto* call : {&check, &probe}) {
    const auto [result, took] = call->get();
    EXPECT_EQ(result, std::pair(ZARQ_CHK_SERVER_NETWORK_ERROR, kCurlTimedOut));
    EXPECT_GE(took, kRequestLimit - kClockSlack);
  }

  // The worker goes on, and has let go of every bucket.
  server.Misbehave({});
  ZarqSetQueryTimeout(60'000);
  std::array<Call, 99> holders;
  for (Call& holder : holders) ASSERT_EQ(holder.Run(inMain, 128), ZARQ_OK);
  EXPECT_EQ(holders.back().Delivered(), ScanServer::AnswerFor(inMain));
}

// Each of the longest answers is held by the cache and, as hexadecimal text four times its size, by an event.
class LongAnswers : public Query {
 protected:
  LongAnswers() {
    server.Misbehave([](auto&, auto& reply) { reply.body = ScanServer::Record(std::string(kLongestAnswer, 'a')); });
  }

  // With `distinct`, k0, k1 and so on; else k each time.
  static void AskMany(size_t count, bool distinct) {
    for (size_t i = 0; i < count; ++i) {
      const std::string key = "k" + (distinct ? std::to_string(i) : "");
      ASSERT_EQ(Ask(key, ZARQ_KEY_NAME).bytes.size(), kLongestAnswer) << key;
    }
  }
};

TEST_F(LongAnswers, CacheHoldsAtMost64MiBOfThemInMemoryAndOnDisk) {
  constexpr size_t kAnswers = 96;
  {
    const Host host(server.Url());
    RegisterZarqHandlerEventCallback(nullptr, nullptr);
    const size_t before = HeapInUse();
    AskMany(kAnswers, true);
    ASSERT_TRUE(Eventually([] { return ReadCounter(kEventQueueLength) == 0; }));
    EXPECT_LT(HeapInUse() - before, 72 * kMiB);
    EXPECT_EQ(ReadCounter(kCacheItems), 63);

    Ask("k0", ZARQ_KEY_NAME);
    Ask("k95", ZARQ_KEY_NAME);
    EXPECT_EQ(server.Queries().size(), kAnswers + 1) << "the first answer went, the last stayed";
  }
  EXPECT_LE(std::filesystem::file_size("cache/cache.dat"), 64 * kMiB + 1024);
  const Host restarted(server.Url());
  EXPECT_EQ(Ask("k95", ZARQ_KEY_NAME).bytes.size(), kLongestAnswer);
  EXPECT_EQ(server.Queries().size(), kAnswers + 1);
}

TEST_F(LongAnswers, EventQueueHoldsAtMost64MiBWhileTheHostsCallbackIsBusy) {
  constexpr size_t kAnswers = 48;
  WriteDefaults("_DisableCRCCache=1");  // so that every query reaches the server, and the cache holds one answer
  struct Busy {
    std::shared_future<void> done;
    std::atomic<size_t> answers = 0;
  };
  std::promise<void> done;
  Busy busy{done.get_future().share()};
  const Host host(server.Url());
  RegisterZarqHandlerEventCallback(
      [](const ZARQ_HANDLER_EVENT* event, void* context) {
        auto& self = *static_cast<Busy*>(context);
        self.done.wait();
        if (event->Type == ZARQ_EVENT_QUERY_ANSWERED) ++self.answers;
      },
      &busy);
  const size_t before = HeapInUse();
  AskMany(kAnswers, false);
  const size_t held = HeapInUse() - before;
  done.set_value();
  EXPECT_LT(held, 72 * kMiB);
  // The first event is the URL of the first request, and the host holds it. Of the answers, 15 fit into the queue.
  EXPECT_TRUE(Eventually([&] { return ReadCounter(kEventQueueLength) == 0; }));
  EXPECT_EQ(busy.answers, 15);
  EXPECT_THAT(Log(), testing::AllOf(HasSubstr("Events dropped so far: 32"), testing::Not(HasSubstr("so far: 33"))));

  AskMany(1, false);
  EXPECT_TRUE(Eventually([&] { return busy.answers == 16; })) << "the queue takes events again";
}

// Each key of a pattern, and each key beside one, is answered as the pattern holds it by the common call and by a call
// with a context, whichever BAS keeps the values. The values lie wherever a look-up can find them: at both ends of the
// widest ones, beyond the first 65,535 of a bucket, among far more buckets than values, at the end of each category's
// values, and in more categories than the densest slots take; a diff removes and adds CRCs and drops categories whole.
class PatternLookups : public System, public testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Quiet, PatternLookups, testing::Values(1, 2, 3),
                         [](const auto& kind) { return "BAS" + std::to_string(kind.param); });

TEST_P(PatternLookups, AnswerEachKeyAsThePatternHoldsItOnBothRoads) {
  std::mt19937 random(1);
  // With that many random CRCs below 2^bits.
  const auto adding = [&random](Crcs crcs, size_t count, uint32_t bits = 32) {
    for (size_t i = 0; i < count; ++i) crcs.push_back(static_cast<uint32_t>(random() >> (32 - bits)));
    std::sort(crcs.begin(), crcs.end());
    crcs.erase(std::unique(crcs.begin(), crcs.end()), crcs.end());
    return crcs;
  };
  struct Held {
    Category category;
    uint32_t k;
    Crcs crcs;
  };
  std::vector<Held> held = {
      {{1, 0, 0}, 1, adding({0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, UINT32_MAX}, 100)},
      {{2, 0, 0}, 2, adding({0x3FFFFFFF, UINT32_MAX}, 70'000, 30)},
      {{3, 0, 0}, 20, adding({0, UINT32_MAX}, 300)},
      {{4, 0, 0}, 10, adding({}, 20'000)},
  };
  for (uint32_t i = 0; i < 600; ++i) held.push_back({{i, 7, 7}, 1, adding({}, 1 + i % 2)});
  Model first;
  std::vector<std::string> records;
  for (const auto& [category, k, crcs] : held) {
    first[category] = crcs;
    records.push_back(CategoryRecord(category, static_cast<uint32_t>(crcs.size()), {Crc0Block(kAdd, k, crcs)}));
  }
  Model next = first;
  next[{1, 0, 0}] = {1, 0x7FFFFFFE, 0x80000000, UINT32_MAX};
  std::erase_if(next[{2, 0, 0}], [](uint32_t crc) { return crc % 5 == 0; });
  next.erase({3, 0, 0});
  next.erase({100, 7, 7});
  next[{5, 0, 0}] = {0, 77, UINT32_MAX};
  WriteFile("ptn/crcz.ptn",
            Block("FULL", Payload(TableChecksum(first), 0, 100, records)) + DiffBlock(first, next, 100, 101));
  WriteDefaults("BAS=" + std::to_string(GetParam()));

  const Host host(server.Url());
  ASSERT_EQ(PatternVersion(), 101);
  // A key that the pattern holds gets no answer of its own in a local scan, and one that it lacks an empty one.
  ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
  Model asked = first;
  asked.insert(next.begin(), next.end());
  ZARQ_QUERY_CONTEXT context{};
  for (const auto& [category, crcs] : asked) {
    const size_t stride = crcs.size() > 5000 ? 7 : 1;
    for (size_t i = 0; i < crcs.size(); i += stride) {
      for (const uint32_t crc : {crcs[i] - 1, crcs[i], crcs[i] + 1}) {
        const std::string key = Key(category, crc);
        const ZarqResult expected = Holds(next, category, crc) ? ZARQ_QUERY_NO_LOCAL_RESULT : ZARQ_OK;
        ASSERT_EQ(Ask(key).result, expected) << testing::PrintToString(category) << " " << crc;
        ASSERT_EQ(Ask(key, ZARQ_KEY_LCRC, &context).result, expected) << testing::PrintToString(category) << " " << crc;
      }
    }
  }
}

}  // namespace
}  // namespace fixtures
