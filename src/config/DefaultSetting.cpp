#include "config/DefaultSetting.h"

#include "config/Limits.h"
#include "platform/Process.h"
#include "support/IniFile.h"
#include "support/Log.h"
#include "support/Text.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {
namespace {

class Section {
 public:
  Section(const IniFile& ini, const char* name) : ini_(ini), name_(name) {}

  DefaultInteger Integer(const char* key) const { return {ini_.GetInteger(name_, key, DefaultInteger::kUnset)}; }

  DefaultInteger Capped(const char* key, int32_t maximum, int32_t replacement) const {
    const DefaultInteger read = Integer(key);
    return read.value > maximum ? DefaultInteger{replacement} : read;
  }

  DefaultInteger CappedNonZero(const char* key, int32_t maximum, int32_t replacement) const {
    const DefaultInteger read = Capped(key, maximum, replacement);
    return read.value == 0 ? DefaultInteger{replacement} : read;
  }

  // A text that does not fit its field with a terminator is unset: a path or a password is useless once cut.
  DefaultText Wide(const char* key, size_t characters) const {
    const std::u16string text = MultiByteToWString(ini_.GetText(name_, key));
    return {text.size() < characters ? text : u""};
  }

  DefaultText Narrow(const char* key, size_t bytes) const {
    const DefaultText text = Wide(key, bytes);
    return WideToString(text.value).size() < bytes ? text : DefaultText{};
  }

 private:
  const IniFile& ini_;
  const char* name_;
};

void ReadDefaultSection(const Section& section, CDefaultSetting& to) {
  to.TaskTimeout = section.Integer("TaskTimeout");
  to.ThreadCount = section.Integer("ThreadCount");
  to.URL = section.Narrow("URL", ZARQ_MAX_TEXT);
  to.CacheBucket = section.Integer("CacheBucket");
  to.PatternPath = section.Wide("PatternPath", ZARQ_MAX_PATH);
  to.TempPath = section.Wide("TempPath", ZARQ_MAX_PATH);
  to.CachePath = section.Wide("CachePath", ZARQ_MAX_PATH);
  to.UserAgent = section.Narrow("UserAgent", ZARQ_MAX_TEXT);
  to.LPCThreadCount = section.Integer("LPCThreadCount");
  to.ForceQueryPeriod = section.Integer("ForceQueryPeriod");
  to.ScanMode = section.Integer("ScanMode");
  to.EnableLocalUserAgentFlag = section.Integer("EnableLocalUserAgentFlag");
  to.UserAgentFlagVersion = section.Integer("UserAgentFlagVersion");
  to.EnableCrcCacheLog = section.Integer("EnableCrcCacheLog");
  to.EnablePqlLog = section.Integer("EnablePqlLog");
  to.DisableBF = section.Integer("_DisableBF");
  to.DisableCRCCache = section.Integer("_DisableCRCCache");
  to.DisableRegisterOpenSslMtCallback = section.Integer("DisableRegisterOpenSslMtCallback");
  to.EnableAkamaiCacheInfo = section.Integer("EnableAkamaiCacheInfo");
  to.ChkBFFrequency = section.Capped("ChkBFFrequency", maximum::kPeriodSeconds, maximum::kPeriodSeconds);
  to.ControlFlagFrequency = section.Integer("ControlFlagFrequency");
  to.DisableResume = section.Integer("DisableResume");
  to.ResumeMaxRetry = section.CappedNonZero("ResumeMaxRetry", maximum::kResumeMaxRetry, builtin::kResumeMaxRetry);
  to.ResumeRetryExpiredDay =
      section.CappedNonZero("ResumeRetryExpiredDay", maximum::kResumeRetryExpiredDay, builtin::kResumeRetryExpiredDay);
  to.NtimesPatchFailDwnFull =
      section.Capped("NtimesPatchFailDwnFull", maximum::kPatchFailures, builtin::kPatchFailures);
  to.SSLCiphers = section.Wide("SSLCiphers", ZARQ_MAX_TEXT);
  to.PurgeApcAsyncPerSeconds = section.Integer("PurgeApcAsyncPerSeconds");
  to.PqlLogPath = section.Wide("PqlLogPath", ZARQ_MAX_PATH);
  to.BAS = section.Integer("BAS");
  to.FullMergeMaxVersion = section.Integer("FullMergeMaxVersion");
  to.FullMergeMaxCount = section.Integer("FullMergeMaxCount");
  to.DisableUrlConvert = section.Integer("_DisableUrlConvert");
  to.UpdateRetryPeriod = section.Integer("UpdateRetryPeriod");
  to.UpdateTimeout = section.Integer("UpdateTimeout");
  to.LowSpeedTime = section.Integer("LowSpeedTime");
}

void ReadProxySection(const Section& section, CDefaultSetting& to) {
  to.UseProxy = section.Integer("UseProxy");
  to.Server = section.Narrow("Server", ZARQ_MAX_TEXT);
  to.Port = section.Integer("Port");
  to.Username = section.Narrow("Username", ZARQ_MAX_CREDENTIAL);
  to.Password = section.Narrow("Password", ZARQ_MAX_CREDENTIAL);
}

}  // namespace

CDefaultSetting::CDefaultSetting() {
  const log::CvcLogger logger;
  const std::optional<Path> folder = platform::HostFolder();
  if (!folder) {
    ZARQ_LOGF_TO(logger, Warn, "[CDefaultSetting::CDefaultSetting] GetLastError failed. err = %d",
                 platform::LastError().value());
    return;
  }
  FilePath = *folder / "ZARQHdler.ini";
  const IniFile ini(FilePath);
  if (ini.GetLoadResult() != 0) {
    ZARQ_LOGF_TO(logger, Warn, "[CDefaultSetting::CDefaultSetting] Load file %s failed. err = %d", FilePath.native(),
                 ini.GetLoadResult());
    return;
  }
  ReadDefaultSection({ini, "Default"}, *this);
  ReadProxySection({ini, "Proxy"}, *this);
}

}  // namespace corvane::zarq
