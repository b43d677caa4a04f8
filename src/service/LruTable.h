#pragma once

// The cache's table: its items by key, the least recently used going first, within the cache's bounds.

#include <boost/intrusive/list.hpp>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/Bytes.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq::crccache {

// The server knew an older pattern than this handler, or knew nothing: ask again once it has a newer one.
inline constexpr uint32_t kAsyncFlag = 1;

// Of keys and answers: ten thousand answers of a well-behaved server take a few MiB, and "cache.dat" is no larger.
inline constexpr size_t kMaxCacheBytes = size_t{64} << 20;

struct CacheItem {
  // What counts against the budget.
  size_t GetBytes() const { return key.size() + result.size(); }

  ByteVector key;  // with its type
  uint32_t flags = 0;
  ByteVector result;
};

// Each keeps the hash of its key, so that a walk of a chain compares hashes and never computes one, and links the next
// entry of its chain.
struct CrcCacheEntry : CacheItem, boost::intrusive::list_base_hook<> {
  CrcCacheEntry* nextInChain = nullptr;
  size_t hash = 0;
};

// A pool of at most `capacity` entries, found by key and ordered by use, whose items together hold at most a budget of
// bytes. An entry is made when an item first needs one and is kept for the next, so an empty table holds none. One
// thread at a time.
class LruTable {
 public:
  using UseList = boost::intrusive::list<CrcCacheEntry>;

  explicit LruTable(size_t capacity, size_t budget = kMaxCacheBytes);

  size_t GetCapacity() const { return capacity_; }
  size_t GetCount() const { return used_.size(); }
  size_t GetBytes() const { return bytes_; }
  // The bytes that one more item may take.
  size_t GetRoom() const { return budget_ - bytes_; }
  // Most recently used first.
  const UseList& GetEntries() const { return used_; }

  // Counts as a use.
  const CacheItem* Use(Bytes key) { return MoveToFront(key); }
  // The same for the typed key of a 16-byte CRC key, without making it, in two steps, so that a caller that cannot use
  // what it found leaves the order of use as it was; inlined.
  CrcCacheEntry* FindCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE> key);
  void Use(CrcCacheEntry& found) { MoveToFront(&found); }
  // Replaces the item of the same key, or else takes a free entry, or else that of the least recently used; and then
  // the least recently used go until the budget holds. An item larger than the budget only removes its key.
  void Put(CacheItem item);
  // As the least recently used, unless its key is there or the table is full, by count or by bytes.
  void PutLast(CacheItem item);

  bool Remove(Bytes key);

  // Returns how many there were.
  template <class Predicate>
  size_t RemoveIf(Predicate shouldGo) {
    const size_t before = GetCount();
    for (auto next = used_.begin(); next != used_.end();) {
      CrcCacheEntry& entry = *next++;
      if (shouldGo(static_cast<const CacheItem&>(entry))) Free(entry);
    }
    return before - GetCount();
  }

  void Clear() {
    while (!used_.empty()) Free(used_.front());
  }

 private:
  // The typed key of a 16-byte CRC key: its type follows the key's two words.
  static constexpr size_t kTypedCrcKeySize = ZARQ_CRC_KEY_SIZE + sizeof(uint32_t);
  static bool IsTyped16ByteCrcKey(Bytes key) {
    return key.size() == kTypedCrcKeySize && LoadUnaligned<uint32_t>(key.data() + ZARQ_CRC_KEY_SIZE) == ZARQ_KEY_LCRC;
  }

  // Not a defence against keys chosen to collide, which no unseeded hash is: their chains stay within the capacity.
  // Words of 8 bytes folded by multiplication spread typed keys as well as a general hash, in a fraction of its work,
  // and their low bits pick the chain. A typed CRC key, nearly every key, is hashed by its two words alone, as its
  // type is always the same. The top bit tells a typed 16-byte CRC key from any other, so that a look-up of one
  // compares only the two words of the entries of equal hash.
  struct KeyHash {
    static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15;
    static constexpr size_t kCrcKeyBit = ~(~size_t{0} >> 1);
    static uint64_t Mix(uint64_t hash, uint64_t word) { return (hash ^ word) * kMultiplier; }
    static size_t Finish(uint64_t hash) { return static_cast<size_t>(hash ^ (hash >> 32)); }
    static size_t OfCrcKey(uint64_t first, uint64_t second) {
      return Finish(Mix(Mix(kTypedCrcKeySize, first), second)) | kCrcKeyBit;
    }
    static size_t OfOther(Bytes key) {
      constexpr size_t kWord = sizeof(uint64_t);
      uint64_t hash = key.size();
      if (key.size() < kWord) {
        uint64_t word = 0;
        if (!key.empty()) std::memcpy(&word, key.data(), key.size());
        return Finish(Mix(hash, word)) & ~kCrcKeyBit;
      }
      // The last word overlaps those before it, unless the key is a whole number of words.
      for (size_t at = 0; at + kWord < key.size(); at += kWord)
        hash = Mix(hash, LoadUnaligned<uint64_t>(key.data() + at));
      return Finish(Mix(hash, LoadUnaligned<uint64_t>(key.data() + key.size() - kWord))) & ~kCrcKeyBit;
    }
    static size_t Of(Bytes key) {
      if (IsTyped16ByteCrcKey(key))
        return OfCrcKey(LoadUnaligned<uint64_t>(key.data()), LoadUnaligned<uint64_t>(key.data() + 8));
      return OfOther(key);
    }
  };
  static bool IsEqual(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    // The typed CRC key, nearly every key that the table holds, is compared without a call.
    if (a.size() == kTypedCrcKeySize) return std::memcmp(a.data(), b.data(), kTypedCrcKeySize) == 0;
    return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
  }

  // The first entry of the chain that the hash picks; each entry links the next.
  CrcCacheEntry*& ChainOf(size_t hash) { return chains_[hash & chainMask_]; }
  CrcCacheEntry* Find(Bytes key);
  CrcCacheEntry* MoveToFront(Bytes key);
  CrcCacheEntry* MoveToFront(CrcCacheEntry* entry);
  bool HasFreeEntry() const { return !free_.empty() || pool_.size() < capacity_; }
  // Keeps a chain for each entry, up to the power of two above the capacity.
  void GrowChains();
  void Link(CacheItem item, const UseList::iterator& before);
  void Free(CrcCacheEntry& entry);
  // Into its chain, and out of it.
  void Index(CrcCacheEntry& entry);
  void Unindex(const CrcCacheEntry& entry);

  const size_t capacity_;
  const size_t budget_;
  size_t bytes_ = 0;
  std::deque<CrcCacheEntry> pool_;      // grows at the back only, so that entries stay where they are
  std::vector<CrcCacheEntry*> chains_;  // a power of two of them, grown with the pool
  size_t chainMask_;                    // one less than their count
  UseList used_;
  UseList free_;
};

inline CrcCacheEntry* LruTable::Find(Bytes key) {
  const size_t hash = KeyHash::Of(key);
  for (CrcCacheEntry* entry = ChainOf(hash); entry != nullptr; entry = entry->nextInChain) {
    if (entry->hash == hash && IsEqual(entry->key, key)) return entry;
  }
  return nullptr;
}

// Out of its place and in after the list's head, which the list's own splice reaches through the first entry. The
// entry's two links are written apart, as a pair of stores side by side is compiled through a vector register, which
// takes two instructions more.
inline CrcCacheEntry* LruTable::MoveToFront(CrcCacheEntry* entry) {
  if (entry == nullptr) return entry;
  using Links = UseList::node_traits;
  const UseList::node_ptr head = used_.end().pointed_node();
  const UseList::node_ptr node = used_.iterator_to(*entry).pointed_node();
  const UseList::node_ptr first = Links::get_next(head);
  if (first == node) return entry;
  const UseList::node_ptr before = Links::get_previous(node);
  const UseList::node_ptr after = Links::get_next(node);
  Links::set_next(before, after);
  Links::set_previous(after, before);
  Links::set_next(node, first);
  Links::set_previous(first, node);
  Links::set_previous(node, head);
  Links::set_next(head, node);
  return entry;
}

inline CrcCacheEntry* LruTable::MoveToFront(Bytes key) { return MoveToFront(Find(key)); }

// An entry of the same hash holds a typed 16-byte CRC key, whose type is the same.
inline CrcCacheEntry* LruTable::FindCrcKey(std::span<const uint8_t, ZARQ_CRC_KEY_SIZE> key) {
  const auto first = LoadUnaligned<uint64_t>(key.data());
  const auto second = LoadUnaligned<uint64_t>(key.data() + 8);
  const size_t hash = KeyHash::OfCrcKey(first, second);
  for (CrcCacheEntry* entry = ChainOf(hash); entry != nullptr; entry = entry->nextInChain) {
    if (entry->hash != hash) continue;
    const uint8_t* const held = entry->key.data();
    if (LoadUnaligned<uint64_t>(held) == first && LoadUnaligned<uint64_t>(held + 8) == second) return entry;
  }
  return nullptr;
}

}  // namespace corvane::zarq::crccache
