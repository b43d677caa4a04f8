#include "platform/Thread.h"

#include <cxxabi.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "platform/Process.h"

namespace corvane::platform {
namespace {

constexpr int kBelowNormalNiceness = 5;

// A new thread inherits the mask of its creator. Faults stay open, for the host's crash handler.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t blocked;
    ::sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

void LowerOwnPriority() {
  const id_t self = CurrentThreadId();
  ::setpriority(PRIO_PROCESS, self, ::getpriority(PRIO_PROCESS, self) + kBelowNormalNiceness);
}

}  // namespace

Thread::Thread(std::function<void()> body, Priority priority) {
  const SignalsBlocked signals;
  thread_ = std::thread([body = std::move(body), priority, finished = finished_] {
    // Also when a callback of the host's ends the thread: it can then be joined.
    const std::unique_ptr<Event, void (*)(Event*)> setWhenDone(finished.get(), [](Event* done) { done->Set(); });
    if (priority == Priority::BelowNormal) LowerOwnPriority();
    try {
      body();
    } catch (...) {
      PassThreadEnd();
      WriteDebugOutput("a thread ended with an exception");
    }
  });
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

bool Thread::Join(Milliseconds timeout) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id() || !finished_->Wait(timeout)) return false;
  thread_.join();
  return true;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

void PassThreadEnd() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller handles it
  }
}

bool HasProcessBarrier() {
  static const bool registered = [] {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return registered;
}

namespace {
// Set up as the library loads: a child forked while a thread of its parent was setting it up, at that thread's first
// section of a reader, would wait for good for the end of that.
[[maybe_unused]] const bool g_ProcessBarrierSetUp = HasProcessBarrier();
}  // namespace

void ProcessBarrier() {
  if (!HasProcessBarrier() || ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace corvane::platform
