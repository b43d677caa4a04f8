#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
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
  explicit AbsentKeys(const benchmark::State& state);
  const Key& Next() { return keys_[next_++ % kCount]; }

 private:
  static constexpr size_t kCount = size_t{1} << 20;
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

// Times the two operations in turns, a batch of each on absent keys and the order swapped every round, so that what
// slows the machine for a while slows both alike. The counter "ratio" is the median of the rounds' ratios: the ratio
// of two medians measured apart swings with the machine's state from one run to the next, this one does not.
template <class Measured, class Reference>
void MeasureAgainst(benchmark::State& state, Measured& measured, Reference& reference, size_t batch = 2048) {
  AbsentKeys keys(state);
  const auto time = [&keys, batch](auto& operation) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(operation(keys.Next()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for ([[maybe_unused]] auto _ : state) {
    const bool measuredFirst = ratios.size() % 2 == 0;
    const double first = measuredFirst ? time(measured) : time(reference);
    const double second = measuredFirst ? time(reference) : time(measured);
    ratios.push_back(measuredFirst ? first / second : second / first);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

enum class Plain { Search, Read };

template <class Measured>
void MeasureAgainst(benchmark::State& state, Measured& measured, Plain plain) {
  if (plain == Plain::Search) {
    const PlainSearch search;
    MeasureAgainst(state, measured, search);
  } else {
    PlainRead read;
    MeasureAgainst(state, measured, read);
  }
}

}  // namespace bench
