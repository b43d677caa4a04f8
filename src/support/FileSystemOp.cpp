/*
 * Wraps std::filesystem and platform calls so that failures come back as values: the FileSystemOp
 * methods turn a std::error_code into a result and an optional Error, mostly through Record. The
 * free functions below build on them to make folders, give a file back its owner's write
 * permission and form names. They share no state, so what one call found may have changed by the
 * next; where a link could slip in between, the platform call has to refuse it.
 */
#include "support/FileSystemOp.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "platform/Process.h"
#include "support/Log.h"
#include "support/Text.h"
#include "zarq/ZARQHdler.h"

namespace corvane {

namespace fs = std::filesystem;

namespace FileSystem {
namespace {

// True for success.
bool Record(std::error_code outcome, Error* error) {
  // Written on success too, so an Error used for an earlier call goes back to code 0 and an empty
  // message.
  if (error != nullptr) *error = {static_cast<uint32_t>(outcome.value()), outcome ? outcome.message() : ""};
  return !outcome;
}

}  // namespace

bool FileSystemOp::Exists(const Path& path, Error* error) {
  std::error_code outcome;
  const bool exists = fs::exists(path, outcome);
  return Record(outcome, error) && exists;
}

void FileSystemOp::CopyFile(const Path& source, const Path& target, Error* error) {
  // Only patterns are copied, and other users may read a pattern.
  Record(platform::CopyFile(source, target, platform::Creation::CreateNew, platform::Links::Refuse,
                            platform::File::kReadableByAll),
         error);
}

void FileSystemOp::Rename(const Path& from, const Path& to, Error* error) {
  Record(platform::MoveOwnName(from, to), error);
}

uint64_t FileSystemOp::RemoveAll(const Path& path, Error* error) {
  std::error_code outcome;
  const uint64_t removed = fs::remove_all(path, outcome);
  // On failure remove_all returns the largest uintmax_t, which must not pass for a count; the
  // caller gets 0 even if some entries are gone.
  return Record(outcome, error) ? removed : 0;
}

bool FileSystemOp::ListDirectory(const Path& folder, bool makeAbsolute, std::vector<Path>* entries, Error* error) {
  if (entries == nullptr) return false;
  std::error_code outcome;
  const Path listed = makeAbsolute ? fs::absolute(folder, outcome) : folder;
  size_t count = 0;
  // A failed open or increment leaves `entry` equal to `end`, so the loop stops and `outcome`
  // keeps the error, while the names read before stay in `entries`. Stopping at kMaxListedNames is
  // no error: true does not mean that the list is complete.
  for (fs::directory_iterator entry(listed, outcome), end; entry != end && count++ < platform::kMaxListedNames;
       entry.increment(outcome)) {
    entries->push_back(entry->path());
  }
  return Record(outcome, error);
}

uint64_t FileSystemOp::FileSize(const Path& path, Error* error) {
  uint64_t size = 0;
  return Record(platform::SizeOf(path, size), error) ? size : kUnknownSize;
}

uint64_t FileSystemOp::Space(const Path& path, Error* error) {
  std::error_code outcome;
  const fs::space_info space = fs::space(path, outcome);
  return Record(outcome, error) ? space.available : kUnknownSize;
}

bool FileSystemOp::IsDirectory(const Path& path, Error* error) {
  std::error_code outcome;
  const bool isDirectory = fs::is_directory(path, outcome);
  return Record(outcome, error) && isDirectory;
}

bool FileSystemOp::WriteFile(const Path& path, uint64_t size, uint32_t permissions, Error* error) {
  // Unlike Record, this leaves `error` untouched on success, and its message ends with the path,
  // as in "failed to open file:/tmp/a".
  const auto succeeded = [&](std::error_code outcome, const char* message) {
    if (outcome && error != nullptr) *error = {static_cast<uint32_t>(outcome.value()), message + path.string()};
    return !outcome;
  };
  // A size of 0 is reported as a failed seek, but only after the open, whose own error comes
  // first.
  const std::error_code seek = size == 0 ? std::make_error_code(std::errc::invalid_argument) : std::error_code();
  platform::File file;
  // The && chain stops at the first failure, so `error` describes that step alone. Close is
  // checked as well, because a write error may surface only there.
  return succeeded(file.Open(path, platform::Access::ReadWrite, platform::Creation::CreateNew, platform::Sharing::All,
                             permissions != 0 ? permissions : platform::File::kDefaultPermissions),
                   "failed to open file:") &&
         succeeded(seek, "failed to seek file:") && succeeded(file.Allocate(size), "failed to write file:") &&
         succeeded(file.Close(), "failed to close file:");
}

}  // namespace FileSystem

void RecoverReadOnlyToNormal(const Path& path, bool useLog) {
  const log::CvcLogger logger;
  std::error_code error;
  // Of the name itself: a link is no file of ours to recover, and the open that follows refuses it.
  const fs::file_status status = fs::symlink_status(path, error);
  // Comes before the test of `error`, since the look-up of an absent name may set that too, and a
  // file not yet made deserves no warning.
  if (status.type() == fs::file_type::not_found) return;
  if (error) {
    const std::string failure = fmt::format("tbasic_filesystem_error ({0}) failed:{1}", path.native(), error.message());
    if (!useLog) return platform::WriteDebugOutput(failure);
    ZARQ_LOGF_TO(logger, Warn, "[RecoverReadOnlyToNormal] exists failed. msg:%s ", failure);
    return;
  }
  if (fs::is_symlink(status)) return;
  // Mode 0644 has the owner's bit 0200 and needs nothing; 0444 lacks it and goes on to be changed.
  if ((status.permissions() & fs::perms::owner_write) != fs::perms::none) return;

  // Refuses a link that took the file's place meanwhile.
  error = platform::AddOwnerWrite(path);
  if (!useLog) {
    platform::WriteDebugOutput("[RecoverReadOnlyToNormal] read-only. Try to recover");
    platform::WriteDebugOutput(error ? "[RecoverReadOnlyToNormal] recover to normal attributes failed."
                                     : "[RecoverReadOnlyToNormal] recover to normal attributes success.");
    return;
  }
  ZARQ_LOGF_TO(logger, Warn, "[RecoverReadOnlyToNormal] %s is read-only. Try to recover", path.native());
  if (error) {
    ZARQ_LOGF_TO(logger, Error, "[RecoverReadOnlyToNormal] %s recover to normal attributes failed. Err:%u",
                 path.native(), error.value());
  } else {
    ZARQ_LOGF_TO(logger, Error, "[RecoverReadOnlyToNormal] %s recover to normal attributes success. ", path.native());
  }
}

bool EnsureFolder(const Path& folder) {
  // The outcome is left aside because the folder may exist already or be made by another process
  // meanwhile; the look that follows decides.
  platform::MakeFolder(folder);
  return FileSystem::FileSystemOp::IsDirectory(folder);
}

uint32_t FolderError(const Path& path) {
  std::error_code outcome;
  const fs::file_type type = fs::status(path, outcome).type();
  // Must precede the next test, which would otherwise report a missing path as ENOTDIR, not_found
  // being no directory either.
  if (!outcome && type == fs::file_type::not_found)
    outcome = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!outcome && type != fs::file_type::directory) outcome = std::make_error_code(std::errc::not_a_directory);
  return static_cast<uint32_t>(outcome.value());
}

bool EnsureFolders(const Path& folder) {
  Path made;
  // For "/var/lib/x" this makes "/var", "/var/lib" and "/var/lib/x" in turn. The root is skipped,
  // and so is the empty last part that a trailing slash yields.
  for (const Path& part : folder) {
    made /= part;
    if (!part.empty() && part != "/") platform::MakeFolder(made);
  }
  return FileSystem::FileSystemOp::IsDirectory(folder);
}

void RemoveFile(const Path& path) { platform::RemoveOwnName(path); }

std::string UnforeseenSuffix() {
  std::random_device random;
  // Zero padding keeps each 32-bit number at 8 digits, the fixed length that HasUnforeseenSuffix
  // counts on.
  return fmt::format(".{0:08x}{1:08x}", random(), random());
}

bool HasUnforeseenSuffix(std::string_view name, std::string_view base) {
  constexpr size_t kDigits = 16;
  // The length is tested first, which keeps the index and the substr below within `name`. For the
  // base "a.log", a match has 5 + 1 + 16 = 22 characters, with the dot at index 5.
  if (name.size() != base.size() + 1 + kDigits || !name.starts_with(base) || name[base.size()] != '.') return false;
  return std::ranges::all_of(name.substr(base.size() + 1), [](char c) { return std::isxdigit(c) != 0; });
}

Path JoinWithinMaxPath(const Path& folder, std::string_view name) {
  Path path = folder / name;
  // Measured in wide characters, not UTF-8 bytes. A path of exactly ZARQ_MAX_PATH is refused too,
  // as the count leaves out the terminating null.
  if (MultiByteToWString(path.native()).size() >= ZARQ_MAX_PATH) path.clear();
  return path;
}

}  // namespace corvane
