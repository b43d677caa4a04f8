#pragma once

// The update executor that downloads over libcurl, with the resume files of docs/formats.md#the-work-folder.

#include "service/cURL.h"
#include "update/DownloadCallbackData.h"
#include "update/UpdateExecutor.h"
#include "update/UpdateLock.h"

namespace corvane::zarq {

// The handler's one executor: downloads through libcurl, and resumes where an earlier run broke off.
class CurlUpdateExecutor final : public HttpUpdateExecutor, public ProxyAuthListener {
 public:
  // Throws CurlLifeCreateException.
  CurlUpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop);

  // To be held for a whole run, and while the settings are changed.
  UpdateLock& GetUpdateLock() { return updateLock_; }

  void OnProxyAuth(uint32_t method) override { server_.ProxyAuthMask = method; }

 private:
  Path GetDownloadedFilePath() const override;
  uint64_t GetDownloadedFileVersion() const override;
  ZarqResult Init() override;
  ZarqResult PostDo() override;
  ZarqResult DownloadFile() override;
  uint64_t GetDownloadSize() const override { return bodySize_; }
  uint64_t GetHeaderSize() const override { return headerSize_; }

  template <class T>
  ZarqResult SetOption(CURLoption option, T value);
  bool HasFailedTooOften(uint64_t version);
  ZarqResult PrepareRequest(DownloadCallbackData& transfer, uint64_t present);
  ZarqResult Transfer(DownloadCallbackData& transfer);
  ZarqResult Judge(CURLcode performed, const DownloadCallbackData& transfer);
  ZarqResult FailOnTheSystem(std::error_code error);
  ZarqResult CheckComplete(const ResumeFileHandler& file) const;

  static int ProgressCallBack(void* self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t);
  int OnProgress(double total, double received);

  UpdateLock updateLock_;
  CurlLife curl_;
  const Path patternFolder_;
  std::optional<DownloadCallbackData> transfer_;
  DownloadConstraint constraint_;
  uint64_t headerSize_ = 0;
  uint64_t bodySize_ = 0;
  uint32_t progressCalls_ = 0;
};

}  // namespace corvane::zarq
