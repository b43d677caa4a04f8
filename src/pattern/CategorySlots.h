#pragma once

// Where each category of a table lies in key order, found from its key in one of two slots that a hash of the key
// names.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::zarq {

// A category's key as a number that orders as the keys do: its first word in the top 32 of the 96 bits.
using CategoryRank = __uint128_t;

// A key is moved at most this many times to place another: with slots three in eight full or less, it rarely takes more
// than a few. Beyond it the slots are filled anew with the next hash.
inline constexpr size_t kMaxCategoryMoves = 64;
// The hashes that are tried before a table's look-ups take the binary search.
inline constexpr size_t kCategoryHashes = 4;

// The slots for that many categories, a power of two: at most three in eight of them taken.
constexpr size_t CategorySlotCount(size_t categories) {
  return std::bit_ceil(std::max<size_t>(categories * 8 / 3 + 1, 4));
}

// A look-up reads the two slots that the key's hash names, both always, and compares the key with each: no branch on
// what it finds, which a processor could not predict. Each key lies in one of its two slots, which holds the key and
// its index; a slot that no key takes holds the first key and its index, so that every slot answers truly. A key is
// placed by moving the one in its way to that one's other slot. Where that fails within kMaxCategoryMoves, the slots
// are filled anew with another hash; after kCategoryHashes of them the slots hold no category, and the table's look-ups
// take the binary search until it has twice as many categories.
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
    Hash() = default;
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

  // Whether every category lies in a slot. Otherwise Find finds none, and the caller searches the ranks.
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

  // After the category of `ranks[index]` joined the others: `ranks` ascend.
  void Added(std::span<const CategoryRank> ranks, size_t index);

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

  void Clear();
  void Fill(std::span<const CategoryRank> ranks);
  bool Fill(std::span<const CategoryRank> ranks, const Hash& hash, size_t slotCount);
  bool Place(std::span<const CategoryRank> ranks, size_t index);
  size_t SlotOf(CategoryRank rank, size_t which) const { return hash_.SlotsOf(HeadOf(rank), TailOf(rank))[which]; }

  // A power of two of them. Without categories in them, two that hold no index, so that Find needs no test first.
  std::vector<Slot> slots_ = std::vector<Slot>(2, kUnused);
  std::vector<bool> taken_;  // the slots that hold their own key
  // Its factors lie in the table, where a product by one is a single instruction that reads it.
  Hash hash_ = Hash(0, 2);
  bool ready_ = false;
  size_t retryAt_ = 0;  // the count of categories at which slots are tried again, after every hash failed
};

}  // namespace corvane::zarq
