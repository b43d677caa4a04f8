// zarq_bench BAS [options of Google Benchmark]: measures what is promised for that setting, and prints each figure
// beside its bound. Times are compared only with others of the same run.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "Workload.h"
#include "fixtures/Files.h"
#include "fixtures/Host.h"

namespace bench {
namespace {

// A figure is a benchmark's median time, or one of its counters after a colon.
struct Bound {
  std::string_view settings;  // the values of BAS for which it holds
  std::string what;
  std::string figure;
  std::string baseline;  // empty for a figure that stands alone
  double limit;
};

const std::vector<Bound> kBounds = {
    {"23", "look-up of an absent key / binary search", "Lookup/BinarySearch:ratio", "", 1},
    {"1", "look-up of an absent key / pread", "Lookup/Pread:ratio", "", 1.3},
    {"123", "load / read and CRC", "Load", "ReadAndCrc", 5},
    {"1", "heap of the loaded pattern, MiB", "Load:MiB", "", 4},
    // The summaries of the buckets, 8 bytes each, take some 3.3 MiB of 10 million keys in buckets of usual size.
    {"2", "heap of the loaded pattern, with summaries, MiB", "Load:MiB", "", 6},
    {"123", "full merge of a 1 % diff / read and CRC", "FullMerge/Large", "ReadAndCrc", 50},
    {"1", "peak heap of that merge, MiB", "FullMerge/Large:MiB", "", 1},
    {"1", "the same with a tenth of the keys, MiB", "FullMerge/Small:MiB", "", 1},
    {"23", "ZarqQuery of an absent key / binary search", "QueryAbsentAgainst/BinarySearch:ratio", "", 1.25},
    {"23", "  its look-up / binary search, the same rounds", "QueryAbsentAgainst/BinarySearch:lookup", "", 1},
    {"1", "ZarqQuery of an absent key / pread", "QueryAbsentAgainst/Pread:ratio", "", 1.5},
    {"1", "  its look-up / pread, the same rounds", "QueryAbsentAgainst/Pread:lookup", "", 1.3},
    {"123", "allocations of those queries", "QueryAbsent:allocations", "", 0},
    {"3", "time per absent key, eight threads / one", "QueryAbsentTogether:ratio", "", 1},
    {"3", "cache hit and ZarqFreeBucket / binary search", "CacheHit:ratio", "", 4},
    {"1", "answer of the server / bare GET", "ServerAnswer:ratio", "", 3},
    {"1", "port request for an absent key / packet echo", "PortRequest:ratio", "", 2},
    {"1", "start / read and CRC", "Initialize/Plain", "ReadAndCrc", 6},
    {"1", "heap of the started handler, MiB", "Initialize/Plain:MiB", "", 8},
    {"1", "start with a full merge / read and CRC", "Initialize/WithMerge", "ReadAndCrc", 100},
    {"1", "small diff on 10 million keys / on 1 million", "ApplyDiff/Large", "ApplyDiff/Small", 2},
    {"1", "peak heap of a download, 64 MiB / 1 MiB", "Download/Large:MiB", "Download/Small:MiB", 1.1},
};

#ifdef NDEBUG
constexpr std::string_view kOwnBuild = "this program and the library that it measures are built without assertions.";
#else
constexpr std::string_view kOwnBuild = "this program and the library that it measures have assertions on too.";
#endif

class BoundReporter : public benchmark::ConsoleReporter {
 public:
  BoundReporter() : ConsoleReporter(OO_None) {}

  // Debian builds Google Benchmark with its assertions on, and its warning of that would read as if it spoke of ours.
  bool ReportContext(const Context& context) override {
    std::ostream& errors = GetErrorStream();
    std::ostringstream basic;
    SetErrorStream(&basic);
    const bool reported = ConsoleReporter::ReportContext(context);
    SetErrorStream(&errors);
    std::string text = basic.str();
    constexpr std::string_view kWarning = "***WARNING*** Library was built as DEBUG. Timings may be affected.";
    if (const size_t at = text.find(kWarning); at != std::string::npos) {
      text.replace(at, kWarning.size(),
                   fmt::format("Google Benchmark's own library was built as DEBUG; {}", kOwnBuild));
    }
    errors << text;
    return reported;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) ConsoleReporter::ReportRuns({run});
      if (run.aggregate_name != "median") continue;
      ConsoleReporter::ReportRuns({run});
      figures_[run.run_name.function_name] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) figures_[run.run_name.function_name + ':' + name] = counter;
    }
  }

  // False when it is missed, or could not be measured.
  bool Print(const Bound& bound) const {
    const double figure = Get(bound.figure) / (bound.baseline.empty() ? 1 : Get(bound.baseline));
    const bool met = figure <= bound.limit;
    fmt::print("BAS {}  {:<48} {:6.2f}  at most {:<5} {}\n", g_Bas, bound.what, figure, bound.limit,
               met ? "" : "MISSED");
    return met;
  }

 private:
  double Get(const std::string& figure) const { return figures_.contains(figure) ? figures_.at(figure) : NAN; }

  std::map<std::string, double> figures_;
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc < 2) return 2;
  g_Bas = static_cast<uint32_t>(std::stoul(argv[1]));
  const fixtures::TemporaryFolder folder;
  std::filesystem::current_path(folder.Path());
  SelectBas();

  std::vector<Bound> bounds;
  std::set<std::string> needed;
  for (const Bound& bound : kBounds) {
    if (bound.settings.find(argv[1]) == std::string_view::npos) continue;
    bounds.push_back(bound);
    for (const std::string& figure : {bound.figure, bound.baseline}) needed.insert(figure.substr(0, figure.find(':')));
  }
  needed.erase("");

  std::vector<std::string> options = {argv[0], fmt::format("--benchmark_filter=^({})(/|$)", fmt::join(needed, "|")),
                                      "--benchmark_repetitions=7", "--benchmark_min_time=0.2",
                                      "--benchmark_enable_random_interleaving=true"};
  options.insert(options.end(), argv + 2, argv + argc);
  std::vector<char*> arguments(options.size());
  std::transform(options.begin(), options.end(), arguments.begin(), [](std::string& option) { return option.data(); });
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());

  BoundReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool allMet = true;
  for (const Bound& bound : bounds) allMet = reporter.Print(bound) && allMet;
  return allMet ? 0 : 1;
}
