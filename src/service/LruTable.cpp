/*
 * Stores items in pooled entries, each of which is on either the used or the free list. Link and
 * Free move an entry between the two, and keep the hash chains and the byte total in step with the
 * used list. Put makes room by freeing from the back of that list, where the least recently used
 * stand.
 */
#include "service/LruTable.h"

#include <bit>
#include <cstring>

namespace corvane::zarq::crccache {
namespace {

// The chains of a table that holds few items; they double as the entries grow. Their counts are powers of two, so that
// a hash picks its chain by its low bits.
constexpr size_t kFirstChains = 64;

// Strictly above the capacity: 63 gives 64 chains, 64 gives 128, and 0 still gives one.
size_t MostChains(size_t capacity) { return std::bit_ceil(capacity + 1); }

}  // namespace

LruTable::LruTable(size_t capacity, size_t budget)
    : capacity_(capacity),
      budget_(budget),
      chains_(std::min(MostChains(capacity), kFirstChains)),
      chainMask_(chains_.size() - 1) {}

void LruTable::Put(CacheItem item) {
  if (item.GetBytes() > budget_) {
    Remove(item.key);
  } else if (CrcCacheEntry* present = MoveToFront(item.key)) {
    // The key is equal, so the entry's hash and chain still hold and only the byte total changes.
    bytes_ = bytes_ - present->GetBytes() + item.GetBytes();
    static_cast<CacheItem&>(*present) = std::move(item);
  } else if (capacity_ != 0) {
    // With no free entry and a capacity above zero, every pooled entry is in use, so there is a
    // last one.
    if (!HasFreeEntry()) Free(used_.back());
    Link(std::move(item), used_.begin());
  }
  // The item just put stands first, and fits alone.
  while (bytes_ > budget_) Free(used_.back());
}

void LruTable::PutLast(CacheItem item) {
  if (HasFreeEntry() && item.GetBytes() <= GetRoom() && Find(item.key) == nullptr) Link(std::move(item), used_.end());
}

bool LruTable::Remove(Bytes key) {
  CrcCacheEntry* entry = Find(key);
  if (entry != nullptr) Free(*entry);
  return entry != nullptr;
}

void LruTable::GrowChains() {
  // With 64 chains, the 65th entry doubles them to 128.
  if (pool_.size() < chains_.size() || chains_.size() >= MostChains(capacity_)) return;
  std::vector<CrcCacheEntry*> chains(chains_.size() * 2);
  chains_.swap(chains);
  chainMask_ = chains_.size() - 1;
  // Link calls this only when no entry is free, so the used list covers the whole pool.
  for (CrcCacheEntry& entry : used_) Index(entry);
}

void LruTable::Index(CrcCacheEntry& entry) {
  CrcCacheEntry*& first = ChainOf(entry.hash);
  entry.nextInChain = first;
  first = &entry;
}

void LruTable::Unindex(const CrcCacheEntry& entry) {
  // Walks the links themselves, so the first entry needs no special case; the entry must be in its
  // chain, as nothing else ends the walk.
  CrcCacheEntry** link = &ChainOf(entry.hash);
  while (*link != &entry) link = &(*link)->nextInChain;
  *link = entry.nextInChain;
}

void LruTable::Link(CacheItem item, const UseList::iterator& before) {
  if (free_.empty()) {
    GrowChains();
    free_.push_front(pool_.emplace_back());
  }
  CrcCacheEntry& entry = free_.front();
  free_.pop_front();
  static_cast<CacheItem&>(entry) = std::move(item);
  entry.hash = KeyHash::Of(entry.key);
  bytes_ += entry.GetBytes();
  Index(entry);
  used_.insert(before, entry);
}

void LruTable::Free(CrcCacheEntry& entry) {
  Unindex(entry);
  used_.erase(used_.iterator_to(entry));
  // Before the item is emptied, after which its size would read as zero.
  bytes_ -= entry.GetBytes();
  static_cast<CacheItem&>(entry) = {};
  free_.push_front(entry);
}

}  // namespace corvane::zarq::crccache
