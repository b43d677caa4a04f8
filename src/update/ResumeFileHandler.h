#pragma once

// Finds, resumes or starts over the download of a package in the work folder (docs/formats.md#the-work-folder).

#include <memory>
#include <optional>

#include "update/ResumeExternalConfig.h"
#include "update/ResumeTempFile.h"
#include "update/UpdateTmpFolderClean.h"

namespace corvane::zarq {

struct ResumeFileHandlerException : exception::Exception {
  using Exception::Exception;
};

struct ResumeLimits {
  bool startNew = false;  // never resume
  uint32_t maxRetries = 0;
  uint32_t expiryDays = 0;
};

using FolderCleanerPtr = std::shared_ptr<const UpdateTmpFolderClean>;

// The three files of one download. The work folder has room for one download only: making or loading one removes the
// files of any other.
class ResumeFileHandler : public log::LoggerObj {
 public:
  // For new files, and for an existing one. Neither touches the disk.
  ResumeFileHandler(FILE_TYPE type, uint64_t from, uint64_t to, const Path& folder, const ResumeLimits& limits,
                    FolderCleanerPtr cleaner);
  ResumeFileHandler(const Path& path, const ResumeLimits& limits, FolderCleanerPtr cleaner);

  // The values in the name of a file that could be resumed: one that is not empty and has a readable ".len".
  static std::optional<ResumeFileInfo> GetInfo(const Path& path, const log::Logger& logger);

  void CreateNecessaryFiles();
  void LoadNecessaryFiles();

  bool IsAboveExpiredDay() const;
  // In memory only.
  void IncreaseRetry();
  const ResumeRetryPersistent& GetRetry() const { return retry_; }

  uint64_t GetContentLength() const { return length_.GetValue(); }
  void SetContentLength(uint64_t length);

  ResumeTempFile& GetTempFile() { return tempFile_; }
  const ResumeFileInfo& GetVersions() const { return tempFile_.GetInfo(); }
  const Path& GetTempFilePath() const { return tempFile_.GetPath(); }
  // Throws the file system's error, also for a link that took the download's place, or a file of another user's: what
  // it points to is not measured, nor is that file believed.
  uint64_t GetTempFileSize() const;
  // The system's error when the file cannot be opened.
  std::error_code OpenTempFile(bool append);
  // Also removes the three files.
  void CloseTempFile();

 private:
  ResumeTempFile tempFile_;
  ResumeRetryPersistent retry_;
  ContentLenIntegrity length_;
  FolderCleanerPtr cleaner_;
  ResumeLimits limits_;
};

using ResumeFilePtr = std::shared_ptr<ResumeFileHandler>;

}  // namespace corvane::zarq
