#include "update/UpdateTmpFolderClean.h"

#include "support/FileSystemOp.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

void RemoveIfTemp(const Path& path, const char* removal, const char* failure) {
  if (!path.filename().native().starts_with("temp_")) return;
  // Only what belongs to this user goes, and another user's file keeps its mode too. Of a link, only the link itself
  // goes, and what it points to keeps its attributes.
  RecoverReadOnlyToNormal(path);
  ZARQ_LOG(Info, "{0}{1}", removal, path.native());
  if (const std::error_code error = platform::RemoveOwnEntry(path)) {
    ZARQ_LOG(Warn, "{0}{1}", failure, std::filesystem::filesystem_error("cannot remove", path, error).what());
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
