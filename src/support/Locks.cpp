#include "support/Locks.h"

#include "platform/Thread.h"

namespace corvane {

// A waiter stays away for long stretches: every look pulls the lock's cache line from the core that is using it.
// In the end it sleeps, because the holder may be a thread of lower priority that needs this very processor.
void SpinLock::LockContended() {
  constexpr int kFirstSpin = 64;
  constexpr int kLongestSpin = 4096;
  constexpr std::chrono::microseconds kNap(50);

  int spin = kFirstSpin;
  do {
    if (spin <= kLongestSpin) {
      for (int i = 0; i < spin; ++i) platform::RelaxProcessor();
      spin *= 2;
    } else {
      std::this_thread::sleep_for(kNap);
    }
  } while (!try_lock());
}

}  // namespace corvane
