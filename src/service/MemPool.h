#pragma once

// The key pool: buffers for short keys, so that most queries allocate nothing.

#include <array>
#include <atomic>
#include <memory>

#include "platform/Bytes.h"
#include "support/AtomicShared.h"
#include "support/NoDestructor.h"

namespace corvane::zarq {

// Buffers for CRC keys that the host passes short. Any thread.
class MemPool {
 public:
  struct MemPoolBlock {
    ByteVector bytes;
    std::atomic<bool> inUse = false;
  };

  struct GiveBack {
    void operator()(MemPoolBlock* block) const { block->inUse = false; }
  };
  using Lease = std::unique_ptr<MemPoolBlock, GiveBack>;

  explicit MemPool(size_t blockSize);

  // Null when every block is taken. The pool must outlive the lease.
  Lease Acquire();

 private:
  const size_t blockSize_;
  std::array<MemPoolBlock, 100> blocks_;
};

// Null while the handler is stopped.
extern NoDestructor<AtomicShared<MemPool>> g_KeyPool;

// A CRC key of fewer than 16 bytes, with zeros behind it up to that size.
class PaddedKey {
 public:
  explicit PaddedKey(Bytes key);
  PaddedKey(const PaddedKey&) = delete;
  PaddedKey& operator=(const PaddedKey&) = delete;

  // Without the padding.
  Bytes GetKey() const { return key_; }

 private:
  std::shared_ptr<MemPool> pool_;
  MemPool::Lease block_;
  std::array<uint8_t, 16> own_{};
  Bytes key_;
};

}  // namespace corvane::zarq
