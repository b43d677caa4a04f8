#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

constexpr mode_t kRootFolderMode = 0755;
constexpr mode_t kUserFolderMode = 0700;
// Readable by others, the file could be locked by them: a lock needs no more than an opening.
constexpr mode_t kLockFileMode = 0600;
// What mkdtemp replaces with characters of its choice.
constexpr std::string_view kUniqueSuffix = "XXXXXX";

// The descriptors that a forked child closes. Never destroyed: connections may still close while the process exits.
struct ParentOnlyDescriptors {
  std::mutex lock;
  std::unordered_set<int> descriptors;
};

ParentOnlyDescriptors& ParentOnly() {
  static auto* const parentOnly = new ParentOnlyDescriptors;
  return *parentOnly;
}

// A fork waits until no thread changes the set, so that the child finds it whole.
void LockParentOnly() { ParentOnly().lock.lock(); }
void UnlockParentOnly() { ParentOnly().lock.unlock(); }

void CloseParentOnlyInChild() {
  ParentOnlyDescriptors& parentOnly = ParentOnly();
  for (const int descriptor : parentOnly.descriptors) ::close(descriptor);
  parentOnly.descriptors.clear();
  parentOnly.lock.unlock();
}

std::error_code Refuse(std::error_code error, std::string* reason, const Path& path, std::string_view why) {
  if (reason != nullptr) *reason = path.native() + ' ' + std::string(why);
  return error;
}

std::error_code Refuse(int error, std::string* reason, const Path& path, std::string_view why) {
  return Refuse(std::error_code(error, std::generic_category()), reason, path, why);
}

bool IsSameFile(const Handle& one, const Handle& other) {
  struct stat first {};
  struct stat second {};
  return one && other && ::fstat(one.Get(), &first) == 0 && ::fstat(other.Get(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The first folder of this user's own whose name is `taken` with a unique suffix, or else a new one. Others may make
// such names too, but cannot foresee the one that is made.
std::error_code OpenUniqueFolder(const Path& taken, Handle& folder, Path& place) {
  const std::string prefix = taken.filename().native() + '.';
  const Path parent = taken.has_parent_path() ? taken.parent_path() : Path(".");
  std::error_code walk;
  for (std::filesystem::directory_iterator entry(parent, walk), end; !walk && entry != end; entry.increment(walk)) {
    const std::string name = entry->path().filename();
    if (name.size() == prefix.size() + kUniqueSuffix.size() && name.starts_with(prefix) &&
        !OpenOwnFolder(entry->path(), folder)) {
      return place = entry->path(), std::error_code();
    }
  }
  std::string unique = taken.native() + '.' + std::string(kUniqueSuffix);
  if (::mkdtemp(unique.data()) == nullptr) return LastError();
  place = unique;
  return OpenOwnFolder(place, folder);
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
std::error_code OpenOwnFolder(const Path& path, Handle& folder, std::string* reason) {
  Handle opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!opened || ::fstat(opened.Get(), &status) != 0) {
    const std::error_code error = LastError();
    return Refuse(error, reason, path, "cannot be opened: " + error.message());
  }
  if (S_ISLNK(status.st_mode)) return Refuse(ELOOP, reason, path, "is a link");
  if (!S_ISDIR(status.st_mode)) return Refuse(ENOTDIR, reason, path, "is not a folder");
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return Refuse(EPERM, reason, path, "belongs to user " + std::to_string(status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(EPERM, reason, path, "may be written by others");
  folder = std::move(opened);
  return {};
}

std::error_code RuntimeFolder::Open(std::string* reason) {
  const Path path = RuntimeFolderPath();
  // The mask of the process can only take permissions away.
  ::mkdir(path.c_str(), ::geteuid() == 0 ? kRootFolderMode : kUserFolderMode);
  return OpenOwnFolder(path, folder_, reason);
}

std::string RuntimeFolder::PathOf(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(folder_.Get()) + '/' + std::string(name);
}

void ParentOnlyHandle::Hold(Handle handle) {
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(LockParentOnly, UnlockParentOnly, CloseParentOnlyInChild);
  Close();
  if (!handle) return;
  const std::lock_guard lock(ParentOnly().lock);
  ParentOnly().descriptors.insert(handle.Get());
  handle_ = std::move(handle);
}

// Forgotten and closed in one step, so that a child forked in between neither keeps it nor closes another file that
// took its number.
void ParentOnlyHandle::Close() {
  if (!handle_) return;
  const std::lock_guard lock(ParentOnly().lock);
  ParentOnly().descriptors.erase(handle_.Get());
  handle_.Close();
}

Handle ParentOnlyHandle::Release() {
  if (handle_) {
    const std::lock_guard lock(ParentOnly().lock);
    ParentOnly().descriptors.erase(handle_.Get());
  }
  return std::move(handle_);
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

std::error_code OwnFolder::Open(const Path& parent, std::string_view stem, std::string& refusal) {
  const Path path = parent / (std::string(stem) + '-' + std::to_string(::geteuid()));
  refusal.clear();
  ::mkdir(path.c_str(), kUserFolderMode);
  Handle found;
  Path place = path;
  if (OpenOwnFolder(path, found, &refusal)) {
    if (const std::error_code error = OpenUniqueFolder(path, found, place)) return error;
  }
  if (!IsSameFile(found, folder_)) folder_ = std::move(found);
  place_ = std::move(place);
  return {};
}

Path OwnFolder::GetPath() const { return "/proc/self/fd/" + std::to_string(folder_.Get()); }

}  // namespace corvane::platform
