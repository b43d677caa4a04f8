#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

// Root's folder too admits nobody else: a client connects in the folder of its own user, so root's port has root's
// clients alone.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
// Readable by others, the file could be locked by them: a lock needs no more than an opening.
constexpr mode_t kLockFileMode = 0600;
// A claim tries again when another handler of this user has changed the lock file in between; as many times as would
// only be needed if several of them start together.
constexpr int kClaimTries = 8;
// The fresh lock file that takes the place of one that others could have opened. Its own lock lets one handler of the
// user at a time make the change.
constexpr std::string_view kSpareSuffix = ".new";
// What mkdtemp replaces with characters of its choice.
constexpr std::string_view kUniqueSuffix = "XXXXXX";

std::error_code Refuse(std::error_code error, std::string* reason, const Path& path, std::string_view why) {
  if (reason != nullptr) *reason = path.native() + ' ' + std::string(why);
  return error;
}

std::error_code Refuse(int error, std::string* reason, const Path& path, std::string_view why) {
  return Refuse(std::error_code(error, std::generic_category()), reason, path, why);
}

// A real folder, not a link, of `user` that nobody else may write, and so in which nobody else can move anything.
bool IsFolderOfUserAlone(const Path& path, uid_t user) {
  struct stat status {};
  return path.is_absolute() && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsSameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A regular file that only this user can have opened.
bool IsPrivateFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & kOthersBits) == 0;
}

// A file of this user's own that nobody else may open but that lacks some of its owner's bits, as a mask of the host's
// makes it, is given exactly kLockFileMode: one that its user cannot read would refuse every later start.
void MakeOwnFileUsable(const struct stat& status, const std::string& procPath) {
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & kOthersBits) == 0 &&
      (status.st_mode & 07777) != kLockFileMode) {
    ::chmod(procPath.c_str(), kLockFileMode);
  }
}

Handle OpenLockFileAsItIs(const RuntimeFolder& folder, const std::string& name) {
  return MakeHandle([&] {
    return ::openat(folder.GetHandle().Get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    kLockFileMode);
  });
}

// Never blocks, whatever bears the name.
Handle OpenLockFile(const RuntimeFolder& folder, const std::string& name, struct stat& status) {
  Handle file = OpenLockFileAsItIs(folder, name);
  if (!file && errno == EACCES) {
    // Seen by its name alone, which needs no right to read it.
    const Handle named =
        MakeHandle([&] { return ::openat(folder.GetHandle().Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (named && ::fstat(named.Get(), &status) == 0) {
      MakeOwnFileUsable(status, "/proc/self/fd/" + std::to_string(named.Get()));
      file = OpenLockFileAsItIs(folder, name);
    }
  }
  if (!file || ::fstat(file.Get(), &status) != 0) return {};
  MakeOwnFileUsable(status, "/proc/self/fd/" + std::to_string(file.Get()));
  return file;
}

bool IsStillNamed(const RuntimeFolder& folder, const std::string& name, const Handle& file) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(folder.GetHandle().Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file.Get(), &opened) == 0 && IsSameFile(named, opened);
}

// A lock file that others could open may be open in their processes, which could hold it for ever: changing its mode
// would not take that opening away. A fresh private file is renamed over it, by the one handler of this user that holds
// the spare file, and only while the name still bears the file that was found. Answers the fresh file, locked; nothing
// when another handler of this user has replaced it or is replacing it, which a new try then finds.
std::error_code ReplaceLockFile(const RuntimeFolder& folder, const std::string& name, const struct stat& found,
                                Handle& fresh) {
  const std::string spare = name + std::string(kSpareSuffix);
  struct stat status {};
  Handle candidate = OpenLockFile(folder, spare, status);
  if (!candidate) return LastError();
  if (!IsPrivateFile(status)) return std::make_error_code(std::errc::permission_denied);
  if (::flock(candidate.Get(), LOCK_EX | LOCK_NB) != 0 || !IsStillNamed(folder, spare, candidate)) return {};
  struct stat named {};
  if (::fstatat(folder.GetHandle().Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !IsSameFile(named, found))
    return {};
  if (::renameat(folder.GetHandle().Get(), spare.c_str(), folder.GetHandle().Get(), name.c_str()) != 0)
    return LastError();
  fresh = std::move(candidate);
  return {};
}

bool IsSameOpenFile(const Handle& one, const Handle& other) {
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
  size_t listed = 0;
  for (std::filesystem::directory_iterator entry(parent, walk), end;
       !walk && entry != end && listed++ < kMaxListedNames; entry.increment(walk)) {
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
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  for (const Path& base : {Path(runtime != nullptr ? runtime : ""), Path("/run/user") / std::to_string(user)}) {
    if (IsFolderOfUserAlone(base, user)) return base / "zarq";
  }
  return "/tmp/zarq-" + std::to_string(user);
}

// The checks are made on what was opened, not on the path, which another may change in between.
std::error_code OpenOwnFolder(const Path& path, Handle& folder, std::string* reason) {
  Handle opened = MakeHandle([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  struct stat status {};
  if (!opened || ::fstat(opened.Get(), &status) != 0) {
    const std::error_code error = LastError();
    return Refuse(error, reason, path, "cannot be opened: " + error.message());
  }
  if (S_ISLNK(status.st_mode)) return Refuse(ELOOP, reason, path, "is a link");
  if (!S_ISDIR(status.st_mode)) return Refuse(ENOTDIR, reason, path, "is not a folder");
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    // Anybody may make this one first; a folder of the user's own elsewhere avoids that.
    const bool shared = path.parent_path() == "/tmp";
    return Refuse(EPERM, reason, path,
                  "belongs to user " + std::to_string(status.st_uid) +
                      (shared ? "; give the handler a runtime folder of its own in XDG_RUNTIME_DIR" : ""));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(EPERM, reason, path, "may be written by others");
  // One made before this rule may still admit others, and a mask of the host's that takes the owner's bits makes one
  // that even its user cannot enter: each is made exactly what it is to be. What lies in one that admitted others stays
  // private all the same: the socket by its own mode, the lock file by being replaced, the downloads by theirs.
  if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != kFolderMode) {
    ::chmod(("/proc/self/fd/" + std::to_string(opened.Get())).c_str(), kFolderMode);
  }
  folder = std::move(opened);
  return {};
}

std::error_code RuntimeFolder::Open(std::string* reason) {
  const Path path = RuntimeFolderPath();
  // The mask of the process can only take permissions away.
  ::mkdir(path.c_str(), kFolderMode);
  return OpenOwnFolder(path, folder_, reason);
}

std::string RuntimeFolder::PathOf(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(folder_.Get()) + '/' + std::string(name);
}

// A lock of the whole file, as flock takes it, belongs to the opening: a second opening in this process, as a second
// copy of the library makes, is refused like another process. A lock of POSIX records would let that copy in, and would
// be lost when the host closed any descriptor of the file. The opening is shared with a forked child, which lets go of
// its copy at once (platform/Handle.h), as it would keep the lock alive past its parent otherwise.
//
// The lock counts only while the name still bears the file that was locked: another handler of this user may have
// replaced a file that others could open in between.
std::error_code NameLock::Claim(std::string_view name, std::string& reason) {
  RuntimeFolder folder;
  if (const std::error_code error = folder.Open(&reason)) return error;
  const Path path = RuntimeFolderPath() / name;
  const std::string file(name);
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    struct stat status {};
    Handle lock = OpenLockFile(folder, file, status);
    if (!lock) {
      const std::error_code error = LastError();
      return Refuse(error, &reason, path, "cannot be opened: " + error.message());
    }
    if (!S_ISREG(status.st_mode)) return Refuse(EINVAL, &reason, path, "is not a regular file");
    if (!IsPrivateFile(status)) {
      Handle fresh;
      if (const std::error_code error = ReplaceLockFile(folder, file, status, fresh)) {
        return Refuse(error, &reason, path, "may be open to others and cannot be replaced: " + error.message());
      }
      if (!fresh) continue;
      lock = std::move(fresh);
    }
    lock_ = std::move(lock);
    if (::flock(lock_.Get(), LOCK_EX | LOCK_NB) != 0) {
      const std::error_code error = LastError();
      lock_.Close();
      return Refuse(error, &reason, path, "is held by another handler of this user");
    }
    if (IsStillNamed(folder, file, lock_)) return {};
    lock_.Close();
  }
  return Refuse(EWOULDBLOCK, &reason, path, "is held by another handler of this user");
}

std::error_code OwnFolder::Open(const Path& parent, std::string_view stem, std::string& refusal) {
  const Path path = parent / (std::string(stem) + '-' + std::to_string(::geteuid()));
  refusal.clear();
  ::mkdir(path.c_str(), kFolderMode);
  Handle found;
  Path place = path;
  if (OpenOwnFolder(path, found, &refusal)) {
    if (const std::error_code error = OpenUniqueFolder(path, found, place)) return error;
  }
  if (!IsSameOpenFile(found, folder_)) folder_ = std::move(found);
  place_ = std::move(place);
  return {};
}

Path OwnFolder::GetPath() const { return "/proc/self/fd/" + std::to_string(folder_.Get()); }

}  // namespace corvane::platform
