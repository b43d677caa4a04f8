#pragma once

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace corvane::zarq::crccache {

// The server knew an older pattern than this handler, or knew nothing: ask again once it has a newer one.
inline constexpr uint32_t kAsyncFlag = 1;

struct CacheItem {
  ByteVector key;  // with its type
  uint32_t flags = 0;
  ByteVector result;
};

struct CrcCacheEntry : CacheItem, boost::intrusive::list_base_hook<>, boost::intrusive::unordered_set_base_hook<> {};

// A fixed pool of entries, found by key and ordered by use. One thread at a time.
class LruTable {
 public:
  using UseList = boost::intrusive::list<CrcCacheEntry>;

  explicit LruTable(size_t capacity);

  size_t GetCapacity() const { return pool_.size(); }
  size_t GetCount() const { return used_.size(); }
  // Most recently used first.
  const UseList& GetEntries() const { return used_; }

  // Counts as a use.
  CacheItem* Use(Bytes key);
  // Replaces the item of the same key, or else takes a free entry, or else that of the least recently used.
  void Put(CacheItem item);
  // As the least recently used, unless its key is there or the table is full.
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
  struct KeyOf {
    using type = std::string_view;
    type operator()(const CrcCacheEntry& entry) const { return AsText(entry.key); }
  };
  using Index = boost::intrusive::unordered_set<CrcCacheEntry, boost::intrusive::key_of_value<KeyOf>,
                                                boost::intrusive::hash<std::hash<std::string_view>>>;

  CrcCacheEntry* Find(Bytes key);
  void Link(CacheItem item, const UseList::iterator& before);
  void Free(CrcCacheEntry& entry);

  std::vector<CrcCacheEntry> pool_;
  std::vector<Index::bucket_type> chains_;
  Index index_;
  UseList used_;
  UseList free_;
};

}  // namespace corvane::zarq::crccache
