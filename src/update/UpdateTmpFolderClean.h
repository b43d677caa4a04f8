#pragma once

// Cleans the work folder (docs/formats.md#the-work-folder) of what no download needs.

#include <functional>
#include <set>
#include <string>

#include "platform/File.h"

namespace corvane::zarq {

using FileNames = std::set<std::string>;

// The actions touch only entries of this user's whose names begin with "temp_". Another user's entry, and one that
// cannot be removed, is logged and stays.
void RemoveTemp(const Path& path);

struct RemoveButKeepSpecificFiles {
  void operator()(const Path& path) const;

  FileNames keep;
};

// Removes what downloads leave in the work folder. A folder that cannot be listed throws the file system's error.
class UpdateTmpFolderClean {
 public:
  UpdateTmpFolderClean(Path folder, FileNames keep) : folder_(std::move(folder)), keep_(std::move(keep)) {}

  void ForEachFile(const std::function<void(const Path&)>& action) const;
  void RemoveAllExcept(FileNames names) const;

 private:
  Path folder_;
  FileNames keep_;
};

}  // namespace corvane::zarq
