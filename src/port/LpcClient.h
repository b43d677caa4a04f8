#pragma once

// One client of the local port (docs/formats.md#the-local-port): its view, its requests, and the table of entry points
// that serves them.

#include <optional>

#include "platform/LocalSocket.h"
#include "port/PortMessage.h"
#include "support/Locks.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The entry points that serve one client.
struct ZarqHandlerTable {
  uint64_t size = sizeof(ZarqHandlerTable);
  uint64_t context = 0;  // the first argument of both
  decltype(&ZarqQuery) query = nullptr;
  decltype(&ZarqFreeBucket) free = nullptr;
  std::array<uint64_t, 2> reserved = {};
};
static_assert(sizeof(ZarqHandlerTable) == 48);

// Where the tables come from and go back to. 0 is success.
struct LpcServerCallbacks {
  void* context = nullptr;
  int (*getHandler)(void* context, ZarqHandlerTable* table) = nullptr;
  int (*putHandler)(void* context, ZarqHandlerTable* table) = nullptr;
};

// Makes those calls one at a time.
class HandlerProvider {
 public:
  explicit HandlerProvider(const LpcServerCallbacks& callbacks) : callbacks_(callbacks) {}

  std::optional<ZarqHandlerTable> Get();
  void Put(ZarqHandlerTable& table);

 private:
  // Guards no member but the sequence of the calls, which the host's provider may not expect at once.
  FlaggedCriticalSection lock_;
  const LpcServerCallbacks callbacks_;
};

// The buckets that the port's clients hold together, so that the host always finds free ones of its own.
class BucketQuota {
 public:
  explicit BucketQuota(uint32_t limit) : limit_(limit) {}

  // False when the clients hold the limit already.
  bool TryTake();
  void Give() { --held_; }

 private:
  const uint32_t limit_;
  std::atomic<uint32_t> held_ = 0;
};

// One connection, from its first packet on. Nothing that the client does can block it. Whatever it holds goes with it.
class LpcClient {
 public:
  // `provider` and `quota` must outlive the client.
  LpcClient(platform::PacketSocket socket, HandlerProvider& provider, BucketQuota& quota)
      : socket_(std::move(socket)), provider_(provider), quota_(quota) {}
  ~LpcClient();

  const platform::Handle& GetHandle() const { return socket_.GetHandle(); }

  // Serves the message that is waiting, if any; answers pass through `scratch`. False when the client is to be dropped.
  bool ServeOneMessage(MutableBytes scratch);

 private:
  bool OnConnectionRequest(const PortMessageHeader& header, Bytes data, platform::File view) ZARQ_REQUIRES(serving_);
  bool OnRequest(const PortMessageHeader& header, Bytes data, MutableBytes scratch) ZARQ_REQUIRES(serving_);
  // Out-parameters of this folder report: `delivered` grows by each piece written to the view, also when a later one
  // fails, so that the reply says how much the client may read.
  ZarqResult ServeRequest(Bytes data, MutableBytes scratch, uint32_t& delivered) ZARQ_REQUIRES(serving_);
  bool KeepsItsBucket(ZarqResult result) ZARQ_REQUIRES(serving_);
  void FreeBucket() ZARQ_REQUIRES(serving_);

  // One message at a time.
  Mutex serving_;
  platform::PacketSocket socket_;
  HandlerProvider& provider_;
  BucketQuota& quota_;
  std::atomic<bool> connected_ = false;
  ZarqHandlerTable table_ ZARQ_GUARDED_BY(serving_);
  // Written to as a file, never mapped: memory that its owner shrinks would fault the host.
  platform::File view_ ZARQ_GUARDED_BY(serving_);
  uint32_t viewSize_ ZARQ_GUARDED_BY(serving_) = 0;
  uint64_t bucket_ ZARQ_GUARDED_BY(serving_) = 0;   // of an answer that is not yet read to its end
  bool inQuota_ ZARQ_GUARDED_BY(serving_) = false;  // while bucket_ is kept from one request to the next
};

}  // namespace corvane::zarq
