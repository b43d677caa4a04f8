#pragma once

// Threads that the library starts, their priority, how a stop gives up on one, and the end of a thread that a callback
// calls for.

#include <functional>
#include <memory>
#include <thread>

#include "platform/Event.h"

namespace corvane::platform {

// A thread of the library. It takes none of the host's signals, and an exception ends only the thread.
//
// One that was not joined is abandoned with its object and runs on, so `body` must own whatever it uses.
class Thread {
 public:
  enum class Priority { Normal, BelowNormal };

  // Throws std::system_error when the system has no thread to spare.
  explicit Thread(std::function<void()> body, Priority priority = Priority::Normal);
  Thread(Thread&&) = default;
  ~Thread();

  // False when the thread is still running: the time ran out, or it is the caller itself.
  bool Join(Milliseconds timeout = kForever);

 private:
  std::shared_ptr<Event> finished_ = std::make_shared<Event>(Event::kManualReset);
  std::thread thread_;
};

uint32_t CurrentThreadId();

// Called first in a `catch (...)` that code of the host's may reach: the unwinding that ends a thread, as pthread_exit
// and a cancellation make it, goes on, as the runtime aborts the process otherwise. Any other exception stays caught.
void PassThreadEnd();

// A full memory barrier on every running thread of the process at once, so that a thread that reads often may order
// its own stores and loads with the compiler alone: what it stored before the barrier is seen after ProcessBarrier
// returns, and what it loads after the barrier sees what was stored before ProcessBarrier was called.
//
// The library sets it up as it loads; where HasProcessBarrier answers false, such threads must fence themselves.
bool HasProcessBarrier();
void ProcessBarrier();

// One step of a busy wait.
inline void RelaxProcessor() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("isb");
#endif
}

}  // namespace corvane::platform
