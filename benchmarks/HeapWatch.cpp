/*
 * Replaces the global operator new and delete so that a watch counts what its own thread does with
 * them, while HeapInUse asks malloc about the whole process.
 */
#include "HeapWatch.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

thread_local HeapWatch* t_Watch = nullptr;

}  // namespace

double HeapInUse() {
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
}

HeapWatch::HeapWatch() { t_Watch = this; }

HeapWatch::~HeapWatch() { t_Watch = nullptr; }

void HeapWatch::Note(void* block, ptrdiff_t sign) {
  if (t_Watch == nullptr) return;
  t_Watch->allocations_ += sign > 0 ? 1 : 0;
  // Usable sizes count here, not requested ones, and deleting a block older than the watch can
  // take held_ below 0.
  t_Watch->held_ += sign * static_cast<ptrdiff_t>(::malloc_usable_size(block));
  t_Watch->peak_ = std::max(t_Watch->peak_, t_Watch->held_);
}

}  // namespace bench

void* operator new(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  bench::HeapWatch::Note(block, 1);
  return block;
}

void operator delete(void* block) noexcept {
  // Noted before the free, since the size is read from the live block.
  bench::HeapWatch::Note(block, -1);
  std::free(block);
}

void operator delete(void* block, size_t /*size*/) noexcept { operator delete(block); }
