#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "fixtures/PatternBuilder.h"

namespace bench {

// The setting "BAS" of this run. The library reads it once per process, so each value takes a run of its own.
inline uint32_t g_Bas = 1;

struct Key {
  fixtures::Category category;
  uint32_t crc;
};

// Random keys, in 64 categories unless told otherwise, and a diff that changes 1 % of them.
struct Pattern {
  explicit Pattern(size_t keyCount, uint32_t categories = 64);

  fixtures::Model model;
  std::string full;  // version 1
  std::string diff;  // from 1 to 2
};

// Of 10 million keys and of 1 million.
const Pattern& Large();
const Pattern& Small();

// One ZarqQuery, its bucket freed: the length of its answer, or nothing when it failed.
std::optional<uint32_t> Query(const Key& key);

// Makes the library of this process read g_Bas on its first call.
void SelectBas();

// Makes the content the only file in the pattern folder.
void InstallPattern(const std::string& content);

// Keys of Large()'s categories that it lacks, and too many for any cache or branch predictor to learn.
class AbsentKeys {
 public:
  // Each of that many parts begins with keys of its own.
  static constexpr size_t kParts = 8;

  explicit AbsentKeys(const benchmark::State& state) : AbsentKeys(static_cast<size_t>(state.thread_index())) {}
  explicit AbsentKeys(size_t part);
  const Key& Next() { return keys_[next_++ % kCount]; }

  static constexpr size_t kCount = size_t{1} << 20;

 private:
  const Key* keys_;
  size_t next_;
};

// The plain operations that the others are measured against.

// One sorted array of Large()'s categories, and one of CRCs for each.
class PlainSearch {
 public:
  PlainSearch();
  bool operator()(const Key& key) const;

 private:
  std::vector<fixtures::Category> categories_;
  std::vector<std::span<const uint32_t>> arrays_;
};

// Reads as many bytes as an average bucket holds, anywhere in the installed pattern file.
class PlainRead {
 public:
  PlainRead();
  PlainRead(const PlainRead&) = delete;
  ~PlainRead();
  ssize_t operator()(const Key& key);

 private:
  int file_;
  uint64_t size_;
  std::array<char, 48> bucket_{};
};

// Times the operations in turns, a batch of each on absent keys and the order turned every round, so that what slows
// the machine for a while slows all alike. The counter "ratio" is the median of the rounds' ratios of the first to the
// reference, and the counter named for each other the same of that one: the ratio of two medians measured apart swings
// with the machine's state from one run to the next, this one does not.
template <class Reference, class... Measured>
void MeasureInTurns(benchmark::State& state, std::initializer_list<std::string_view> names, size_t batch,
                    Reference& reference, Measured&... measured) {
  AbsentKeys keys(state);
  constexpr size_t kOperations = sizeof...(Measured) + 1;
  const auto time = [&keys, batch](auto& operation) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(operation(keys.Next()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const std::array<std::function<double()>, kOperations> timed = {[&] { return time(measured); }...,
                                                                  [&] { return time(reference); }};
  // Every key once, by each of the measured, as in a long run: a table in memory fills in the summary of a bucket at
  // its first look-up. The keys then start again where they did. A table in a file keeps no summaries.
  for (size_t i = 0; g_Bas != 1 && i < AbsentKeys::kCount; ++i) {
    const Key& key = keys.Next();
    (benchmark::DoNotOptimize(measured(key)), ...);
  }
  std::array<std::vector<double>, kOperations - 1> ratios;
  for ([[maybe_unused]] auto _ : state) {
    std::array<double, kOperations> seconds{};
    const size_t first = ratios[0].size() % kOperations;
    for (size_t i = 0; i < kOperations; ++i) seconds[(first + i) % kOperations] = timed[(first + i) % kOperations]();
    for (size_t i = 0; i + 1 < kOperations; ++i) ratios[i].push_back(seconds[i] / seconds.back());
  }
  const auto name = names.begin();
  for (size_t i = 0; i + 1 < kOperations; ++i) {
    std::vector<double>& of = ratios[i];
    if (of.empty()) return;
    std::nth_element(of.begin(), of.begin() + static_cast<ptrdiff_t>(of.size() / 2), of.end());
    state.counters[std::string(i < names.size() ? name[i] : "ratio")] = of[of.size() / 2];
  }
}

// Of one operation, its figure in the counter "ratio".
template <class Measured, class Reference>
void MeasureAgainst(benchmark::State& state, Measured& measured, Reference& reference, size_t batch = 2048) {
  MeasureInTurns(state, {"ratio"}, batch, reference, measured);
}

enum class Plain { Search, Read };

template <class... Measured>
void MeasureInTurns(benchmark::State& state, std::initializer_list<std::string_view> names, Plain plain,
                    Measured&... measured) {
  constexpr size_t kBatch = 2048;
  if (plain == Plain::Search) {
    const PlainSearch search;
    MeasureInTurns(state, names, kBatch, search, measured...);
  } else {
    PlainRead read;
    MeasureInTurns(state, names, kBatch, read, measured...);
  }
}

template <class Measured>
void MeasureAgainst(benchmark::State& state, Measured& measured, Plain plain) {
  MeasureInTurns(state, {"ratio"}, plain, measured);
}

}  // namespace bench
