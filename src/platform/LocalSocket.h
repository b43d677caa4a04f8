#pragma once

// Sockets between processes of one machine (docs/formats.md#the-local-port). A listener's name is a file in the runtime
// folder. Nothing here blocks but Poller::Wait.

#include <optional>
#include <string_view>

#include "platform/RuntimeFolder.h"

namespace corvane::platform {

// One end of a connection that carries whole packets.
class PacketSocket {
 public:
  struct Packet {
    enum Status { kReceived, kNothingYet, kClosed };
    Status status = kClosed;
    size_t size = 0;  // as sent, which may be more than the buffer took
    File attachment;  // the first file sent along, if it is memory; any other is closed
  };

  explicit PacketSocket(Handle handle) : handle_(std::move(handle)) {}
  PacketSocket(PacketSocket&&) = default;
  ~PacketSocket();

  Packet Receive(MutableBytes buffer);
  // Fails also when the peer has left too many packets unread.
  bool Send(Bytes packet);
  bool IsPeerSameUserOrRoot() const;
  const Handle& GetHandle() const { return handle_; }

 private:
  Handle handle_;
};

// Its name is for the one process of the user that holds the user's stop event. A forked child does not keep it.
class PacketListener {
 public:
  // Takes the place of whatever bears the name in the runtime folder: it was left by a holder that has died.
  std::error_code Listen(std::string_view name);
  // Removes the name too.
  void Close();
  // `error` stays clear when there was merely nobody to accept.
  std::optional<PacketSocket> Accept(std::error_code& error) const;
  const Handle& GetHandle() const { return socket_; }

 private:
  RuntimeFolder folder_;
  std::string name_;
  Handle socket_;
};

// Hands readable sockets to waiting threads. A socket goes to one thread, and to no other until it is watched again.
class Poller {
 public:
  std::error_code Create();
  // `tag` is any number but 0.
  std::error_code Watch(const Handle& socket, uint64_t tag);
  std::error_code WatchAgain(const Handle& socket, uint64_t tag);
  // The tag of a readable socket; nothing once the poller is interrupted.
  std::optional<uint64_t> Wait();
  // Ends the present and the future waits.
  void Interrupt();

 private:
  Handle poll_;
  Handle interruption_;
};

// A network socket for libcurl, which by itself would let child processes inherit it, and place it among the standard
// descriptors. The caller owns it, and closes it with CloseUninheritedSocket, as a forked child would otherwise be left
// to disarm whatever took its number; -1 on failure.
int OpenUninheritedSocket(int family, int type, int protocol);
// 0, or -1 with errno, as close(2) answers.
int CloseUninheritedSocket(int socket);

}  // namespace corvane::platform
