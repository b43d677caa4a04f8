#pragma once

// The disk-space reserve "ZarqReserve.tmp" (docs/formats.md#the-work-folder), let go of for an update.

#include "platform/File.h"

namespace corvane {

// Out-parameters of this folder report what was done, and are set however the call ends: `reserved` is 0 first, then
// the bytes held back.
//
// Replaces the file by one that occupies `size` bytes, or as much of that as the volume has. Less than 2 GiB.
bool CreateReserveFile(const Path& path, uint32_t size, uint32_t& reserved);

// Holds back disk space in a file, so that an update finds room on a disk that has filled up. One thread at a time.
class DiskSpaceReserve {
 public:
  // False for an empty folder or size. A folder that cannot be made, or that another user made or made a link
  // (platform::ForeignOwnerOf), only leaves the reserve not ready.
  bool Init(const Path& folder, uint32_t size);
  bool IsReady() const { return ready_; }

  bool Reserve(uint32_t& reserved) const;
  void Release() const;

 private:
  bool ready_ = false;
  Path filePath_;
  uint32_t size_ = 0;
};

}  // namespace corvane
