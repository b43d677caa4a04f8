#include "service/MemPool.h"

#include <algorithm>
#include <new>

namespace corvane::zarq {

NoDestructor<AtomicShared<MemPool>> g_KeyPool;

MemPool::MemPool(size_t blockSize) : blockSize_(blockSize) {}

// A block gets its bytes at its first lease, which alone may touch them. Without memory for them the caller's own
// buffer serves.
MemPool::Lease MemPool::Acquire() {
  for (MemPoolBlock& block : blocks_) {
    if (block.inUse.exchange(true)) continue;
    Lease lease(&block);
    try {
      if (block.bytes.empty()) block.bytes.resize(blockSize_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return lease;
  }
  return nullptr;
}

PaddedKey::PaddedKey(Bytes key) : pool_(g_KeyPool->Load()), block_(pool_ ? pool_->Acquire() : nullptr) {
  const MutableBytes buffer = block_ ? MutableBytes(block_->bytes) : MutableBytes(own_);
  std::fill(std::copy(key.begin(), key.end(), buffer.begin()), buffer.end(), 0);
  key_ = buffer.first(key.size());
}

}  // namespace corvane::zarq
