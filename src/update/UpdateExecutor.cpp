#include "update/UpdateExecutor.h"

#include "pattern/crc0ptn_load.h"
#include "platform/Thread.h"
#include "service/EventCallback.h"
#include "service/ServerProbe.h"
#include "support/FileSystemOp.h"
#include "support/Text.h"
#include "update/WorkFile.h"
#include "update/crc0ptn_update.h"

namespace corvane::zarq {

UpdateExecutor::UpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop)
    : config_(config), tempFolder_(config.GetTmpPath()), stop_(std::move(stop)) {}

void UpdateExecutor::SetCallback(const UpdateCallbackPair& pair) {
  if (const auto* crcDiff = std::get_if<CrcDiffCallback>(&pair)) crcDiff_ = *crcDiff;
  if (const auto* progress = std::get_if<ProgressCallback>(&pair)) progress_ = *progress;
}

ZarqResult UpdateExecutor::Do(uint64_t from, uint64_t to, const UpdateOptions& options) {
  from_ = from;
  to_ = to;
  options_ = options;
  status_ = ZARQ_ERR_UPDATE_RUNNING;
  error_ = 0;

  ZarqResult rc = ZARQ_ERR_SYSTEM;
  try {
    rc = CatchOutOfMemory([this] { return RunSteps(); });
  } catch (...) {
    platform::PassThreadEnd();  // a callback of the host's may end the thread
    // A file of the download that cannot be measured or listed: the host is told the system's error with it.
    exception::LogCurrent("UpdateExecutor::Do");
    error_ = static_cast<uint32_t>(exception::CurrentSystemError().value());
  }
  if (rc != ZARQ_OK) ZARQ_LOGF(Warn, "[UpdateExecutor::Do] update failed, err code: 0x%x", rc);
  status_ = rc;
  return rc;
}

ZarqResult UpdateExecutor::RunSteps() {
  ZarqResult prepared = OpenWorkFolder();
  if (prepared == ZARQ_OK) prepared = PreparePatchFailureRecord();
  if (to_ <= from_) {
    ZARQ_LOGF(Debug, "[UpdateExecutor::Do] Already up-to-date <<<");
    return ZARQ_OK;
  }
  ZARQ_TRY(prepared);
  ZARQ_TRY(Init());
  ZARQ_TRY(Download());
  ZARQ_TRY(PatchFile());
  return PostDo();
}

// `TempPath` may be a folder that every user may write. The downloads, their side files and the record of failures
// live in a folder of the handler's own inside it, where nobody else can plant or change a file, nor take a name.
ZarqResult UpdateExecutor::OpenWorkFolder() {
  EnsureFolders(tempFolder_);  // If this fails, so does the folder.
  std::string refusal;
  const std::error_code error = downloads_.Open(tempFolder_, kDownloadFolderStem, refusal);
  if (!refusal.empty()) ZARQ_LOGF(Warn, "[UpdateExecutor::Do] %s", refusal);
  if (error) {
    ZARQ_LOGF(Error, "[UpdateExecutor::Do] no folder for downloads in %s: %s", tempFolder_.native(), error.message());
    return ZARQ_ERR_SYSTEM;
  }
  if (downloads_.GetPath() == workFolder_) return ZARQ_OK;
  ZARQ_LOGF(Info, "[UpdateExecutor::Do] downloads go to %s, as %s", downloads_.GetPlace().native(),
            downloads_.GetPath().native());
  workFolder_ = downloads_.GetPath();
  cleaner_ = std::make_shared<UpdateTmpFolderClean>(workFolder_, FileNames{std::string(kPatchRetryFileName)});
  patchFailures_.reset();  // The record is the one in this folder.
  return ZARQ_OK;
}

ZarqResult UpdateExecutor::PreparePatchFailureRecord() {
  const uint32_t limit = options_.patchFailuresBeforeFullDownload;
  if (limit == 0) {
    ZARQ_LOGF(Debug, "[UpdateExecutor::Do] nTimesPatchFailDwnFull == 0 : DISABLE");
    patchFailures_.reset();
  } else if (patchFailures_) {
    patchFailures_->MaxFailCount = limit;
  } else {
    patchFailures_.emplace(limit, workFolder_);
    return patchFailures_->Exists() ? patchFailures_->Load() : patchFailures_->Create();
  }
  return ZARQ_OK;
}

ZarqResult UpdateExecutor::PatchFile() {
  if (aborted_) {
    ZARQ_LOGF(Warn, "[UpdateExecutor::PatchFile] Abort the update");
    return ZARQ_ERR_ABORTED;
  }
  const Path path = GetDownloadedFilePath();
  const uint64_t version = GetDownloadedFileVersion();
  ZARQ_LOGF(Info, "[UpdatePatcher::Do] Target ptn ver: %llu, source patch file: %s", version, path.native());

  if (const ZarqResult rc = CatchOutOfMemory([&] { return ApplyPackage(path); }); rc != ZARQ_OK) {
    if (MayBeFaultOfThePackage(rc)) {
      CountPatchFailure(version);
    } else {
      ZARQ_LOGF(Warn, "[UpdateExecutor::PatchFile] Patch process failed, not for the package: 0x%x", rc);
    }
    return rc;
  }
  if (g_CurrentPattern->Load()) g_EventQueue->Push(ZARQ_EVENT_PATTERN_UPDATED, GetCurrentPatternVersion());
  if (patchFailures_) patchFailures_->FailCount = 0;
  return ZARQ_OK;
}

ZarqResult UpdateExecutor::ApplyPackage(const Path& path) {
  NativeFilePtr package;
  if (const ZarqResult rc = ZARQNativeFile::Create(path, kAccessRead, package); rc != ZARQ_OK) {
    ZARQ_LOGF(Error, "open file for read failed: %s, error code:%d", path.native(), rc);
    return rc;
  }
  const UpdateEnvironment environment{
      .config = config_, .stop = *stop_, .pattern = *g_CurrentPattern, .cache = *crccache::g_CrcCache};
  return UpdateCrc0Pattern(package, GetDownloadedFileVersion(), crcDiff_, environment);
}

void UpdateExecutor::CountPatchFailure(uint64_t version) {
  if (!patchFailures_) return;
  ZARQ_LOGF(Warn, "[UpdateExecutor::PatchFile] Patch process failed.");
  if (patchFailures_->PtnVer != version) {
    ZARQ_LOGF(
        Warn,
        "[UpdateExecutor::PatchFile] patchFailHdler ptn ver:%llu, dwn file ptn ver:%llu. Vers are differnt. Reset "
        "patchFailHdler",
        patchFailures_->PtnVer, version);
    patchFailures_->StartCounting(version);
  }
  ++patchFailures_->FailCount;
  patchFailures_->Save();
}

HttpUpdateExecutor::HttpUpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop)
    : UpdateExecutor(config, std::move(stop)), server_(config.Defaults), ssl_(config.Defaults) {
  server_.LoadDefault();
  ssl_.LoadDefault();
}

ZarqResult HttpUpdateExecutor::Init() {
  if (!server_.GetUpdateUrl().empty()) return ZARQ_OK;
  ZARQ_LOGF(Warn, "[HttpUpdateExecutor::Init] Server config should be set");
  return ZARQ_ERR_INVALID_ARGUMENT;
}

ZarqResult HttpUpdateExecutor::PrepareUrl(uint64_t from, uint64_t to) {
  std::array<char, ZARQ_MAX_TEXT> base{};
  if (WideToMultiByteBuf(server_.GetUpdateUrl(), base) == 0) {
    error_ = static_cast<uint32_t>(platform::LastError().value());
    ZARQ_LOGF(Warn, "[HttpUpdateExecutor: PrepareUrl] WCToMB failed, %d", GetError());
    return ZARQ_ERR_SYSTEM;
  }
  url_ = base.data() + MakeUpdateQuery(from, to);
  ZARQ_LOGF(Debug, "[HttpUpdateExecutor::PrepareUrl] URL: %s", url_);
  return ZARQ_OK;
}

}  // namespace corvane::zarq
