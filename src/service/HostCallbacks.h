#pragma once

// The host's callbacks as the library keeps them: a function and its context, replaced together.

#include "support/Locks.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// A function of the host with its context. Test it before calling it.
template <class Function>
struct CallbackPair {
  explicit operator bool() const { return function != nullptr; }
  auto operator()(auto... arguments) const { return function(arguments..., context); }

  Function function = nullptr;
  void* context = nullptr;
};

using CrcDiffCallback = CallbackPair<ZarqHandlerCRCDiffEventCallback>;
using ProgressCallback = CallbackPair<ZarqHandlerUpdateProgressCallback>;

// Where a pair is registered. A function is never seen with another one's context.
template <class Function>
class CallbackSlot {
 public:
  CallbackPair<Function> Load() const {
    const LockGuard lock(lock_);
    return pair_;
  }

  void Store(CallbackPair<Function> pair) {
    const LockGuard lock(lock_);
    pair_ = pair;
    registered_.store(pair.function != nullptr, std::memory_order_relaxed);
  }

  // Without the lock, for a caller that needs only to know that no function is there: one being registered meanwhile
  // may or may not be seen, as with Load.
  bool IsEmpty() const { return !registered_.load(std::memory_order_relaxed); }

 private:
  mutable SpinLock lock_;
  CallbackPair<Function> pair_ ZARQ_GUARDED_BY(lock_);
  std::atomic<bool> registered_ = false;
};

inline constinit CallbackSlot<ZarqHandlerEventCallback> g_EventCallback;
inline constinit CallbackSlot<ZarqHandlerSyncQueryEventCallback> g_SyncQueryCallback;
inline constinit CallbackSlot<ZarqHandlerCRCDiffEventCallback> g_CrcDiffCallback;
inline constinit CallbackSlot<ZarqHandlerUpdateProgressCallback> g_ProgressCallback;

}  // namespace corvane::zarq
