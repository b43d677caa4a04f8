#include "platform/Mapping.h"

#include <boost/interprocess/mapped_region.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

namespace ipc = boost::interprocess;

// Boost's own file_mapping would open the file again, and let child processes inherit it.
struct Mappable {
  ipc::mapping_handle_t get_mapping_handle() const { return ipc::ipcdetail::mapping_handle_from_file_handle(handle); }
  int handle;
};

// A mapping keeps the opening of its file, and any lock of that opening, for as long as it lasts, also in a forked
// child. So a mapping to read is made of an opening of its own, which holds no lock and cannot be written, also by a
// child that changes the protection of its copy. Should no such opening be made, a child gets no copy at all. A mapping
// to write is shared with others, and a child finds its own memory in its place (Posix.h).
class Region {
 public:
  Region(const File& file, Access access, uint64_t size, const NoFork& noFork) : shared_(access != Access::Read) {
    const auto length = static_cast<size_t>(size);
    if (shared_) {
      region_ = ipc::mapped_region(Mappable{file.GetHandle().Get()}, ipc::read_write, 0, length);
      ListSharedMemory(GetBytes(), noFork);
      return;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file.GetHandle().Get());
    const Handle reading = MakeHandle([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    region_ = ipc::mapped_region(Mappable{(reading ? reading : file.GetHandle()).Get()}, ipc::read_only, 0, length);
    if (!reading) ::madvise(region_.get_address(), region_.get_size(), MADV_DONTFORK);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    if (!shared_) return;
    const NoFork noFork;
    UnlistSharedMemory(GetBytes(), noFork);
    region_ = ipc::mapped_region();
  }

  MutableBytes GetBytes() const { return {static_cast<uint8_t*>(region_.get_address()), region_.get_size()}; }

 private:
  const bool shared_;
  ipc::mapped_region region_;
};

}  // namespace

std::error_code Mapping::Map(const File& file, Access access) {
  const uint64_t size = file.Size().value_or(0);
  if (size == 0) return std::make_error_code(std::errc::invalid_argument);
  try {
    std::shared_ptr<Region> region;
    {
      const NoFork noFork;
      region = std::make_shared<Region>(file, access, size, noFork);
    }
    bytes_ = region->GetBytes();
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
  File file{MakeHandle([&] { return ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPermissions); })};
  if (!file.IsOpen()) return LastError();
  name_ = name;
  // The umask may have taken the readers' bits away.
  if (::fchmod(file.GetHandle().Get(), kPermissions) != 0) return LastError();
  if (const auto error = file.Allocate(size)) return error;
  if (const auto error = mapping_.Map(file, Access::ReadWrite)) return error;
  // A lock of the open file, not of the process: the closing of another descriptor of the memory in the process, such
  // as the host's when it reads its own counters, does not end it.
  struct flock lock = WholeLock(F_WRLCK);
  if (::fcntl(file.GetHandle().Get(), F_OFD_SETLK, &lock) != 0) return LastError();
  file_ = std::move(file);
  return {};
}

bool SharedMemory::IsInUse(const std::string& name) {
  // Any user may put a pipe under such a name, which an opening to read would wait on.
  const Handle memory =
      MakeHandle([&] { return ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0); });
  struct flock lock = WholeLock(F_WRLCK);
  return memory && ::fcntl(memory.Get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::vector<std::string> SharedMemory::ListNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/dev/shm", error), end;
       entry != end && names.size() < kMaxListedNames; entry.increment(error)) {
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
