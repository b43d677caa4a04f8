/*
 * Opens, measures, reads and replaces the small files of an update. Sizing, creating, reading and
 * saving all go through OpenOwnFile, so a file of another user is turned down before its content
 * is read or changed. Failures come back as error codes and not as exceptions of this code; only
 * ExistsOrLog writes to a log, and its answer alone does not tell a missing file from a failed
 * check.
 */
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

std::error_code OpenOwnFile(platform::File& file, const Path& path, platform::Access access,
                            platform::Creation creation) {
  // Root's file may be open to this user's group: it is looked at before anything is truncated.
  const bool truncates = creation == platform::Creation::CreateAlways;
  // The caller's `file` is assigned only after the open, the owner check and any truncation have
  // succeeded, so on an error it is left as it was.
  platform::File opened;
  if (const auto error = opened.Open(path, access, truncates ? platform::Creation::OpenAlways : creation)) return error;
  if (!opened.IsOfThisUser()) return std::make_error_code(std::errc::operation_not_permitted);
  if (truncates) {
    if (const std::error_code error = opened.Resize(0)) return error;
  }
  file = std::move(opened);
  return {};
}

std::error_code SizeOfOwnFile(const Path& path, uint64_t& size) {
  platform::File file;
  if (const std::error_code error = OpenOwnFile(file, path, platform::Access::Read, platform::Creation::OpenExisting)) {
    return error;
  }
  const std::optional<uint64_t> known = file.Size();
  // The system's error is fetched before `file` is destroyed, as closing it could replace that
  // error.
  if (!known) return platform::LastError();
  size = *known;
  return {};
}

std::error_code CreateEmptyFile(const Path& path) {
  platform::File file;
  return OpenOwnFile(file, path, platform::Access::Append, platform::Creation::CreateAlways);
}

std::optional<std::string> ReadSmallFile(const Path& path, std::error_code* error) {
  constexpr size_t kLimit = 4096;
  const auto fail = [error](std::error_code outcome) {
    if (error != nullptr) *error = outcome;
    return std::nullopt;
  };
  platform::File file;
  if (const auto opened = OpenOwnFile(file, path, platform::Access::Read, platform::Creation::OpenExisting)) {
    return fail(opened);
  }
  std::string content(kLimit, '\0');
  const platform::Transfer read = file.ReadAt({reinterpret_cast<uint8_t*>(content.data()), content.size()}, 0);
  if (read.error) return fail(read.error);
  // Cuts the buffer to what was read: 3 bytes give a string of 3, 10,000 give the first 4096. An
  // empty file gives an empty string, which is not the same as nothing.
  content.resize(read.count);
  return content;
}

SaveResult SaveText(const Path& path, std::string_view text, std::error_code* error) {
  RecoverReadOnlyToNormal(path);
  platform::File file;
  // Stays CannotOpen until OpenOwnFile has succeeded, so another user's file and a failed
  // truncation count as that too.
  SaveResult failure = SaveResult::CannotOpen;
  std::error_code outcome = OpenOwnFile(file, path, platform::Access::Append, platform::Creation::CreateAlways);
  if (!outcome) {
    failure = SaveResult::CannotWrite;
    outcome = file.Append(AsBytes(text)).error;
    // Closed by hand because an error that shows up only at the close would be lost in the
    // destructor, and the text would be reported as saved.
    if (!outcome) outcome = file.Close();
  }
  if (!outcome) return SaveResult::Saved;
  if (error != nullptr) *error = outcome;
  return failure;
}

}  // namespace corvane::zarq
