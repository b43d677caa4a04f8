#include "port/LpcClient.h"

#include <algorithm>

namespace corvane::zarq {
namespace {

// What the port passes as ZarqQuery's reserved argument.
constexpr uint64_t kFromPort = 1;

}  // namespace

std::optional<ZarqHandlerTable> HandlerProvider::Get() {
  const LockGuard lock(lock_);
  ZarqHandlerTable table;
  if (callbacks_.getHandler(callbacks_.context, &table) != 0) return std::nullopt;
  return table;
}

void HandlerProvider::Put(ZarqHandlerTable& table) {
  const LockGuard lock(lock_);
  callbacks_.putHandler(callbacks_.context, &table);
}

bool BucketQuota::TryTake() {
  uint32_t held = held_;
  while (held < limit_) {
    if (held_.compare_exchange_weak(held, held + 1)) return true;
  }
  return false;
}

LpcClient::~LpcClient() {
  if (!connected_) return;
  FreeBucket();
  provider_.Put(table_);
}

bool LpcClient::ServeOneMessage(MutableBytes scratch) {
  using Packet = platform::PacketSocket::Packet;
  const LockGuard lock(serving_);
  std::array<uint8_t, kMaxPortMessageSize> message{};
  Packet packet = socket_.Receive(message);
  if (packet.status != Packet::kReceived) return packet.status == Packet::kNothingYet;
  if (packet.size < sizeof(PortMessageHeader) || packet.size > message.size()) return false;

  const auto header = LoadUnaligned<PortMessageHeader>(message.data());
  const Bytes received = Bytes(message).subspan(sizeof header, packet.size - sizeof header);
  // A message that claims more data than it carries has none.
  const Bytes data = received.first(header.dataLength <= received.size() ? header.dataLength : 0);
  if (header.dataInfoOffset != 0) return true;
  switch (header.type) {
    case PortMessageType::ConnectionRequest:
      return connected_ || OnConnectionRequest(header, data, std::move(packet.attachment));
    case PortMessageType::Request: return connected_ && OnRequest(header, data, scratch);
    case PortMessageType::PortClosed: return false;
    default: return true;
  }
}

bool LpcClient::OnConnectionRequest(const PortMessageHeader& header, Bytes data, platform::File view) {
  if (data.size() != sizeof(PortConnectionData)) return false;
  if (LoadUnaligned<PortConnectionData>(data.data()).kind != ConnectionKind::Client) return false;
  if (header.viewSize != 0) {
    std::optional<platform::File> own = view.ReopenWritableMemory();
    if (!own || own->Size().value_or(0) < header.viewSize) return false;
    view_ = std::move(*own);
    viewSize_ = static_cast<uint32_t>(std::min<uint64_t>(header.viewSize, UINT32_MAX));
  }

  const std::optional<ZarqHandlerTable> table = provider_.Get();
  if (!table) return false;
  table_ = *table;
  connected_ = true;
  return socket_.Send(
      BytesOf(PortMessageHeader{.totalLength = sizeof(PortMessageHeader), .type = PortMessageType::Accepted}));
}

bool LpcClient::OnRequest(const PortMessageHeader& header, Bytes data, MutableBytes scratch) {
  PortReplyData answer;
  answer.result = ServeRequest(data, scratch, answer.length);
  if (answer.result != ZARQ_QUERY_MORE_DATA) FreeBucket();
  if (answer.result != ZARQ_QUERY_MORE_DATA && answer.result != ZARQ_OK) answer.length = 0;

  std::array<uint8_t, sizeof header + sizeof answer> reply{};
  const PortMessageHeader replyHeader{.dataLength = sizeof answer,
                                      .totalLength = reply.size(),
                                      .type = header.type,
                                      .clientId = header.clientId,
                                      .messageId = header.messageId,
                                      .viewSize = static_cast<uint32_t>(header.viewSize)};
  std::memcpy(reply.data(), &replyHeader, sizeof replyHeader);
  std::memcpy(&reply[sizeof replyHeader], &answer, sizeof answer);
  return socket_.Send(reply);
}

// Fills the view from its start, as far as whole units go.
ZarqResult LpcClient::ServeRequest(Bytes data, MutableBytes scratch, uint32_t& delivered) {
  if (data.size() < sizeof(PortRequestData)) return ZARQ_QUERY_FAILED;
  const auto request = LoadUnaligned<PortRequestData>(data.data());
  const Bytes key = data.subspan(sizeof request);
  if (request.unit == 0 || request.unit > viewSize_ || request.keyLength > key.size()) return ZARQ_QUERY_FAILED;

  const uint32_t capacity = viewSize_ / request.unit * request.unit;
  ZarqResult result = ZARQ_QUERY_MORE_DATA;
  while (result == ZARQ_QUERY_MORE_DATA && delivered < capacity) {
    uint8_t* buffer = scratch.data();
    const auto asked = static_cast<uint32_t>(std::min<size_t>(capacity - delivered, scratch.size()));
    uint32_t length = asked;
    result = table_.query(std::bit_cast<ZARQ_QUERY_CONTEXT*>(table_.context), request.keyType, key.data(),
                          request.keyLength, &buffer, &length, kFromPort, &bucket_);
    if (result != ZARQ_OK && result != ZARQ_QUERY_MORE_DATA) break;
    // The table is trusted no further than the port's own bounds: more than asked would not fit the view, and more to
    // read with nothing delivered would never end.
    if (length > asked || (length == 0 && result == ZARQ_QUERY_MORE_DATA)) return ZARQ_QUERY_FAILED;
    if (view_.WriteAt({buffer, length}, delivered).count != length) return ZARQ_QUERY_FAILED;
    delivered += length;
  }
  return KeepsItsBucket(result) ? result : ZARQ_QUERY_TIMEOUT;
}

// An answer with more to read keeps its bucket until the next request, and counts against the quota so long. A key that
// needs no bucket, or an answer read to its end, takes no part of it. One beyond the quota gives its bucket back.
bool LpcClient::KeepsItsBucket(ZarqResult result) {
  if (result != ZARQ_QUERY_MORE_DATA || inQuota_) return true;
  if (quota_.TryTake()) return inQuota_ = true;
  FreeBucket();
  return false;
}

void LpcClient::FreeBucket() {
  if (bucket_ != 0) table_.free(table_.context, std::exchange(bucket_, 0));
  if (std::exchange(inQuota_, false)) quota_.Give();
}

}  // namespace corvane::zarq
