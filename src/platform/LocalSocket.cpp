#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <deque>

#include "platform/Mutex.h"
#include "platform/Posix.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace corvane::platform {
namespace {

constexpr uint64_t kInterruptionTag = 0;
constexpr size_t kMaxAttachments = 253;  // The system's own limit for one packet.

// Only its user may connect, whatever the mask of the process. Nobody can before it listens.
constexpr mode_t kSocketMode = 0600;
// What clients have sent and that waits for the closer. Beyond, the thread that took it closes it.
constexpr size_t kMaxClosesWaiting = 1024;

// A socket that a client sent can be set to linger when closed, for as long as the client likes, and the last closing
// of another file takes as long as its file system likes. So what a client sends is closed on one thread of its own,
// after a socket among it has been told not to linger: it costs one thread however much arrives, and no thread of the
// port waits for it. Never destroyed: a connection may still close while the process exits.
class Closer {
 public:
  static Closer& Instance() {
    static auto* const closer = new Closer;
    return *closer;
  }

  void Close(Handle handle) noexcept {
    const linger none{};
    ::setsockopt(handle.Get(), SOL_SOCKET, SO_LINGER, &none, sizeof none);  // fails for what is no socket
    {
      const LockGuard lock(lock_);
      if (waiting_.size() < kMaxClosesWaiting && IsRunning()) {
        waiting_.push_back(std::move(handle));
        ready_.NotifyOne();
        return;
      }
    }
    handle.CloseUnlisted();
  }

 private:
  // A fork copies the list whole. The analysis cannot follow a lock held from one handler of the fork to another.
  Closer() {
    ::pthread_atfork([]() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().lock_.lock(); },
                     []() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().lock_.unlock(); },
                     []() ZARQ_NO_THREAD_SAFETY_ANALYSIS { Instance().lock_.unlock(); });
  }

  // A forked child has no closer until it needs one.
  bool IsRunning() noexcept ZARQ_REQUIRES(lock_) {
    if (runningIn_ == CurrentProcessId()) return true;
    try {
      const Thread closer([this] { Run(); });
      runningIn_ = CurrentProcessId();
      return true;
    } catch (const std::exception& error) {
      WriteDebugOutput(error.what());
      return false;
    }
  }

  [[noreturn]] void Run() {
    while (true) {
      UniqueLock lock(lock_);
      while (waiting_.empty()) ready_.Wait(lock_);
      Handle next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.Unlock();
      next.CloseUnlisted();
    }
  }

  Mutex lock_;
  ConditionVariable ready_;
  std::deque<Handle> waiting_ ZARQ_GUARDED_BY(lock_);
  uint32_t runningIn_ ZARQ_GUARDED_BY(lock_) = 0;
};

// Every descriptor that a packet brought along. Credentials may come first, once they have been asked for.
size_t AdoptAttachments(msghdr& message, std::span<Handle> received, const NoFork& noFork) {
  size_t count = 0;
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
    for (size_t offset = 0; CMSG_LEN(offset) < control->cmsg_len; offset += sizeof(int)) {
      const int descriptor = LoadUnaligned<int>(CMSG_DATA(control) + offset);
      if (count < received.size()) {
        received[count++] = Handle::Adopt(descriptor, noFork);
      } else {
        ::close(descriptor);
      }
    }
  }
  return count;
}

// The first file sent along, if it is memory. Only files in memory have seals to report, and only they close at once:
// the others go to the closer.
File TakeAttachment(std::span<Handle> received) {
  File first;
  for (size_t index = 0; index < received.size(); ++index) {
    if (!received[index]) continue;
    if (::fcntl(received[index].Get(), F_GET_SEALS) == -1) {
      Closer::Instance().Close(std::move(received[index]));
    } else if (index == 0) {
      first = File(std::move(received[index]));
    }
  }
  return first;
}

// A packet and the first memory file that it carries. What it carries is the library's before any fork could copy it.
std::pair<ssize_t, File> ReceivePacket(const Handle& socket, MutableBytes buffer) {
  iovec data{buffer.data(), buffer.size()};
  // Room for all: the system closes what does not fit on this thread.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMaxAttachments * sizeof(int))> control;
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  std::array<Handle, kMaxAttachments> received;
  ssize_t size = -1;
  int error = 0;
  size_t count = 0;
  {
    const NoFork noFork;
    size = ::recvmsg(socket.Get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    error = errno;
    if (size >= 0) count = AdoptAttachments(message, received, noFork);
  }
  if (size < 0) {
    SetLastError(error);
    return {size, File()};
  }
  return {size, TakeAttachment(std::span(received).first(count))};
}

// An empty packet reads like the end of the connection, but only a packet comes with its sender's credentials.
bool HasUnreadPacket(const Handle& socket) {
  const int yes = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_PASSCRED, &yes, sizeof yes);
  msghdr message{};
  return ::recvmsg(socket.Get(), &message, MSG_PEEK | MSG_DONTWAIT) == -1 || (message.msg_flags & MSG_CTRUNC) != 0;
}

std::error_code Control(const Handle& poll, int operation, const Handle& watched, uint32_t events, uint64_t tag) {
  epoll_event event{.events = events, .data = {.u64 = tag}};
  return ErrorOf(::epoll_ctl(poll.Get(), operation, watched.Get(), &event));
}

}  // namespace

// Unread packets may carry files, which the system would close on this thread: they are taken out for the closer first,
// and a socket that is shut down gets no more.
PacketSocket::~PacketSocket() {
  if (!GetHandle()) return;
  ::shutdown(GetHandle().Get(), SHUT_RDWR);
  while (HasUnreadPacket(GetHandle()) && ReceivePacket(GetHandle(), {}).first >= 0) {
  }
}

PacketSocket::Packet PacketSocket::Receive(MutableBytes buffer) {
  auto [size, attachment] = ReceivePacket(handle_, buffer);
  if (size < 0) return {errno == EAGAIN ? Packet::kNothingYet : Packet::kClosed, 0, {}};
  return {size == 0 ? Packet::kClosed : Packet::kReceived, static_cast<size_t>(size), std::move(attachment)};
}

bool PacketSocket::Send(Bytes packet) {
  return ::send(handle_.Get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != -1;
}

bool PacketSocket::IsPeerSameUserOrRoot() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(GetHandle().Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

std::error_code PacketListener::Listen(std::string_view name) {
  if (const std::error_code error = folder_.Open()) return error;
  name_ = name;
  if (::unlinkat(folder_.GetHandle().Get(), name_.c_str(), 0) != 0 && errno != ENOENT) return LastError();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder_.PathOf(name);
  if (path.size() >= sizeof address.sun_path) return std::make_error_code(std::errc::filename_too_long);
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  Handle socket = MakeHandle([] { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  if (!socket || ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fchmodat(folder_.GetHandle().Get(), name_.c_str(), kSocketMode, 0) != 0) {
    return LastError();
  }
  socket_ = std::move(socket);
  return ErrorOf(::listen(GetHandle().Get(), SOMAXCONN));
}

// Those who are still waiting are turned away one by one, for the sake of what they may have sent.
void PacketListener::Close() {
  if (GetHandle()) {
    ::shutdown(GetHandle().Get(), SHUT_RDWR);
    std::error_code ignored;
    while (Accept(ignored)) {
    }
    ::unlinkat(folder_.GetHandle().Get(), name_.c_str(), 0);
    socket_.Close();
  }
  folder_.Close();
}

std::optional<PacketSocket> PacketListener::Accept(std::error_code& error) const {
  Handle accepted =
      MakeHandle([this] { return ::accept4(GetHandle().Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
  if (accepted) return PacketSocket(std::move(accepted));
  if (errno != EAGAIN) error = LastError();
  return std::nullopt;
}

std::error_code Poller::Create() {
  poll_ = MakeHandle([] { return ::epoll_create1(EPOLL_CLOEXEC); });
  if (!poll_) return LastError();
  interruption_ = MakeHandle([] { return ::eventfd(0, EFD_CLOEXEC); });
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
  return MakeHandle([&] { return ::socket(family, type | SOCK_CLOEXEC, protocol); }).Release();
}

int CloseUninheritedSocket(int socket) {
  const NoFork noFork;
  return Handle::Adopt(socket, noFork).Close() ? -1 : 0;
}

}  // namespace corvane::platform
