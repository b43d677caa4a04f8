#pragma once

// Files mapped into memory, and the named shared memory of the counter block.

#include <memory>
#include <string>
#include <vector>

#include "platform/File.h"

namespace corvane::platform {

// A whole file in memory. The file may be closed meanwhile, but touching bytes that were cut off it is fatal.
class Mapping {
 public:
  // Fails for an empty file.
  std::error_code Map(const File& file, Access access);
  MutableBytes GetBytes() const { return bytes_; }

 private:
  std::shared_ptr<void> region_;
  MutableBytes bytes_;
};

// Zeroed memory that anyone may read under its name and only this user may write. The name goes with the object.
class SharedMemory {
 public:
  static constexpr uint32_t kPermissions = 0644;

  SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // Fails when the name is taken, whoever took it. The memory has exactly `kPermissions`, whatever the umask. While the
  // object lives, the memory bears a lock of the object's own open file, which a forked child gives up with its
  // disarmed copy of the descriptor, which no other opening and closing of the memory in the process ends, and which
  // ends with the process: IsInUse tells it for live by that, also to a process of another pid namespace that shares
  // the folder of shared memory, where the number in its name means nothing.
  std::error_code Create(const std::string& name, size_t size);
  MutableBytes GetBytes() const { return mapping_.GetBytes(); }

  static std::vector<std::string> ListNames();
  // Whether a process holds the lock of the memory of that name. One made by an older release bears none.
  static bool IsInUse(const std::string& name);
  // Removes a name of this process's user. Another user's stays, also for root.
  static void Remove(const std::string& name);

 private:
  std::string name_;
  File file_;
  Mapping mapping_;
};

}  // namespace corvane::platform
