#include "service/LruTable.h"

namespace corvane::zarq::crccache {

LruTable::LruTable(size_t capacity, size_t budget)
    : budget_(budget),
      pool_(capacity),
      chains_(capacity + 1),
      index_(Index::bucket_traits(chains_.data(), chains_.size())),
      free_(pool_.begin(), pool_.end()) {}

CrcCacheEntry* LruTable::MoveToFront(Bytes key) {
  CrcCacheEntry* entry = Find(key);
  if (entry != nullptr) used_.splice(used_.begin(), used_, used_.iterator_to(*entry));
  return entry;
}

void LruTable::Put(CacheItem item) {
  if (item.GetBytes() > budget_) {
    Remove(item.key);
  } else if (CrcCacheEntry* present = MoveToFront(item.key)) {
    bytes_ = bytes_ - present->GetBytes() + item.GetBytes();
    static_cast<CacheItem&>(*present) = std::move(item);
  } else if (!pool_.empty()) {
    if (free_.empty()) Free(used_.back());
    Link(std::move(item), used_.begin());
  }
  // The item just put stands first, and fits alone.
  while (bytes_ > budget_) Free(used_.back());
}

void LruTable::PutLast(CacheItem item) {
  if (!free_.empty() && item.GetBytes() <= GetRoom() && Find(item.key) == nullptr) Link(std::move(item), used_.end());
}

bool LruTable::Remove(Bytes key) {
  CrcCacheEntry* entry = Find(key);
  if (entry != nullptr) Free(*entry);
  return entry != nullptr;
}

CrcCacheEntry* LruTable::Find(Bytes key) {
  const auto found = index_.find(AsText(key));
  return found != index_.end() ? &*found : nullptr;
}

void LruTable::Link(CacheItem item, const UseList::iterator& before) {
  CrcCacheEntry& entry = free_.front();
  free_.pop_front();
  static_cast<CacheItem&>(entry) = std::move(item);
  bytes_ += entry.GetBytes();
  index_.insert(entry);
  used_.insert(before, entry);
}

void LruTable::Free(CrcCacheEntry& entry) {
  index_.erase(index_.iterator_to(entry));
  used_.erase(used_.iterator_to(entry));
  bytes_ -= entry.GetBytes();
  static_cast<CacheItem&>(entry) = {};
  free_.push_front(entry);
}

}  // namespace corvane::zarq::crccache
