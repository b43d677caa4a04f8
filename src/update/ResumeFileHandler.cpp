#include "update/ResumeFileHandler.h"

#include "platform/Clock.h"
#include "support/FileSystemOp.h"
#include "update/WorkFile.h"

namespace corvane::zarq {
namespace {

constexpr double kSecondsPerDay = 86'400;

void RequireFile(bool exists, const Path& path) {
  if (!exists) BOOST_THROW_EXCEPTION(ResumeFileHandlerException(path.native() + " does not existed."));
}

bool IsValidTempFile(const Path& path, const log::Logger& logger) {
  try {
    return ResumeTempFile::Validate(path);
  } catch (const boost::exception&) {
    ZARQ_LOGF_TO(logger, Warn,
                 "[ResumeFileHandler::GetInfo] exception when get info from file (%s) failed. Detail error:%s",
                 path.native(), exception::DescribeCurrent());
    return false;
  }
}

}  // namespace

ResumeFileHandler::ResumeFileHandler(FILE_TYPE type, uint64_t from, uint64_t to, const Path& folder,
                                     const ResumeLimits& limits, FolderCleanerPtr cleaner)
    : ResumeFileHandler(ResumeTempFile::MakeFilePath(type, from, to, folder), limits, std::move(cleaner)) {}

ResumeFileHandler::ResumeFileHandler(const Path& path, const ResumeLimits& limits, FolderCleanerPtr cleaner)
    : tempFile_(path), retry_(path), length_(path), cleaner_(std::move(cleaner)), limits_(limits) {
  if (!cleaner_) BOOST_THROW_EXCEPTION(ResumeFileHandlerException("UpdateTmpFolderClean can't be null"));
}

std::optional<ResumeFileInfo> ResumeFileHandler::GetInfo(const Path& path, const log::Logger& logger) {
  ZARQ_LOGF_TO(logger, Debug, "[ResumeFileHandler::GetInfo] %s >", path.native());
  if (!IsValidTempFile(path, logger)) return std::nullopt;

  // Of the file as it was opened, and only of one of this user's own: another's counts as none.
  uint64_t size = 0;
  if (const std::error_code error = SizeOfOwnFile(path, size)) {
    ZARQ_LOGF_TO(logger, Warn, "[ResumeFileHandler::GetInfo] file_size:%s", error.message());
    return std::nullopt;
  }
  if (size == 0) {
    ZARQ_LOGF_TO(logger, Info, "[ResumeFileHandler::GetInfo] File size == 0, skip");
    return std::nullopt;
  }

  try {
    ContentLenIntegrity length(path);
    if (!length.Exists()) return std::nullopt;
    length.Load();
    return ResumeTempFile::GetValues(ResumeTempFile::Parse(path));
  } catch (const exception::Exception& error) {
    ZARQ_LOGF_TO(logger, Warn, "[ResumeFileHandler::GetInfo] %s", error.what());
    return std::nullopt;
  }
}

void ResumeFileHandler::CreateNecessaryFiles() {
  ZARQ_LOGF(Info, "[ResumeFileHandler::CreateNecessaryFiles] create files");
  cleaner_->ForEachFile(RemoveTemp);
  tempFile_.Create();
  tempFile_.SetParams();
  length_.Create();
  length_.Load();
  retry_.Create();
  retry_.Load();
  ZARQ_LOGF(Debug, "[ResumeFileHandler::CreateNecessaryFiles] Resume File Path: %s, Size: %llu",
            GetTempFilePath().native(), GetTempFileSize());
  ZARQ_LOGF(Debug, "[ResumeFileHandler::CreateNecessaryFiles] Resume content len file path: %s, Value: %llu",
            length_.GetFilePath().native(), length_.GetValue());
  ZARQ_LOGF(Debug, "[ResumeFileHandler::CreateNecessaryFiles] Resume retry file path: %s, Value: %u",
            retry_.GetFilePath().native(), retry_.GetValue());
}

void ResumeFileHandler::LoadNecessaryFiles() {
  ZARQ_LOGF(Info, "[ResumeFileHandler::LoadNecessaryFiles] load files");
  ZARQ_LOGF(Info, "[ResumeFileHandler::LoadNecessaryFiles] delete other unnecessary files");
  cleaner_->RemoveAllExcept({tempFile_.GetFileName(), length_.GetFileName(), retry_.GetFileName()});

  RequireFile(tempFile_.Exists(), GetTempFilePath());
  tempFile_.SetParams();
  ZARQ_LOGF(Debug, "[ResumeFileHandler::LoadNecessaryFiles] Resume File Path: %s, Size: %llu",
            GetTempFilePath().native(), GetTempFileSize());

  RequireFile(length_.Exists(), length_.GetFilePath());
  length_.Load();
  ZARQ_LOGF(Debug, "[ResumeFileHandler::LoadNecessaryFiles] Resume content len file path: %s, Value: %llu",
            length_.GetFilePath().native(), length_.GetValue());

  if (!retry_.Exists()) return;
  try {
    retry_.Load();
    ZARQ_LOGF(Debug, "[ResumeFileHandler::LoadNecessaryFiles] Resume retry file path: %s, Value: %u",
              retry_.GetFilePath().native(), retry_.GetValue());
  } catch (const ResumeExternalConfigException& error) {
    ZARQ_LOGF(Warn, "[ResumeFileHandler::LoadNecessaryFiles] retry persistent can't be loaded. But ignore it. (%s)",
              error.what());
  }
}

bool ResumeFileHandler::IsAboveExpiredDay() const {
  const int64_t now = platform::UnixTime();
  const int64_t created = GetVersions().creationTime;
  const auto age = static_cast<double>(now - created);
  ZARQ_LOGF(Debug, "[ResumeFileHandler::IsAboveExpiredDay] now : %lld, file timestamp:%lld, Diff: %f", now, created,
            age);
  return age >= limits_.expiryDays * kSecondsPerDay;
}

uint64_t ResumeFileHandler::GetTempFileSize() const {
  uint64_t size = 0;
  if (const std::error_code error = SizeOfOwnFile(GetTempFilePath(), size)) {
    throw std::filesystem::filesystem_error("file_size", GetTempFilePath(), error);
  }
  return size;
}

void ResumeFileHandler::IncreaseRetry() {
  retry_.SetValue(retry_.GetValue() + 1);
  ZARQ_LOGF(Warn, "[ResumeFileHandler::IncreaseRetry] retry : %u", retry_.GetValue());
}

void ResumeFileHandler::SetContentLength(uint64_t length) {
  length_.SetValue(length);
  length_.Save();
}

std::error_code ResumeFileHandler::OpenTempFile(bool append) {
  try {
    tempFile_.Open(append);
    return {};
  } catch (const ResumeTempFileException&) {
    return exception::CurrentSystemError();
  }
}

void ResumeFileHandler::CloseTempFile() {
  tempFile_.Close();
  cleaner_->ForEachFile(RemoveTemp);
}

}  // namespace corvane::zarq
