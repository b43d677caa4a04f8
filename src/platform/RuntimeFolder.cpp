#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

constexpr mode_t kRootFolderMode = 0755;
constexpr mode_t kUserFolderMode = 0700;
// Readable by others, the file could be locked by them: a lock needs no more than an opening.
constexpr mode_t kLockFileMode = 0600;

// The descriptors that a forked child closes, or 0.
std::array<std::atomic<int>, 8> g_ParentOnly;

void ReplaceParentOnly(int old, int descriptor) {
  for (std::atomic<int>& slot : g_ParentOnly) {
    if (int expected = old; slot.compare_exchange_strong(expected, descriptor)) return;
  }
}

void CloseParentOnlyInChild() {
  for (std::atomic<int>& slot : g_ParentOnly) {
    if (const int descriptor = slot.exchange(0); descriptor != 0) ::close(descriptor);
  }
}

std::error_code Refuse(std::error_code error, std::string* reason, const Path& path, std::string_view why) {
  if (reason != nullptr) *reason = path.native() + ' ' + std::string(why);
  return error;
}

std::error_code Refuse(int error, std::string* reason, const Path& path, std::string_view why) {
  return Refuse(std::error_code(error, std::generic_category()), reason, path, why);
}

}  // namespace

Path RuntimeFolderPath() {
  const uid_t user = ::geteuid();
  if (user == 0) return "/run/zarq";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return Path(runtime) / "zarq";
  }
  return "/tmp/zarq-" + std::to_string(user);
}

// The checks are made on what was opened, not on the path, which another may change in between.
std::error_code RuntimeFolder::Open(std::string* reason) {
  const Path path = RuntimeFolderPath();
  const uid_t user = ::geteuid();
  // The mask of the process can only take permissions away.
  ::mkdir(path.c_str(), user == 0 ? kRootFolderMode : kUserFolderMode);
  Handle folder(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.Get(), &status) != 0) {
    const std::error_code error = LastError();
    return Refuse(error, reason, path, "cannot be opened: " + error.message());
  }
  if (S_ISLNK(status.st_mode)) return Refuse(ELOOP, reason, path, "is a link");
  if (!S_ISDIR(status.st_mode)) return Refuse(ENOTDIR, reason, path, "is not a folder");
  if (status.st_uid != user && status.st_uid != 0) {
    return Refuse(EPERM, reason, path, "belongs to user " + std::to_string(status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(EPERM, reason, path, "may be written by others");
  folder_ = std::move(folder);
  return {};
}

std::string RuntimeFolder::PathOf(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(folder_.Get()) + '/' + std::string(name);
}

void ParentOnlyHandle::Hold(Handle handle) {
  [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, CloseParentOnlyInChild);
  Close();
  handle_ = std::move(handle);
  ReplaceParentOnly(0, handle_.Get());
}

void ParentOnlyHandle::Close() {
  if (!handle_) return;
  ReplaceParentOnly(handle_.Get(), 0);
  handle_.Close();
}

// A lock of the whole file, as flock takes it, belongs to the opening: a second opening in this process, as a second
// copy of the library makes, is refused like another process. A lock of POSIX records would let that copy in, and would
// be lost when the host closed any descriptor of the file. The opening is shared with a forked child, which therefore
// closes its copy at once, as it would keep the lock alive past its parent otherwise.
std::error_code NameLock::Claim(std::string_view name, std::string& reason) {
  RuntimeFolder folder;
  if (const std::error_code error = folder.Open(&reason)) return error;
  const Path path = RuntimeFolderPath() / name;
  const std::string file(name);
  Handle lock(RetryInterrupted([&] {
    return ::openat(folder.GetHandle().Get(), file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    kLockFileMode);
  }));
  if (!lock) {
    const std::error_code error = LastError();
    return Refuse(error, &reason, path, "cannot be opened: " + error.message());
  }
  lock_.Hold(std::move(lock));
  if (::flock(lock_.Get().Get(), LOCK_EX | LOCK_NB) != 0) {
    const std::error_code error = LastError();
    lock_.Close();
    return Refuse(error, &reason, path, "is held by another handler of this user");
  }
  return {};
}

}  // namespace corvane::platform
