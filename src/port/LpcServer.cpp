/*
 * Runs the port on a pool of workers that wait on one poller, which names the listener or a client
 * by tag. The listener's tag makes a worker accept a connection and enter it in the client table
 * under a new tag; a client's tag makes it look the client up and serve one message. The table is
 * shared under clientsLock_. A stop ends the workers first, then closes the listener and drops the
 * clients.
 */
#include "port/LpcServer.h"

#include <algorithm>
#include <list>
#include <unordered_map>

#include "platform/Process.h"
#include "platform/Thread.h"
#include "support/Exception.h"

namespace corvane::zarq {
namespace {

constexpr uint32_t kMaxThreadCount = 50;
constexpr Milliseconds kStopBudget(30720);
constexpr Milliseconds kPauseAfterFailedAccept(20);
constexpr size_t kScratchSize = size_t{64} * 1024;
constexpr uint64_t kListenerTag = 1;
// A client takes two handles, and half of them all are left to the host.
constexpr uint64_t kHandlesPerClientAllowed = 4;

int Fail(LpcServerError error) {
  platform::SetLastError(static_cast<int>(error));
  return -1;
}

// The clients by tag, in the order in which they were last heard from: a packet, or the connection itself.
class ClientTable {
 public:
  size_t Size() const { return byTag_.size(); }

  void Add(uint64_t tag, std::shared_ptr<LpcClient> client) {
    order_.emplace_back(tag, std::move(client));
    byTag_.emplace(tag, std::prev(order_.end()));
  }

  // Counts as hearing from it.
  std::shared_ptr<LpcClient> Find(uint64_t tag) {
    const auto found = byTag_.find(tag);
    if (found == byTag_.end()) return nullptr;
    // Moves the node without copying it, so the iterator in the map stays valid: from 2, 3, 4,
    // finding 2 leaves 3, 4, 2, and 3 is next to give way.
    order_.splice(order_.end(), order_, found->second);
    return found->second->second;
  }

  void Remove(uint64_t tag) {
    const auto found = byTag_.find(tag);
    if (found == byTag_.end()) return;
    // The list entry goes first, as the map entry holds the iterator that leads to it.
    order_.erase(found->second);
    byTag_.erase(found);
  }

  // The table must not be empty.
  void RemoveSilentLongest() { Remove(order_.front().first); }

  void Clear() {
    byTag_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<std::pair<uint64_t, std::shared_ptr<LpcClient>>>;
  Order order_;
  std::unordered_map<uint64_t, Order::iterator> byTag_;
};

}  // namespace

class LpcServerContext : public std::enable_shared_from_this<LpcServerContext> {
 public:
  LpcServerContext(const LpcServerCallbacks& callbacks, uint32_t threadCount, uint32_t bucketLimit)
      : provider_(callbacks), quota_(bucketLimit), threadCount_(threadCount) {}

  bool CreateServerPort() {
    return !poller_.Create() && !listener_.Listen(MakePortName()) &&
           !poller_.Watch(listener_.GetHandle(), kListenerTag);
  }

  bool StartWorkers() {
    // The event is manual-reset and stays set after a stop; a worker that found it set would
    // return at once.
    stopping_.Reset();
    exception::Contain("ZARQ_StartServer", [this] {
      workers_.reserve(threadCount_);
      while (workers_.size() < threadCount_)
        workers_.emplace_back([self = shared_from_this()] { self->LpcWorkerThread(); });
    });
    return !workers_.empty();
  }

  void StopWorkers(Milliseconds budget) {
    // Set before the interrupt, so that a woken worker finds it set and leaves.
    stopping_.Set();
    poller_.Interrupt();
    // One deadline for all workers together: what the first uses up, the next no longer has.
    const platform::Deadline deadline(budget);
    for (platform::Thread& worker : workers_) {
      // Only the last error matters here; the -1 is dropped, and the stop goes on.
      if (!worker.Join(deadline.Left())) Fail(LpcServerError::WorkerGivenUp);
    }
    workers_.clear();
  }

  void Stop() {
    StopWorkers(kStopBudget);
    listener_.Close();
    const LockGuard lock(clientsLock_);
    clients_.Clear();
  }

 private:
  // A socket is watched again only when its message has been served, so a client has at most one worker, its messages
  // keep their order, and one that floods takes turns with the others.
  void LpcWorkerThread() {
    // One buffer for each worker, so answers served at once do not mix; a larger view is filled in
    // several queries.
    ByteVector scratch(kScratchSize);
    while (const std::optional<uint64_t> tag = poller_.Wait()) {
      if (stopping_.IsSet()) return;
      if (*tag == kListenerTag) {
        exception::Contain("LpcWorkerThread", [this] { AcceptClient(); });
        poller_.WatchAgain(listener_.GetHandle(), kListenerTag);
      } else if (const std::shared_ptr<LpcClient> client = FindClient(*tag)) {
        // Stays false when serving throws, so that client is dropped.
        bool stays = false;
        exception::Contain("LpcWorkerThread", [&] { stays = client->ServeOneMessage(scratch); });
        if (!stays || poller_.WatchAgain(client->GetHandle(), *tag)) OnPortClosed(*tag);
      }
    }
  }

  void AcceptClient() {
    std::error_code error;
    std::optional<platform::PacketSocket> socket = listener_.Accept(error);
    // Out of descriptors, the connection stays queued, and would keep a worker spinning.
    if (error) stopping_.Wait(kPauseAfterFailedAccept);
    if (!socket || !socket->IsPeerSameUserOrRoot()) return;

    const auto client = std::make_shared<LpcClient>(std::move(*socket), provider_, quota_);
    const LockGuard lock(clientsLock_);
    if (!MakeRoom()) return;
    // Entered before it is watched, with the lock held throughout: a worker that hears from the
    // client at once waits in FindClient until the entry stands or is gone again.
    clients_.Add(++lastTag_, client);
    if (poller_.Watch(client->GetHandle(), lastTag_)) clients_.Remove(lastTag_);
  }

  // At the limit, the clients that have been silent longest give way, so that none can lock the others out.
  bool MakeRoom() ZARQ_REQUIRES(clientsLock_) {
    // 1024 handles allow 256 clients: at 256 one goes before the next is added. Fewer than 4
    // handles give 0, which empties the table and refuses the newcomer.
    const uint64_t limit = platform::MaxOpenHandles() / kHandlesPerClientAllowed;
    while (clients_.Size() >= limit && clients_.Size() != 0) clients_.RemoveSilentLongest();
    return limit != 0;
  }

  // The shared pointer keeps the client alive while it is served, even if MakeRoom removes it
  // meanwhile.
  std::shared_ptr<LpcClient> FindClient(uint64_t tag) {
    const LockGuard lock(clientsLock_);
    return clients_.Find(tag);
  }

  void OnPortClosed(uint64_t tag) {
    const LockGuard lock(clientsLock_);
    clients_.Remove(tag);
  }

  // This and quota_ must stay declared before clients_, so that they are destroyed after it: a
  // client's destructor still uses both.
  HandlerProvider provider_;
  BucketQuota quota_;
  const uint32_t threadCount_;
  platform::Poller poller_;
  platform::PacketListener listener_;
  platform::Event stopping_{platform::Event::kManualReset};
  std::vector<platform::Thread> workers_;

  FlaggedCriticalSection clientsLock_;
  ClientTable clients_ ZARQ_GUARDED_BY(clientsLock_);
  // Counted up before use, so the first client gets 2 and none gets the listener's tag.
  uint64_t lastTag_ ZARQ_GUARDED_BY(clientsLock_) = kListenerTag;
};

int ZARQ_InitializeServer(LpcServerPtr& context, const LpcServerCallbacks& callbacks, uint32_t threadCount,
                          uint32_t bucketLimit) {
  context = nullptr;
  if (threadCount == 0) return Fail(LpcServerError::InvalidParameter);
  try {
    context = std::make_shared<LpcServerContext>(callbacks, std::min(threadCount, kMaxThreadCount), bucketLimit);
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(LpcServerError::OutOfMemory);
  }
}

int ZARQ_StartServer(const LpcServerPtr& context) {
  if (!context) return Fail(LpcServerError::InvalidParameter);
  if (!context->CreateServerPort()) return Fail(LpcServerError::CannotCreatePort);
  return context->StartWorkers() ? 0 : -1;
}

int ZARQ_StopServer(const LpcServerPtr& context) {
  if (!context) return Fail(LpcServerError::InvalidParameter);
  context->Stop();
  return 0;
}

void StopServerWorkers(const LpcServerPtr& context, Milliseconds budget) {
  if (context) context->StopWorkers(budget);
}

int ZARQ_UninitializeServer(LpcServerPtr& context) {
  if (!context) return Fail(LpcServerError::InvalidParameter);
  context = nullptr;
  return 0;
}

}  // namespace corvane::zarq
