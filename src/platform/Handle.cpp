#include "platform/Handle.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <unordered_map>
#include <unordered_set>

#include "platform/Mutex.h"
#include "platform/Posix.h"

namespace corvane::platform {
namespace {

// Below it are the host's standard input, output and error.
constexpr int kFirstOwnDescriptor = 3;

// Moves a descriptor above the standard ones; -1, with errno, when no number is free there.
int AboveStandard(int descriptor) {
  if (descriptor < 0 || descriptor >= kFirstOwnDescriptor) return descriptor;
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
  const int error = errno;
  ::close(descriptor);
  errno = error;
  return moved;
}

// The read end of a pipe whose write end is closed: it reads as ended and can be neither written, locked, mapped,
// polled nor used as a folder. -1 when the system has none to give, and a child then closes what it must not keep.
int MakeInert() {
  std::array<int, 2> pipe{-1, -1};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return -1;
  ::close(pipe[1]);
  return AboveStandard(pipe[0]);
}

// All but the signals that the system raises on a thread for what that thread does itself, which would end the process
// if they came while blocked.
sigset_t AsynchronousSignals() {
  sigset_t signals;
  ::sigfillset(&signals);
  for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&signals, synchronous);
  return signals;
}

// Keeps the host's signal handlers off the calling thread, until RestoreSignals with what it answers. A handler that
// forks there would copy the lists half changed, or wait for the end of a NoFork or for a lock that its own thread
// holds. First called outside any handler, by the outermost NoFork.
sigset_t HoldSignals() {
  static const sigset_t asynchronous = AsynchronousSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
  return previous;
}

void RestoreSignals(const sigset_t& previous) { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

// How deep the calling thread is in NoFork. One inside another only counts once: a fork may be waiting for the outer
// one already.
thread_local int t_noForkDepth = 0;
// The signals that the calling thread blocked before its outermost NoFork.
thread_local sigset_t t_signalsBeforeNoFork;

// What a forked child must not keep of the library's: its descriptors, and the memory that it shares with others. A
// fork waits until no thread is making or closing a descriptor, so that the child finds the list whole. Never
// destroyed: descriptors may still close while the process exits.
class Inheritance {
 public:
  static Inheritance& Instance() {
    static auto* const instance = new Inheritance;
    return *instance;
  }

  // Any number of threads at once, but none across a fork.
  void Enter() {
    while (true) {
      active_.fetch_add(1);
      if (!forking_.load()) return;
      Leave();
      const LockGuard forkOver(forkLock_);
    }
  }

  void Leave() {
    active_.fetch_sub(1);
    if (forking_.load()) active_.notify_all();
  }

  void List(int descriptor) {
    const LockGuard lock(lock_);
    descriptors_.insert(descriptor);
  }
  void Unlist(int descriptor) {
    const LockGuard lock(lock_);
    descriptors_.erase(descriptor);
  }
  void ListMemory(MutableBytes memory) {
    const LockGuard lock(lock_);
    memory_[memory.data()] = memory.size();
  }
  void UnlistMemory(MutableBytes memory) {
    const LockGuard lock(lock_);
    memory_.erase(memory.data());
  }

 private:
  // The analysis cannot follow a lock held from one handler of the fork to another.
  Inheritance() : inert_(MakeInert()) {
    ::pthread_atfork([]() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().BeforeFork(); },
                     []() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().AfterFork(); },
                     []() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().AfterForkInChild(); });
  }

  // The fork lock is held from before the fork to after it, in parent and child, and no signal handler runs on the
  // forking thread meanwhile: one that forked again would wait for that lock. A handler that forks on a thread
  // inside a NoFork, which only a fault of that thread's can run there, waits for the others only.
  void BeforeFork() ZARQ_ACQUIRE(forkLock_) {
    const sigset_t signals = HoldSignals();
    forkLock_.lock();
    signalsBeforeFork_ = signals;
    forking_ = true;
    for (int active = active_.load(); active != Own(); active = active_.load()) active_.wait(active);
  }

  void AfterFork() ZARQ_RELEASE(forkLock_) {
    forking_ = false;
    const sigset_t signals = signalsBeforeFork_;
    forkLock_.unlock();
    RestoreSignals(signals);
  }

  // The child has a single thread, which may call only what is safe in a signal handler: the lists are read without
  // their lock, which the analysis cannot be told. They change only inside a NoFork, which the fork waited out, and
  // in which no handler that forks runs.
  void AfterForkInChild() ZARQ_RELEASE(forkLock_) ZARQ_NO_THREAD_SAFETY_ANALYSIS {
    for (const int descriptor : descriptors_) {
      if (inert_ < 0 || ::dup3(inert_, descriptor, O_CLOEXEC) < 0) ::close(descriptor);
    }
    // Without memory in its place, the child has none there at all.
    for (const auto& [address, size] : memory_) {
      if (::mmap(address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        ::munmap(address, size);
      }
    }
    active_ = Own();
    AfterFork();
  }

  static int Own() { return t_noForkDepth > 0 ? 1 : 0; }

  const int inert_;
  std::atomic<int> active_ = 0;
  std::atomic<bool> forking_ = false;
  // Held across a fork; it guards nothing but that sequence, and lets the threads that found a fork coming wait for
  // its end.
  Mutex forkLock_;
  sigset_t signalsBeforeFork_ ZARQ_GUARDED_BY(forkLock_){};
  Mutex lock_;
  std::unordered_set<int> descriptors_ ZARQ_GUARDED_BY(lock_);
  std::unordered_map<void*, size_t> memory_ ZARQ_GUARDED_BY(lock_);
};

}  // namespace

std::error_code LastError() { return {errno, std::generic_category()}; }

void SetLastError(int error) { errno = error; }

// The signals are held from before the thread counts as inside to after it counts as outside.
NoFork::NoFork() {
  if (t_noForkDepth == 0) {
    t_signalsBeforeNoFork = HoldSignals();
    Inheritance::Instance().Enter();
  }
  ++t_noForkDepth;
}

NoFork::~NoFork() {
  if (--t_noForkDepth > 0) return;
  Inheritance::Instance().Leave();
  RestoreSignals(t_signalsBeforeNoFork);
}

Handle Handle::Adopt(int descriptor, const NoFork& /*noFork*/) {
  descriptor = AboveStandard(descriptor);
  if (descriptor < 0) return {};
  Inheritance::Instance().List(descriptor);
  return Handle(descriptor);
}

// Unlisted and closed in one step, so that a child forked in between neither keeps it nor disarms another file that
// took its number.
std::error_code Handle::Close() {
  if (!*this) return {};
  const NoFork noFork;
  Inheritance::Instance().Unlist(value_);
  if (::close(std::exchange(value_, kNone)) != 0) return LastError();
  return {};
}

int Handle::Release() { return std::exchange(value_, kNone); }

void Handle::CloseUnlisted() {
  if (!*this) return;
  {
    const NoFork noFork;
    Inheritance::Instance().Unlist(value_);
  }
  ::close(std::exchange(value_, kNone));
}

void ListSharedMemory(MutableBytes memory, const NoFork& /*noFork*/) { Inheritance::Instance().ListMemory(memory); }

void UnlistSharedMemory(MutableBytes memory, const NoFork& /*noFork*/) { Inheritance::Instance().UnlistMemory(memory); }

}  // namespace corvane::platform
