#include "support/ReadSection.h"

#include <deque>
#include <vector>

#include "support/NoDestructor.h"

namespace corvane {
namespace {

// Slots are never freed: a writer may look at one while its thread ends. A slot is reused by a later thread.
struct Registry {
  FlaggedCriticalSection lock;
  std::deque<ReaderSlot> slots ZARQ_GUARDED_BY(lock);
  std::vector<std::shared_ptr<const void>> retired ZARQ_GUARDED_BY(lock);
};
NoDestructor<Registry> g_Registry;

// Gives the slot back when its thread ends.
struct SlotOwner {
  ~SlotOwner() {
    if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
    detail::t_OwnSlot = nullptr;
  }
  ReaderSlot* slot = nullptr;
};

bool IsHeld(const void* object) ZARQ_REQUIRES(g_Registry->lock) {
  for (const ReaderSlot& slot : g_Registry->slots) {
    for (const std::atomic<const void*>& held : slot.held) {
      if (held.load(std::memory_order_acquire) == object) return true;
    }
  }
  return false;
}

}  // namespace

ReaderSlot& detail::TakeSlot() {
  static thread_local SlotOwner owner;
  if (owner.slot == nullptr) {
    detail::g_ReadersFence.store(!platform::HasProcessBarrier(), std::memory_order_relaxed);
    const LockGuard lock(g_Registry->lock);
    for (ReaderSlot& slot : g_Registry->slots) {
      if (!slot.taken.load(std::memory_order_acquire)) {
        owner.slot = &slot;
        break;
      }
    }
    if (owner.slot == nullptr) owner.slot = &g_Registry->slots.emplace_back();
    owner.slot->taken.store(true, std::memory_order_relaxed);
  }
  t_OwnSlot = owner.slot;
  return *owner.slot;
}

void RetireWhenUnread(std::shared_ptr<const void> object) {
  if (!object) return;
  // After the barrier, every mark that a reader made before it shows, and a reader that marks it later sees that it
  // has been unpublished.
  platform::ProcessBarrier();
  // Sections last less than a microsecond, unless their thread is stopped.
  constexpr int kSpins = 4096;
  const LockGuard lock(g_Registry->lock);
  for (int i = 0; i < kSpins && IsHeld(object.get()); ++i) platform::RelaxProcessor();
  if (IsHeld(object.get())) g_Registry->retired.push_back(std::move(object));
}

bool CollectRetired() {
  // The objects go after the lock: their destructors may retire others.
  std::vector<std::shared_ptr<const void>> unread;
  const LockGuard lock(g_Registry->lock);
  std::vector<std::shared_ptr<const void>>& retired = g_Registry->retired;
  for (auto object = retired.begin(); object != retired.end();) {
    if (IsHeld(object->get())) {
      ++object;
    } else {
      unread.push_back(std::move(*object));
      object = retired.erase(object);
    }
  }
  return retired.empty();
}

}  // namespace corvane
