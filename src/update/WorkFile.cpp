#include "update/WorkFile.h"

#include "support/FileSystemOp.h"

namespace corvane::zarq {

std::string DescribeFailure(std::string_view what, const Path& path, std::string_view reason) {
  return fmt::format("{0} ({1}) failed:{2}", what, path.native(), reason);
}

bool ExistsOrLog(const Path& path, const log::Logger& logger, const char* caller, std::string_view what) {
  FileSystem::Error error;
  const bool exists = FileSystem::FileSystemOp::Exists(path, &error);
  if (error.code != 0) ZARQ_LOGF_TO(logger, Error, "[%s]  %s", caller, DescribeFailure(what, path, error.message));
  return exists;
}

std::error_code CreateEmptyFile(const Path& path) {
  return platform::File().Open(path, platform::Access::Append, platform::Creation::CreateAlways);
}

std::optional<std::string> ReadSmallFile(const Path& path) {
  constexpr size_t kLimit = 4096;
  platform::File file;
  if (file.Open(path, platform::Access::Read, platform::Creation::OpenExisting)) return std::nullopt;
  std::string content(kLimit, '\0');
  const platform::Transfer read = file.ReadAt({reinterpret_cast<uint8_t*>(content.data()), content.size()}, 0);
  if (read.error) return std::nullopt;
  content.resize(read.count);
  return content;
}

SaveResult SaveText(const Path& path, std::string_view text) {
  RecoverReadOnlyToNormal(path);
  platform::File file;
  if (file.Open(path, platform::Access::Append, platform::Creation::CreateAlways)) return SaveResult::CannotOpen;
  return file.Append(AsBytes(text)).error || file.Close() ? SaveResult::CannotWrite : SaveResult::Saved;
}

}  // namespace corvane::zarq
