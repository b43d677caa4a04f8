#pragma once

// The host's callbacks as the library keeps them: a function and its context, replaced together.

#include <array>
#include <atomic>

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

// Where a pair is registered. A function is never seen with another one's context. A reader takes no lock and waits for
// no registration: a registration writes its pair into the half that readers are not reading, then publishes it. So a
// child that the process forked in the middle of one finds the pair registered before it whole, and the registrations'
// lock free once FreeInForkedChild has run there.
template <class Function>
class CallbackSlot {
 public:
  // The last pair published. A registration published while the pair was being read has it read again.
  CallbackPair<Function> Load() const {
    while (true) {
      const uint64_t published = published_.load(std::memory_order_acquire);
      const Half& half = halves_[published % 2];
      const CallbackPair<Function> pair{half.function.load(std::memory_order_relaxed),
                                        half.context.load(std::memory_order_relaxed)};
      // Had a registration written this half meanwhile, the number published since would be seen.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (published_.load(std::memory_order_relaxed) == published) return pair;
    }
  }

  void Store(CallbackPair<Function> pair) {
    const LockGuard lock(writing_);
    const uint64_t published = published_.load(std::memory_order_relaxed);
    Half& next = halves_[(published + 1) % 2];
    // A reader that sees any of the writes below sees the number that the previous registration published.
    std::atomic_thread_fence(std::memory_order_release);
    next.function.store(pair.function, std::memory_order_relaxed);
    next.context.store(pair.context, std::memory_order_relaxed);
    registered_.store(pair.function != nullptr, std::memory_order_relaxed);
    published_.store(published + 1, std::memory_order_release);
  }

  // In one reading, for a caller that needs only to know that no function is there: one being registered meanwhile may
  // or may not be seen, as with Load.
  bool IsEmpty() const { return !registered_.load(std::memory_order_relaxed); }

  // For a child that the process forked, as the fork returns there. Safe in a signal handler.
  void FreeInForkedChild() { writing_.FreeInForkedChild(); }

 private:
  struct Half {
    std::atomic<Function> function = nullptr;
    std::atomic<void*> context = nullptr;
  };

  // Guards no member but the sequence of the registrations: the halves and the number are written under it only.
  SpinLock writing_;
  // The half that readers read is that of the number's parity.
  std::atomic<uint64_t> published_ = 0;
  std::array<Half, 2> halves_;
  std::atomic<bool> registered_ = false;
};

inline constinit CallbackSlot<ZarqHandlerEventCallback> g_EventCallback;
inline constinit CallbackSlot<ZarqHandlerSyncQueryEventCallback> g_SyncQueryCallback;
inline constinit CallbackSlot<ZarqHandlerCRCDiffEventCallback> g_CrcDiffCallback;
inline constinit CallbackSlot<ZarqHandlerUpdateProgressCallback> g_ProgressCallback;

// For a child that the process forked, as the fork returns there: every slot can be registered again. Safe in a signal
// handler.
inline void FreeCallbackSlotsInForkedChild() {
  g_EventCallback.FreeInForkedChild();
  g_SyncQueryCallback.FreeInForkedChild();
  g_CrcDiffCallback.FreeInForkedChild();
  g_ProgressCallback.FreeInForkedChild();
}

}  // namespace corvane::zarq
