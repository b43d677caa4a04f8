// Any bytes as the packets of two clients of the local port, each packet with a view or none, served one at a time as
// the port's workers serve them. Each record: a control byte (bit 0 the client, bit 1 a view goes along, bit 2 the
// client then leaves), the view's size and the packet's size as u16, then the packet.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "FuzzInput.h"
#include "port/LpcClient.h"

using namespace corvane;
using namespace corvane::zarq;

namespace {

// Both clients together may keep no more from one request to the next; the one request being served may use one more.
constexpr uint32_t kQuota = 1;
// Smaller than most views, so that one request is served in several calls.
constexpr size_t kScratchSize = 64;
constexpr size_t kReplySize = sizeof(PortMessageHeader) + sizeof(PortReplyData);

// Stands in for the handler, and holds the port to its side of the contract: a bucket is continued only while it is
// held, freed once, and never kept beyond the quota or past its client. The first key byte tells the answer's length.
class Handler {
 public:
  static ZarqResult Query(ZARQ_QUERY_CONTEXT* context, uint32_t, const uint8_t* key, uint32_t keyLength,
                          uint8_t** buffer, uint32_t* length, uint64_t, uint64_t* bucket) {
    Require(*length != 0 && *buffer != nullptr);
    if (*bucket == 0) {
      if (keyLength == 0 || key[0] % 16 == 0) return *length = 0, *bucket = ZARQ_NO_BUCKET, ZARQ_QUERY_TIMEOUT;
      Require(buckets_.size() <= kQuota);
      buckets_[*bucket = ++lastBucket_] = {OwnerOf(context), size_t{key[0]} * 3};
    }
    const auto held = buckets_.find(*bucket);
    Require(held != buckets_.end() && held->second.owner == OwnerOf(context));
    size_t& rest = held->second.rest;
    *length = static_cast<uint32_t>(std::min<size_t>(*length, rest));
    std::fill_n(*buffer, *length, key[0]);
    rest -= *length;
    return rest == 0 ? ZARQ_OK : ZARQ_QUERY_MORE_DATA;
  }

  static ZarqResult Free(uint64_t context, uint64_t bucket) {
    if (bucket == ZARQ_NO_BUCKET) return ZARQ_OK;
    const auto held = buckets_.find(bucket);
    Require(held != buckets_.end() && held->second.owner == context);
    buckets_.erase(held);
    return ZARQ_OK;
  }

  // The provider's context is the client's number, and becomes the table's.
  static int Get(void* client, ZarqHandlerTable* table) {
    *table = {.context = std::bit_cast<uint64_t>(client), .query = Query, .free = Free};
    ++tables_;
    return 0;
  }

  static int Put(void*, ZarqHandlerTable*) { return --tables_, 0; }

  static void RequireNothingHeldBy(uint64_t owner) {
    for (const auto& [bucket, held] : buckets_) Require(held.owner != owner);
  }

  static void RequireNothingHeld() { Require(buckets_.empty() && tables_ == 0); }
  static void RequireQuotaKept() { Require(buckets_.size() <= kQuota); }

 private:
  struct Held {
    uint64_t owner;
    size_t rest;
  };

  static uint64_t OwnerOf(ZARQ_QUERY_CONTEXT* context) { return std::bit_cast<uint64_t>(context); }

  static inline std::map<uint64_t, Held> buckets_;
  static inline uint64_t lastBucket_ = 0;
  static inline int tables_ = 0;
};

// A client's end of the connection, and the port's end with everything that serves it.
class Connection {
 public:
  Connection(uint64_t number, BucketQuota& quota)
      : number_(number), provider_({std::bit_cast<void*>(number), Handler::Get, Handler::Put}), quota_(quota) {}
  Connection(const Connection&) = delete;
  ~Connection() { Leave(); }

  // One packet, with a view of that size or none; the client leaves when the port drops it.
  void Serve(Bytes packet, std::optional<uint16_t> view) {
    if (!port_) Open();
    const int file = view ? ::memfd_create("view", MFD_CLOEXEC) : -1;
    if (file != -1) Require(::ftruncate(file, *view) == 0);
    largestView_ = std::max<size_t>(largestView_, view.value_or(0));
    Send(packet, file);
    if (file != -1) ::close(file);

    std::array<uint8_t, kScratchSize> scratch{};
    const bool stays = port_->ServeOneMessage(scratch);
    Handler::RequireQuotaKept();
    RequireWellFormedReplies();
    if (!stays) Leave();
  }

  void Leave() {
    if (!port_) return;
    port_.reset();
    ::close(std::exchange(client_, -1));
    Handler::RequireNothingHeldBy(number_);
  }

 private:
  void Open() {
    std::array<int, 2> ends{};
    const platform::NoFork noFork;
    Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends.data()) == 0);
    client_ = ends[0];
    largestView_ = 0;
    port_ = std::make_unique<LpcClient>(platform::PacketSocket(platform::Handle::Adopt(ends[1], noFork)), provider_,
                                        quota_);
  }

  void Send(Bytes packet, int file) const {
    iovec data{const_cast<uint8_t*>(packet.data()), packet.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (file != -1) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      *rights = {.cmsg_len = CMSG_LEN(sizeof(int)), .cmsg_level = SOL_SOCKET, .cmsg_type = SCM_RIGHTS};
      std::memcpy(CMSG_DATA(rights), &file, sizeof file);
    }
    Require(::sendmsg(client_, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()));
  }

  // An acceptance, or a reply of its fixed size that claims no more of the view than there can be.
  void RequireWellFormedReplies() const {
    std::array<uint8_t, kMaxPortMessageSize + 1> reply{};
    ssize_t size = 0;
    while ((size = ::recv(client_, reply.data(), reply.size(), MSG_DONTWAIT)) > 0) {
      const auto header = LoadUnaligned<PortMessageHeader>(reply.data());
      if (header.type == PortMessageType::Accepted) {
        Require(size == sizeof header);
        continue;
      }
      Require(size == kReplySize && header.totalLength == kReplySize);
      const auto answer = LoadUnaligned<PortReplyData>(&reply[sizeof header]);
      Require(answer.version == 1 && answer.length <= largestView_);
      Require(answer.length == 0 || answer.result == ZARQ_OK || answer.result == ZARQ_QUERY_MORE_DATA);
    }
  }

  const uint64_t number_;
  HandlerProvider provider_;
  BucketQuota& quota_;
  int client_ = -1;
  size_t largestView_ = 0;  // of those sent since it connected
  std::unique_ptr<LpcClient> port_;
};

template <class T>
std::optional<T> Take(Bytes& input) {
  if (input.size() < sizeof(T)) return std::nullopt;
  const auto value = LoadUnaligned<T>(input.data());
  input = input.subspan(sizeof(T));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BucketQuota quota(kQuota);
  {
    std::array<Connection, 2> connections{Connection(1, quota), Connection(2, quota)};
    Bytes input(data, size);
    while (input.size() >= 5) {
      const auto control = *Take<uint8_t>(input);
      const auto view = *Take<uint16_t>(input);
      const auto length = std::min<size_t>(*Take<uint16_t>(input), input.size());
      Connection& connection = connections[control & 1];
      connection.Serve(input.first(length), (control & 2) != 0 ? std::optional(view) : std::nullopt);
      if ((control & 4) != 0) connection.Leave();
      input = input.subspan(length);
    }
  }
  Handler::RequireNothingHeld();
  Require(quota.TryTake());  // every share has come back
  return 0;
}
