#include "platform/Mapping.h"

#include <boost/interprocess/mapped_region.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace corvane::platform {
namespace {

namespace ipc = boost::interprocess;

// Boost's own file_mapping would open the file again, and let child processes inherit it.
struct Mappable {
  ipc::mapping_handle_t get_mapping_handle() const { return ipc::ipcdetail::mapping_handle_from_file_handle(handle); }
  int handle;
};

}  // namespace

std::error_code Mapping::Map(const File& file, Access access) {
  const uint64_t size = file.Size().value_or(0);
  if (size == 0) return std::make_error_code(std::errc::invalid_argument);
  try {
    const auto region = std::make_shared<ipc::mapped_region>(
        Mappable{file.GetHandle().Get()}, access == Access::Read ? ipc::read_only : ipc::read_write, 0, size);
    bytes_ = {static_cast<uint8_t*>(region->get_address()), region->get_size()};
    region_ = region;
    return {};
  } catch (const ipc::interprocess_exception& error) {
    return {error.get_native_error() != 0 ? error.get_native_error() : EINVAL, std::generic_category()};
  }
}

namespace {

// The whole of the memory, as its lock covers it.
struct flock WholeLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

SharedMemory::~SharedMemory() {
  // Only while the name still bears this memory: another process may have taken the name since, had it been removed.
  struct stat named {};
  struct stat own {};
  if (!name_.empty() && ::lstat(("/dev/shm" + name_).c_str(), &named) == 0 &&
      ::fstat(file_.GetHandle().Get(), &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
    Remove(name_);
  }
}

std::error_code SharedMemory::Create(const std::string& name, size_t size) {
  // Exclusive: a name that another user took first is never written into, nor believed, nor removed.
  File file{Handle(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPermissions))};
  if (!file.IsOpen()) return LastError();
  name_ = name;
  // The umask may have taken the readers' bits away.
  if (::fchmod(file.GetHandle().Get(), kPermissions) != 0) return LastError();
  if (const auto error = file.Allocate(size)) return error;
  if (const auto error = mapping_.Map(file, Access::ReadWrite)) return error;
  struct flock lock = WholeLock(F_WRLCK);
  if (::fcntl(file.GetHandle().Get(), F_SETLK, &lock) != 0) return LastError();
  file_ = std::move(file);
  return {};
}

bool SharedMemory::IsInUse(const std::string& name) {
  const Handle memory(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  struct flock lock = WholeLock(F_WRLCK);
  return memory && ::fcntl(memory.Get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::vector<std::string> SharedMemory::ListNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/dev/shm", error), end; entry != end; entry.increment(error)) {
    names.push_back('/' + entry->path().filename().string());
  }
  return names;
}

void SharedMemory::Remove(const std::string& name) {
  // The names lie in one folder that every user may write, and root could remove any of them.
  struct stat status {};
  const std::string path = "/dev/shm" + name;
  if (::lstat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid()) ::shm_unlink(name.c_str());
}

}  // namespace corvane::platform
