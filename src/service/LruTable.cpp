#include "service/LruTable.h"

namespace corvane::zarq::crccache {

LruTable::LruTable(size_t capacity)
    : pool_(capacity),
      chains_(capacity + 1),
      index_(Index::bucket_traits(chains_.data(), chains_.size())),
      free_(pool_.begin(), pool_.end()) {}

CacheItem* LruTable::Use(Bytes key) {
  CrcCacheEntry* entry = Find(key);
  if (entry != nullptr) used_.splice(used_.begin(), used_, used_.iterator_to(*entry));
  return entry;
}

void LruTable::Put(CacheItem item) {
  if (CacheItem* present = Use(item.key)) {
    *present = std::move(item);
  } else if (!pool_.empty()) {
    if (free_.empty()) Free(used_.back());
    Link(std::move(item), used_.begin());
  }
}

void LruTable::PutLast(CacheItem item) {
  if (!free_.empty() && Find(item.key) == nullptr) Link(std::move(item), used_.end());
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
  index_.insert(entry);
  used_.insert(before, entry);
}

void LruTable::Free(CrcCacheEntry& entry) {
  index_.erase(index_.iterator_to(entry));
  used_.erase(used_.iterator_to(entry));
  static_cast<CacheItem&>(entry) = {};
  free_.push_front(entry);
}

}  // namespace corvane::zarq::crccache
