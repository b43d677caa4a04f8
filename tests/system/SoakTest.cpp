/*
 * Puts the handler under queries, settings changes, pattern updates and restarts all at once, and
 * checks that answers stay right and resources level. The constructor prepares every pattern
 * version in advance, and `RunCycle` announces them one by one while worker threads call `Check`.
 * The workers and the test thread share two atomics: `epoch` tells whether a query ran wholly
 * between a start and a stop, and `checked` shows that strict checks keep being made. The workers
 * are joined before the last stop of each cycle.
 */
#include <thread>

#include "System.h"
#include "fixtures/PortClient.h"

namespace fixtures {
namespace {

constexpr Category kSteady = {7, 7, 7};  // Its CRCs are in every version, and those one above them in none.
constexpr uint64_t kFirstVersion = 10;
constexpr uint64_t kCycles = 12;
constexpr uint64_t kUpdatesPerCycle = 6;

// Host threads and port clients query, and another thread changes settings, while the test updates, stops and starts.
class Soak : public testing::TestWithParam<int> {
 protected:
  Soak() {
    History changing(kFirstVersion, RandomModel(4, 200, random_));
    changing.AddRandomSteps(kCycles * kUpdatesPerCycle, random_);
    for (uint64_t version = kFirstVersion; version <= changing.Last(); ++version) {
      Model model = changing.At(version);
      model[kSteady] = steady_;
      version == kFirstVersion ? void(history = History(version, model)) : history.Add(model);
    }
    WriteDefaults("UpdateRetryPeriod=0\nFullMergeMaxVersion=2\nURL=" + server.Url() +
                  "\nBAS=" + std::to_string(GetParam()));
    WriteFile("ptn/crcz.ptn", history.Full(kFirstVersion));
    server.StopRecording();
  }

  // Versions divisible by 5 come as a full pattern, the others as a package, with a purge mark if
  // divisible by 7. So 14 carries the mark, while 35 is sent full without one.
  void Announce(uint64_t version) {
    server.Publish(version, [this](uint64_t from, uint64_t to) {
      return to % 5 == 0 ? history.Full(to) : history.Package(from, to) + (to % 7 == 0 ? CachePurgeMark() : "");
    });
  }

  // While the handler stops or starts, a query may fail, or go past the pattern to the server. Nothing else may happen.
  void Check(const std::function<Answer(const std::string&)>& ask, std::mt19937& random) {
    const bool held = random() % 2 == 0;
    const std::string key = Key(kSteady, steady_[random() % steady_.size()] + (held ? 0 : 1));
    const uint64_t before = epoch;
    const Answer answer = ask(key);
    const Answer known{ZARQ_OK, ScanServer::AnswerFor(key)};
    // An odd epoch that is the same before and after means that no stop or start overlapped the
    // query, so the exact answer is due. If it went from 1 to 2 or 3 meanwhile, a failure is
    // tolerated, but a successful answer must still be a right one.
    if (before == epoch && before % 2 == 1) {
      EXPECT_EQ(answer, held ? known : Answer{});
      ++checked;
    } else if (answer.result == ZARQ_OK) {
      EXPECT_TRUE(answer == known || (!held && answer == Answer{})) << answer;
    }
  }

  void QueryDirectly(std::mt19937& random) {
    Check([](const std::string& key) { return Ask(key); }, random);
  }

  void QueryThroughPort(std::mt19937& random) {
    Check(
        [](const std::string& key) {
          PortClient client(8);
          const auto reply = client.Connect() ? client.Ask(key) : std::nullopt;
          // A refused connection or a lost reply becomes a failed query, which `Check` excuses
          // only around a stop or start.
          return reply ? Answer{reply->result, reply->bytes} : Answer{ZARQ_QUERY_FAILED};
        },
        random);
  }

  void ChangeSettings(std::mt19937& random) {
    // The target is the same server each time, so no change made here may alter an answer.
    const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
    const ZARQ_SSL_OPT_EX tls = MakeTls(random() % 2);
    ZarqSetServerConfigEx(&target);
    ZarqSetSSLOptionsEx(&tls);
    ZarqSetUserAgent(random() % 2 == 0 ? u"one" : u"two");
    ZarqSetEnableAkamaiCacheInfo(static_cast<int8_t>(random() % 2));
    ZarqSetEnablePqlLog(static_cast<uint8_t>(random() % 2));
    ZarqCachePurge();
    QueryDirectly(random);
  }

  std::jthread Repeat(void (Soak::*step)(std::mt19937&)) {
    // The seed is drawn on the calling thread, and each worker owns its generator, so `random_` is
    // never shared between threads.
    return std::jthread([this, step, seed = random_()](const std::stop_token& stop) {
      for (std::mt19937 random(seed); !stop.stop_requested() && !HasFailure();) (this->*step)(random);
    });
  }

  // With the others still at work, the handler is stopped and started once in the middle.
  void RunCycle() {
    ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
    config.KXMode = 0;
    const auto start = [&] {
      ASSERT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_OK);
      ZarqSetQueryTimeout(60'000);
      // Raised only once the handler runs with its long time-out, and in `stop` before the handler
      // goes down, so the odd span lies within the running time. One cycle takes it from 0 through
      // 1, 2 and 3 to 4, even again for the next.
      ++epoch;
    };
    const auto stop = [&] {
      ++epoch;
      ZarqHandlerDeinitialize();
    };
    start();
    {
      // Leaving this block, also through a failed assertion, asks each thread to stop and joins
      // it.
      const std::array threads = {Repeat(&Soak::QueryDirectly), Repeat(&Soak::QueryDirectly),
                                  Repeat(&Soak::QueryThroughPort), Repeat(&Soak::ChangeSettings)};
      for (uint64_t update = 0; update < kUpdatesPerCycle; ++update) {
        Announce(++version_);
        if (update == kUpdatesPerCycle / 2) stop(), start();
        // Counted after any restart, so 50 more strict checks must succeed in being made with the
        // handler up again.
        const uint64_t enough = checked + 50;
        ASSERT_TRUE(Eventually([&] { return PatternVersion() == version_ && checked >= enough; }));
      }
    }
    EXPECT_TRUE(PatternIs(history, version_));
    stop();
  }

  History history{0, {}};
  ScanServer server;
  std::atomic<uint64_t> epoch = 0;  // odd while the handler runs
  std::atomic<uint64_t> checked = 0;

 private:
  // Must stay declared before `steady_`, whose initializer draws from it. The fixed seed repeats
  // the same patterns in every run.
  std::mt19937 random_{1};
  const Crcs steady_ = RandomCrcs(3000, random_);
  uint64_t version_ = kFirstVersion;
};

INSTANTIATE_TEST_SUITE_P(Quiet, Soak, testing::Values(1, 2, 3),
                         [](const auto& kind) { return "BAS" + std::to_string(kind.param); });

TEST_P(Soak, GivesNoWrongAnswerAndDoesNotGrow) {
  for (int warmUp = 0; warmUp < 2; ++warmUp) ASSERT_NO_FATAL_FAILURE(RunCycle());
  const size_t threads = CountThreads();
  // A sanitizer may open two pipes at any time. A leak of one per cycle is more.
  const size_t descriptors = CountDescriptors() + 4;
  const size_t heap = HeapInUse();

  for (uint64_t cycle = 2; cycle < kCycles; ++cycle) ASSERT_NO_FATAL_FAILURE(RunCycle());
  EXPECT_TRUE(Eventually([&] { return CountDescriptors() <= descriptors && CountThreads() <= threads; }));
  // Ten cycles follow the measurement, so the allowance of 512 KiB comes to about 52 KB a cycle.
  EXPECT_LT(HeapInUse(), heap + size_t{512} * 1024);
}

}  // namespace
}  // namespace fixtures
