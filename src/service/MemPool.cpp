#include "service/MemPool.h"

#include <algorithm>

namespace corvane::zarq {

NoDestructor<AtomicShared<MemPool>> g_KeyPool;

MemPool::MemPool(size_t blockSize) {
  for (MemPoolBlock& block : blocks_) block.bytes.resize(blockSize);
}

MemPool::Lease MemPool::Acquire() {
  for (MemPoolBlock& block : blocks_) {
    if (!block.inUse.exchange(true)) return Lease(&block);
  }
  return nullptr;
}

PaddedKey::PaddedKey(Bytes key) : pool_(g_KeyPool->Load()), block_(pool_ ? pool_->Acquire() : nullptr) {
  const MutableBytes buffer = block_ ? MutableBytes(block_->bytes) : MutableBytes(own_);
  std::fill(std::copy(key.begin(), key.end(), buffer.begin()), buffer.end(), 0);
  key_ = buffer.first(key.size());
}

}  // namespace corvane::zarq
