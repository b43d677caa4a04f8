#pragma once

// The messages of the local port, one to a packet. docs/formats.md tells how a client uses them.

#include <array>
#include <cstdint>
#include <string>

namespace corvane::zarq {

inline constexpr size_t kMaxPortMessageSize = 256;

enum class PortMessageType : uint16_t { Request = 1, Accepted = 2, PortClosed = 5, ConnectionRequest = 10 };

struct PortMessageHeader {
  uint16_t dataLength = 0;
  uint16_t totalLength = 0;
  PortMessageType type = {};
  uint16_t dataInfoOffset = 0;  // a message with anything but 0 is ignored
  std::array<uint64_t, 2> clientId = {};
  uint32_t messageId = 0;
  uint32_t padding = 0;
  uint64_t viewSize = 0;
};

enum class ConnectionKind : uint32_t { Client = 0, StopRequest = 1 };

struct PortConnectionData {
  uint32_t unused = 0;
  ConnectionKind kind = ConnectionKind::Client;
};

// The key follows.
struct PortRequestData {
  uint32_t keyType = 0;
  uint32_t unit = 0;  // an answer comes in pieces that are multiples of it
  uint32_t keyLength = 0;
};

// Follows the header of a reply.
struct PortReplyData {
  uint32_t version = 1;
  uint32_t result = 0;  // of ZarqQuery
  uint32_t length = 0;  // of the piece at the start of the client's view
  std::array<uint8_t, 200> zeros = {};
};

static_assert(sizeof(PortMessageHeader) == 40 && sizeof(PortConnectionData) == 8 && sizeof(PortRequestData) == 12 &&
              sizeof(PortReplyData) == 212);

// The same for every process of this machine.
std::string MakePortName();

}  // namespace corvane::zarq
