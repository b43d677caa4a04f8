#pragma once

// What the small files in the update's work folder have in common.

#include <optional>
#include <string>
#include <string_view>

#include "platform/File.h"
#include "support/Log.h"

namespace corvane::zarq {

// Such as "filesystem_error (/a/b) failed:Permission denied".
std::string DescribeFailure(std::string_view what, const Path& path, std::string_view reason);

// False also when the file system cannot tell, which is logged under the caller's name.
bool ExistsOrLog(const Path& path, const log::Logger& logger, const char* caller, std::string_view what);

std::error_code CreateEmptyFile(const Path& path);

// Nothing when the file cannot be opened or read. The files hold a number or two: of a larger one only the start is
// read, so that no content can take the host's memory.
std::optional<std::string> ReadSmallFile(const Path& path);

enum class SaveResult { Saved, CannotOpen, CannotWrite };
// Replaces the content, of a read-only file too.
SaveResult SaveText(const Path& path, std::string_view text);

}  // namespace corvane::zarq
