#include "update/PatchFailHandler.h"

#include "support/FileSystemOp.h"
#include "support/Text.h"
#include "update/WorkFile.h"

namespace corvane::zarq {

PatchFailHandler::PatchFailHandler(uint32_t maxFailCount, const Path& folder)
    : MaxFailCount(maxFailCount), path_(folder / kPatchRetryFileName) {
  if (!folder.empty()) return;
  constexpr const char* kMessage = "[PatchFailHandler::PatchFailHandler] storePath can't be empty";
  ZARQ_LOGF(Error, kMessage);
  BOOST_THROW_EXCEPTION(PatchFailHandlerException(kMessage));
}

bool PatchFailHandler::Exists() const {
  return ExistsOrLog(path_, GetLogger(), "PatchFailHandler::Exists", "filesystem_error");
}

ZarqResult PatchFailHandler::Load() {
  const std::optional<std::string> content = ReadSmallFile(path_);
  if (!content) {
    ZARQ_LOGF(Error, "[PatchFailHandler::Load] can't open file:%s", path_.native());
    return ZARQ_ERR_SYSTEM;
  }
  std::vector<std::string_view> fields = Tokenize(*content);
  fields.resize(2);
  const std::optional<uint32_t> count = ParseNumber<uint32_t>(fields[0]);
  const std::optional<uint64_t> version = count ? ParseNumber<uint64_t>(fields[1]) : std::nullopt;
  if (!version) ZARQ_LOGF(Warn, "[PatchFailHandler::Load] parse file failed");
  FailCount = count.value_or(FailCount);
  PtnVer = version.value_or(PtnVer);
  ZARQ_LOGF(Debug, "[PatchFailHandler::Load] FailCount:%u,PtnVer:%llu", FailCount, PtnVer);
  return ZARQ_OK;
}

ZarqResult PatchFailHandler::Save() const {
  const SaveResult result = SaveText(path_, fmt::format("{0} {1}", FailCount, PtnVer));
  if (result == SaveResult::CannotOpen) {
    ZARQ_LOGF(Error, "[PatchFailHandler::Save] can't open file for writing:%s", path_.native());
    return ZARQ_ERR_SYSTEM;
  }
  ZARQ_LOGF(Debug, "[PatchFailHandler::Save] FailCount:%u,PtnVer:%llu", FailCount, PtnVer);
  if (result == SaveResult::Saved) return ZARQ_OK;
  ZARQ_LOGF(Error, "[PatchFailHandler::Save] can't write file:%s", path_.native());
  return ZARQ_ERR_SYSTEM;
}

ZarqResult PatchFailHandler::Create() const {
  // On a first install nothing has made the folder yet. If this fails, so does the file.
  EnsureFolders(path_.parent_path());
  RecoverReadOnlyToNormal(path_);
  if (const std::error_code error = CreateEmptyFile(path_)) {
    ZARQ_LOGF(Error, "[PatchFailHandler::Create] can't create file:%s, error:%d", path_.native(), error.value());
    return ZARQ_ERR_SYSTEM;
  }
  ZARQ_LOGF(Debug, "[PatchFailHandler::Create] FailCount:%u,PtnVer:%llu", FailCount, PtnVer);
  return Save();
}

void PatchFailHandler::Delete() const {
  RecoverReadOnlyToNormal(path_);
  ZARQ_LOG(Info, "[PatchFailHandler::Delete] remove : = {0}", path_.native());
  if (const std::error_code error = platform::RemoveOwnEntry(path_)) {
    ZARQ_LOGF(Warn, "[PatchFailHandler::Delete] filesystem_error = %s",
              std::filesystem::filesystem_error("cannot remove", path_, error).what());
  }
}

bool PatchFailHandler::IsExcessMaxFailCount() {
  ZARQ_LOGF(Debug, "[PatchFailHandler::IsExcessMaxFailCount] FailCount:%u,mMaxFailCount:%u", FailCount, MaxFailCount);
  if (MaxFailCount == 0 || FailCount < MaxFailCount) return false;
  FailCount = 0;
  return true;
}

void PatchFailHandler::StartCounting(uint64_t version) {
  FailCount = 0;
  PtnVer = version;
}

bool MayBeFaultOfThePackage(ZarqResult rc) {
  switch (rc) {
    case ZARQ_OK:
    case ZARQ_ERR_SYSTEM:
    case ZARQ_CRC0_SHORT_WRITE:
    case ZARQ_CRC0_NOT_WRITABLE:
    case ZARQ_CRC0_PATTERN_IN_USE:
    case ZARQ_ERR_ABORTED:
    case ZARQ_ERR_NOT_INITIALIZED: return false;
    default: return true;
  }
}

}  // namespace corvane::zarq
