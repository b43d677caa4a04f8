#include "service/bucket.h"

#include "service/QueryText.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

// A bucket keeps the memory of an answer up to this size for the next one.
constexpr size_t kKeptResultCapacity = size_t{64} * 1024;

}  // namespace

NoDestructor<CBucketImpl> g_Buckets;

// The busy flag goes last: a taker that claims the slot finds the rest reset.
void BUCKET_INFO::Reset() {
  bSuccess = false;
  szQuery.clear();
  typedKey.clear();
  ver = delivered = nResBucketID = referenceCnt = 0;
  ClearResult();
  bBusy.store(false, std::memory_order_release);
}

void BUCKET_INFO::ClearResult() {
  strResult.assign(sizeof(uint32_t), 0);
  if (strResult.capacity() > kKeptResultCapacity) strResult.shrink_to_fit();
}

std::string BUCKET_INFO::Dump() const {
  const LockGuard guard(lock);
  return fmt::format(
      "Bucket: bBusy={0:d},szQuery={1},strResult.Size={2},bSuccess={3:d},nResBucketID={4},referenceCnt={5},ver={6}",
      bBusy.load(), szQuery, strResult.size(), bSuccess, nResBucketID, referenceCnt, ver);
}

// A bucket ID of 0 starts a new query, so that slot is never handed out.
CBucketImpl::CBucketImpl() { slots_[0].bBusy = true; }

const BUCKET_INFO& CBucketImpl::Slot(BucketId id) const {
  if (!IsValidIdx(id)) BOOST_THROW_EXCEPTION(BucketIdxOverflowException());
  return slots_[id];
}

BucketId CBucketImpl::GetOneBucket(Milliseconds timeout) {
  BucketId id = TryTake();
  if (id != ZARQ_NO_BUCKET) return id;

  const platform::Deadline deadline(timeout);
  while (id == ZARQ_NO_BUCKET) {
    const Milliseconds left = deadline.Left();
    if (left == Milliseconds::zero() || platform::Event::WaitAny({&interruption_, &freed_}, left) != &freed_) return id;
    id = TryTake();
  }
  freed_.Set();  // Several releases may have set the event as one, and others may be waiting.
  return id;
}

BucketId CBucketImpl::TryTake() {
  for (size_t looked = 0; looked < kSlotCount; ++looked) {
    const size_t id = cursor_.fetch_add(1, std::memory_order_relaxed) % kSlotCount;
    BUCKET_INFO& slot = slots_[id];
    if (slot.bBusy.load(std::memory_order_relaxed) || slot.bBusy.exchange(true, std::memory_order_acquire)) continue;
    const LockGuard lock(slot.lock);
    slot.referenceCnt = 1;
    slot.CompleteEvent.Reset();
    return id;
  }
  return ZARQ_NO_BUCKET;
}

void CBucketImpl::AddRef(BucketId id) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  ++slot.referenceCnt;
}

void CBucketImpl::LogRelease(BucketId id) const {
  exception::Contain("ZarqQuery", [&] { ZARQ_LOG(Info, "[ZarqQuery] Bucket Release. ID:{0}. {1}", id, Dump(id)); });
}

bool CBucketImpl::DropReference(BUCKET_INFO& slot) {
  if (slot.referenceCnt == 0 || --slot.referenceCnt != 0) return false;
  slot.Reset();
  return true;
}

void CBucketImpl::Release(BucketId id) {
  if (!IsValidIdx(id)) return;
  LogRelease(id);
  BUCKET_INFO& slot = slots_[id];
  bool freed = false;
  {
    const LockGuard lock(slot.lock);
    freed = DropReference(slot);
  }
  if (freed) freed_.Set();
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
  return true;
}

void CBucketImpl::SetResBucketID(BucketId id, BucketId carrier) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  slot.nResBucketID = carrier;
}

void CBucketImpl::SetResult(BucketId id, Bytes result, bool success) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  slot.strResult.assign(result.begin(), result.end());
  slot.bSuccess = success || !result.empty();
  slot.delivered = 0;
}

// One lock at a time, as buckets have no order among them. The caller's reference keeps the source as it is.
void CBucketImpl::CopyResult(BucketId id, BucketId source) {
  const bool success = IsSuccess(source);
  SetResult(id, success ? GetResult(source) : Bytes(), success);
}

BucketAnswer CBucketImpl::GetAnswer(BucketId id) {
  BUCKET_INFO& slot = Slot(id);
  const LockGuard lock(slot.lock);
  return {slot.bSuccess, slot.strResult.empty() ? MutableBytes() : slot.strResult};
}

std::optional<CBucketImpl::Piece> CBucketImpl::ReadResult(BucketId id, MutableBytes buffer) {
  if (!IsValidIdx(id)) return std::nullopt;
  BUCKET_INFO& slot = slots_[id];
  const LockGuard lock(slot.lock);
  if (!slot.bBusy || !slot.bSuccess) return std::nullopt;
  const Bytes rest = Bytes(slot.strResult).subspan(slot.delivered);
  const size_t size = std::min(rest.size(), buffer.size());
  std::copy_n(rest.begin(), size, buffer.begin());
  slot.delivered += size;
  return Piece{static_cast<uint32_t>(size), size == rest.size()};
}

// Set under the slot's lock, which a taker needs before it resets the event, so that the signal cannot reach the next
// query; the caller is woken after it, so that it finds the slot free to read.
void CBucketImpl::SignalAndRelease(BucketId id) {
  BUCKET_INFO& slot = Slot(id);
  LogRelease(id);
  bool freed = false;
  platform::Event::Wake wake;
  {
    const LockGuard lock(slot.lock);
    wake = slot.CompleteEvent.SetDeferringWake();
    freed = DropReference(slot);
  }
  wake();
  if (freed) freed_.Set();
}

CBucketImpl::WaitResult CBucketImpl::Wait(BucketId id, Milliseconds timeout) {
  const platform::Event* ended = platform::Event::WaitAny({&Slot(id).CompleteEvent, &interruption_}, timeout);
  if (ended == nullptr) return WaitResult::TimedOut;
  return ended == &interruption_ ? WaitResult::Interrupted : WaitResult::Signalled;
}

}  // namespace corvane::zarq
