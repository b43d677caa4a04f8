#pragma once

// The download of one package, whole or resumed by range.

#include "update/ResumeFileHandler.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// As a download's source version, it asks the server for the whole pattern.
inline constexpr uint64_t kFullDownloadVersion = 2;

// The most bytes that a package may have: the pattern's format cannot hold a block that ends past INT32_MAX. A length
// above it, whether an answer says it or ".len" holds it, is a lie; a download that would grow past it fails, and its
// files are removed, before the disk holds more.
inline constexpr uint64_t kMaxPackageSize = ZARQ_MAX_PACKAGE_SIZE;
static_assert(kMaxPackageSize == INT32_MAX);

// Whether taking up a download again counts against its limit. Empty stands for yes.
using DownloadConstraint = std::function<bool()>;

struct DownloadTaskException : exception::Exception {
  using Exception::Exception;
};

// Decides which file a download goes into.
class DownloadTask {
 public:
  virtual ~DownloadTask() = default;

  // Null when no file can be had.
  virtual ResumeFilePtr GetNextFile(const DownloadConstraint& constraint) = 0;
  // The system's error that kept the last GetNextFile from giving a file; none after one that gave one, and when the
  // system was not the cause.
  virtual std::error_code GetFailure() const = 0;
  // Whether the file last given is for the task's own two versions.
  virtual bool IsSameRange() const = 0;
  // Whether the file last given leads to the version that the task wants.
  virtual bool IsSameTarget() const = 0;
};

// Resumes the newest download in the work folder while that is worth it, or else starts one.
class SingleFileDownloadTask final : public DownloadTask, public log::LoggerObj {
 public:
  // Creates the folder. Throws DownloadTaskException, or the file system's error, when there cannot be one.
  SingleFileDownloadTask(uint64_t from, uint64_t to, Path folder, const ResumeLimits& limits, FolderCleanerPtr cleaner);

  ResumeFilePtr GetNextFile(const DownloadConstraint& constraint) override;
  std::error_code GetFailure() const override { return failure_; }
  bool IsSameRange() const override;
  bool IsSameTarget() const override;

  // New files are for the whole pattern from now on.
  void ForceFullDownload() { from_ = kFullDownloadVersion; }

 private:
  Path FindCandidate() const;
  // False when the download is not to be resumed.
  bool LoadFiles(const Path& path, const DownloadConstraint& constraint);
  void CountRetry();
  bool IsWorthResuming() const;
  void CreateFiles();

  uint64_t from_;
  const uint64_t to_;
  const Path folder_;
  const ResumeLimits limits_;
  const FolderCleanerPtr cleaner_;
  ResumeFilePtr current_;
  std::error_code failure_;
};

}  // namespace corvane::zarq
