#pragma once

// What every exported function shares: the checks of its pointers, and no exception reaching the host.

#include <array>
#include <atomic>

#include "config/GlobalObjectAccessor.h"
#include "platform/Thread.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The code for the exception being handled.
ZarqResult ResultOfCurrentException() noexcept;

// What an exported function returns, from its handler, for the exception being handled: the end of the thread that a
// callback of the host's may call for passes on.
inline ZarqResult ResultOfCaughtException() {
  platform::PassThreadEnd();
  return ResultOfCurrentException();
}

// How many threads are inside the body of an exported function, counted in the shards of their threads. A child that
// the process forks meanwhile finds what such a call was doing half done, with nobody there to finish it: the locks
// that it held for a moment, such as the counters' at the end of every query, and what it had taken or queued.
class CallsInFlight {
 public:
  // Counts its thread from its construction to its destruction.
  class Call {
   public:
    explicit Call(CallsInFlight& calls) : count_(calls.shards_[OwnShard()].count) { ++count_; }
    ~Call() { --count_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    std::atomic<uint32_t>& count_;
  };

  // For a child that the process forked, as the fork returns there: whether a thread was inside a call at the fork.
  // Safe in a signal handler.
  bool AnyAtTheFork() const {
    for (const Shard& shard : shards_) {
      if (shard.count.load(std::memory_order_relaxed) != 0) return true;
    }
    return false;
  }

 private:
  struct alignas(kCacheLineSize) Shard {
    std::atomic<uint32_t> count = 0;
  };
  std::array<Shard, kShardCount> shards_;
};

inline constinit CallsInFlight g_CallsInFlight;

// The frame of an exported function: it has the configuration, its required pointers are not null, and no exception
// leaves it, but the end of the thread that a callback of the host's may call for. `body(CGlobalConfig&)` returns the
// result, or nothing for ZARQ_OK.
template <class Body>
ZarqResult Export(std::initializer_list<const void*> required, Body body) {
  ConfigAccessor* accessor = ConfigAccessor::GetInstance();
  if (accessor == nullptr) return ZARQ_ERR_NOT_INITIALIZED;
  for (const void* pointer : required) {
    if (pointer == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  }
  const CallsInFlight::Call call(g_CallsInFlight);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body, CGlobalConfig&>>) {
      body(accessor->GetConfig());
      return ZARQ_OK;
    } else {
      return body(accessor->GetConfig());
    }
  } catch (...) {
    return ResultOfCaughtException();
  }
}

}  // namespace corvane::zarq
