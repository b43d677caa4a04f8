#include "pattern/CategorySlots.h"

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

void CategorySlots::Clear() {
  slots_.assign(2, kUnused);
  taken_ = {};
  hash_ = Hash(0, 2);
  ready_ = false;
}

void CategorySlots::Reset(const Hash& hash) {
  const size_t slotCount = size_t{1} << (64 - hash.shift);
  slots_.assign(slotCount, {});
  taken_.assign(slotCount, false);
  hash_ = hash;
}

void CategorySlots::FillFree(CategoryRank first) {
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!taken_[slot]) slots_[slot] = SlotFor(first, 0);
  }
}

}  // namespace corvane::zarq
