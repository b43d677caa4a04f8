#include "update/UpdateTmpFolderClean.h"

#include "support/FileSystemOp.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

void RemoveIfTemp(const Path& path, const char* removal, const char* failure) {
  if (!path.filename().native().starts_with("temp_")) return;
  // Of a link, only the link itself goes, and what it points to keeps its attributes.
  RecoverReadOnlyToNormal(path);
  ZARQ_LOG(Info, "{0}{1}", removal, path.native());
  try {
    std::filesystem::remove(path);
  } catch (const std::filesystem::filesystem_error& error) {
    ZARQ_LOG(Warn, "{0}{1}", failure, error.what());
  }
}

}  // namespace

void RemoveTemp(const Path& path) {
  RemoveIfTemp(path, "[RemoveTemp]remove : = ", "[RemoveAll]tbasic_filesystem_error = ");
}

void RemoveButKeepSpecificFiles::operator()(const Path& path) const {
  if (keep.contains(path.filename())) return;
  RemoveIfTemp(path,
               "[RemoveButKeepSpecificFiles]remove : = ", "[RemoveButKeepSpecificFiles]tbasic_filesystem_error= ");
}

void UpdateTmpFolderClean::ForEachFile(const std::function<void(const Path&)>& action) const {
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) action(entry.path());
}

void UpdateTmpFolderClean::RemoveAllExcept(FileNames names) const {
  names.insert(keep_.begin(), keep_.end());
  ForEachFile(RemoveButKeepSpecificFiles{std::move(names)});
}

}  // namespace corvane::zarq
