#include "service/bucket.h"

#include "service/LruTable.h"
#include "service/QueryText.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

// What a bucket has delivered of an answer is counted in 32 bits.
static_assert(kMaxRecordSize <= UINT32_MAX && crccache::kMaxCacheBytes <= UINT32_MAX);

}  // namespace

NoDestructor<CBucketImpl> g_Buckets;

void AnswerBytes::Reserve(size_t size) {
  data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  capacity_ = size;
}

void BUCKET_INFO::Reset() {
  if (HoldsLongAnswer()) [[unlikely]] {
    strResult.Free();
  }
  ResetKeepingMemory();
}

std::string BUCKET_INFO::Dump() const {
  const LockGuard guard(lock);
  return fmt::format(
      "Bucket: bBusy={0:d},szQuery={1},strResult.Size={2},bSuccess={3:d},nResBucketID={4},referenceCnt={5},ver={6}",
      bBusy.load(), szQuery, strResult.size(), bSuccess, nResBucketID, referenceCnt.load(), ver);
}

// A bucket ID of 0 starts a new query, so that slot is never handed out.
CBucketImpl::CBucketImpl() : CBucketImpl(Seams{}) {}

CBucketImpl::CBucketImpl(Seams seams) : cursor_(seams.cursor), beforeWaiting_(std::move(seams.beforeWaiting)) {
  slots_[0].bBusy = true;
}

void CBucketImpl::ThrowInvalidIdx() { BOOST_THROW_EXCEPTION(BucketIdxOverflowException()); }

CBucketImpl::Taken CBucketImpl::AwaitBucket(Milliseconds timeout) {
  const platform::Deadline deadline(timeout);
  waitingTakers_.fetch_add(1, std::memory_order_seq_cst);
  Taken taken{TryTake()};  // A release before the count was raised did not look for this taker.
  while (taken.id == ZARQ_NO_BUCKET) {
    const Milliseconds left = deadline.Left();
    if (left == Milliseconds::zero()) break;
    if (beforeWaiting_) beforeWaiting_();
    const platform::Event* ended = platform::Event::WaitAny({&interruption_, &freed_}, left);
    if (ended != &freed_) {
      taken.interrupted = ended == &interruption_;
      break;
    }
    taken.id = TryTake();
  }
  // Releases that come while takers are between their search and their wait set the event as one, which wakes one of
  // them: the one that it woke hands it on, or the others would sleep beside the other freed buckets.
  if (waitingTakers_.fetch_sub(1, std::memory_order_seq_cst) != 1 && taken.id != ZARQ_NO_BUCKET) freed_.Set();
  return taken;
}

void CBucketImpl::AddRef(BucketId id) { Slot(id).referenceCnt.fetch_add(1, std::memory_order_relaxed); }

[[gnu::noinline, gnu::cold]] void CBucketImpl::LogRelease(BucketId id) const {
  exception::Contain("ZarqQuery", [&] { ZARQ_LOG(Info, "[ZarqQuery] Bucket Release. ID:{0}. {1}", id, Dump(id)); });
}

[[gnu::noinline]] void CBucketImpl::WakeTaker() { freed_.Set(); }

[[gnu::noinline, gnu::cold]] void CBucketImpl::LogAndRelease(BucketId id) {
  LogRelease(id);
  BUCKET_INFO& slot = slots_[id];
  if (DropReference(slot)) Free(slot);
}

[[gnu::noinline]] void CBucketImpl::FreeContended(BUCKET_INFO& slot) {
  slot.lock.lock();
  FreeLocked(slot);
}

[[gnu::noinline]] void CBucketImpl::FreeLocked(BUCKET_INFO& slot) {
  slot.Reset();
  slot.lock.unlock();
  NotifyFreed();
}

bool CBucketImpl::SetQuery(BucketId id, uint32_t keyType, Bytes key, uint64_t version) {
  if (key.size() > MaxKeySize(keyType)) return false;
  std::string text = MakeQueryText(keyType, key);
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  if (!slot.bBusy) return false;
  slot.typedKey = MakeTypedKey(keyType, key);
  slot.szQuery = std::move(text);
  slot.ver = version;
  slot.queried = true;
  return true;
}

void CBucketImpl::SetResBucketID(BucketId id, BucketId carrier) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  slot.nResBucketID = static_cast<uint32_t>(carrier);
}

void CBucketImpl::SetResult(BucketId id, Bytes result, bool success) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  Answer(slot, result, success);
}

// Not inlined: only a host whose buffer lacks room for the whole answer needs it.
[[gnu::noinline]] CBucketImpl::Piece CBucketImpl::KeepAnswer(BucketId id, Bytes result, MutableBytes buffer) {
  BUCKET_INFO& slot = slots_[id];
  try {
    const LockGuard lock(slot.lock);
    Answer(slot, result, true);
    return ReadOn(slot, buffer);
  } catch (...) {
    Release(id);
    throw;
  }
}

// One lock at a time, as buckets have no order among them. The caller's reference keeps the source as it is.
void CBucketImpl::CopyResult(BucketId id, BucketId source) {
  const bool success = IsSuccess(source);
  SetResult(id, success ? GetResult(source) : Bytes(), success);
}

BucketAnswer CBucketImpl::GetAnswer(BucketId id) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  return {slot.bSuccess, slot.strResult.empty() ? MutableBytes() : slot.strResult.Get()};
}

std::optional<CBucketImpl::Piece> CBucketImpl::ReadResult(BucketId id, MutableBytes buffer) {
  if (!IsValidIdx(id)) return std::nullopt;
  BUCKET_INFO& slot = slots_[id];
  const LockGuard lock(slot.lock);
  if (!slot.bBusy || !slot.bSuccess) return std::nullopt;
  return ReadOn(slot, buffer);
}

// Set under the slot's lock, which a taker needs before it resets the event, so that the signal cannot reach the next
// query; the caller is woken after it, so that it finds the slot free to read.
void CBucketImpl::SignalAndRelease(BucketId id) {
  BUCKET_INFO& slot = Slot(id);
  if (log::LogFile::IsEnabled()) [[unlikely]] {
    LogRelease(id);
  }
  bool freed = false;
  platform::Event::Wake wake;
  {
    const LockGuard lock(slot.lock);
    wake = slot.CompleteEvent.SetDeferringWake();
    freed = DropReference(slot, kWorkerAndCaller);
    if (freed) slot.Reset();
  }
  wake();
  if (freed) NotifyFreed();
}

CBucketImpl::WaitResult CBucketImpl::Wait(BucketId id, Milliseconds timeout) {
  const platform::Event* ended = platform::Event::WaitAny({&Slot(id).CompleteEvent, &interruption_}, timeout);
  if (ended == nullptr) return WaitResult::TimedOut;
  return ended == &interruption_ ? WaitResult::Interrupted : WaitResult::Signalled;
}

}  // namespace corvane::zarq
