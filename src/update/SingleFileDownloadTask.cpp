#include "update/SingleFileDownloadTask.h"

#include "support/FileSystemOp.h"
#include "update/WorkFile.h"

namespace corvane::zarq {

namespace fs = std::filesystem;

SingleFileDownloadTask::SingleFileDownloadTask(uint64_t from, uint64_t to, Path folder, const ResumeLimits& limits,
                                               FolderCleanerPtr cleaner)
    : from_(from), to_(to), folder_(std::move(folder)), limits_(limits), cleaner_(std::move(cleaner)) {
  if (!FileSystem::FileSystemOp::Exists(folder_)) EnsureFolders(folder_);
  if (!FileSystem::FileSystemOp::IsDirectory(folder_)) {
    const std::string message = folder_.native() + " is not a folder";
    ZARQ_LOGF(Error, "[SingleFileDownloadTask::SingleFileDownloadTask]  %s", message);
    BOOST_THROW_EXCEPTION(DownloadTaskException(message));
  }
}

ResumeFilePtr SingleFileDownloadTask::GetNextFile(const DownloadConstraint& constraint) {
  ZARQ_LOGF(Debug, "[SingleFileDownloadTask::GetNextFile] >");
  failure_.clear();
  if (limits_.startNew) {
    CreateFiles();
    return current_;
  }

  Path candidate;
  try {
    candidate = FindCandidate();
  } catch (const fs::filesystem_error& error) {
    ZARQ_LOGF(Error, "[SingleFileDownloadTask::GetNextFile]  %s",
              DescribeFailure("filesystem_error when enum folder", folder_, error.what()));
    failure_ = error.code();
    return current_ = nullptr;
  }

  if (candidate.empty()) {
    ZARQ_LOGF(Info, "[SingleFileDownloadTask::GetNextFile] empty candidate path");
  } else {
    ZARQ_LOGF(Info, "[SingleFileDownloadTask::GetNextFile] candidate path:%s", candidate.native());
  }
  if (candidate.empty() || !LoadFiles(candidate, constraint)) CreateFiles();
  if (current_) {
    ZARQ_LOGF(Info, "[SingleFileDownloadTask::GetNextFile]  resume file: %s", current_->GetTempFilePath().native());
  }
  return current_;
}

bool SingleFileDownloadTask::IsSameRange() const { return IsSameTarget() && current_->GetVersions().from == from_; }

bool SingleFileDownloadTask::IsSameTarget() const { return current_ && current_->GetVersions().to == to_; }

Path SingleFileDownloadTask::FindCandidate() const {
  // A package is of no use to a pattern that has already reached its end, as after a crash just before the clean-up,
  // or that lies before its start, as after the pattern was lost.
  const auto appliesToPattern = [this](const ResumeFileInfo& file) {
    return file.to > from_ && (file.from <= from_ || file.from == kFullDownloadVersion);
  };

  Path newest;
  int64_t newestTime = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    try {
      if (!entry.is_regular_file()) continue;
      const std::optional<ResumeFileInfo> info = ResumeFileHandler::GetInfo(entry.path(), GetLogger());
      if (!info || info->type != FILE_TYPE::Bf || info->creationTime <= newestTime || !appliesToPattern(*info))
        continue;
      newest = entry.path();
      newestTime = info->creationTime;
    } catch (const fs::filesystem_error& error) {
      ZARQ_LOGF(Warn, "[SingleFileDownloadTask::GetNextFile] %s , ignore it.",
                DescribeFailure("filesystem_error when check file", entry.path(), error.what()));
    }
  }
  return newest;
}

bool SingleFileDownloadTask::LoadFiles(const Path& path, const DownloadConstraint& constraint) {
  try {
    current_ = std::make_shared<ResumeFileHandler>(path, limits_, cleaner_);
    current_->LoadNecessaryFiles();
    if (to_ > current_->GetVersions().to && (!constraint || constraint())) CountRetry();
    if (!IsWorthResuming()) return false;
    // It stays a download of the whole pattern, should the server make it start over.
    if (current_->GetVersions().from == kFullDownloadVersion) ForceFullDownload();
    return true;
  } catch (const boost::exception&) {
    ZARQ_LOGF(Warn, "[SingleFileDownloadTask::LoadFiles] load of necessary files failed. Try to create files. (%s)",
              exception::DescribeCurrent());
    return false;
  }
}

void SingleFileDownloadTask::CountRetry() {
  ZARQ_LOGF(Warn, "[SingleFileDownloadTask::LoadFiles] apply constraints manipulation");
  current_->IncreaseRetry();
  try {
    current_->GetRetry().Save();
  } catch (const boost::exception&) {
    ZARQ_LOGF(Warn, "[SingleFileDownloadTask::LoadFiles] Save retry file failed. But ignore it. Detail: %s",
              exception::DescribeCurrent());
  }
}

bool SingleFileDownloadTask::IsWorthResuming() const {
  const uint64_t size = current_->GetTempFileSize();
  if (size == 0 || current_->GetContentLength() == 0) {
    ZARQ_LOGF(
        Warn,
        "[SingleFileDownloadTask::LoadFiles] Resume file size:%llu, Integrity file size:%llu . One of these files "
        "has 0 byte. Try to create files.",
        size, current_->GetContentLength());
    return false;
  }
  if (current_->GetContentLength() > kMaxPackageSize) {
    // What a server said once, which would fill the disk with every run that resumes it.
    ZARQ_LOGF(Warn,
              "[SingleFileDownloadTask::LoadFiles] content len:%llu is above the most a package may have. Try to "
              "create files.",
              current_->GetContentLength());
    return false;
  }
  if (size > current_->GetContentLength()) {
    // No range can complete it: the server would refuse every one, until the file expires.
    ZARQ_LOGF(
        Warn,
        "[SingleFileDownloadTask::LoadFiles] Resume file size:%llu is above content len:%llu. Try to create files.",
        size, current_->GetContentLength());
    return false;
  }
  const uint32_t retries = current_->GetRetry().GetValue();
  if (retries <= limits_.maxRetries && !current_->IsAboveExpiredDay()) return true;
  ZARQ_LOGF(Warn,
            "[SingleFileDownloadTask::LoadFiles] Retry count: %u. Max retries exceeded or time expired. Try to create "
            "files.",
            retries);
  return false;
}

void SingleFileDownloadTask::CreateFiles() {
  try {
    current_ = std::make_shared<ResumeFileHandler>(FILE_TYPE::Bf, from_, to_, folder_, limits_, cleaner_);
    current_->CreateNecessaryFiles();
  } catch (const boost::exception&) {
    ZARQ_LOGF(Warn, "[SingleFileDownloadTask::CreateFiles] create of necessary files failed. return null : %s",
              exception::DescribeCurrent());
    failure_ = exception::CurrentSystemError();
    current_ = nullptr;
  }
}

}  // namespace corvane::zarq
