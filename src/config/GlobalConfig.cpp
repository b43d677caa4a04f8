#include "config/GlobalConfig.h"

#include <array>

#include "config/LoadDefaultGlobalConfig.h"
#include "support/Constants.h"
#include "support/PerfCounters.h"
#include "support/QueryLog.h"
#include "support/Result.h"
#include "support/Text.h"

namespace corvane::zarq {

CGlobalConfig::CGlobalConfig(const CDefaultSetting& defaults)
    : Defaults(defaults), Server(defaults, /*recordServerAddress=*/true), Ssl(defaults) {
  SetDefaultValues();
}

void CGlobalConfig::SetDefaultValues() {
  const LockGuard lock(lock_);
  static_cast<GlobalSettings&>(*this) = {};
  PtnPath = TmpPath = CachePath = PqlLogPath = {};
  UserAgent = fmt::format("ZarqHdler {0}", kHandlerVersion);
  LastSetUserAgent = 0;
  Prepared = true;
}

ZarqResult CGlobalConfig::LoadDefault() {
  ZARQ_TRY(Server.LoadDefault());
  ZARQ_TRY(Ssl.LoadDefault());

  const GlobalSettings builtIn;
  SetTaskTimeout(TaskTimeout);
  if (!Defaults.UserAgent.value.empty()) SetUserAgent(nullptr);
  ForceQueryPeriod = Defaults.ForceQueryPeriod.Or(ForceQueryPeriod / 1000) * 1000;
  IsEnableLocalUserAgentFlag = Defaults.EnableCrcCacheLog.SwitchOr(false);
  SetEnablePqlLog(false, /*startNow=*/false);
  IsDisableBF = Defaults.DisableBF.SwitchOr(false);
  IsDisableCrcCache = Defaults.DisableCRCCache.SwitchOr(false);
  IsDisableRegOpenSSLMtCallback = Defaults.DisableRegisterOpenSslMtCallback.SwitchOr(false);
  SetEnableAkamaiCacheInfo(false);
  SetControlFlagFrequency(builtIn.ControlFlagFrequency);
  DisableResume = Defaults.DisableResume.SwitchOr(false);
  ResumeMaxRetry = Defaults.ResumeMaxRetry.Or(builtIn.ResumeMaxRetry);
  ResumeRetryExpiredDay = Defaults.ResumeRetryExpiredDay.Or(builtIn.ResumeRetryExpiredDay);
  NTimesPatchFailDwnFull = Defaults.NtimesPatchFailDwnFull.Or(builtIn.NTimesPatchFailDwnFull);
  PurgeApcAsyncPerSeconds = Defaults.PurgeApcAsyncPerSeconds.Or(builtIn.PurgeApcAsyncPerSeconds);
  SetPqlLogPath({});
  BAS = Defaults.BAS.Or(builtIn.BAS);
  FullMergeMaxVersion = Defaults.FullMergeMaxVersion.Or(builtIn.FullMergeMaxVersion);
  FullMergeMaxCount = Defaults.FullMergeMaxCount.Or(builtIn.FullMergeMaxCount);
  DisableUrlConvert = Defaults.DisableUrlConvert.Or(0);
  UpdateRetryPeriod = Defaults.UpdateRetryPeriod.Or(builtIn.UpdateRetryPeriod);
  UpdateTimeout = Defaults.UpdateTimeout.Or(builtIn.UpdateTimeout);
  return ZARQ_OK;
}

template <class Structure>
void CGlobalConfig::FillCommonFields(Structure& config) const {
  config.CacheBucketSize = static_cast<decltype(config.CacheBucketSize)>(CacheBucketSize.Get());
  SetField(config.PtnPath, PtnPath);
  SetField(config.TmpPath, TmpPath);
  SetField(config.CachePath, CachePath);
  config.ThreadCnt = ThreadCnt;
  config.LPCThreadCnt = LPCThreadCnt;
  config.ScanMode = ScanMode.Get();
  config.DiskSizeToReserve = static_cast<decltype(config.DiskSizeToReserve)>(DiskSizeToReserve.Get());
  config.KXMode = KXMode;
}

void CGlobalConfig::GetGlobalConfig(ZARQ_GLOBAL_CONFIG* config) const {
  if (config == nullptr) return;
  *config = {};
  const LockGuard lock(lock_);
  FillCommonFields(*config);
}

ZarqResult CGlobalConfig::GetGlobalConfigEx(ZARQ_GLOBAL_CONFIG_EX* config) const {
  if (config == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  const uint64_t version = config->Version;
  if (version < 1 || version > ZARQ_GLOBAL_CONFIG_VERSION) return ZARQ_ERR_GLOBAL_CONFIG_VERSION;

  const LockGuard lock(lock_);
  FillCommonFields(*config);
  config->EnablePqlLog = IsEnablePqlLog() ? 1 : 0;
  config->IsDisableRegOpenSSLMtCallback = IsDisableRegOpenSSLMtCallback ? 1 : 0;
  if (version >= 2) {
    config->DisableResume = DisableResume ? 1 : 0;
    config->ResumeMaxRetry = static_cast<int32_t>(ResumeMaxRetry.Get());
    config->ResumeRetryExpiredDay = static_cast<int32_t>(ResumeRetryExpiredDay.Get());
  }
  if (version >= 3) SetField(config->PqlLogPath, PqlLogPath);
  if (version >= 4) {
    config->FullMergeMaxVersion = FullMergeMaxVersion;
    config->FullMergeMaxCount = FullMergeMaxCount;
  }
  if (version >= 5) config->UpdateTimeout = UpdateTimeout;
  return ZARQ_OK;
}

void CGlobalConfig::DumpGlobalConfig() const {
  if (!log::LogFile::IsEnabled()) return;
  std::string dump;
  const auto text = [&dump](const char* label, const std::string& value) {
    dump += fmt::format("{0}\t=\t{1}\n", label, value);
  };
  const auto number = [&text](const char* label, int64_t value) { text(label, std::to_string(value)); };
  const Stamped<std::string> userAgent = GetUserAgent();

  text("CacheBucketSize", std::to_string(CacheBucketSize.Get()));
  text("PtnPath", GetPtnPath());
  number("ThreadCnt", ThreadCnt);
  text("TmpPath", GetTmpPath());
  number("LPCThreadCnt", LPCThreadCnt);
  text("CachePath", GetCachePath());
  number("ScanMode", ScanMode.Get());
  text("DiskSizeToReserve", std::to_string(DiskSizeToReserve.Get()));
  number("KXMode", KXMode);
  number("isEnableAkamaiCacheInfo", isEnableAkamaiCacheInfo);
  number("ChkBfFreq", ChkBfFreq);
  text("SvrPath", ToAnsiString(Server.Snapshot().ServerPath));
  number("Location", Location);
  number("IsEnableLocalUserAgentFlag", IsEnableLocalUserAgentFlag);
  number("IsDisableRegOpenSSLMtCallback", IsDisableRegOpenSSLMtCallback);
  number("TaskTimeout", TaskTimeout);
  number("ForceQueryPeriod", ForceQueryPeriod);
  text("UserAgent", userAgent.value);
  number("LastSetUserAgent", userAgent.stamp);
  number("IsEnableORLAAsyncScanMode", IsEnableORLAAsyncScanMode);
  number("IsEnableReportCRC0", IsEnableReportCRC0);
  number("DisableResume", DisableResume);
  number("ResumeMaxRetry", static_cast<int32_t>(ResumeMaxRetry.Get()));
  number("ResumeRetryExpiredDay", static_cast<int32_t>(ResumeRetryExpiredDay.Get()));
  number("IsDisableBF", IsDisableBF);
  number("IsDisableCrcCache", IsDisableCrcCache);
  number("NTimesPatchFailDwnFull", static_cast<int32_t>(NTimesPatchFailDwnFull.Get()));
  text("PqlLogPath", GetPqlLogPath());
  number("PurgeApcAsyncPerSeconds", static_cast<int32_t>(PurgeApcAsyncPerSeconds.Get()));
  number("BAS", BAS);
  number("FullMergeMaxVersion", FullMergeMaxVersion);
  number("FullMergeMaxCount", FullMergeMaxCount);
  number("DisableUrlConvert", static_cast<int32_t>(DisableUrlConvert.Get()));
  number("UpdateRetryPeriod", UpdateRetryPeriod);
  number("UpdateTimeout", UpdateTimeout);

  ZARQ_LOGF(Debug, "[DumpGlobalConfig]\n%s", dump);
  Server.DumpServerConfig();
  Ssl.DumpSSLOption();
}

void CGlobalConfig::SetFolders(std::u16string_view pattern, std::u16string_view temporary, std::u16string_view cache) {
  const LockGuard lock(lock_);
  PtnPath = Defaults.PatternPath.Or(pattern);
  TmpPath = Defaults.TempPath.Or(temporary);
  CachePath = Defaults.CachePath.Or(cache);
}

void CGlobalConfig::SetPqlLogPath(std::u16string_view folder) {
  const LockGuard lock(lock_);
  PqlLogPath = Defaults.PqlLogPath.Or(folder.empty() ? config::GetDefaultPqlLogPath() : folder);
}

Path CGlobalConfig::ReadPath(std::u16string CGlobalConfig::*folder) const {
  const LockGuard lock(lock_);
  return WideToString(this->*folder);
}

void CGlobalConfig::SetScanMode(uint32_t mode) {
  const LockGuard lock(lock_);
  if (Defaults.ScanMode.IsSet()) {
    ZARQ_LOGF(Info, "[SetScanMode] Having default setting");
    mode = Defaults.ScanMode.Or(mode);
  }
  const bool local = mode == ZARQ_SCAN_MODE_LOCAL;
  ScanMode = local ? ZARQ_SCAN_MODE_LOCAL : ZARQ_SCAN_MODE_LUMO;

  const uint32_t value = ScanMode.Get();
  SetCounter(Counter::ScanMode, value);
  ZARQ_LOGF(Info, "[SetScanMode] Set scan mode to [%s]. Value:%u", local ? "LocalScan" : "LumoScan", value);
  CMMaplogHolder::Instance().WriteRecord(PqlLogKey::ScanMode, std::to_string(value));
}

void CGlobalConfig::SetEnablePqlLog(bool enable, bool startNow) {
  const bool enabled = Defaults.EnablePqlLog.SwitchOr(enable);
  if (enabled && startNow) CMMaplogHolder::Instance().Init(GetPqlLogPath());
  CMMaplogHolder::Instance().SetEnabled(enabled);
}

bool CGlobalConfig::IsEnablePqlLog() { return CMMaplogHolder::Instance().IsEnabled(); }

void CGlobalConfig::SetEnableAkamaiCacheInfo(bool enable) {
  isEnableAkamaiCacheInfo = Defaults.EnableAkamaiCacheInfo.SwitchOr(enable);
}

void CGlobalConfig::SetControlFlagFrequency(uint32_t frequency) {
  ControlFlagFrequency = Defaults.ControlFlagFrequency.Or(frequency);
}

void CGlobalConfig::SetTaskTimeout(int64_t milliseconds) {
  const LockGuard lock(lock_);
  TaskTimeout = Defaults.TaskTimeout.Or(WithinOr(milliseconds, 1, maximum::kTaskTimeout, TaskTimeout));
}

void CGlobalConfig::SetUserAgent(const char16_t* userAgent) {
  if (!Defaults.UserAgent.value.empty()) userAgent = Defaults.UserAgent.value.c_str();
  const LockGuard lock(lock_);
  if (userAgent != nullptr) {
    std::array<char, ZARQ_MAX_TEXT> narrow{};
    WideToMultiByteBuf(userAgent, narrow);
    UserAgent = narrow.data();
  }
  LastSetUserAgent = NextStamp(LastSetUserAgent);
}

Stamped<std::string> CGlobalConfig::GetUserAgent() const {
  const LockGuard lock(lock_);
  return {UserAgent, LastSetUserAgent};
}

std::string CGlobalConfig::GetQueryUrl() const { return WideToString(Server.GetQueryUrl()); }

}  // namespace corvane::zarq
