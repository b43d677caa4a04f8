#pragma once

// Reads of published objects that take no lock and write no line that another thread uses, and how the writers that
// replace those objects wait for them.

#include <array>
#include <atomic>
#include <memory>

#include "platform/Thread.h"
#include "support/Locks.h"

namespace corvane {

// A thread's own marks of the objects that it reads, on a line of its own. Only its thread writes `held`.
struct alignas(kCacheLineSize) ReaderSlot {
  static constexpr size_t kMaxHeld = 2;

  std::array<std::atomic<const void*>, kMaxHeld> held{};
  std::atomic<bool> taken = false;
};

namespace detail {
// Null until the thread opens its first section, and again once it has ended. The initial-exec model of thread-locals
// would make the library fail to load into some hosts; the build asks for descriptors, which cost a call of a few
// instructions, rather than __tls_get_addr.
inline constinit thread_local ReaderSlot* t_OwnSlot = nullptr;
ReaderSlot& TakeSlot();
// Set once, before the first section opens, where the system has no process barrier.
inline constinit std::atomic<bool> g_ReadersFence = false;
}  // namespace detail

// While it lives, the objects that its thread took from publishers through it (AtomicShared::Peek) stay alive and
// unchanged. It must end before anything waits or calls out: a writer gives up on readers that keep hold (see
// WaitUntilSoleOwner). One thread, at most kMaxHeld objects.
class ReadSection {
 public:
  ReadSection() : slot_(detail::t_OwnSlot != nullptr ? *detail::t_OwnSlot : detail::TakeSlot()) {}
  // On the slot of its thread, from ExistingSlot().
  explicit ReadSection(ReaderSlot& slot) : slot_(slot) {}
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
  ~ReadSection() {
    for (size_t i = 0; i < count_; ++i) slot_.held[i].store(nullptr, std::memory_order_release);
  }

  // The slot of the calling thread, or null until it has one. Unlike taking a slot, this never throws.
  static ReaderSlot* ExistingSlot() { return detail::t_OwnSlot; }
  // Takes the calling thread's slot, unless it has one.
  static void PrepareThread() {
    if (detail::t_OwnSlot == nullptr) detail::TakeSlot();
  }

  // What `published` points to, marked as held. A writer that unpublishes an object and then looks for its marks
  // after a process barrier either finds this one, or makes the load that checks it see the change and try again.
  template <class T>
  T* Hold(const std::atomic<T*>& published) {
    std::atomic<const void*>& mark = slot_.held[count_++];
    T* object = published.load(std::memory_order_acquire);
    for (;;) {
      mark.store(object, std::memory_order_relaxed);
      if (fences_) [[unlikely]] {
        std::atomic_thread_fence(std::memory_order_seq_cst);
      } else {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      T* again = published.load(std::memory_order_acquire);
      if (again == object) return object;
      object = again;
    }
  }

 private:
  ReaderSlot& slot_;
  size_t count_ = 0;
  // Constant from before the thread's first section.
  const bool fences_ = detail::g_ReadersFence.load(std::memory_order_relaxed);
};

// For the writers. Keeps `object`, which has been unpublished, until no section holds it.
void RetireWhenUnread(std::shared_ptr<const void> object);
// Lets go of what no section holds any more. False while something is kept for a section that holds on.
bool CollectRetired();

}  // namespace corvane
