#include "update/Update.h"

#include "pattern/crc0ptn_load.h"
#include "support/FileSystemOp.h"
#include "update/UpdateCmdQueue.h"
#include "update/crc0ptn_update.h"

namespace corvane::zarq {
namespace {

// False when there was nothing to do: the pattern had reached the version already, or the handler stops.
bool RunCommand(CurlUpdateExecutor& executor, const CGlobalConfig& config, platform::Event& stop, uint64_t version,
                uint32_t timeoutMs) {
  if (!executor.GetUpdateLock().LockUnless(stop)) return false;
  const LockGuard lock(executor.GetUpdateLock(), kAdoptLock);
  if (version <= GetCurrentPatternVersion()) return false;
  const ZARQ_SERVER_CONFIG_EX server = config.Server.Snapshot();
  const Stamped<ZARQ_SSL_OPT_EX> options = config.Ssl.Snapshot();
  // Until the host has chosen TLS options, the download verifies as the queries do.
  const bool chosen = options.stamp != 0;
  if (!chosen) executor.GetSSLOption().LoadDefault();

  uint32_t errorDetail = 0;
  UpdateBF(executor, config,
           {version, &server, chosen ? &options.value : nullptr, &timeoutMs, g_ProgressCallback.Load()}, errorDetail);
  return true;
}

}  // namespace

NoDestructor<AtomicShared<CurlUpdateExecutor>> g_UpdateExecutor;

ZarqResult UpdateBF(CurlUpdateExecutor& executor, const CGlobalConfig& config, const UpdateRequest& request,
                    uint32_t& errorDetail) {
  // The copy of the pattern ends here: a swap waits for every holder of the old one.
  if (const PatternPtr pattern = g_CurrentPattern->Load(); !pattern) {
    return ZARQ_ERR_NOT_INITIALIZED;
  } else if (const ZarqResult rc = CheckPatternWritable(*pattern); rc != ZARQ_OK) {
    // Nothing is fetched that could not be installed, nor counted against the package.
    return errorDetail = EACCES, rc;
  }
  errorDetail = FolderError(config.GetPtnPath());
  if (errorDetail != 0) {
    return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Info, "[UpdateBF] PtnPath {0} is no folder, err = {1}",
                     config.GetPtnPath().native(), errorDetail);
  }
  if (request.server != nullptr) executor.GetServerConfig().SetServerConfigEx(request.server);
  if (request.options != nullptr) executor.GetSSLOption().SetSSLOptionEx(request.options);
  executor.SetCallback(request.progress);
  executor.SetCallback(g_CrcDiffCallback.Load());
  if (request.timeoutMs != nullptr) {
    executor.SetTimeout(*request.timeoutMs);
  } else {
    executor.ClearTimeout();
  }

  const UpdateOptions options{{config.DisableResume, config.ResumeMaxRetry, config.ResumeRetryExpiredDay},
                              config.NTimesPatchFailDwnFull};
  const ZarqResult rc = executor.Do(GetCurrentPatternVersion(), request.version, options);
  if (rc != ZARQ_OK) {
    errorDetail = executor.GetError();
    return ZARQ_FAIL(rc, Info, "[UpdateBF] update failed, err code: {0}, rc: {1}", errorDetail, rc);
  }
  ZARQ_LOG(Info, "[UpdateBF] update success");
  return ZARQ_OK;
}

ZarqResult TryUpdate(const CGlobalConfig& config, const UpdateRequest& request, uint32_t& errorDetail) {
  const auto executor = g_UpdateExecutor->Load();
  if (!executor) return ZARQ_ERR_NOT_INITIALIZED;
  if (!executor->GetUpdateLock().try_lock()) return ZARQ_ERR_UPDATE_RUNNING;
  const LockGuard lock(executor->GetUpdateLock(), kAdoptLock);
  return UpdateBF(*executor, config, request, errorDetail);
}

uint32_t UpdateTimeoutMs(uint32_t seconds) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, HttpUpdateExecutor::kNoTimeout));
}

void UpdateThread(CurlUpdateExecutor& executor, const CGlobalConfig& config, platform::Event& stop,
                  const std::optional<DiskSpaceReserve>& reserve) {
  ZARQ_LOG(Debug, "[UpdateThread] >>>");
  const std::chrono::seconds pause(config.UpdateRetryPeriod.Get());
  const uint32_t timeoutMs = UpdateTimeoutMs(config.UpdateTimeout);
  uint32_t reserved = 0;

  while (const std::optional<UpdateCmd> command = g_UpdateCmdQueue->WaitAndPop(stop)) {
    // The pause spaces out the requests to the server; a command that makes none does not wait for it.
    bool ran = true;
    exception::Contain("UpdateThread", [&] {
      if (reserve) reserve->Release();
      if (command->type == UpdateCmdType::UpdatePattern)
        ran = RunCommand(executor, config, stop, command->value, timeoutMs);
      if (!reserve) return;
      if (reserve->IsReady()) reserve->Reserve(reserved);
      ZARQ_LOG(Warn, "[UpdateThread] Reserved ({0}) bytes of disk space", reserved);
    });
    if (ran) stop.Wait(pause);
  }
  ZARQ_LOG(Debug, "[UpdateThread] <<<");
}

}  // namespace corvane::zarq
