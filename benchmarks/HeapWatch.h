#pragma once

#include <cstddef>

namespace bench {

// What all threads hold, through malloc too, in MiB.
double HeapInUse();

// Follows what this thread does with operator new while the object lives.
class HeapWatch {
 public:
  HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  ~HeapWatch();

  double GetAllocations() const { return static_cast<double>(allocations_); }
  // MiB.
  double GetPeak() const { return static_cast<double>(peak_) / (1 << 20); }

  static void Note(void* block, ptrdiff_t sign);

 private:
  ptrdiff_t allocations_ = 0;
  ptrdiff_t held_ = 0;
  ptrdiff_t peak_ = 0;
};

}  // namespace bench
