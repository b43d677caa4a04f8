// zarq_count COMMAND: the work whose instructions, system calls or heap scripts/bench counts, each command in a process
// of its own so that the tool that counts sees nothing else of note.
//
//   prepare            writes the patterns and keys that the others use into the current folder
//   serve COMMAND...   runs the command with the URL of a stand-in scan server as its last argument, so that a tool
//                      that traces the command does not trace the server
//   absent N URL       N queries of keys that the pattern lacks (the setting BAS 2, 1 million keys), after a query of
//                      each, as in a long run: the first look-up in a bucket fills in its summary
//   read N URL         the same with BAS 1 and 10 million keys, each of which reads a stretch of the pattern file
//   hit N URL          N queries that the cache answers
//   start, merge       a start with 1 million keys in 4,096 categories, and the same with a full merge (BAS 1)
//   answer N URL       N queries that the server answers
//   stop N URL         the stop after N answers, which saves them in the cache file
//   heap               prints the MiB that a start with 10 million keys holds (BAS 1)
//
// Where a system call is counted, the work is marked by a failing write of "begin" and of "end" to descriptor -1.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "HeapWatch.h"
#include "Workload.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/Files.h"
#include "fixtures/Host.h"
#include "fixtures/ScanServer.h"

namespace bench {
namespace {

using namespace fixtures;

constexpr size_t kCacheHitKeys = 256;
constexpr size_t kPresentKeys = 4096;
constexpr size_t kAbsentKeys = size_t{1} << 16;

void Mark(std::string_view what) { benchmark::DoNotOptimize(::write(-1, what.data(), what.size())); }

std::vector<Key> ReadKeys(const std::string& name) {
  const std::string bytes = ReadFile(name);
  std::vector<Key> keys(bytes.size() / sizeof(Key));
  std::memcpy(keys.data(), bytes.data(), keys.size() * sizeof(Key));
  return keys;
}

void WriteKeys(const std::string& name, const std::vector<Key>& keys) {
  WriteFile(name, {reinterpret_cast<const char*>(keys.data()), keys.size() * sizeof(Key)});
}

std::vector<Key> AbsentFrom(const Model& model) {
  std::vector<Category> categories;
  for (const auto& [category, crcs] : model) categories.push_back(category);
  std::mt19937 random(2);
  std::vector<Key> absent;
  while (absent.size() < kAbsentKeys) {
    const Key key{categories[random() % categories.size()], static_cast<uint32_t>(random())};
    if (!Holds(model, key.category, key.crc)) absent.push_back(key);
  }
  return absent;
}

int Prepare() {
  const Pattern small(1'000'000);
  const Pattern wide(1'000'000, 4096);
  WriteFile("small.ptn", small.full);
  WriteFile("wide.ptn", wide.full);
  WriteFile("wide-merge.ptn", wide.full + wide.diff + FullMergeMark());
  WriteFile("large.ptn", Large().full);

  std::vector<Key> present;
  std::vector<Category> categories;
  for (const auto& [category, crcs] : small.model) categories.push_back(category);
  for (size_t i = 0; i < kPresentKeys; ++i) {
    const Crcs& crcs = small.model.at(categories[i % categories.size()]);
    present.push_back({categories[i % categories.size()], crcs[i * crcs.size() / kPresentKeys]});
  }
  std::shuffle(present.begin(), present.end(), std::mt19937(4));
  WriteKeys("present.keys", present);

  WriteKeys("absent.keys", AbsentFrom(small.model));
  WriteKeys("absent-large.keys", AbsentFrom(Large().model));
  return 0;
}

int Serve(const std::vector<std::string>& command) {
  ScanServer server;
  server.StopRecording();
  server.Publish(1);
  std::vector<std::string> withUrl = command;
  withUrl.push_back(server.Url());
  return ChildProcess(withUrl).Wait();
}

// The handler, without the port or an event callback, on a copy of that pattern.
class Handler {
 public:
  Handler(const std::string& pattern, uint32_t bas, const std::string& url = {}) {
    std::filesystem::remove_all("run");
    std::filesystem::create_directories("run/ptn");
    std::filesystem::copy_file(pattern, "run/ptn/crcz.ptn");
    std::filesystem::current_path("run");
    g_Bas = bas;
    SelectBas();
    config_ = MakeConfig();
    before_ = HeapInUse();
    if (url.empty()) return;
    Start();
    const ZARQ_SERVER_CONFIG_EX server = MakeServer(url);
    ZarqSetServerConfigEx(&server);
    ZarqSetQueryTimeout(60'000);
  }
  Handler(const Handler&) = delete;
  ~Handler() { Stop(); }

  void Start() {
    if (ZarqHandlerInitializeEx(&config_) != ZARQ_OK) throw std::runtime_error("the handler does not start");
    started_ = true;
  }

  void Stop() {
    if (std::exchange(started_, false)) ZarqHandlerDeinitialize();
  }

  double GetHeap() const { return HeapInUse() - before_; }

 private:
  ZARQ_GLOBAL_CONFIG_EX config_{};
  double before_ = 0;
  bool started_ = false;
};

void Ask(const Key& key) {
  if (!Query(key)) throw std::runtime_error("the query failed");
}

void AskEach(const std::vector<Key>& keys, size_t count) {
  if (count > keys.size()) throw std::runtime_error("not that many keys");
  for (size_t i = 0; i < count; ++i) Ask(keys[i]);
}

void AskInTurn(const std::vector<Key>& keys, size_t count) {
  for (size_t i = 0; i < count; ++i) Ask(keys[i % keys.size()]);
}

int Run(const std::string& command, const std::vector<std::string>& arguments) {
  const size_t count = arguments.empty() ? 0 : std::stoul(arguments[0]);
  const std::string url = arguments.size() > 1 ? arguments[1] : "";
  if (command == "absent" || command == "read") {
    const bool inFile = command == "read";
    const std::vector<Key> keys = ReadKeys(inFile ? "absent-large.keys" : "absent.keys");
    const Handler handler(inFile ? "large.ptn" : "small.ptn", inFile ? 1 : 2, url);
    if (!inFile) AskEach(keys, keys.size());
    Mark("begin");
    AskInTurn(keys, count);
    Mark("end");
  } else if (command == "hit") {
    std::vector<Key> keys = ReadKeys("present.keys");
    keys.resize(kCacheHitKeys);
    const Handler handler("small.ptn", 2, url);
    AskEach(keys, keys.size());
    AskInTurn(keys, count);
  } else if (command == "start" || command == "merge") {
    Handler handler(command == "start" ? "wide.ptn" : "wide-merge.ptn", 1);
    Mark("begin");
    handler.Start();
    Mark("end");
  } else if (command == "answer") {
    const std::vector<Key> keys = ReadKeys("present.keys");
    const Handler handler("small.ptn", 2, url);
    Mark("begin");
    AskEach(keys, count);
    Mark("end");
  } else if (command == "stop") {
    const std::vector<Key> keys = ReadKeys("present.keys");
    Handler handler("small.ptn", 2, url);
    AskEach(keys, count);
    Mark("begin");
    handler.Stop();
    Mark("end");
  } else if (command == "heap") {
    Handler handler("large.ptn", 1);
    handler.Start();
    std::printf("%.4f\n", handler.GetHeap());
  } else {
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  try {
    if (command == "prepare") return bench::Prepare();
    if (command == "serve") return bench::Serve(arguments);
    return bench::Run(command, arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zarq_count %s: %s\n", command.c_str(), error.what());
    return 1;
  }
}
