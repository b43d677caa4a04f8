#include "support/DiskSpaceReserve.h"

#include "support/FileSystemOp.h"
#include "support/Log.h"

namespace corvane {

using FileSystem::FileSystemOp;

bool CreateReserveFile(const Path& path, uint32_t size, uint32_t& reserved) {
  reserved = 0;
  if (size == 0) return false;
  // The reserve lies where the settings place it, in a folder that others may share: one who takes the name first
  // leaves the host without a reserve, which the log is to tell.
  if (platform::RemoveOwnName(path) == std::errc::operation_not_permitted) {
    ZARQ_LOG(Warn, "[CreateReserveFile] {0} is held by another user: no disk space is reserved", path.native());
    return false;
  }
  const uint64_t available = FileSystemOp::Space(path.parent_path() / ".");
  if (available == FileSystemOp::kUnknownSize) return false;

  platform::File file;
  if (file.Open(path, platform::Access::ReadWrite, platform::Creation::CreateAlways, platform::Sharing::None)) {
    return false;
  }
  uint64_t amount = std::min<uint64_t>(size, available);
  if (amount > INT32_MAX) return false;
  while (const std::error_code error = file.Allocate(amount)) {
    file.Resize(0);  // A failed allocation keeps what it got.
    amount = amount * 9 / 10;
    if (error != std::errc::no_space_on_device || amount == 0) return false;
  }
  reserved = static_cast<uint32_t>(amount);
  return true;
}

bool DiskSpaceReserve::Init(const Path& folder, uint32_t size) {
  if (folder.empty() || size == 0) return false;
  ready_ = EnsureFolder(folder);
  // Through a folder that another user made, or made a link, that user would choose the disk that the reserve fills.
  if (const std::optional<uint32_t> owner = platform::ForeignOwnerOf(folder); ready_ && owner) {
    ZARQ_LOG(Warn, "[DiskSpaceReserve::Init] {0} is made by user {1}: no disk space is reserved there", folder.native(),
             *owner);
    ready_ = false;
  }
  filePath_ = folder / "ZarqReserve.tmp";
  size_ = size;
  return true;
}

bool DiskSpaceReserve::Reserve(uint32_t& reserved) const { return CreateReserveFile(filePath_, size_, reserved); }

void DiskSpaceReserve::Release() const { RemoveFile(filePath_); }

}  // namespace corvane
