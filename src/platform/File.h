#pragma once

// Files of the disk: opening with sharing modes, positioned reads and writes, flushes, and copies.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Handle.h"

namespace corvane {

using Path = std::filesystem::path;

namespace platform {

enum class Access { Read, ReadWrite, Append };

enum class Creation { OpenExisting, OpenAlways, CreateAlways, CreateNew };

// What other openers may do meanwhile. It binds only those that do not themselves open with `All`. It is an advisory
// flock(2) on the open file, taken before any truncation and without waiting: `Read` is a shared lock when the file is
// opened to read and an exclusive one otherwise, `None` an exclusive one, and a conflict fails the open with
// EWOULDBLOCK. A process that opens the file without such a lock, or writes it through another name, is not stopped.
enum class Sharing { None, Read, All };

// Whether a symbolic link in the last component of a path is followed. The library's own files never are: a link
// planted in the place of one makes it a file that cannot be opened, and what the link points to stays as it was. Only
// what the host names in its settings may be a link.
enum class Links { Refuse, Follow };

// Out-parameters throughout this folder are written only on success, unless the function says what it writes after a
// failure (as NameLock::Claim does its reason). A count of what was done, as here, is given however the call ends.
//
// The bytes that were moved, also when an error then stopped the transfer.
struct Transfer {
  size_t count = 0;
  std::error_code error;
};

// What tells one state of an open file from another: every write changes `changedNs`, which no user can set back.
struct FileState {
  bool operator==(const FileState&) const = default;

  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changedNs = 0;
  // Whether its group or others may write it.
  bool writableByOthers = false;
};

// An open file. It keeps no position, so any number of threads may read it at once.
class File {
 public:
  // The modes that a created file gets, whatever the host's umask: nobody else may write it, and by default nobody
  // else may read it either. Only what other users must read, such as a pattern, is created `kReadableByAll`.
  static constexpr uint32_t kDefaultPermissions = 0600;
  static constexpr uint32_t kReadableByAll = 0644;

  File() = default;
  explicit File(Handle handle) : handle_(std::move(handle)) {}

  // A sharing conflict fails the open before anything is truncated. A link in the last component of `path` fails it
  // before anything is created or changed. A file that is created gets exactly `permissions`.
  //
  // What is opened is believed only when it is a regular file of the process's own user or of root that not every user
  // may write, checked on the opened descriptor: anything else, such as a file that another user planted in a folder
  // that all may write, fails the open with `std::errc::operation_not_permitted` before it is locked, truncated or
  // read, and is left as it was. A file of the group's is the administrator's choice and stays usable. One of this
  // user's own that everybody may write is not believed either, but where `creation` allows a new file, a fresh one
  // replaces it. A file that the call itself created is believed, whoever the file system says owns it.
  std::error_code Open(const Path& path, Access access, Creation creation, Sharing sharing = Sharing::All,
                       uint32_t permissions = kDefaultPermissions);
  std::error_code Close() { return handle_.Close(); }

  bool IsOpen() const { return static_cast<bool>(handle_); }
  // Open believes root's files too; the files that this user alone writes are believed only when this is true.
  bool IsOfThisUser() const;
  const Handle& GetHandle() const { return handle_; }

  // Delivers fewer bytes than asked only at the end of the file or with an error.
  Transfer ReadAt(MutableBytes buffer, uint64_t offset) const;
  Transfer WriteAt(Bytes bytes, uint64_t offset);
  // For a file opened with Access::Append.
  Transfer Append(Bytes bytes);

  std::optional<uint64_t> Size() const;
  std::optional<FileState> State() const;
  std::error_code Resize(uint64_t size);
  // Backs the first `size` bytes with real blocks, growing the file if need be.
  std::error_code Allocate(uint64_t size);
  // Returns when the content is on the disk.
  std::error_code Flush();

  // The same memory under a description of this process's own, when it is memory that may be written: neither a disk
  // nor another process can then hold up a write to it, nor make the writes land elsewhere. Nothing otherwise.
  // Only a memfd answers F_GET_SEALS, so that is what is asked: one sealed against writing, or not opened for writing,
  // is refused. The file is opened again through /proc/self/fd/N, which gives a new open file description, with its own
  // flags, that the sender can no longer switch to O_APPEND.
  std::optional<File> ReopenWritableMemory() const;

 private:
  Handle handle_;
};

// The most links, each naming the next, that lead to a file that the deployer provides, as the system follows at most.
// Beyond it, as in a loop of links, the file cannot be opened.
inline constexpr size_t kMaxProvidedLinks = 40;

// The most names that a listing of a folder looks at. Some of the folders that the library lists are shared with
// other users (/dev/shm, TempPath, a pattern folder that others may write), who could fill them with names to make
// every start slow. Beyond it the rest of the folder is not looked at: a block of counters there is not cleaned, a
// folder or file of the library's own there is not found, as if it were absent.
inline constexpr size_t kMaxListedNames = 65536;

// Opens to read a file that the deployer provides, such as the settings beside the executable, by a path that may be a
// link. It is believed only when it is a regular file of this process's user or of root, whatever its mode, which is
// the deployer's choice, reached through links that are each of that user or of root: whoever made a link chooses what
// it names. Anything else, such as a file or a link that another user planted in a folder that others may write, fails
// the open with `std::errc::operation_not_permitted` and is left as it was; nothing but a regular file is opened to
// read, so that no pipe can hold the open up. The folders on the way are not checked.
std::error_code OpenProvided(File& file, const Path& path);

// Returns when the name of the file, as opposed to its content, is on the disk.
std::error_code FlushName(const Path& path);

// Whether `error` says that the disk, or the user's share of it, has no room left.
bool IsOutOfRoom(std::error_code error);

// Nothing when the file cannot be opened or read. What is read is believed as File::Open believes it, or with
// `Links::Follow` as OpenProvided does.
std::optional<std::string> ReadWholeFile(const Path& path, Links links = Links::Refuse);

// `creation` says what happens to an existing target, which is never reached through a link; a target that is created
// gets `permissions`. `sourceLinks` says whether the source may be, and the source is believed as by ReadWholeFile.
std::error_code CopyFile(const Path& source, const Path& target, Creation creation, Links sourceLinks = Links::Refuse,
                         uint32_t permissions = File::kDefaultPermissions);

// The size of the file that `path` names itself. A link in its last component is not followed: like anything else that
// is not a file, it has no size.
std::error_code SizeOf(const Path& path, uint64_t& size);

// Gives the owner the right to write the file that `path` names itself: a link in its last component is refused, so
// that what it points to keeps its mode, and so is anything but a regular file of this user. The mode is read and
// changed on the very file that was found.
std::error_code AddOwnerWrite(const Path& path);

// Removes the entry that `path` names itself, never what a link there points to, when it belongs to this user: another
// user's fails with `std::errc::operation_not_permitted` and stays. A folder goes only when it is empty. A name that is
// not there is no error. Where others may write the folder, they could swap the entry in between for one of their own.
std::error_code RemoveOwnEntry(const Path& path);

// A user other than this process's and root who could have made `path` what it is, when there is one: the owner of a
// link on the way to it, also of one that a link's target leads through, or of what it names at last. Past
// kMaxProvidedLinks links there is none. Nothing for a path that is missing, or a part of it. Such as a
// folder that another user made first, or made a link, where a setting names a place in a folder that others share.
std::optional<uint32_t> ForeignOwnerOf(const Path& path);

// Whether users other than the owner of the folder that `path` names may rename or remove what it holds, whoever owns
// that: others or its group may write it, and it has no sticky bit.
bool OthersMayMoveEntries(const Path& path);

// Whether this process may write the file that `path` names itself, as far as modes and the file system tell.
bool MayWrite(const Path& path);

// The mode of every folder that the library makes, whatever the umask. Others may pass and list it, to read a pattern
// there; only its user may add, remove or rename a name in it. What must stay private is so by its own mode.
inline constexpr uint32_t kFolderPermissions = 0755;

// Makes one folder with exactly `permissions`. An existing name is left as it is, and fails with
// `std::errc::file_exists`.
std::error_code MakeFolder(const Path& path, uint32_t permissions = kFolderPermissions);

// Moves a name of this process's user or of root onto `to`, which must be missing or such a name too: what another user
// owns is neither moved nor replaced, also by root, and stays where it is (`std::errc::operation_not_permitted`). A
// link is moved as itself.
std::error_code MoveOwnName(const Path& from, const Path& to);

// Removes a name of this process's user or of root. What another user owns stays, also for root.
std::error_code RemoveOwnName(const Path& path);

}  // namespace platform
}  // namespace corvane
