// The built library, through its exported functions and with its counters on.

#include <curl/curl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <optional>
#include <thread>

#include "HeapWatch.h"
#include "Workload.h"
#include "fixtures/Files.h"
#include "fixtures/Host.h"
#include "fixtures/PortClient.h"
#include "fixtures/ScanServer.h"
#include "pattern/crc0ptn_load.h"

namespace bench {
namespace {

using benchmark::DoNotOptimize;
using benchmark::State;
using fixtures::ScanServer;

std::optional<ScanServer> g_Server;
std::optional<fixtures::Host> g_Host;

ZARQ_GLOBAL_CONFIG_EX ConfigWithPort() {
  ZARQ_GLOBAL_CONFIG_EX config = fixtures::MakeConfig();
  config.KXMode = 0;
  return config;
}

void Start(const State& /*state*/) {
  InstallPattern(Large().full);
  g_Server.emplace().StopRecording();
  g_Server->Publish(1);
  g_Host.emplace(g_Server->Url(), ConfigWithPort());
  RegisterZarqHandlerEventCallback([](auto*, void*) {}, nullptr);
}

void Stop(const State& /*state*/) {
  g_Host.reset();
  g_Server.reset();
}

#define HANDLER_BENCHMARK(name) BENCHMARK(name)->Setup(Start)->Teardown(Stop)->UseRealTime()

uint32_t Ask(State& state, const Key& key) {
  const std::optional<uint32_t> length = Query(key);
  if (!length) state.SkipWithError("the query failed");
  return length.value_or(0);
}

void QueryAbsent(State& state) {
  AbsentKeys keys(state);
  const HeapWatch heap;
  for ([[maybe_unused]] auto _ : state) DoNotOptimize(Ask(state, keys.Next()));
  state.counters["allocations"] = heap.GetAllocations();
}
HANDLER_BENCHMARK(QueryAbsent);

// The time per key of eight threads that query at once, each on keys of its own, over that of one thread alone; a
// batch of each in turns, as MeasureAgainst times. The counter "ratio" is the median of the rounds' ratios.
void QueryAbsentTogether(State& state) {
  constexpr size_t kThreads = AbsentKeys::kParts;
  constexpr size_t kBatch = 4096;
  std::barrier<> turn(kThreads + 1);
  std::atomic<bool> done = false;
  const auto ask = [&state](AbsentKeys& keys) {
    for (size_t i = 0; i < kBatch; ++i) DoNotOptimize(Ask(state, keys.Next()));
  };
  std::vector<std::jthread> threads;
  for (size_t part = 0; part < kThreads; ++part) {
    threads.emplace_back([&, part] {
      AbsentKeys keys(part);
      for (turn.arrive_and_wait(); !done; turn.arrive_and_wait()) {
        ask(keys);
        turn.arrive_and_wait();
      }
    });
  }
  const auto together = [&] {
    const auto start = std::chrono::steady_clock::now();
    turn.arrive_and_wait();
    turn.arrive_and_wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (kThreads * kBatch);
  };
  AbsentKeys own(0);
  const auto alone = [&] {
    const auto start = std::chrono::steady_clock::now();
    ask(own);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBatch;
  };
  std::vector<double> ratios;
  for ([[maybe_unused]] auto _ : state) {
    const bool togetherFirst = ratios.size() % 2 == 0;
    const double first = togetherFirst ? together() : alone();
    const double second = togetherFirst ? alone() : together();
    ratios.push_back(togetherFirst ? first / second : second / first);
  }
  done = true;
  turn.arrive_and_wait();
  threads.clear();
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2), ratios.end());
  if (!ratios.empty()) state.counters["ratio"] = ratios[ratios.size() / 2];
}
HANDLER_BENCHMARK(QueryAbsentTogether);

// ZarqQuery and the look-up inside it, each beside the plain operation in the same rounds: "ratio" is ZarqQuery's
// figure, "lookup" the look-up's, on the pattern that the handler has loaded.
void QueryAbsentAgainst(State& state, Plain plain) {
  const auto ask = [&state](const Key& key) { return Ask(state, key); };
  // A copy, since the handler keeps its own file to itself.
  std::filesystem::create_directory("lookup");
  std::filesystem::copy_file("ptn/crcz.ptn", "lookup/crcz.ptn", std::filesystem::copy_options::overwrite_existing);
  corvane::zarq::PatternHolder holder;
  if (LoadCrc0Pattern("lookup", corvane::zarq::BitsArrayKind{g_Bas}, holder) != ZARQ_OK) {
    return state.SkipWithError("no pattern");
  }
  const auto tables = holder.Load()->GetTables();
  const auto lookup = [&tables](const Key& key) {
    return tables->Lookup(std::bit_cast<corvane::zarq::CrcKey>(key)).IsPresent();
  };
  MeasureInTurns(state, {"ratio", "lookup"}, plain, ask, lookup);
}
BENCHMARK_CAPTURE(QueryAbsentAgainst, BinarySearch, Plain::Search)->Setup(Start)->Teardown(Stop)->UseRealTime();
BENCHMARK_CAPTURE(QueryAbsentAgainst, Pread, Plain::Read)->Setup(Start)->Teardown(Stop)->UseRealTime();
void CacheHit(State& state) {
  std::vector<Key> keys;
  for (const auto& [category, crcs] : Large().model) {
    for (size_t i = 0; i < 64; ++i) keys.push_back({category, crcs[i * crcs.size() / 64]});
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
  for (const Key& key : keys) Ask(state, key);
  size_t next = 0;
  const auto hit = [&](const Key& /*absent*/) { return Ask(state, keys[next++ % keys.size()]); };
  const PlainSearch search;
  MeasureAgainst(state, hit, search);
}
HANDLER_BENCHMARK(CacheHit);

// One request of a single key on a connection that is kept alive, as the workers keep theirs.
class BareGet {
 public:
  BareGet() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, (g_Server->Url() + "q/?BF=1&LCRC=" + std::string(32, '0') + '&').c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t count, void*) { return count; });
  }
  BareGet(const BareGet&) = delete;
  ~BareGet() { curl_easy_cleanup(curl_); }
  bool operator()(const Key& /*key*/) { return curl_easy_perform(curl_) == CURLE_OK; }

 private:
  CURL* curl_;
};

void ServerAnswer(State& state) {
  const auto& [category, crcs] = *Large().model.begin();
  size_t next = 0;
  const auto ask = [&](const Key& /*absent*/) { return Ask(state, {category, crcs[next++ % crcs.size()]}); };
  BareGet get;
  MeasureAgainst(state, ask, get, 64);
}
HANDLER_BENCHMARK(ServerAnswer);

// A request's size out, a reply's size back, through a thread that echoes it.
class PacketEcho {
 public:
  PacketEcho() {
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_.data());
    echo_ = std::thread([end = ends_[1]] {
      for (std::array<char, 252> packet{}; ::recv(end, packet.data(), packet.size(), 0) > 0;) {
        ::send(end, packet.data(), packet.size(), 0);
      }
    });
  }
  PacketEcho(const PacketEcho&) = delete;
  ~PacketEcho() {
    ::close(ends_[0]);
    echo_.join();
    ::close(ends_[1]);
  }

  ssize_t operator()(const Key& /*key*/) {
    ::send(ends_[0], packet_.data(), 68, 0);
    return ::recv(ends_[0], packet_.data(), packet_.size(), 0);
  }

 private:
  std::array<int, 2> ends_{};
  std::thread echo_;
  std::array<char, 252> packet_{};
};

void PortRequest(State& state) {
  fixtures::PortClient client;
  if (!client.Connect()) state.SkipWithError("no port");
  const auto request = [&client](const Key& key) { return client.Request(fixtures::Raw(key)).has_value(); };
  PacketEcho echo;
  MeasureAgainst(state, request, echo, 64);
}
// Where the system puts the client, the port's worker and the echo differs from one process to the next by more than
// the port adds, and so did this figure, even on two fixed cores. On one, which every thread started meanwhile
// inherits, both sides pay the same two switches a request, and the figure holds from run to run.
cpu_set_t g_AllCores;

void StartOnOneCore(const State& state) {
  ::sched_getaffinity(0, sizeof g_AllCores, &g_AllCores);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The last one, since the first tends to take the machine's interrupts.
  for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
    if (CPU_ISSET(core, &g_AllCores)) {
      CPU_SET(core, &one);
      break;
    }
  }
  ::sched_setaffinity(0, sizeof one, &one);
  Start(state);
}

void StopOnAllCores(const State& state) {
  Stop(state);
  ::sched_setaffinity(0, sizeof g_AllCores, &g_AllCores);
}

BENCHMARK(PortRequest)->Setup(StartOnOneCore)->Teardown(StopOnAllCores)->UseRealTime();

void Initialize(State& state, bool withMerge) {
  const std::string content = withMerge ? Large().full + Large().diff + fixtures::FullMergeMark() : Large().full;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    InstallPattern(content);
    const ZARQ_GLOBAL_CONFIG_EX config = ConfigWithPort();
    const double before = HeapInUse();
    state.ResumeTiming();
    if (ZarqHandlerInitializeEx(&config) != ZARQ_OK) state.SkipWithError("no start");
    state.PauseTiming();
    state.counters["MiB"] = HeapInUse() - before;
    if (fixtures::ReadCounter(368) != (withMerge ? 2 : 1)) state.SkipWithError("not the main table expected");
    ZarqHandlerDeinitialize();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(Initialize, Plain, false)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Initialize, WithMerge, true)->UseRealTime()->Iterations(2);

// The package is one block that the patch step skips, so that what is seen is the download's.
void Download(State& state, size_t mebibytes) {
  g_Server->Publish(1, fixtures::Block("SKIP", std::string(mebibytes << 20, 0)) + fixtures::CachePurgeMark());
  const ZARQ_SERVER_CONFIG_EX server = fixtures::MakeServer(g_Server->Url());
  const HeapWatch heap;
  for ([[maybe_unused]] auto _ : state) {
    if (fixtures::TryUpdate(2, server) != ZARQ_OK) state.SkipWithError("the update failed");
  }
  state.counters["MiB"] = heap.GetPeak();
}
BENCHMARK_CAPTURE(Download, Large, 64)->Setup(Start)->Teardown(Stop)->Iterations(1);
BENCHMARK_CAPTURE(Download, Small, 1)->Setup(Start)->Teardown(Stop)->Iterations(1);

}  // namespace
}  // namespace bench
