#pragma once

// The values of "ZARQHdler.ini" (docs/settings.md), read once at the first call, each within its range.

#include <cstdint>
#include <string>

#include "platform/File.h"

namespace corvane::zarq {

// `value` if it lies within the bounds, else `fallback`.
constexpr uint32_t WithinOr(int64_t value, int64_t low, int64_t high, uint32_t fallback) {
  return value >= low && value <= high ? static_cast<uint32_t>(value) : fallback;
}

// An integer of the defaults file, within its range: the file's reading has applied the range, so no user of the value
// applies one again. Each operation gives the value that is in force when `fallback` would be without it.
struct DefaultInteger {
  static constexpr int32_t kUnset = -1;

  bool IsSet() const { return value != kUnset; }
  // A negative value other than kUnset is taken as the unsigned number of the same bits.
  uint32_t Or(uint32_t fallback) const { return IsSet() ? static_cast<uint32_t>(value) : fallback; }
  bool SwitchOr(bool fallback) const { return value >= 0 ? value > 0 : fallback; }

  int32_t value = kUnset;
};

// A text of the defaults file; empty is unset.
struct DefaultText {
  std::u16string Or(std::u16string_view fallback) const { return value.empty() ? std::u16string(fallback) : value; }

  std::u16string value;
};

// "ZARQHdler.ini": an administrator's overrides, which win over the host. Read once, and constant from then on.
struct CDefaultSetting {
  // Reads the file beside the host's executable. Without it, everything is unset.
  CDefaultSetting();

  bool IsUrlConvertDisabled() const { return DisableUrlConvert.Or(0) != 0; }

  DefaultInteger TaskTimeout;
  DefaultInteger ThreadCount;
  DefaultText URL;
  DefaultInteger UseProxy;
  DefaultText Server;
  DefaultInteger Port;
  DefaultText Username;
  DefaultText Password;
  DefaultInteger CacheBucket;
  DefaultText PatternPath;
  DefaultText TempPath;
  DefaultText CachePath;
  DefaultText UserAgent;
  DefaultInteger LPCThreadCount;
  DefaultInteger ForceQueryPeriod;
  DefaultInteger ScanMode;
  DefaultInteger EnableLocalUserAgentFlag;
  DefaultInteger UserAgentFlagVersion;
  DefaultInteger EnableCrcCacheLog;
  DefaultInteger EnablePqlLog;
  DefaultInteger DisableBF;
  DefaultInteger DisableCRCCache;
  DefaultInteger DisableRegisterOpenSslMtCallback;
  DefaultInteger EnableAkamaiCacheInfo;
  DefaultInteger ChkBFFrequency;
  DefaultInteger ControlFlagFrequency;
  DefaultInteger DisableResume;
  DefaultInteger ResumeMaxRetry;
  DefaultInteger ResumeRetryExpiredDay;
  DefaultInteger NtimesPatchFailDwnFull;
  DefaultText SSLCiphers;
  DefaultInteger PurgeApcAsyncPerSeconds;
  DefaultText PqlLogPath;
  DefaultInteger BAS;
  DefaultInteger FullMergeMaxVersion;
  DefaultInteger FullMergeMaxCount;
  DefaultInteger DisableUrlConvert;
  DefaultInteger UpdateRetryPeriod;
  DefaultInteger UpdateTimeout;
  DefaultInteger LowSpeedTime;
  DefaultInteger RequestTimeLimit;
  Path FilePath;
};

}  // namespace corvane::zarq
