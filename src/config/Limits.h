#pragma once

// The ranges and defaults of the settings: of the host's configuration fields, and of the .ini keys (docs/settings.md).

#include <cstdint>

// The values and bounds that more than one source of settings must agree on.

namespace corvane::zarq::builtin {

inline constexpr int32_t kCacheBucketSize = 5000;
inline constexpr int32_t kThreadCount = 5;
inline constexpr int32_t kResumeMaxRetry = 10;
inline constexpr int32_t kResumeRetryExpiredDay = 3;
inline constexpr int32_t kPatchFailures = 2;
inline constexpr int32_t kFullMergeMaxVersion = 200;
inline constexpr int32_t kFullMergeMaxCount = 1'000'000;
inline constexpr int32_t kUpdateTimeout = 1800;
inline constexpr int32_t kLowSpeedTime = 60;
inline constexpr int32_t kRequestTimeLimit = 60;
inline constexpr int32_t kProxyPort = 8080;
inline constexpr const char16_t* kCipherList = u"DEFAULT";

}  // namespace corvane::zarq::builtin

namespace corvane::zarq::maximum {

inline constexpr int32_t kCacheBucketSize = 100'000;
inline constexpr int32_t kThreadCount = 50;
inline constexpr int32_t kTaskTimeout = 60'000;
inline constexpr int32_t kPeriodSeconds = 3600;
inline constexpr int32_t kResumeMaxRetry = 500;
inline constexpr int32_t kResumeRetryExpiredDay = 14;
inline constexpr int32_t kPatchFailures = 1000;
inline constexpr int32_t kFullMergeMaxVersion = 127;  // Binds the defaults file, not the host.
inline constexpr int32_t kUpdateTimeout = 86'400;
inline constexpr int32_t kLowSpeedTime = 3600;
// A query's, a server check's or a probe's request, in seconds: the setting may shorten it, never lengthen it.
inline constexpr int32_t kRequestTimeLimit = 60;
inline constexpr int32_t kProxyPort = 65'535;

}  // namespace corvane::zarq::maximum
