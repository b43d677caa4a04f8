#include "platform/LocalSocket.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

constexpr uint64_t kInterruptionTag = 0;

std::error_code BindAbstract(std::string_view name, Handle& bound) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = name.copy(address.sun_path + 1, sizeof address.sun_path - 1);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);

  Handle socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket || ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return LastError();
  bound = std::move(socket);
  return {};
}

// The system has already closed the descriptors that did not fit into the control buffer.
File TakeAttachment(msghdr& message) {
  const cmsghdr* control = CMSG_FIRSTHDR(&message);
  if (control == nullptr || control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) return {};
  File first;
  for (size_t offset = 0; CMSG_LEN(offset) < control->cmsg_len; offset += sizeof(int)) {
    Handle received(LoadUnaligned<int>(CMSG_DATA(control) + offset));
    if (offset == 0) first = File(std::move(received));
  }
  return first;
}

std::error_code Control(const Handle& poll, int operation, const Handle& watched, uint32_t events, uint64_t tag) {
  epoll_event event{.events = events, .data = {.u64 = tag}};
  return ErrorOf(::epoll_ctl(poll.Get(), operation, watched.Get(), &event));
}

}  // namespace

std::error_code MachineName::Claim(std::string_view name) { return BindAbstract(name, socket_); }

PacketSocket::~PacketSocket() {
  // Closing alone would not reach the peer while a forked child of the host has a copy.
  if (handle_) ::shutdown(handle_.Get(), SHUT_RDWR);
}

PacketSocket::Packet PacketSocket::Receive(MutableBytes buffer) {
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();

  const ssize_t size = ::recvmsg(handle_.Get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (size < 0) return {errno == EAGAIN ? Packet::kNothingYet : Packet::kClosed, 0, {}};
  return {size == 0 ? Packet::kClosed : Packet::kReceived, static_cast<size_t>(size), TakeAttachment(message)};
}

bool PacketSocket::Send(Bytes packet) {
  return ::send(handle_.Get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != -1;
}

bool PacketSocket::IsPeerSameUserOrRoot() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(handle_.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

std::error_code PacketListener::Listen(std::string_view name) {
  if (const auto error = BindAbstract(name, handle_)) return error;
  return ErrorOf(::listen(handle_.Get(), SOMAXCONN));
}

std::optional<PacketSocket> PacketListener::Accept(std::error_code& error) {
  Handle accepted(::accept4(handle_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (accepted) return PacketSocket(std::move(accepted));
  if (errno != EAGAIN) error = LastError();
  return std::nullopt;
}

std::error_code Poller::Create() {
  poll_ = Handle(::epoll_create1(EPOLL_CLOEXEC));
  if (!poll_) return LastError();
  interruption_ = Handle(::eventfd(0, EFD_CLOEXEC));
  if (!interruption_) return LastError();
  return Control(poll_, EPOLL_CTL_ADD, interruption_, EPOLLIN, kInterruptionTag);
}

std::error_code Poller::Watch(const Handle& socket, uint64_t tag) {
  return Control(poll_, EPOLL_CTL_ADD, socket, EPOLLIN | EPOLLONESHOT, tag);
}

std::error_code Poller::WatchAgain(const Handle& socket, uint64_t tag) {
  return Control(poll_, EPOLL_CTL_MOD, socket, EPOLLIN | EPOLLONESHOT, tag);
}

std::optional<uint64_t> Poller::Wait() {
  epoll_event event{};
  if (RetryInterrupted([&] { return ::epoll_wait(poll_.Get(), &event, 1, -1); }) != 1) return std::nullopt;
  const uint64_t tag = event.data.u64;
  if (tag == kInterruptionTag) return std::nullopt;
  return tag;
}

// Nobody ever reads the counter, so it stays readable for every waiter.
void Poller::Interrupt() { ::eventfd_write(interruption_.Get(), 1); }

int OpenUninheritedSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace corvane::platform
