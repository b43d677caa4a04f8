#pragma once

// The live configuration of a running handler: the host's ZARQ_GLOBAL_CONFIG_EX, the .ini files' values, and what the
// setters change.

#include <string>

#include "config/DefaultSetting.h"
#include "config/Limits.h"
#include "config/SSLOption.h"
#include "config/ServerConfig.h"
#include "config/Setting.h"

namespace corvane::zarq {

// The numeric settings with their built-in values. Queries read them on every call, so none needs a lock.
struct GlobalSettings {
  Setting<uint64_t> CacheBucketSize = builtin::kCacheBucketSize;
  Setting<uint32_t> ThreadCnt = builtin::kThreadCount;
  Setting<uint32_t> LPCThreadCnt = builtin::kThreadCount;
  Setting<ZarqScanMode> ScanMode = ZARQ_SCAN_MODE_LUMO;
  Setting<uint64_t> DiskSizeToReserve;  // MiB
  Setting<uint32_t> KXMode;
  Setting<bool> isEnableAkamaiCacheInfo;
  Setting<uint32_t> ChkBfFreq;
  Setting<uint32_t> ControlFlagFrequency = 86'400;
  Setting<uint32_t> UpdateTimeout = builtin::kUpdateTimeout;  // s
  Setting<int32_t> Location = -1;
  Setting<bool> IsEnableLocalUserAgentFlag;
  Setting<bool> IsDisableBF;
  Setting<bool> IsDisableCrcCache;
  Setting<bool> IsDisableRegOpenSSLMtCallback;
  Setting<uint32_t> TaskTimeout = 1500;            // ms
  Setting<uint32_t> ForceQueryPeriod = 1'800'000;  // ms
  Setting<bool> IsEnableORLAAsyncScanMode;
  Setting<bool> IsEnableReportCRC0;
  Setting<bool> DisableResume;
  Setting<uint32_t> ResumeMaxRetry = builtin::kResumeMaxRetry;
  Setting<uint32_t> ResumeRetryExpiredDay = builtin::kResumeRetryExpiredDay;
  Setting<uint32_t> NTimesPatchFailDwnFull = builtin::kPatchFailures;
  Setting<uint32_t> PurgeApcAsyncPerSeconds = 600;
  Setting<uint32_t> BAS = 1;
  Setting<uint32_t> FullMergeMaxVersion = builtin::kFullMergeMaxVersion;
  Setting<uint32_t> FullMergeMaxCount = builtin::kFullMergeMaxCount;
  Setting<uint32_t> DisableUrlConvert;
  Setting<uint32_t> UpdateRetryPeriod = 300;  // s
};

// Every setting of the handler. Any thread. The setters store what the defaults file demands, where it demands
// anything.
class CGlobalConfig final : public GlobalSettings, public log::LoggerObj, public ProxyAuthListener {
 public:
  // `defaults` must outlive the object.
  explicit CGlobalConfig(const CDefaultSetting& defaults);

  // Together they make the state that every start of the handler begins from.
  void SetDefaultValues();
  ZarqResult LoadDefault();

  void GetGlobalConfig(ZARQ_GLOBAL_CONFIG* config) const;
  ZarqResult GetGlobalConfigEx(ZARQ_GLOBAL_CONFIG_EX* config) const;
  void DumpGlobalConfig() const;

  void SetFolders(std::u16string_view pattern, std::u16string_view temporary, std::u16string_view cache);
  // Empty selects the folder of the host's executable.
  void SetPqlLogPath(std::u16string_view folder);
  Path GetPtnPath() const { return ReadPath(&CGlobalConfig::PtnPath); }
  Path GetTmpPath() const { return ReadPath(&CGlobalConfig::TmpPath); }
  Path GetCachePath() const { return ReadPath(&CGlobalConfig::CachePath); }
  Path GetPqlLogPath() const { return ReadPath(&CGlobalConfig::PqlLogPath); }

  void SetScanMode(uint32_t mode);
  void SetEnablePqlLog(bool enable, bool startNow);
  static bool IsEnablePqlLog();
  void SetEnableAkamaiCacheInfo(bool enable);
  void SetControlFlagFrequency(uint32_t frequency);
  void SetTaskTimeout(int64_t milliseconds);
  Milliseconds GetTaskTimeout() const { return Milliseconds(TaskTimeout.Get()); }

  // Null keeps the text, and still counts as a change.
  void SetUserAgent(const char16_t* userAgent);
  Stamped<std::string> GetUserAgent() const;

  bool SetServerConfigEx(const ZARQ_SERVER_CONFIG_EX* server) { return Server.SetServerConfigEx(server); }
  std::string GetQueryUrl() const;
  ZarqResult GetSSLOptionEx(ZARQ_SSL_OPT_EX* options) const { return Ssl.GetSSLOptionEx(options); }
  void OnProxyAuth(uint32_t method) override { Server.ProxyAuthMask = method; }

  // For a child that the process forked: whether no thread of the parent was inside these settings at the fork.
  bool WereIdleAtTheFork() const {
    return IsFreeInForkedChild(lock_) && Server.WereIdleAtTheFork() && Ssl.WereIdleAtTheFork();
  }

  const CDefaultSetting& Defaults;
  ServerConfig Server;
  SSLOption Ssl;
  // Cleared when the handler stops, so that the next start begins from the defaults.
  Setting<bool> Prepared;

 private:
  // One of the folders below, under the lock.
  Path ReadPath(std::u16string CGlobalConfig::*folder) const ZARQ_EXCLUDES(lock_);
  template <class Structure>
  void FillCommonFields(Structure& config) const ZARQ_REQUIRES(lock_);

  // The settings above are each atomic; the lock also makes whole the changes that read a setting's old value.
  mutable FlaggedCriticalSection lock_;
  std::u16string PtnPath ZARQ_GUARDED_BY(lock_);
  std::u16string TmpPath ZARQ_GUARDED_BY(lock_);
  std::u16string CachePath ZARQ_GUARDED_BY(lock_);
  std::u16string PqlLogPath ZARQ_GUARDED_BY(lock_);
  std::string UserAgent ZARQ_GUARDED_BY(lock_);
  ChangeStamp LastSetUserAgent ZARQ_GUARDED_BY(lock_) = 0;
};

// Whether the server has not been asked for so long that the next query must go to it. Never across a wrap of the
// ticks.
inline bool IsForceQueryPeriodElapsed(const CGlobalConfig& config, uint32_t now, uint32_t lastServerQuery) {
  return now >= lastServerQuery && now - lastServerQuery > config.ForceQueryPeriod;
}

}  // namespace corvane::zarq
