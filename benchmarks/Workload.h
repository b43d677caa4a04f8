#pragma once

#include <benchmark/benchmark.h>

#include "fixtures/PatternBuilder.h"

namespace bench {

// The setting "BAS" of this run. The library reads it once per process, so each value takes a run of its own.
inline uint32_t g_Bas = 1;

struct Key {
  fixtures::Category category;
  uint32_t crc;
};

// Random keys in 64 categories, and a diff that changes 1 % of them.
struct Pattern {
  explicit Pattern(size_t keyCount);

  fixtures::Model model;
  std::string full;  // version 1
  std::string diff;  // from 1 to 2
};

// Of 10 million keys and of 1 million.
const Pattern& Large();
const Pattern& Small();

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

}  // namespace bench
