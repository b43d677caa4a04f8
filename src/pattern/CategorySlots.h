#pragma once

// Where each category of a table lies in key order, found from its key in one of two slots that a hash of the key
// names.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::zarq {

// A category's key as a number that orders as the keys do: its first word in the top 32 of the 96 bits.
using CategoryRank = __uint128_t;

// A key is moved at most this many times to place another; it rarely takes more than a few. Beyond it the slots are
// filled anew with the next hash.
inline constexpr size_t kMaxCategoryMoves = 64;
// The hashes that are tried before a table's look-ups take the binary search. Of tables of random keys whose slots are
// half full, each hash fails for about one in seven.
inline constexpr size_t kCategoryHashes = 8;
// Tables of at most this many categories keep at most half their slots taken, larger ones three in eight: in a large
// table half full, the moves that place a key grow too long.
inline constexpr size_t kDenseCategories = 512;

// The slots for that many categories, a power of two.
constexpr size_t CategorySlotCount(size_t categories) {
  const size_t least = categories <= kDenseCategories ? categories * 2 : categories * 8 / 3 + 1;
  return std::bit_ceil(std::max<size_t>(least, 4));
}

// A look-up reads the two slots that the key's hash names, both always, and compares the key with each: no branch on
// what it finds, which a processor could not predict. Each key lies in one of its two slots, which holds the key and
// its index; a slot that no key takes holds the first key and its index, so that every slot answers truly. A key is
// placed by moving the one in its way to that one's other slot. Where that fails within kMaxCategoryMoves, the slots
// are filled anew with another hash; after kCategoryHashes of them the slots hold no category, and the table's look-ups
// take the binary search until it has twice as many categories.
//
// A category that joins before others moves their indices. Filling the slots anew at each would cost the square of the
// categories, so the slots are dropped instead, and filled once after the last such insertion (Rebuild).
class CategorySlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The key as the slots hold it.
  static uint64_t HeadOf(CategoryRank rank) {
    return static_cast<uint64_t>(rank >> 64) | static_cast<uint64_t>(rank >> 32) << 32;
  }
  static uint32_t TailOf(CategoryRank rank) { return static_cast<uint32_t>(rank); }

  // One of the hashes, for that many slots: odd factors, the top bits of each product depending on every bit of what it
  // multiplies.
  struct Hash {
    Hash(size_t hash, size_t slotCount);

    // The two slots of a key: `head` its first two words, the first in the low half, and `tail` its third.
    std::array<size_t, 2> SlotsOf(uint64_t head, uint32_t tail) const {
      const uint64_t mixed = head * mixer ^ tail;
      return {static_cast<size_t>(mixed * first >> shift), static_cast<size_t>(mixed * second >> shift)};
    }

    uint64_t mixer = 0;
    uint64_t first = 0;
    uint64_t second = 0;
    uint32_t shift = 64;  // 64 less the bits of a slot's number
  };

  // Whether every category lies in a slot. Otherwise Find finds none, and the caller searches the categories in order.
  bool IsReady() const { return ready_; }

  // The index of the category with that key, or kNone.
  uint32_t Find(uint64_t head, uint32_t tail) const {
    const auto [firstSlot, secondSlot] = hash_.SlotsOf(head, tail);
    const Slot& first = slots_[firstSlot];
    const Slot& second = slots_[secondSlot];
    // All ones where the slot holds another key; where both hold this one, they hold the same index. Arithmetic, for
    // the compiler would make a branch of a choice.
    const uint32_t notFirst = -static_cast<uint32_t>(((first.head ^ head) | (first.tail ^ tail)) != 0);
    const uint32_t notSecond = -static_cast<uint32_t>(((second.head ^ head) | (second.tail ^ tail)) != 0);
    return (first.index | notFirst) & (second.index | notSecond);
  }

  // After the category at `index` joined the others. `ranks[i]` is the CategoryRank of the category at i, in
  // ascending order, and `ranks.size()` their count. One that joins before others drops the slots until Rebuild.
  template <class Ranks>
  void Added(const Ranks& ranks, size_t index) {
    if (index + 1 != ranks.size() && !dropped_) {
      Clear();
      dropped_ = true;
    }
    if (dropped_) return;
    // One added at the end moves no other's index, and finds room while the slots keep their number.
    if (index > 0 && IsReady() && CategorySlotCount(ranks.size()) == slots_.size() && Place(ranks, index)) return;
    if (!IsReady() && ranks.size() < retryAt_) return;
    FillAnew(ranks);
  }

  // After categories joined before others: fills the slots anew, once for them all. Otherwise changes nothing.
  template <class Ranks>
  void Rebuild(const Ranks& ranks) {
    if (!std::exchange(dropped_, false)) return;
    FillAnew(ranks);
  }

  // How many times the slots were filled anew, each time with up to kCategoryHashes hashes: the work of the insertions.
  size_t GetFillCount() const { return fills_; }

  static constexpr size_t kSlotSize = 16;
  // The bytes of the slots.
  size_t GetSize() const { return slots_.size() * kSlotSize; }

 private:
  struct Slot {
    uint64_t head = 0;
    uint32_t tail = 0;
    uint32_t index = 0;
  };
  static_assert(sizeof(Slot) == kSlotSize);
  static constexpr Slot kUnused{0, 0, kNone};

  static Slot SlotFor(CategoryRank rank, size_t index) {
    return {HeadOf(rank), TailOf(rank), static_cast<uint32_t>(index)};
  }
  size_t SlotOf(CategoryRank rank, size_t which) const { return hash_.SlotsOf(HeadOf(rank), TailOf(rank))[which]; }

  void Clear();
  // The slots empty, for that hash.
  void Reset(const Hash& hash);
  // Each slot that no key took holds the first.
  void FillFree(CategoryRank first);

  template <class Ranks>
  void FillAnew(const Ranks& ranks) {
    ++fills_;
    const size_t slotCount = CategorySlotCount(ranks.size());
    for (size_t hash = 0; hash < kCategoryHashes; ++hash) {
      ready_ = Fill(ranks, Hash(hash, slotCount));
      if (ready_) return;
    }
    Clear();
    retryAt_ = ranks.size() * 2;
  }

  template <class Ranks>
  bool Fill(const Ranks& ranks, const Hash& hash) {
    Reset(hash);
    for (size_t index = 0; index < ranks.size(); ++index) {
      if (!Place(ranks, index)) return false;
    }
    FillFree(ranks[0]);
    return true;
  }

  // Where it fails, a key has lost its slot, and only filling them anew mends that.
  template <class Ranks>
  bool Place(const Ranks& ranks, size_t index) {
    Slot placed = SlotFor(ranks[index], index);
    size_t slot = SlotOf(ranks[index], 0);
    for (size_t move = 0; move <= kMaxCategoryMoves; ++move) {
      if (!taken_[slot]) {
        slots_[slot] = placed;
        taken_[slot] = true;
        return true;
      }
      std::swap(slots_[slot], placed);
      const CategoryRank moved = ranks[placed.index];
      slot = slot == SlotOf(moved, 0) ? SlotOf(moved, 1) : SlotOf(moved, 0);
    }
    return false;
  }

  // A power of two of them. Without categories in them, two that hold no index, so that Find needs no test first.
  std::vector<Slot> slots_ = std::vector<Slot>(2, kUnused);
  std::vector<bool> taken_;  // the slots that hold their own key
  // Its factors lie in the table, where a product by one is a single instruction that reads it.
  Hash hash_ = Hash(0, 2);
  bool ready_ = false;
  bool dropped_ = false;  // by a category that joined before others
  size_t retryAt_ = 0;    // the count of categories at which slots are tried again, after every hash failed
  size_t fills_ = 0;
};

}  // namespace corvane::zarq
