#pragma once

// One update executor: runs an update from its download to its patch, one at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "config/GlobalConfig.h"
#include "platform/Event.h"
#include "platform/RuntimeFolder.h"
#include "service/HostCallbacks.h"
#include "update/PatchFailHandler.h"
#include "update/SingleFileDownloadTask.h"

namespace corvane::zarq {

struct UpdateOptions {
  ResumeLimits resume;
  uint32_t patchFailuresBeforeFullDownload = 0;  // 0 keeps no record of them
};

using UpdateCallbackPair = std::variant<CrcDiffCallback, ProgressCallback>;

// One update from start to end: set up, download, patch, clean up. Any thread may ask for the status or abort; the rest
// is for one thread at a time.
class UpdateExecutor : public log::LoggerObj {
 public:
  // Takes its folders from `config`, which must outlive it.
  UpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop);

  virtual void SetCallback(const UpdateCallbackPair& pair);
  // A run that fails leaves its files for the next one. No exception leaves it.
  virtual ZarqResult Do(uint64_t from, uint64_t to, const UpdateOptions& options);

  // ZARQ_ERR_UPDATE_RUNNING during a run, and then its result.
  ZarqResult GetStatus() const { return status_; }
  // libcurl's or the system's code, when the last run could not set up its transfer.
  uint32_t GetError() const { return error_; }
  // For good: `aborted_` is never cleared, so this run and every later one of this executor ends with ZARQ_ERR_ABORTED
  // at its download or patch step. A stop calls it; the next start makes a new executor.
  void Abort() { aborted_ = true; }

 protected:
  virtual Path GetDownloadedFilePath() const = 0;
  virtual uint64_t GetDownloadedFileVersion() const = 0;
  virtual ZarqResult Init() { return ZARQ_OK; }
  virtual ZarqResult Download() = 0;
  virtual ZarqResult PatchFile();
  virtual ZarqResult PostDo() = 0;
  virtual uint32_t GetKind() const { return 2; }

  const CGlobalConfig& config_;
  // The downloads' own folder, as OpenWorkFolder last found it, and the cleaner of that folder.
  Path workFolder_;
  FolderCleanerPtr cleaner_;
  uint64_t from_ = 0;
  uint64_t to_ = 0;
  UpdateOptions options_;
  std::atomic<uint32_t> error_ = 0;
  std::atomic<bool> aborted_ = false;
  std::optional<PatchFailHandler> patchFailures_;
  ProgressCallback progress_;

 private:
  ZarqResult RunSteps();
  ZarqResult OpenWorkFolder();
  ZarqResult PreparePatchFailureRecord();
  ZarqResult ApplyPackage(const Path& path);
  void CountPatchFailure(uint64_t version);

  const Path tempFolder_;
  platform::OwnFolder downloads_;
  const std::shared_ptr<const platform::Event> stop_;
  std::atomic<ZarqResult> status_ = ZARQ_OK;
  CrcDiffCallback crcDiff_;
};

// An executor that downloads from the scan server. It has settings of its own, which stay until they are set again.
class HttpUpdateExecutor : public UpdateExecutor {
 public:
  static constexpr uint32_t kNoTimeout = UINT32_MAX;  // milliseconds that mean no limit

  HttpUpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop);

  ServerConfig& GetServerConfig() { return server_; }
  SSLOption& GetSSLOption() { return ssl_; }
  void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds; }
  virtual void ClearTimeout() { timeoutMs_ = kNoTimeout; }

 protected:
  ZarqResult Init() override;
  ZarqResult Download() override { return DownloadFile(); }
  ZarqResult PostDo() override { return ZARQ_OK; }
  virtual ZarqResult DownloadFile() = 0;
  // Of the last transfer, if it succeeded.
  virtual uint64_t GetDownloadSize() const = 0;
  virtual uint64_t GetHeaderSize() const = 0;

  ZarqResult PrepareUrl(uint64_t from, uint64_t to);
  const std::string& GetUrl() const { return url_; }

  ServerConfig server_;
  SSLOption ssl_;
  std::shared_ptr<SingleFileDownloadTask> task_;
  uint32_t timeoutMs_ = kNoTimeout;

 private:
  std::string url_;
};

}  // namespace corvane::zarq
