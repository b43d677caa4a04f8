#pragma once

// Operations on files and folders by name, with their errors logged as the operators expect.

#include <string>
#include <vector>

#include "platform/File.h"

namespace corvane {
namespace FileSystem {

// The outcome of an operation; code 0 is success.
struct Error {
  uint32_t code = 0;
  std::string message;
};

// File-system operations that report through an optional record and never by exception.
class FileSystemOp {
 public:
  static constexpr uint64_t kUnknownSize = UINT64_MAX;

  // A path that is simply not there is no error.
  static bool Exists(const Path& path, Error* error = nullptr);
  // Fails when the target exists.
  static void CopyFile(const Path& source, const Path& target, Error* error = nullptr);
  // Moves only a name of its own, onto a missing name or one of its own (`platform::MoveOwnName`).
  static void Rename(const Path& from, const Path& to, Error* error = nullptr);
  // Returns the number of entries removed.
  static uint64_t RemoveAll(const Path& path, Error* error = nullptr);
  // Appends to `entries` at most platform::kMaxListedNames names of the folder.
  static bool ListDirectory(const Path& folder, bool makeAbsolute, std::vector<Path>* entries, Error* error = nullptr);
  // Of the file that the path names itself, never of what a link in its place points to.
  static uint64_t FileSize(const Path& path, Error* error = nullptr);
  // The bytes that this user may still take on the path's volume.
  static uint64_t Space(const Path& path, Error* error = nullptr);
  static bool IsDirectory(const Path& path, Error* error = nullptr);
  // Creates a new file of `size` zero bytes. Permissions of 0 stand for reading and writing.
  static bool WriteFile(const Path& path, uint64_t size, uint32_t permissions, Error* error = nullptr);
};

}  // namespace FileSystem

// Makes a file writable for its owner before the library writes it. The log itself passes false for `useLog`.
void RecoverReadOnlyToNormal(const Path& path, bool useLog = true);

// True when the folder is there afterwards. Creates one level only, with `platform::kFolderPermissions`; a folder that
// exists keeps its mode.
bool EnsureFolder(const Path& folder);
// The same for every level that is missing.
bool EnsureFolders(const Path& folder);

// 0 when the path names a folder (or a link to one); else the system's error number: ENOENT when nothing is there,
// ENOTDIR when something else is, or the look-up's own.
uint32_t FolderError(const Path& path);

// Best effort: for files whose staying does no harm. A name of another user's is left alone.
void RemoveFile(const Path& path);

// Empty when the result would not fit a path field of the host's structures.
Path JoinWithinMaxPath(const Path& folder, std::string_view name);

// A dot and 16 random hexadecimal digits: put after the name of a file of the library's own, it makes a name beside it
// that nobody can foresee, for where another user holds that name itself in a folder that others may write.
std::string UnforeseenSuffix();
// Whether `name` is `base` with such a suffix.
bool HasUnforeseenSuffix(std::string_view name, std::string_view base);

}  // namespace corvane
