#pragma once

// A query travels in a numbered bucket: from its caller to a worker, and back with the answer.

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Bytes.h"
#include "platform/Event.h"
#include "support/Exception.h"
#include "support/Locks.h"
#include "support/Log.h"
#include "support/NoDestructor.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

using BucketId = uint64_t;

struct BucketIdxOverflowException : exception::Exception {};

// The bytes of an answer, in memory kept from one answer to the next, so that an answer no longer than an earlier one
// is copied in without an allocation and each byte is written once. Of an answer whose bytes nobody reads from the
// bucket, such as one that went whole to the host as it came, only the size is kept.
class AnswerBytes {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // None of an answer that only the size is kept of.
  MutableBytes Get() { return {data_.get(), kept_ ? size_ : 0}; }
  Bytes Get() const { return {data_.get(), kept_ ? size_ : 0}; }
  // Those from `offset` on; none from the end on.
  Bytes From(size_t offset) const {
    const Bytes bytes = Get();
    return offset < bytes.size() ? bytes.subspan(offset) : Bytes();
  }

  void Assign(Bytes bytes) {
    if (bytes.size() > capacity_) [[unlikely]] {
      Reserve(bytes.size());
    }
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    size_ = bytes.size();
    kept_ = true;
  }
  // An answer of `size` bytes that nobody reads from here.
  void AssignUnread(size_t size) {
    size_ = size;
    kept_ = false;
  }
  // Lets go of the memory, before an Assign that may take less.
  void Free() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  // Of the memory held, nothing is kept.
  void Reserve(size_t size);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool kept_ = true;  // whether data_ holds the size_ bytes
};

// Its fields are guarded by its lock, which is held for a few instructions at a time: no section under it waits. The
// busy flag and the references are words of their own, so that a take, and a release that is not the last, need no
// lock.
//
// Of a power of two bytes, so that the address of a slot is a shift of its ID, and no two slots share a line.
struct alignas(128) BUCKET_INFO {
  BUCKET_INFO() {
    const LockGuard guard(lock);
    Reset();
  }

  // A slot keeps the memory of an answer up to this size for the next one.
  static constexpr size_t kKeptResultCapacity = size_t{64} * 1024;

  // Frees the slot: what a query set goes, and the memory of a long answer with it.
  void Reset() ZARQ_REQUIRES(lock);
  // Whether the answer's memory is longer than a slot keeps for the next one.
  bool HoldsLongAnswer() const ZARQ_REQUIRES(lock);
  // Reset of a slot that does not hold a long answer, which makes no call.
  void ResetKeepingMemory() ZARQ_REQUIRES(lock);
  std::string Dump() const ZARQ_EXCLUDES(lock);

  // What a hit sets comes first, within the first line of the slot.
  mutable SpinLock lock;
  // Set by the one taker that claims it, and cleared last, by the reset that the last reference makes.
  std::atomic<bool> bBusy = false;
  bool bSuccess ZARQ_GUARDED_BY(lock) = false;
  // Whether SetQuery has set the query's fields since the reset, which then clears them.
  bool queried ZARQ_GUARDED_BY(lock) = false;
  // One for the taker and one for each AddRef. A free slot has none, and a release there drops none.
  std::atomic<uint32_t> referenceCnt = 0;
  // Reset by a take that may wait for it; a bucket that comes with its answer, which nobody waits for, may find it set.
  platform::Event CompleteEvent{platform::Event::kAutoReset};
  AnswerBytes strResult ZARQ_GUARDED_BY(lock);
  // Of 32 bits, as an answer is far shorter than 4 GiB: no record of the server's is longer than kMaxRecordSize, and
  // no item of the cache than kMaxCacheBytes.
  uint32_t delivered ZARQ_GUARDED_BY(lock) = 0;
  // The bucket of the same batch that carries the same query to the server.
  uint32_t nResBucketID ZARQ_GUARDED_BY(lock) = 0;
  uint64_t ver ZARQ_GUARDED_BY(lock) = 0;  // of the pattern, as sent with the query
  ByteVector typedKey ZARQ_GUARDED_BY(lock);
  std::string szQuery ZARQ_GUARDED_BY(lock);
};

// A bucket's answer as the caller finds it: nothing unless the bucket holds a valid one.
struct BucketAnswer {
  bool success = false;
  MutableBytes result;  // valid while the caller holds a reference
};

// The fixed pool of buckets. Any thread. An ID outside 1 to 99 throws BucketIdxOverflowException unless said otherwise.
class CBucketImpl {
 public:
  static constexpr size_t kSlotCount = 100;
  static constexpr uint32_t kBucketCount = kSlotCount - 1;  // slot 0 is never handed out
  enum class WaitResult { Signalled, TimedOut, Interrupted };

  struct Piece {
    uint32_t size;
    bool isLast;
  };
  struct TakenAnswer {
    BucketId bucket = ZARQ_NO_BUCKET;
    Piece piece{};  // already read: the answer is empty when it is the last and holds nothing
  };

  // What a test sets to reach at once a state that a busy pool reaches only by chance, or after billions of takes.
  struct Seams {
    uint32_t cursor = 0;  // where the first search starts
    // Run by a taker that found no bucket free, before each of its waits.
    std::function<void()> beforeWaiting = nullptr;
  };

  CBucketImpl();
  explicit CBucketImpl(Seams seams);

  static bool IsValidIdx(BucketId id) { return id >= 1 && id < kSlotCount; }

  // A free bucket with one reference, or ZARQ_NO_BUCKET when none turns up in time.
  BucketId GetOneBucket(Milliseconds timeout) { return TakeOneBucket(timeout).id; }
  // The same, and whether InterruptWaits ended its wait, which AreWaitsInterrupted may no longer tell by the time the
  // taker asks.
  struct Taken {
    BucketId id = ZARQ_NO_BUCKET;
    bool interrupted = false;
  };
  Taken TakeOneBucket(Milliseconds timeout) {
    const BucketId id = TryTake();
    return id != ZARQ_NO_BUCKET || timeout == Milliseconds::zero() ? Taken{id} : AwaitBucket(timeout);
  }
  // The same without waiting: a bucket that is free now, or ZARQ_NO_BUCKET.
  BucketId TryTake();
  void AddRef(BucketId id);
  // The last reference frees the bucket. Ignores an invalid ID.
  void Release(BucketId id);

  // False when the bucket is not taken, or the query's text would be longer than 1023 characters.
  bool SetQuery(BucketId id, uint32_t keyType, Bytes key, uint64_t version);
  std::string GetQuery(BucketId id) const { return Get(id, &BUCKET_INFO::szQuery); }
  ByteVector GetKey(BucketId id) const { return Get(id, &BUCKET_INFO::typedKey); }
  uint64_t GetVer(BucketId id) const { return Get(id, &BUCKET_INFO::ver); }

  void SetResBucketID(BucketId id, BucketId carrier);
  BucketId GetResBucketID(BucketId id) const { return Get(id, &BUCKET_INFO::nResBucketID); }

  void SetResult(BucketId id, Bytes result, bool success);
  // TryTake, SetResult of a successful answer and ReadResult into `buffer`, as one step: a bucket that holds the answer
  // and what of it fits in the buffer, or no bucket, and nothing read, when none is free now.
  TakenAnswer TryTakeAnswered(Bytes result, MutableBytes buffer);
  void CopyResult(BucketId id, BucketId source);
  bool IsSuccess(BucketId id) const { return Get(id, &BUCKET_INFO::bSuccess); }
  // Valid while the caller holds a reference to the answered bucket.
  MutableBytes GetResult(BucketId id) { return GetAnswer(id).result; }
  // Both, as one step.
  BucketAnswer GetAnswer(BucketId id);
  // Copies the next bytes of the answer. Nothing for any ID but that of a bucket that holds one.
  std::optional<Piece> ReadResult(BucketId id, MutableBytes buffer);

  // Wakes the caller and drops the worker's reference, as one step: a bucket that the host then frees is free.
  void SignalAndRelease(BucketId id);
  WaitResult Wait(BucketId id, Milliseconds timeout);

  // Between these two every wait of the pool ends at once, so that a stop need not sit out their time-outs.
  void InterruptWaits() { interruption_.Set(); }
  void AllowWaits() { interruption_.Reset(); }
  bool AreWaitsInterrupted() const { return interruption_.IsSet(); }

  std::string Dump(BucketId id) const { return Slot(id).Dump(); }

 private:
  const BUCKET_INFO& Slot(BucketId id) const {
    if (!IsValidIdx(id)) [[unlikely]] {
      ThrowInvalidIdx();
    }
    return slots_[id];
  }
  [[noreturn]] static void ThrowInvalidIdx();
  BUCKET_INFO& Slot(BucketId id) { return const_cast<BUCKET_INFO&>(std::as_const(*this).Slot(id)); }
  Taken AwaitBucket(Milliseconds timeout);
  void RewindCursor();
  // TryTake but for the completion event, which only a taker that waits for it needs reset.
  BucketId TryClaim();
  // Whether the taker claimed the slot, which then has one reference.
  static bool Claim(BUCKET_INFO& slot);
  // Logs the slot as the release finds it, while the log is on.
  void LogRelease(BucketId id) const;
  void LogAndRelease(BucketId id);
  // Resets the slot whose last reference went, and wakes a taker if one waits. FreeLocked is entered with the slot's
  // lock held, and lets go of it.
  void Free(BUCKET_INFO& slot);
  void FreeContended(BUCKET_INFO& slot);
  void FreeLocked(BUCKET_INFO& slot) ZARQ_RELEASE(slot.lock);
  // True for the reference that was the last: the caller then resets the slot, and nothing else may touch it. The count
  // that the caller expects to find, at least one, is dropped in one locked instruction; any other takes one more.
  static bool DropReference(BUCKET_INFO& slot, uint32_t expected = kLastReference);
  static constexpr uint32_t kLastReference = 1;
  static constexpr uint32_t kWorkerAndCaller = 2;
  static void Answer(BUCKET_INFO& slot, Bytes result, bool success) ZARQ_REQUIRES(slot.lock);
  // The next bytes of the answer.
  static Piece ReadOn(BUCKET_INFO& slot, MutableBytes buffer) ZARQ_REQUIRES(slot.lock);
  // For TryTakeAnswered of an answer that the buffer does not hold: SetResult and ReadResult of the bucket just taken.
  // Frees the bucket should the answer's copy fail.
  Piece KeepAnswer(BucketId id, Bytes result, MutableBytes buffer);
  // Copies an answer into the host's buffer: one of 16 to 64 bytes without a call, in two or four pieces of 16, any
  // other with memcpy.
  static void CopyAnswer(uint8_t* to, const uint8_t* from, size_t size);
  template <size_t kBytes>
  static void CopyPiece(uint8_t* to, const uint8_t* from, size_t at);
  // After a slot has been reset: wakes a taker, if one waits.
  void NotifyFreed();
  void WakeTaker();

  template <class T>
  T Get(BucketId id, T BUCKET_INFO::*field) const {
    const BUCKET_INFO& slot = Slot(id);
    const LockGuard lock(slot.lock);
    return slot.*field;
  }

  // The cursor goes back by this much once it reaches it, long before its 32 bits could wrap: by a multiple of the
  // slots, so that consecutive looks always name consecutive slots and a search of kSlotCount looks sees each. A wrap
  // would skip some, and a taker could then time out beside a free bucket.
  static constexpr uint32_t kCursorRewind = kSlotCount * (uint32_t{1} << 24);
  static_assert(kCursorRewind % kSlotCount == 0);

  std::array<BUCKET_INFO, kSlotCount> slots_;
  // Where the next search starts; each slot looked at moves it on by one. Takers claim a slot by its busy flag, so
  // none waits for another. Of 32 bits, whose remainder costs less. Each taker that draws kCursorRewind or more takes
  // it back below before it looks on, so it passes that by at most one for each thread.
  std::atomic<uint32_t> cursor_;
  // The takers that wait for freed_, so that a release sets it only when one does. A taker counts itself before it
  // looks again, and a release frees the slot before it looks at the count, each in one order of all threads: either
  // the taker finds the slot, or the release sees the taker.
  std::atomic<uint32_t> waitingTakers_ = 0;
  platform::Event freed_{platform::Event::kAutoReset};
  platform::Event interruption_{platform::Event::kManualReset};
  const std::function<void()> beforeWaiting_;
};

// Inlined, for the common call's answer from the cache and the host's release of its bucket.

// Takers that draw kCursorRewind or more at once take it back once between them: a rewind only ever moves a value
// at or past it, and a multiple of the slots keeps every search seeing each slot.
inline void CBucketImpl::RewindCursor() {
  uint32_t look = cursor_.load(std::memory_order_relaxed);
  while (look >= kCursorRewind &&
         !cursor_.compare_exchange_weak(look, look - kCursorRewind, std::memory_order_relaxed)) {
  }
}

inline BucketId CBucketImpl::TryTake() {
  const BucketId id = TryClaim();
  if (id != ZARQ_NO_BUCKET) slots_[id].CompleteEvent.Reset();
  return id;
}

inline BucketId CBucketImpl::TryClaim() {
  for (size_t looked = 0; looked < kSlotCount; ++looked) {
    const uint32_t look = cursor_.fetch_add(1, std::memory_order_relaxed);
    if (look >= kCursorRewind) [[unlikely]] {
      RewindCursor();
    }
    const uint32_t id = look % static_cast<uint32_t>(kSlotCount);
    if (Claim(slots_[id])) return id;
  }
  return ZARQ_NO_BUCKET;
}

inline bool CBucketImpl::Claim(BUCKET_INFO& slot) {
  if (slot.bBusy.load(std::memory_order_seq_cst) || slot.bBusy.exchange(true, std::memory_order_acquire)) return false;
  slot.referenceCnt.store(1, std::memory_order_relaxed);
  return true;
}

template <size_t kBytes>
void CBucketImpl::CopyPiece(uint8_t* to, const uint8_t* from, size_t at) {
  std::memcpy(to + at, from + at, kBytes);
}

// The pieces overlap where the answer is no multiple of them; each byte is the same in all that hold it.
inline void CBucketImpl::CopyAnswer(uint8_t* to, const uint8_t* from, size_t size) {
  constexpr size_t kLine = 16;
  if (size - kLine > 3 * kLine) [[unlikely]] {
    if (size != 0) std::memcpy(to, from, size);
    return;
  }
  CopyPiece<kLine>(to, from, 0);
  CopyPiece<kLine>(to, from, size - kLine);
  if (size <= 2 * kLine) return;
  CopyPiece<kLine>(to, from, kLine);
  CopyPiece<kLine>(to, from, size - 2 * kLine);
}

// An answer that fits in the buffer goes there only: the bucket keeps no more of it than its size. The bucket is the
// one that the cursor comes to, as for any other taker: a host sees the same numbers on either road, and the cursor
// comes back to a bucket just freed only after the others, so that a host's late read or second free of it does not
// reach the bucket of its next query.
inline CBucketImpl::TakenAnswer CBucketImpl::TryTakeAnswered(Bytes result, MutableBytes buffer) {
  const BucketId id = TryClaim();
  if (id == ZARQ_NO_BUCKET) return {};
  const size_t size = std::min(result.size(), buffer.size());
  if (size < result.size()) [[unlikely]] {
    return {id, KeepAnswer(id, result, buffer)};
  }
  CopyAnswer(buffer.data(), result.data(), size);
  BUCKET_INFO& slot = slots_[id];
  const LockGuard lock(slot.lock);
  slot.strResult.AssignUnread(size);
  slot.bSuccess = true;
  slot.delivered = static_cast<uint32_t>(size);
  return {id, Piece{static_cast<uint32_t>(size), true}};
}

inline void CBucketImpl::Answer(BUCKET_INFO& slot, Bytes result, bool success) {
  slot.strResult.Assign(result);
  slot.bSuccess = success || !result.empty();
  slot.delivered = 0;
}

inline CBucketImpl::Piece CBucketImpl::ReadOn(BUCKET_INFO& slot, MutableBytes buffer) {
  const Bytes rest = std::as_const(slot.strResult).From(slot.delivered);
  const size_t size = std::min(rest.size(), buffer.size());
  std::copy_n(rest.begin(), size, buffer.begin());
  slot.delivered += static_cast<uint32_t>(size);
  return Piece{static_cast<uint32_t>(size), size == rest.size()};
}

inline bool BUCKET_INFO::HoldsLongAnswer() const { return strResult.capacity() > kKeptResultCapacity; }

// Only what a query may have set, and the busy flag last, in the one order of all threads that the waiting takers'
// count is read in: a taker that claims the slot finds the rest reset, and one that waits is woken. The four zero bytes
// of no answer are not written, as nobody reads them: only their count shows, in the dump.
inline void BUCKET_INFO::ResetKeepingMemory() {
  constexpr size_t kNoAnswerSize = 4;
  bSuccess = false;
  strResult.AssignUnread(kNoAnswerSize);
  delivered = nResBucketID = 0;
  if (queried) {
    ver = 0;
    typedKey.clear();
    szQuery.clear();
    queried = false;
  }
  bBusy.store(false, std::memory_order_seq_cst);
}

inline bool CBucketImpl::DropReference(BUCKET_INFO& slot, uint32_t expected) {
  constexpr auto kDrop = std::memory_order_acq_rel;
  constexpr auto kLook = std::memory_order_relaxed;
  uint32_t count = expected;
  if (slot.referenceCnt.compare_exchange_strong(count, expected - 1, kDrop, kLook)) return expected == 1;
  while (count != 0 && !slot.referenceCnt.compare_exchange_weak(count, count - 1, kDrop, kLook)) {
  }
  return count == 1;
}

inline void CBucketImpl::NotifyFreed() {
  if (waitingTakers_.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
    WakeTaker();
  }
}

// Every call is the last thing that it does, so that the common release, which makes none, needs no frame.
inline void CBucketImpl::Free(BUCKET_INFO& slot) {
  if (!slot.lock.TryLockSeldomHeld()) [[unlikely]] {
    return FreeContended(slot);
  }
  if (slot.HoldsLongAnswer()) [[unlikely]] {
    return FreeLocked(slot);
  }
  slot.ResetKeepingMemory();
  slot.lock.unlock();
  NotifyFreed();
}

inline void CBucketImpl::Release(BucketId id) {
  if (!IsValidIdx(id)) return;
  if (log::LogFile::IsEnabled()) [[unlikely]] {
    return LogAndRelease(id);
  }
  BUCKET_INFO& slot = slots_[id];
  if (DropReference(slot)) Free(slot);
}

extern NoDestructor<CBucketImpl> g_Buckets;

// Owns one reference to a bucket of g_Buckets, or none.
class BucketLease {
 public:
  explicit BucketLease(BucketId id) : id_(id) {}
  BucketLease(BucketLease&& other) noexcept : id_(other.HandOver()) {}
  ~BucketLease() {
    if (id_ != ZARQ_NO_BUCKET) g_Buckets->Release(id_);
  }

  explicit operator bool() const { return id_ != ZARQ_NO_BUCKET; }
  BucketId operator*() const { return id_; }
  // The reference becomes the caller's to release.
  BucketId HandOver() { return std::exchange(id_, ZARQ_NO_BUCKET); }

 private:
  BucketId id_;
};

}  // namespace corvane::zarq
