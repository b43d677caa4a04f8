#include "pattern/CategorySlots.h"

#include <utility>

namespace corvane::zarq {
namespace {

// The factors of each hash, from a sequence whose bits look random.
uint64_t Factor(size_t hash, size_t which) {
  uint64_t mixed = (hash * 3 + which + 1) * 0x9E37'79B9'7F4A'7C15;
  mixed = (mixed ^ mixed >> 30) * 0xBF58'476D'1CE4'E5B9;
  mixed = (mixed ^ mixed >> 27) * 0x94D0'49BB'1331'11EB;
  return (mixed ^ mixed >> 31) | 1;
}

}  // namespace

CategorySlots::Hash::Hash(size_t hash, size_t slotCount)
    : mixer(Factor(hash, 0)),
      first(Factor(hash, 1)),
      second(Factor(hash, 2)),
      shift(static_cast<uint32_t>(64 - std::countr_zero(slotCount))) {}

void CategorySlots::Added(std::span<const CategoryRank> ranks, size_t index) {
  // One added at the end moves no other's index, and finds room while the slots stay three in eight full.
  const bool appended = index > 0 && index + 1 == ranks.size();
  if (appended && IsReady() && CategorySlotCount(ranks.size()) == slots_.size() && Place(ranks, index)) return;
  if (!IsReady() && ranks.size() < retryAt_) return;
  Fill(ranks);
}

void CategorySlots::Clear() {
  slots_.assign(2, kUnused);
  taken_ = {};
  hash_ = Hash(0, 2);
  ready_ = false;
}

void CategorySlots::Fill(std::span<const CategoryRank> ranks) {
  const size_t slotCount = CategorySlotCount(ranks.size());
  for (size_t hash = 0; hash < kCategoryHashes; ++hash) {
    ready_ = Fill(ranks, Hash(hash, slotCount), slotCount);
    if (ready_) return;
  }
  Clear();
  retryAt_ = ranks.size() * 2;
}

bool CategorySlots::Fill(std::span<const CategoryRank> ranks, const Hash& hash, size_t slotCount) {
  slots_.assign(slotCount, {});
  taken_.assign(slotCount, false);
  hash_ = hash;
  for (size_t index = 0; index < ranks.size(); ++index) {
    if (!Place(ranks, index)) return false;
  }
  const Slot first{HeadOf(ranks[0]), TailOf(ranks[0]), 0};
  for (size_t slot = 0; slot < slotCount; ++slot) {
    if (!taken_[slot]) slots_[slot] = first;
  }
  return true;
}

// Where it fails, a key has lost its slot, and only filling them anew mends that.
bool CategorySlots::Place(std::span<const CategoryRank> ranks, size_t index) {
  Slot placed{HeadOf(ranks[index]), TailOf(ranks[index]), static_cast<uint32_t>(index)};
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

}  // namespace corvane::zarq
