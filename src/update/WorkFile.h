#pragma once

// What the small files in the update's work folder have in common.

#include <optional>
#include <string>
#include <string_view>

#include "platform/File.h"
#include "support/Log.h"

namespace corvane::zarq {

// The folder of the downloads inside `TempPath` is named this, a dash and the user's number.
inline constexpr std::string_view kDownloadFolderStem = "zarq-downloads";

// Such as "filesystem_error (/a/b) failed:Permission denied".
std::string DescribeFailure(std::string_view what, const Path& path, std::string_view reason);

// False also when the file system cannot tell, which is logged under the caller's name.
bool ExistsOrLog(const Path& path, const log::Logger& logger, const char* caller, std::string_view what);

// The files of a download and the record of failures are this user's alone: one that is not, even root's, is neither
// read nor written, and fails with `std::errc::operation_not_permitted`, as if it could not be opened.
std::error_code OpenOwnFile(platform::File& file, const Path& path, platform::Access access,
                            platform::Creation creation);
// Of the file as it was opened.
std::error_code SizeOfOwnFile(const Path& path, uint64_t& size);

std::error_code CreateEmptyFile(const Path& path);

// Nothing when the file cannot be opened or read; `error`, if given, then gets the system's error. The files hold a
// number or two: of a larger one only the start is read, so that no content can take the host's memory.
std::optional<std::string> ReadSmallFile(const Path& path, std::error_code* error = nullptr);

enum class SaveResult { Saved, CannotOpen, CannotWrite };
// Replaces the content, of a read-only file too. `error`, if given, gets the system's error of a failure.
SaveResult SaveText(const Path& path, std::string_view text, std::error_code* error = nullptr);

}  // namespace corvane::zarq
