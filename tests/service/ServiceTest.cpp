#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <list>
#include <semaphore>

#include "fixtures/Files.h"
#include "fixtures/PatternBuilder.h"
#include "fixtures/ScanServer.h"
#include "service/EventCallback.h"
#include "service/HostCallbacks.h"
#include "service/MemPool.h"
#include "service/QueryText.h"
#include "service/QueryWorker.h"
#include "service/timer.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(QueryText, IsThePrefixAndTheScrambledKey) {
  EXPECT_EQ(MakeQueryText(ZARQ_KEY_LCRC, AsBytes(Key({1, 0x80000000, 0}, 7))), "LCRC=70375668324C78CE39635274334D7A42");
  EXPECT_EQ(MakeQueryText(ZARQ_KEY_IDX, {}), "IDX=");
  EXPECT_EQ(MakeQueryText(0x12, {}), "0012=");
  const ByteVector scrambled = XorScramble(ByteVector(51));
  EXPECT_EQ(scrambled[50], scrambled[0]);
}

TEST(QueryText, LongestKeyOfEachTypeJustFits) {
  for (const uint32_t type : {ZARQ_KEY_LCRC, ZARQ_KEY_NAME, ZARQ_KEY_IDX, ZARQ_KEY_VID, 0U, 0xFFFFU, 0x10000U,
                              0xFFFFFFU, 0x1000000U, UINT32_MAX}) {
    const size_t longest = MaxKeySize(type);
    EXPECT_LE(MakeQueryText(type, ByteVector(longest)).size(), kMaxQueryTextLength) << type;
    EXPECT_GT(MakeQueryText(type, ByteVector(longest + 1)).size(), kMaxQueryTextLength) << type;
  }
  EXPECT_EQ(MaxKeySize(ZARQ_KEY_LCRC), ZARQ_MAX_KEY_SIZE);
}

TEST(Buckets, TakerWaitsForAReleaseAndTheLastReferenceFrees) {
  CBucketImpl pool;
  for (BucketId id = 1; id <= 99; ++id) ASSERT_EQ(pool.GetOneBucket(0ms), id);
  EXPECT_EQ(pool.GetOneBucket(5ms), ZARQ_NO_BUCKET);
  EXPECT_TRUE(pool.SetQuery(7, ZARQ_KEY_LCRC, ByteVector(509), 0));
  EXPECT_FALSE(pool.SetQuery(7, ZARQ_KEY_LCRC, ByteVector(510), 0));
  EXPECT_THROW(pool.GetResult(100), BucketIdxOverflowException);
  std::array<uint8_t, 4> piece{};
  EXPECT_FALSE(pool.ReadResult(7, piece)) << "a bucket that is still waiting has nothing to read";
  pool.SetResult(7, {}, true);
  EXPECT_TRUE(pool.IsSuccess(7) && pool.GetResult(7).empty());
  EXPECT_THAT(pool.ReadResult(7, piece), testing::Optional(testing::FieldsAre(0, true)));

  pool.AddRef(7);
  pool.Release(7);
  pool.Release(0);
  EXPECT_EQ(pool.GetOneBucket(0ms), ZARQ_NO_BUCKET);

  const auto take = [&pool] { return pool.GetOneBucket(1h); };
  std::array takers = {std::async(std::launch::async, take), std::async(std::launch::async, take)};
  pool.Release(7);
  pool.Release(8);
  EXPECT_EQ(takers[0].get() + takers[1].get(), 15);
}

// The last release, the host's or the worker's, leaves nothing of the query for the next taker of the slot, whose dump
// shows it.
TEST(Buckets, LastReleaseLeavesNothingOfTheQuery) {
  CBucketImpl pool;
  for (const bool byWorker : {false, true}) {
    const BucketId id = pool.GetOneBucket(0ms);
    ASSERT_TRUE(pool.SetQuery(id, ZARQ_KEY_LCRC, ByteVector(16, 1), 7));
    pool.SetResBucketID(id, 5);
    pool.SetResult(id, AsBytes("answer"), true);
    byWorker ? pool.SignalAndRelease(id) : pool.Release(id);
    EXPECT_EQ(pool.Dump(id), "Bucket: bBusy=0,szQuery=,strResult.Size=4,bSuccess=0,nResBucketID=0,referenceCnt=0,ver=0")
        << byWorker;
    EXPECT_TRUE(pool.GetKey(id).empty()) << byWorker;
  }
}

TEST(Buckets, InterruptionEndsEveryWaitUntilWaitsAreAllowedAgain) {
  CBucketImpl pool;
  for (BucketId id = 1; id <= 99; ++id) ASSERT_EQ(pool.GetOneBucket(0ms), id);
  auto taker = std::async(std::launch::async, [&pool] { return pool.GetOneBucket(1h); });
  auto waiter = std::async(std::launch::async, [&pool] { return pool.Wait(5, 1h); });
  pool.InterruptWaits();
  EXPECT_EQ(taker.get(), ZARQ_NO_BUCKET);
  EXPECT_EQ(waiter.get(), CBucketImpl::WaitResult::Interrupted);
  EXPECT_TRUE(pool.AreWaitsInterrupted());

  pool.AllowWaits();
  EXPECT_EQ(pool.Wait(5, 1ms), CBucketImpl::WaitResult::TimedOut);
  waiter = std::async(std::launch::async, [&pool] { return pool.Wait(5, 1h); });
  pool.SignalAndRelease(5);
  EXPECT_EQ(waiter.get(), CBucketImpl::WaitResult::Signalled);
  EXPECT_EQ(pool.GetOneBucket(1h), 5);
}

// More callers than buckets, and workers that answer before the caller waits or after. A lost wake-up, of a caller or
// of a taker, leaves its thread waiting until the watchdog interrupts every wait; a wake-up that reaches the next query
// of the bucket shows as a foreign answer.
TEST(Buckets, HandOverLosesNoWakeUpUnderContention) {
  constexpr int kCallers = 128;
  constexpr int kRounds = 200;
  static constexpr Milliseconds kLimit = 60s;
  CBucketImpl pool;
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::pair<BucketId, std::string>> queue;
  bool done = false;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (std::unique_lock lock(mutex);; lock.lock()) {
        queued.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        const auto [id, answer] = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        pool.SetResult(id, AsBytes(answer), true);
        pool.SignalAndRelease(id);
      }
    });
  }

  std::promise<void> called;
  const std::jthread watchdog([&pool, finished = called.get_future()] {
    if (finished.wait_for(kLimit) == std::future_status::timeout) pool.InterruptWaits();
  });
  std::atomic<int> failures = 0;
  std::vector<std::jthread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        const BucketId bucket = pool.GetOneBucket(1h);
        if (bucket == ZARQ_NO_BUCKET) {
          ++failures;
          return;
        }
        const std::string answer = std::to_string(caller) + "/" + std::to_string(round);
        pool.AddRef(bucket);
        {
          const std::lock_guard lock(mutex);
          queue.emplace_back(bucket, answer);
        }
        queued.notify_one();
        // As an asynchronous answer, every third leaves its bucket to the worker.
        const bool lost = round % 3 != 0 && (pool.Wait(bucket, 1h) != CBucketImpl::WaitResult::Signalled ||
                                             AsText(pool.GetResult(bucket)) != answer);
        pool.Release(bucket);
        if (lost) {
          ++failures;
          return;
        }
      }
    });
  }
  callers.clear();
  called.set_value();
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  queued.notify_all();
  workers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(pool.AreWaitsInterrupted()) << "a wait outlasted " << kLimit.count() << " ms";
  for (BucketId id = 1; id <= CBucketImpl::kBucketCount; ++id) EXPECT_NE(pool.GetOneBucket(0ms), ZARQ_NO_BUCKET);
}

// The host's free and the worker's release of the same bucket race: whichever comes last frees it, once, and a second
// free of the free bucket is ignored. A lost or doubled release shows as a bucket that the pool never gives again.
TEST(Buckets, RacingReleasesFreeTheBucketOnce) {
  constexpr uint32_t kRounds = 3000;
  CBucketImpl pool;
  // The round and the bucket that the worker is to release, and the last round that it has released; both sides spin,
  // so that the two releases start together.
  std::atomic<uint64_t> started = 0;
  std::atomic<uint32_t> done = 0;
  const std::jthread worker([&](const std::stop_token& stop) {
    for (uint32_t round = 1; round <= kRounds; ++round) {
      for (int spins = 1; (started.load() >> 32) != round; ++spins) {
        if (stop.stop_requested()) return;
        if (spins % 1024 == 0) std::this_thread::yield();
      }
      pool.SignalAndRelease(static_cast<BucketId>(started.load() & UINT32_MAX));
      done = round;
    }
  });
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const BucketId id = pool.GetOneBucket(0ms);
    ASSERT_NE(id, ZARQ_NO_BUCKET) << "round " << round;
    pool.AddRef(id);
    pool.SetResult(id, AsBytes("answer"), true);
    started = uint64_t{round} << 32 | id;
    pool.Release(id);
    for (int spins = 1; done.load() != round; ++spins) {
      if (spins % 1024 == 0) std::this_thread::yield();
    }
    ASSERT_FALSE(pool.IsSuccess(id)) << "round " << round << ": the last release resets the bucket";
    pool.Release(id);
  }
  for (BucketId id = 1; id <= CBucketImpl::kBucketCount; ++id) EXPECT_NE(pool.GetOneBucket(0ms), ZARQ_NO_BUCKET);
  EXPECT_EQ(pool.GetOneBucket(0ms), ZARQ_NO_BUCKET) << "a second free of a free bucket is ignored";
}

// Every bucket held, more takers waiting than will be freed, and the holders freeing theirs from many threads at once
// while takers that never wait compete: each freed bucket reaches a taker that waits, none of whom sleeps on past a
// free bucket. A lost wake-up leaves a taker waiting until the watchdog interrupts every wait.
TEST(Buckets, BucketsFreedAtOnceReachEveryWaitingTaker) {
  constexpr int kRounds = 150;
  constexpr int kWaiting = 48;
  constexpr int kFreed = 32;
  constexpr int kReleasers = 8;
  static constexpr Milliseconds kLimit = 60s;
  CBucketImpl pool;
  std::promise<void> finished;
  const std::jthread watchdog([&pool, done = finished.get_future()] {
    if (done.wait_for(kLimit) == std::future_status::timeout) pool.InterruptWaits();
  });
  std::vector<BucketId> held;
  for (BucketId id = 1; id <= CBucketImpl::kBucketCount; ++id) held.push_back(pool.GetOneBucket(0ms));
  for (int round = 0; round < kRounds && !pool.AreWaitsInterrupted(); ++round) {
    std::atomic<int> got = 0;
    std::vector<BucketId> taken(kWaiting, ZARQ_NO_BUCKET);
    {
      std::vector<std::jthread> takers;
      for (BucketId& mine : taken) {
        takers.emplace_back([&] {
          mine = pool.GetOneBucket(1h);
          if (mine != ZARQ_NO_BUCKET && ++got == kFreed) pool.InterruptWaits();
        });
      }
      std::vector<std::jthread> releasers;
      for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&, r] {
          for (int i = r; i < kFreed; i += kReleasers) {
            pool.Release(held[static_cast<size_t>(round * kFreed + i) % held.size()]);
            // In every other round, so that the others have no wake-ups but those of the frees.
            if (round % 2 == 0) continue;
            if (const BucketId id = pool.TryTake(); id != ZARQ_NO_BUCKET) {
              pool.Release(id);
            }
          }
        });
      }
    }
    // The takers left over were interrupted once the last freed bucket had been taken, not by the watchdog.
    ASSERT_EQ(got, kFreed) << "round " << round;
    pool.AllowWaits();
    std::vector<BucketId> next;
    for (const BucketId id : taken) {
      if (id != ZARQ_NO_BUCKET) next.push_back(id);
    }
    // Those that were not freed stay held; the freed ones are now the takers'.
    for (size_t i = 0; i < held.size(); ++i) {
      const size_t start = static_cast<size_t>(round * kFreed) % held.size();
      if ((i + held.size() - start) % held.size() >= size_t{kFreed}) next.push_back(held[i]);
    }
    ASSERT_EQ(next.size(), CBucketImpl::kBucketCount);
    std::sort(next.begin(), next.end());
    ASSERT_EQ(std::unique(next.begin(), next.end()), next.end()) << "a bucket was given twice";
    held = next;
  }
  finished.set_value();
  EXPECT_FALSE(pool.AreWaitsInterrupted());
}

// A search that spans the point where a cursor of 32 bits would wrap still looks at every slot, and takes the one that
// is free.
TEST(Buckets, SearchAcrossTheCursorsWrapFindsTheFreeBucket) {
  // Taking every bucket makes 100 looks, slot 0 included, from slot 94 on; they end two looks before the wrap, where
  // the next look names slot 94 again.
  CBucketImpl pool({.cursor = UINT32_MAX - 101});
  for (BucketId id = 1; id <= CBucketImpl::kBucketCount; ++id) ASSERT_NE(pool.TryTake(), ZARQ_NO_BUCKET);
  for (const BucketId freed : {BucketId{99}, BucketId{98}}) {
    pool.Release(freed);
    EXPECT_EQ(pool.GetOneBucket(0ms), freed);
  }
}

// Two buckets freed while two takers are between their search and their wait set the event once. The taker that it
// wakes hands it on, so the other takes the second bucket rather than sleep beside it until its time-out, here the
// watchdog's.
TEST(Buckets, TakerHandsOnAWakeUpThatTwoReleasesMadeOne) {
  static constexpr Milliseconds kLimit = 60s;
  std::atomic<int> arrivals = 0;
  std::latch bothArrived(2);
  std::array<std::binary_semaphore, 2> gates{std::binary_semaphore(0), std::binary_semaphore(0)};
  CBucketImpl pool({.beforeWaiting = [&] {
    const int arrival = arrivals++;
    if (arrival >= 2) return;
    bothArrived.count_down();
    gates[static_cast<size_t>(arrival)].acquire();
  }});
  for (BucketId id = 1; id <= CBucketImpl::kBucketCount; ++id) ASSERT_NE(pool.GetOneBucket(0ms), ZARQ_NO_BUCKET);
  std::promise<void> finished;
  const std::jthread watchdog([&pool, done = finished.get_future()] {
    if (done.wait_for(kLimit) == std::future_status::timeout) pool.InterruptWaits();
  });

  std::atomic<int> returned = 0;
  const auto take = [&] {
    const BucketId id = pool.GetOneBucket(1h);
    ++returned;
    returned.notify_all();
    return id;
  };
  std::array takers = {std::async(std::launch::async, take), std::async(std::launch::async, take)};
  bothArrived.wait();
  pool.Release(5);
  pool.Release(6);
  gates[0].release();
  returned.wait(0);
  gates[1].release();
  std::array taken = {takers[0].get(), takers[1].get()};
  finished.set_value();
  std::sort(taken.begin(), taken.end());
  EXPECT_THAT(taken, ElementsAre(5, 6));
  EXPECT_FALSE(pool.AreWaitsInterrupted()) << "a taker slept on for " << kLimit.count() << " ms beside a free bucket";
}

TEST(KeyPool, ShortKeyIsCopiedEvenWhenEveryBlockIsTaken) {
  g_KeyPool->Store(std::make_shared<MemPool>(16));
  std::list<PaddedKey> keys;
  for (int i = 0; i < 101; ++i) keys.emplace_back(AsBytes(std::to_string(i)));
  EXPECT_EQ(AsText(keys.front().GetKey()), "0");
  EXPECT_EQ(AsText(keys.back().GetKey()), "100");
  EXPECT_FALSE(g_KeyPool->Load()->Acquire());
  keys.pop_front();
  EXPECT_TRUE(g_KeyPool->Load()->Acquire());
}

TEST(Callbacks, FunctionAndContextChangeAsOne) {
  static constexpr std::array<ZarqHandlerUpdateProgressCallback, 2> kFunctions = {
      [](double, double, void* context) { return context == nullptr ? 0 : 1; },
      [](double, double, void* context) { return context != nullptr ? 0 : 1; }};
  const std::jthread registrar([](const std::stop_token& stop) {
    for (size_t i = 0; !stop.stop_requested(); ++i)
      g_ProgressCallback.Store({kFunctions[i % 2], i % 2 != 0 ? &i : nullptr});
  });
  for (int calls = 0; calls < 200'000;) {
    if (const ProgressCallback callback = g_ProgressCallback.Load()) {
      ASSERT_EQ(callback(0.0, 0.0), 0);
      ++calls;
    }
  }
}

TEST(Events, ReachTheHostInOrderUntilStopWhichLeavesTheRestUndelivered) {
  struct Host {
    platform::Event stop{platform::Event::kManualReset};
    std::vector<std::pair<uint32_t, std::u16string>> told;
  } host;
  g_EventCallback.Store({[](const ZARQ_HANDLER_EVENT* event, void* context) {
                           auto& self = *static_cast<Host*>(context);
                           self.told.emplace_back(event->Code, event->Text);
                           if (self.told.size() != 3) return;
                           // The host may report from here, but stop is taken before whatever is still queued.
                           g_EventQueue->Push(ZARQ_EVENT_REQUEST_FAILED, 4);
                           self.stop.Set();
                         },
                         &host});
  g_EventQueue->Push(ZARQ_EVENT_QUERY_SENT, 1, u"url");
  g_EventQueue->Push(ZARQ_EVENT_BAD_RESPONSE, 2);
  g_EventQueue->Push(ZARQ_EVENT_REQUEST_FAILED, 3);
  std::thread(EventCallBackThread, std::ref(host.stop)).join();
  g_EventCallback.Store({});

  EXPECT_THAT(host.told, ElementsAre(std::pair(1, u"url"), std::pair(2, u""), std::pair(3, u"")));
  EXPECT_EQ(g_EventQueue->Pop().value_or(HandlerEvent{}).code, 4);
  EXPECT_FALSE(g_EventQueue->Pop());
}

// A worker queues its bytes as they are; the text is made at delivery, for the callback registered by then.
TEST(Events, ReachACallbackRegisteredWhileTheyWaitWithTheirTextsMadeAtDelivery) {
  struct Host {
    platform::Event stop{platform::Event::kManualReset};
    std::vector<std::pair<uint32_t, std::u16string>> told;
  } host;
  g_EventCallback.Store({});
  g_EventQueue->Push(ZARQ_EVENT_QUERY_SENT, 9, EventText::Narrow, "q?a=\xC3\xA9&");
  g_EventQueue->Push(ZARQ_EVENT_QUERY_ANSWERED, 4, EventText::Hex, std::string("\x00\xF6", 2));
  g_EventQueue->Push(ZARQ_EVENT_QUERY_ANSWERED, 0, EventText::Hex, "");
  g_EventQueue->Push(ZARQ_EVENT_REQUEST_FAILED, 1);
  g_EventCallback.Store({[](const ZARQ_HANDLER_EVENT* event, void* context) {
                           auto& self = *static_cast<Host*>(context);
                           self.told.emplace_back(event->Code, event->Text);
                           if (event->Type == ZARQ_EVENT_REQUEST_FAILED) self.stop.Set();
                         },
                         &host});
  std::thread(EventCallBackThread, std::ref(host.stop)).join();
  g_EventCallback.Store({});

  EXPECT_THAT(host.told,
              ElementsAre(std::pair(9, u"q?a=\u00E9&"), std::pair(4, u"00F6"), std::pair(0, u""), std::pair(1, u"")));
  EXPECT_FALSE(g_EventQueue->Pop());
}

TEST(Timer, RunsByIntervalOrOnceADay) {
  struct Job : CTimer {
    using CTimer::RunDailyAt;
    using CTimer::RunEvery;
    int Initial() override { return 0; }
    void DoWork() override { ++runs; }
    int RunsAfter(std::initializer_list<int64_t> ticks) {
      for (const int64_t now : ticks) Tick(now);
      return runs;
    }
    int runs = 0;
  } never, minutely, daily;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  constexpr int64_t kHour = 3600;
  minutely.RunEvery(60s);
  daily.RunDailyAt(3h);
  EXPECT_EQ(never.RunsAfter({1000, 2000}), 0);
  EXPECT_EQ(minutely.RunsAfter({1000, 1059, 1060, 1070}), 2);
  EXPECT_EQ(daily.RunsAfter({5 * kHour, 27 * kHour - 1}), 0);
  EXPECT_EQ(daily.RunsAfter({27 * kHour + 5, 28 * kHour, 51 * kHour}), 2);
}

class Transport : public testing::Test {
 protected:
  Transport() { config.Server.SetServerPath(MultiByteToWString(server.Url())); }

  // With one reference for the test and one for the worker.
  static BucketId Queue(const std::string& key, uint64_t version = 0) {
    const BucketId id = g_Buckets->GetOneBucket({});
    g_Buckets->SetQuery(id, ZARQ_KEY_NAME, AsBytes(key), version);
    g_Buckets->AddRef(id);
    return id;
  }

  static uint32_t LastEventCode() {
    uint32_t code = 0;
    while (const auto event = g_EventQueue->Pop()) code = event->code;
    return code;
  }

  ScanServer server;
  const CDefaultSetting defaults;
  CGlobalConfig config{defaults};
};

TEST_F(Transport, BatchIsOneRequestThatCarriesEqualQueriesOnce) {
  const std::array batch = {Queue("a", 7), Queue("b", 7), Queue("a", 7)};
  QueryWorker worker(config, {});
  worker.HandleBatch(batch);
  worker.HandleBatch(std::array{Queue("c", 7)});

  EXPECT_EQ(server.Queries()[0].target, "/ss/q/?BF=0&NAME=10&NAME=13&");
  EXPECT_EQ(server.Queries()[1].target, "/ss/q/?BF=7&NAME=12&");
  for (const auto& [id, key] : {std::pair(batch[0], "a"), {batch[1], "b"}, {batch[2], "a"}}) {
    EXPECT_EQ(g_Buckets->Wait(id, 0ms), CBucketImpl::WaitResult::Signalled);
    EXPECT_EQ(AsText(g_Buckets->GetResult(id)), ScanServer::AnswerFor(key));
  }
}

TEST_F(Transport, SilentOrDrippingServerFailsTheTransfer) {
  QueryWorker worker(config, {}, 1s);
  server.Misbehave([](auto&, auto& reply) { reply.held = true; });
  worker.HandleBatch(std::array{Queue("a")});
  EXPECT_EQ(LastEventCode(), CURLE_OPERATION_TIMEDOUT);

  // Demands for credentials that use up the time: the tries that they call for share it.
  // Where the refusal breaks off, and the requests that it then takes.
  const std::pair<size_t, size_t> refusals[] = {{std::string::npos, 1}, {4, 2}};
  for (const auto& [cut, requests] : refusals) {
    server.Misbehave([cut = cut](auto&, auto& reply) {
      reply.status = kHttpProxyAuthRequired;
      reply.headers["Proxy-Authenticate"] = "NTLM, Basic realm=\"x\"";
      std::tie(reply.drips, reply.cutAfter) = std::tuple(true, cut);
    });
    const size_t before = server.Queries().size();
    QueryWorker(config, {}, 2s).HandleBatch(std::array{Queue("b")});
    EXPECT_EQ(LastEventCode(), CURLE_OPERATION_TIMEDOUT) << cut;
    EXPECT_EQ(server.Queries().size() - before, requests) << cut;
  }
}

TEST_F(Transport, RetryAfterARefusalReadsItsOwnBodyAlone) {
  // A refusal whose body breaks off, or runs past what the records of one key can be, is tried again; what it brought
  // is not part of the answer, and its overrun does not make a failed retry pass for a bad response. The handle serves
  // on.
  QueryWorker worker(config, {}, 2s);
  const auto ask = [&worker](const std::string& key) {
    const BucketId id = Queue(key);
    worker.HandleBatch(std::array{id});
    return id;
  };
  const std::string past = std::string(sizeof(uint32_t) + kMaxRecordSize + 1, 'x');
  struct Case {
    const char* name;
    size_t cut;
    bool retryHeld;
  };
  for (const Case& test : {Case{"broken off", 4, false}, Case{"overran", std::string::npos, false},
                           Case{"overran, then silence", std::string::npos, true}}) {
    SCOPED_TRACE(test.name);
    server.Misbehave([&test, &past, refused = false](auto&, auto& reply) mutable {
      if (std::exchange(refused, true)) {
        reply.held = test.retryHeld;
        return;
      }
      reply.status = kHttpProxyAuthRequired;
      reply.headers["Proxy-Authenticate"] = "Basic realm=\"x\"";
      reply.body = past;
      reply.cutAfter = test.cut;
    });
    const size_t before = server.Queries().size();
    const BucketId id = ask("a");
    EXPECT_EQ(server.Queries().size() - before, 2);
    std::vector<ZarqHandlerEventType> types;
    HandlerEvent last{};
    while (auto event = g_EventQueue->Pop()) types.push_back((last = std::move(*event)).type);
    EXPECT_THAT(types, testing::Not(testing::Contains(ZARQ_EVENT_BAD_RESPONSE)));
    if (test.retryHeld) {
      EXPECT_EQ(last.type, ZARQ_EVENT_REQUEST_FAILED);
      EXPECT_EQ(last.code, CURLE_OPERATION_TIMEDOUT);
    } else {
      EXPECT_TRUE(g_Buckets->IsSuccess(id));
      EXPECT_EQ(AsText(g_Buckets->GetResult(id)), ScanServer::AnswerFor("a"));
    }
    g_Buckets->Release(id);
  }
  server.Release();
  server.Misbehave([](auto&, auto&) {});
  const BucketId id = ask("b");
  EXPECT_EQ(AsText(g_Buckets->GetResult(id)), ScanServer::AnswerFor("b"));
  g_Buckets->Release(id);
}

TEST_F(Transport, BatchOfLongestAnswersPassesWholeInPiecesAsItCame) {
  // Every distinct key may take the longest record, as the server sends it, chunked or not.
  const std::string longest(kMaxRecordSize, 'a');
  for (const char* key : {"a", "b", "c"}) server.SetAnswer(key, longest);
  QueryWorker worker(config, {});
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    server.Misbehave([chunked](auto&, auto& reply) { reply.chunked = chunked; });
    const std::array batch = {Queue("a"), Queue("b"), Queue("a"), Queue("c")};
    worker.HandleBatch(batch);
    for (const BucketId id : batch) {
      EXPECT_TRUE(g_Buckets->IsSuccess(id));
      EXPECT_EQ(g_Buckets->GetResult(id).size(), kMaxRecordSize);
      g_Buckets->Release(id);
    }
  }

  // One byte more in one record makes the response bad, though the body is within what two keys may take.
  server.SetAnswer("a", longest + "a");
  server.Misbehave([](auto&, auto&) {});
  const std::array batch = {Queue("a"), Queue("d")};
  worker.HandleBatch(batch);
  for (const BucketId id : batch) {
    EXPECT_FALSE(g_Buckets->IsSuccess(id));
    g_Buckets->Release(id);
  }
  EXPECT_EQ(LastEventCode(), kHttpOk);
}

// As libcurl passes them: not terminated, and with nothing readable behind them.
void Feed(QueryHeaderInfo& info, std::string_view text) {
  std::vector<char> line(text.begin(), text.end());
  EXPECT_EQ(HeaderFunction(line.data(), 1, line.size(), &info), line.size());
}

TEST_F(Transport, HeaderLinesOfAnyCaseAndLengthStayWithinTheirBounds) {
  std::vector<uint64_t> announced;
  QueryHeaderInfo info{config, [&](uint64_t version) { announced.push_back(version); }};
  const auto feed = [&info](std::string_view line) {
    Feed(info, line);
    TakeFinalResponse(info, kHttpOk);
  };
  // Past 32 bits a version is none that a host could ask for.
  for (const char* line : {"X-BF: 12abc\r\n", "x-bf:7", "X-BF:", "X-BF: x", "X-BFF: 3", "X-Cache: TCP_HIT from",
                           "X-BF: 4294967295", "X-BF: 4294967296", "X-BF: 99999999999999999999"})
    feed(line);
  feed("X-BF: 9" + std::string(5000, ' '));
  EXPECT_THAT(announced, ElementsAre(12, 7, 4294967295, 9));
  EXPECT_EQ(ClassifyCdnResult(info), CdnResult::Unknown);

  // A value begins one character after the colon, whatever that character is.
  config.SetEnableAkamaiCacheInfo(true);
  const std::pair<const char*, CdnResult> lines[] = {{"X-Cache:", CdnResult::Unknown},
                                                     {"x-cache-remote: TCP_MISS from", CdnResult::ParentMiss},
                                                     {"X-Cache-Remote:  TCP_HIT from", CdnResult::ParentMiss},
                                                     {"X-Cache-Remote:\tTCP_HIT from", CdnResult::ParentHit},
                                                     {"X-Cache:  TCP_HIT from", CdnResult::ParentHit},
                                                     {"X-Cache:TCP_HIT from", CdnResult::ParentHit},
                                                     {"X-Cache: TCP_MEM_HIT from", CdnResult::EdgeMemoryHit},
                                                     {"X-Cache: TCP_REFRESH_HIT from", CdnResult::EdgeMemoryHit},
                                                     {"X-Cache:-TCP_HIT from", CdnResult::EdgeHit}};
  for (const auto& [line, result] : lines) {
    feed(line);
    EXPECT_EQ(ClassifyCdnResult(info), result) << line;
  }
  const std::pair<const char*, const char*> keys[] = {
      {"X-Cache-Key:", ""}, {"X-Cache-Key: /k\r\n", "/k\r\n"}, {"X-Cache-Key:   /k", "  /k"}, {"X-Cache-Key:/k", "k"}};
  for (const auto& [line, key] : keys) {
    feed(line);
    EXPECT_EQ(info.cacheKey.data(), std::string(key)) << line;
  }
  feed("X-True-Cache-Key: " + std::string(5000, 'k'));
  EXPECT_EQ(info.trueCacheKey.data(), std::string(1023, 'k'));
}

TEST_F(Transport, OnlyTheServersLastResponseOfATransferIsTaken) {
  constexpr const char* kRefusal = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  std::vector<uint64_t> announced;
  QueryHeaderInfo info{config, [&](uint64_t version) { announced.push_back(version); }};
  config.SetEnableAkamaiCacheInfo(true);
  struct Transfer {
    std::vector<std::string> lines;
    long status;
    std::vector<uint64_t> announced;
  };
  const Transfer transfers[] = {
      {{kRefusal, "X-BF: 900\r\n", "X-Cache: TCP_HIT from proxy\r\n", "X-Cache-Key: proxy\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "\r\n"},
       kHttpOk,
       {}},
      {{kRefusal, "X-BF: 901\r\n", "X-Cache: TCP_HIT from proxy\r\n", "\r\n"}, kHttpProxyAuthRequired, {}},
      {{}, kHttpOk, {}},
      {{"HTTP/1.1 100 Continue\r\n", "X-BF: 902\r\n", "\r\n"}, 100, {}},
      {{"HTTP/1.1 100 Continue\r\n", "X-BF: 903\r\n", "\r\n", "HTTP/1.1 503 Busy\r\n", "X-BF: 904\r\n", "\r\n",
        "X-Cache-Remote: TCP_MISS from trailer\r\n"},
       503,
       {904}},
  };
  for (const auto& [lines, status, wanted] : transfers) {
    announced.clear();
    for (const std::string& line : lines) Feed(info, line);
    TakeFinalResponse(info, status);
    EXPECT_EQ(announced, wanted) << testing::PrintToString(lines);
  }
  EXPECT_EQ(info.announcedVersion, 904);
  EXPECT_EQ(ClassifyCdnResult(info), CdnResult::ParentMiss);
  EXPECT_EQ(info.cacheKey.data(), std::string());
}

TEST(CaBundle, CopyGoesOnlyWhereNobodyElseCanWrite) {
  ::setenv("TMPDIR", fs::current_path().c_str(), 1);
  WriteFile("bundle", "authorities");
  const Path copy = CopyFileToSystemTempFolder("bundle").value_or("");
  EXPECT_EQ(ReadFile(copy), "authorities");
  EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms::owner_all);
  fs::permissions("bundle", fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(CopyFileToSystemTempFolder("bundle")) << "a bundle that others may write vouches for nobody";
  EXPECT_FALSE(CopyFileToSystemTempFolder("missing"));
  EXPECT_EQ(ReadFile(copy), "authorities");
  fs::permissions("bundle", fs::perms::group_write, fs::perm_options::remove);

  fs::permissions(copy.parent_path(), fs::perms::all);
  EXPECT_FALSE(CopyFileToSystemTempFolder("bundle"));
  fs::remove_all(copy.parent_path());
  fs::create_directory_symlink(".", copy.parent_path());
  EXPECT_FALSE(CopyFileToSystemTempFolder("bundle"));
  EXPECT_EQ(MakeCaBundlePath(std::string(250, 'd')), "");
}

}  // namespace
}  // namespace corvane::zarq
