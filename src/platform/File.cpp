#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

// How often an open may find a name that another opener creates or removes meanwhile before it gives up.
constexpr int kCreationRaces = 8;

int FlagsFor(Access access) {
  // O_NONBLOCK means nothing to a file, but keeps a pipe of the same name from blocking the open.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  if (access == Access::ReadWrite) flags |= O_RDWR;
  if (access == Access::Append) flags |= O_WRONLY | O_APPEND;
  return flags;
}

// Opens what exists, and creates the file only where nothing does: only a file that this very call created takes
// `permissions`, so that the umask cannot widen them and an existing file keeps the mode that it was given.
std::error_code OpenOrCreate(const Path& path, Access access, Creation creation, uint32_t permissions, Handle& opened,
                             bool& created) {
  const int flags = FlagsFor(access);
  const auto mode = static_cast<mode_t>(permissions);
  for (int race = 0;; ++race) {
    if (creation != Creation::CreateNew) {
      Handle existing = MakeHandle([&] { return ::open(path.c_str(), flags); });
      if (existing) return opened = std::move(existing), created = false, std::error_code();
      if (errno != ENOENT || creation == Creation::OpenExisting || race == kCreationRaces) return LastError();
    }
    Handle made = MakeHandle([&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode); });
    if (made) {
      // Only what the umask took away is given back: a file system without modes of its own refuses any change.
      struct stat status {};
      if (::fstat(made.Get(), &status) != 0) return LastError();
      if ((status.st_mode & 07777) != mode && ::fchmod(made.Get(), mode) != 0) return LastError();
      return opened = std::move(made), created = true, std::error_code();
    }
    if (errno != EEXIST || creation == Creation::CreateNew || race == kCreationRaces) return LastError();
  }
}

bool IsOwn(const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

// A regular file of this process's user or of root, that not every user may write.
bool IsBelieved(const struct stat& status) {
  return S_ISREG(status.st_mode) && IsOwn(status) && (status.st_mode & S_IWOTH) == 0;
}

enum class Verdict { Believed, Replaceable, Refused };

// What an open makes of the file that it found. One of this user's own that everybody may write, as an earlier release
// made them under an open umask, is not believed; but its name is the library's, and an open that may create a file
// puts a fresh one in its place.
Verdict Judge(const Handle& handle, std::error_code& error) {
  struct stat status {};
  if (::fstat(handle.Get(), &status) != 0) return error = LastError(), Verdict::Refused;
  if (IsBelieved(status)) return Verdict::Believed;
  error =
      std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::operation_not_permitted);
  const bool ownOpenToAll = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & S_IWOTH) != 0;
  return ownOpenToAll ? Verdict::Replaceable : Verdict::Refused;
}

// Removes the name while it still names the file that was opened: whoever holds that file open keeps it, and nothing
// that they write reaches the file that takes its place.
bool RemoveIfStillNamed(const Path& path, const Handle& opened) {
  struct stat named {};
  struct stat found {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(opened.Get(), &found) == 0 && named.st_dev == found.st_dev &&
         named.st_ino == found.st_ino && ::unlink(path.c_str()) == 0;
}

// Whether the name itself, whatever it names, is of this process's user or of root.
std::error_code CheckOwnName(const Path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return LastError();
  return IsOwn(status) ? std::error_code() : std::make_error_code(std::errc::operation_not_permitted);
}

// A descriptor of the name alone: it opens neither a pipe nor a device, and needs no right to read.
std::error_code OpenName(const Path& path, Handle& name, struct stat& status) {
  name = MakeHandle([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (!name || ::fstat(name.Get(), &status) != 0) return LastError();
  return {};
}

// The name that `path` gives, seen from the folder `from`, as it is: a link as a link. `folder` becomes the folder that
// holds it, from which a relative target of the link leads on.
std::error_code OpenNameIn(int from, const Path& path, Handle& folder, Handle& name, struct stat& status) {
  const Path parent = path.has_parent_path() ? path.parent_path() : Path(".");
  const Path leaf = path.has_filename() ? path.filename() : Path(".");
  Handle holder = MakeHandle([&] { return ::openat(from, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (!holder) return LastError();
  name = MakeHandle([&] { return ::openat(holder.Get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (!name || ::fstat(name.Get(), &status) != 0) return LastError();
  folder = std::move(holder);
  return {};
}

// What the link that `link` holds names. A link's text never changes: what is read is what was checked.
std::error_code ReadLink(const Handle& link, Path& target) {
  std::string text(PATH_MAX, '\0');
  const ssize_t size = ::readlinkat(link.Get(), "", text.data(), text.size());
  if (size < 0) return LastError();
  if (static_cast<size_t>(size) == text.size()) return std::make_error_code(std::errc::filename_too_long);
  text.resize(static_cast<size_t>(size));
  target = text;
  return {};
}

// Repeats `step(done)` until `size` bytes are moved, the file ends, or it fails. Inlined: a look-up in a pattern file
// pays for each frame that returns after the system call.
template <class Step>
[[gnu::always_inline]] inline Transfer Repeat(size_t size, Step step) {
  Transfer transfer;
  while (transfer.count < size) {
    const ssize_t moved = RetryInterrupted([&] { return step(transfer.count); });
    if (moved <= 0) return {transfer.count, ErrorOf(moved)};
    transfer.count += static_cast<size_t>(moved);
  }
  return transfer;
}

std::error_code OpenToRead(File& file, const Path& path, Links links) {
  if (links == Links::Refuse) return file.Open(path, Access::Read, Creation::OpenExisting);
  return OpenProvided(file, path);
}

}  // namespace

std::error_code File::Open(const Path& path, Access access, Creation creation, Sharing sharing, uint32_t permissions) {
  Handle handle;
  bool created = false;
  if (const auto error = OpenOrCreate(path, access, creation, permissions, handle, created)) return error;
  // A file that this call created is its own, whoever the file system says owns it.
  std::error_code refusal;
  switch (created ? Verdict::Believed : Judge(handle, refusal)) {
    case Verdict::Believed: break;
    case Verdict::Replaceable:
      if (creation == Creation::OpenExisting || !RemoveIfStillNamed(path, handle)) return refusal;
      if (const auto error = OpenOrCreate(path, access, Creation::CreateNew, permissions, handle, created))
        return error;
      break;
    case Verdict::Refused: return refusal;
  }
  if (sharing != Sharing::All) {
    const bool shared = sharing == Sharing::Read && access == Access::Read;
    if (::flock(handle.Get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return LastError();
  }
  if (creation == Creation::CreateAlways && ::ftruncate(handle.Get(), 0) != 0) return LastError();
  handle_ = std::move(handle);
  return {};
}

Transfer File::ReadAt(MutableBytes buffer, uint64_t offset) const {
  return Repeat(buffer.size(), [&](size_t done) {
    return ::pread(handle_.Get(), &buffer[done], buffer.size() - done, static_cast<off_t>(offset + done));
  });
}

Transfer File::WriteAt(Bytes bytes, uint64_t offset) {
  return Repeat(bytes.size(), [&](size_t done) {
    return ::pwrite(handle_.Get(), &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

Transfer File::Append(Bytes bytes) {
  return Repeat(bytes.size(), [&](size_t done) {
    return WithoutSigpipe([&] { return ::write(handle_.Get(), &bytes[done], bytes.size() - done); });
  });
}

std::optional<uint64_t> File::Size() const {
  struct stat status {};
  if (::fstat(handle_.Get(), &status) != 0) return std::nullopt;
  return static_cast<uint64_t>(status.st_size);
}

std::optional<FileState> File::State() const {
  struct stat status {};
  if (::fstat(handle_.Get(), &status) != 0) return std::nullopt;
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  return FileState{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                   static_cast<uint64_t>(status.st_size), status.st_ctim.tv_sec * kNsPerSecond + status.st_ctim.tv_nsec,
                   (status.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

bool File::IsOfThisUser() const {
  struct stat status {};
  return ::fstat(handle_.Get(), &status) == 0 && status.st_uid == ::geteuid();
}

std::error_code File::Resize(uint64_t size) {
  return ErrorOf(RetryInterrupted([&] { return ::ftruncate(handle_.Get(), static_cast<off_t>(size)); }));
}

std::error_code File::Allocate(uint64_t size) {
  int error = size == 0 ? 0 : EINTR;
  while (error == EINTR) error = ::posix_fallocate(handle_.Get(), 0, static_cast<off_t>(size));
  return {error, std::generic_category()};
}

std::error_code File::Flush() {
  return ErrorOf(RetryInterrupted([&] { return ::fsync(handle_.Get()); }));
}

std::optional<File> File::ReopenWritableMemory() const {
  // Only files in memory have seals, and only they are safe to open again: a pipe's open would block.
  const int seals = ::fcntl(handle_.Get(), F_GET_SEALS);
  if (seals == -1 || (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) return std::nullopt;
  if ((::fcntl(handle_.Get(), F_GETFL) & O_ACCMODE) == O_RDONLY) return std::nullopt;
  // Whoever handed the file over shares its description, and may switch it to appending at any time: every write
  // would then grow the file by what it carries.
  const std::string own = "/proc/self/fd/" + std::to_string(handle_.Get());
  Handle reopened = MakeHandle([&] { return ::open(own.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (!reopened) return std::nullopt;
  return File(std::move(reopened));
}

std::error_code OpenProvided(File& file, const Path& path) {
  Handle folder;
  Handle name;
  struct stat status {};
  Path next = path;
  for (size_t links = 0;; ++links) {
    if (const auto error = OpenNameIn(folder ? folder.Get() : AT_FDCWD, next, folder, name, status)) return error;
    // Whoever made a link chooses what it names, a file of root's as well as any other.
    if (!IsOwn(status)) return std::make_error_code(std::errc::operation_not_permitted);
    if (!S_ISLNK(status.st_mode)) break;
    if (links == kMaxProvidedLinks) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (const auto error = ReadLink(name, next)) return error;
  }
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::operation_not_permitted);
  // Only now is the file opened to read, which for a device or a pipe could already do something.
  const std::string checked = "/proc/self/fd/" + std::to_string(name.Get());
  Handle handle = MakeHandle([&] { return ::open(checked.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (!handle) return LastError();
  file = File(std::move(handle));
  return {};
}

bool IsOutOfRoom(std::error_code error) {
  return error == std::errc::no_space_on_device || error == std::error_condition(EDQUOT, std::generic_category());
}

std::error_code FlushName(const Path& path) {
  const Path name = path.parent_path() / ".";
  File folder(MakeHandle([&] { return ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!folder.IsOpen()) return LastError();
  // Some file systems keep no separate record of names, and say so.
  const std::error_code error = folder.Flush();
  return error == std::errc::invalid_argument ? std::error_code() : error;
}

std::optional<std::string> ReadWholeFile(const Path& path, Links links) {
  File file;
  if (OpenToRead(file, path, links)) return std::nullopt;
  std::string content(file.Size().value_or(0), '\0');
  const Transfer read = file.ReadAt({reinterpret_cast<uint8_t*>(content.data()), content.size()}, 0);
  if (read.count != content.size()) return std::nullopt;
  return content;
}

std::error_code CopyFile(const Path& source, const Path& target, Creation creation, Links sourceLinks,
                         uint32_t permissions) {
  File from;
  File to;
  if (const auto error = OpenToRead(from, source, sourceLinks)) return error;
  if (const auto error = to.Open(target, Access::ReadWrite, creation, Sharing::All, permissions)) return error;

  ByteVector piece(size_t{64} * 1024);
  for (uint64_t offset = 0;; offset += piece.size()) {
    const Transfer read = from.ReadAt(piece, offset);
    if (read.error) return read.error;
    if (const auto error = to.WriteAt(Bytes(piece).first(read.count), offset).error) return error;
    if (read.count < piece.size()) return to.Close();
  }
}

std::error_code SizeOf(const Path& path, uint64_t& size) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return LastError();
  if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::not_supported);
  size = static_cast<uint64_t>(status.st_size);
  return {};
}

std::error_code AddOwnerWrite(const Path& path) {
  Handle name;
  struct stat status {};
  if (const std::error_code error = OpenName(path, name, status)) return error;
  if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  if ((status.st_mode & S_IWUSR) != 0) return {};
  // Such a descriptor cannot be changed itself, but its entry in /proc leads to the same file and to no other.
  const std::string own = "/proc/self/fd/" + std::to_string(name.Get());
  return ErrorOf(::chmod(own.c_str(), (status.st_mode & 07777) | S_IWUSR));
}

std::error_code RemoveOwnEntry(const Path& path) {
  Handle name;
  struct stat status {};
  if (const std::error_code error = OpenName(path, name, status)) {
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
  }
  if (status.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return LastError();
}

std::optional<uint32_t> ForeignOwnerOf(const Path& path) {
  std::error_code error;
  const Path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  // The parts still to walk, the next one last. A link's target takes its place, so that each link on the way is seen,
  // those that a link leads through too, and what is walked holds no link.
  std::vector<Path> ahead(absolute.begin(), absolute.end());
  std::ranges::reverse(ahead);
  Path walked;
  struct stat status {};
  for (size_t links = 0; !ahead.empty();) {
    const Path part = std::move(ahead.back());
    ahead.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      walked = walked.parent_path();
      continue;
    }
    const Path next = part.is_absolute() ? part : walked / part;
    Handle name;
    if (OpenName(next, name, status)) return std::nullopt;
    if (!S_ISLNK(status.st_mode)) {
      walked = next;
      continue;
    }
    if (!IsOwn(status)) return status.st_uid;
    Path target;
    if (++links > kMaxProvidedLinks || ReadLink(name, target)) return std::nullopt;
    const size_t before = ahead.size();
    ahead.insert(ahead.end(), target.begin(), target.end());
    std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(before), ahead.end());
  }
  if (::stat(walked.c_str(), &status) != 0) return std::nullopt;
  return IsOwn(status) ? std::nullopt : std::optional<uint32_t>(status.st_uid);
}

bool OthersMayMoveEntries(const Path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
         (status.st_mode & S_ISVTX) == 0;
}

bool MayWrite(const Path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

std::error_code MakeFolder(const Path& path, uint32_t permissions) {
  const auto mode = static_cast<mode_t>(permissions);
  if (::mkdir(path.c_str(), mode) != 0) return LastError();
  // The umask may have taken bits away, the owner's too, so that the folder could not be read to be opened: it is
  // reached by its name alone. Only a folder of this user's, as this call made it, is changed.
  const Handle folder = MakeHandle([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  struct stat status {};
  if (!folder || ::fstat(folder.Get(), &status) != 0) return LastError();
  if (status.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  return ErrorOf(::chmod(("/proc/self/fd/" + std::to_string(folder.Get())).c_str(), mode));
}

std::error_code MoveOwnName(const Path& from, const Path& to) {
  if (const auto error = CheckOwnName(from)) return error;
  const std::error_code target = CheckOwnName(to);
  if (!target) return ErrorOf(::rename(from.c_str(), to.c_str()));
  if (target != std::errc::no_such_file_or_directory) return target;
  // A name that another user creates meanwhile is not replaced either.
  const int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) return ErrorOf(::rename(from.c_str(), to.c_str()));
  return ErrorOf(moved);
}

std::error_code RemoveOwnName(const Path& path) {
  if (const auto error = CheckOwnName(path)) return error;
  return ErrorOf(std::remove(path.c_str()));
}

}  // namespace corvane::platform
