#pragma once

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

// What other openers may do meanwhile. It binds only those that do not themselves open with `All`.
enum class Sharing { None, Read, All };

// The bytes that were moved, also when an error then stopped the transfer.
struct Transfer {
  size_t count = 0;
  std::error_code error;
};

// An open file. It keeps no position, so any number of threads may read it at once.
class File {
 public:
  static constexpr uint32_t kDefaultPermissions = 0666;

  File() = default;
  explicit File(Handle handle) : handle_(std::move(handle)) {}

  // A sharing conflict fails the open before anything is truncated.
  std::error_code Open(const Path& path, Access access, Creation creation, Sharing sharing = Sharing::All,
                       uint32_t permissions = kDefaultPermissions);
  std::error_code Close() { return handle_.Close(); }

  bool IsOpen() const { return static_cast<bool>(handle_); }
  const Handle& GetHandle() const { return handle_; }

  // Delivers fewer bytes than asked only at the end of the file or with an error.
  Transfer ReadAt(MutableBytes buffer, uint64_t offset) const;
  Transfer WriteAt(Bytes bytes, uint64_t offset);
  // For a file opened with Access::Append.
  Transfer Append(Bytes bytes);

  std::optional<uint64_t> Size() const;
  std::error_code Resize(uint64_t size);
  // Backs the first `size` bytes with real blocks, growing the file if need be.
  std::error_code Allocate(uint64_t size);
  // Returns when the content is on the disk.
  std::error_code Flush();

  // The same memory under a description of this process's own, when it is memory that may be written: neither a disk
  // nor another process can then hold up a write to it, nor make the writes land elsewhere. Nothing otherwise.
  std::optional<File> ReopenWritableMemory() const;

 private:
  Handle handle_;
};

// Returns when the name of the file, as opposed to its content, is on the disk.
std::error_code FlushName(const Path& path);

// Nothing when the file cannot be opened or read.
std::optional<std::string> ReadWholeFile(const Path& path);

// `creation` says what happens to an existing target.
std::error_code CopyFile(const Path& source, const Path& target, Creation creation);

}  // namespace platform
}  // namespace corvane
