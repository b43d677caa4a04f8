#pragma once

// The name of a download, "temp_bf_<from>_<to>_<time>" (docs/formats.md#the-work-folder), and what it tells.

#include <string>
#include <string_view>
#include <vector>

#include "platform/File.h"
#include "support/Exception.h"
#include "support/Log.h"

namespace corvane::zarq {

// Only "bf" files are ever made or resumed.
enum class FILE_TYPE : uint32_t { Bf, Bd, Cd, Unknown };

FILE_TYPE FileTypeFromString(std::string_view text);
std::string_view FileTypeToString(FILE_TYPE type);

// What the name of a temporary file tells, such as "temp_bf_120_135_1734567890".
struct ResumeFileInfo {
  FILE_TYPE type = FILE_TYPE::Unknown;
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t creationTime = 0;  // seconds since 1970
};

struct ResumeTempFileException : exception::Exception {
  using Exception::Exception;
};

// The file that a download goes into. Its name carries all that is needed to resume. Failures throw
// ResumeTempFileException, unless the operation returns a truth value.
class ResumeTempFile : public log::LoggerObj {
 public:
  using Fields = std::vector<std::string>;

  explicit ResumeTempFile(Path path) : path_(std::move(path)) {}

  // With the present time.
  static std::string MakeFileName(FILE_TYPE type, uint64_t from, uint64_t to);
  static Path MakeFilePath(FILE_TYPE type, uint64_t from, uint64_t to, const Path& folder);

  static Fields Parse(const Path& path);
  static void ValidateFileNameFormat(const Path& path, const Fields& fields);
  static ResumeFileInfo GetValues(const Fields& fields);
  // Whether a regular file is there whose name has the right form. The first throws when the file system cannot tell.
  static bool Validate(const Path& path);
  static bool IsValidFileName(const Path& path);

  // Reads the values from the name. A failure resets the object.
  void SetParams();
  void Reset();
  bool Exists() const;

  void Create() const;
  void Open(bool append);
  // Opens the file for appending if it is not open. Returns the bytes stored, and the error that stopped it.
  platform::Transfer Write(Bytes bytes);
  // An error when the system says that what was written may be lost.
  std::error_code Close() { return stream_.Close(); }

  const Path& GetPath() const { return path_; }
  std::string GetFileName() const { return path_.filename(); }
  const ResumeFileInfo& GetInfo() const { return info_; }

 private:
  Path path_;
  ResumeFileInfo info_;
  platform::File stream_;
};

}  // namespace corvane::zarq
