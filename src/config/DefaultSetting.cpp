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

  // A key without a range.
  DefaultInteger Integer(const char* key) const { return {ini_.GetInteger(name_, key, DefaultInteger::kUnset)}; }

  // The two treatments of a value out of range. Outside `low` to `high` the key does not win: it counts as unset, and
  // the host's or the built-in value holds.
  DefaultInteger Within(const char* key, int32_t low, int32_t high) const {
    const DefaultInteger read = Integer(key);
    return read.value >= low && read.value <= high ? read : DefaultInteger{};
  }

  // Outside it the key becomes its default, which wins as a value of the file does.
  DefaultInteger WithinOrDefault(const char* key, int32_t low, int32_t high, int32_t replacement) const {
    const DefaultInteger read = Integer(key);
    return !read.IsSet() || (read.value >= low && read.value <= high) ? read : DefaultInteger{replacement};
  }

  // The same for an older key, whose range was compared only above: a negative value stays as it is.
  DefaultInteger Capped(const char* key, int32_t maximum, int32_t replacement) const {
    const DefaultInteger read = Integer(key);
    return read.value > maximum ? DefaultInteger{replacement} : read;
  }

  DefaultInteger CappedNonZero(const char* key, int32_t maximum, int32_t replacement) const {
    const DefaultInteger read = Capped(key, maximum, replacement);
    return read.value == 0 ? DefaultInteger{replacement} : read;
  }

  // Not 0, which counts as unset.
  DefaultInteger NonZero(const char* key) const {
    const DefaultInteger read = Integer(key);
    return read.value != 0 ? read : DefaultInteger{};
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
  to.TaskTimeout = section.Within("TaskTimeout", 1, maximum::kTaskTimeout);
  to.ThreadCount = section.Within("ThreadCount", 1, maximum::kThreadCount);
  to.URL = section.Narrow("URL", ZARQ_MAX_TEXT);
  to.CacheBucket = section.Within("CacheBucket", 1, maximum::kCacheBucketSize);
  to.PatternPath = section.Wide("PatternPath", ZARQ_MAX_PATH);
  to.TempPath = section.Wide("TempPath", ZARQ_MAX_PATH);
  to.CachePath = section.Wide("CachePath", ZARQ_MAX_PATH);
  to.UserAgent = section.Narrow("UserAgent", ZARQ_MAX_TEXT);
  to.LPCThreadCount = section.Within("LPCThreadCount", 1, maximum::kThreadCount);
  to.ForceQueryPeriod = section.Within("ForceQueryPeriod", 1, maximum::kPeriodSeconds);
  to.ScanMode = section.Within("ScanMode", ZARQ_SCAN_MODE_LUMO, ZARQ_SCAN_MODE_LOCAL);
  to.EnableLocalUserAgentFlag = section.Integer("EnableLocalUserAgentFlag");
  to.UserAgentFlagVersion = section.Integer("UserAgentFlagVersion");
  to.EnableCrcCacheLog = section.Integer("EnableCrcCacheLog");
  to.EnablePqlLog = section.Integer("EnablePqlLog");
  to.DisableBF = section.Integer("_DisableBF");
  to.DisableCRCCache = section.Integer("_DisableCRCCache");
  to.DisableRegisterOpenSslMtCallback = section.Integer("DisableRegisterOpenSslMtCallback");
  to.EnableAkamaiCacheInfo = section.Integer("EnableAkamaiCacheInfo");
  to.ChkBFFrequency = section.Capped("ChkBFFrequency", maximum::kPeriodSeconds, maximum::kPeriodSeconds);
  to.ControlFlagFrequency = section.Within("ControlFlagFrequency", 0, INT32_MAX);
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
  to.FullMergeMaxVersion = section.Within("FullMergeMaxVersion", 1, maximum::kFullMergeMaxVersion);
  to.FullMergeMaxCount = section.NonZero("FullMergeMaxCount");
  to.DisableUrlConvert = section.Integer("_DisableUrlConvert");
  to.UpdateRetryPeriod = section.Within("UpdateRetryPeriod", 0, maximum::kPeriodSeconds);
  to.UpdateTimeout = section.Integer("UpdateTimeout");
  to.LowSpeedTime = section.WithinOrDefault("LowSpeedTime", 1, maximum::kLowSpeedTime, builtin::kLowSpeedTime);
  to.RequestTimeLimit =
      section.WithinOrDefault("RequestTimeLimit", 1, maximum::kRequestTimeLimit, builtin::kRequestTimeLimit);
}

void ReadProxySection(const Section& section, CDefaultSetting& to) {
  to.UseProxy = section.Integer("UseProxy");
  to.Server = section.Narrow("Server", ZARQ_MAX_TEXT);
  to.Port = section.Within("Port", 1, maximum::kProxyPort);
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
