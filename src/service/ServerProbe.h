#pragma once

// Questions that the host puts to a server of its choice, each over a handle of its own and on the host's thread.
// They throw CurlLifeCreateException when they cannot have one.

#include "config/GlobalConfig.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

struct ProbeTarget {
  const ZARQ_SERVER_CONFIG_EX& server;
  const ZARQ_SSL_OPT_EX& options;
  uint32_t timeoutMs;  // 0 for none; RequestTimeLimit() holds in any case
};

// Whether a test query gets an answer of the right form.
// Out-parameters throughout this folder: one that reports (a code, a time, a probe's record) is reset first and holds
// the detail of a failure; an object that a function gives changes only on success, unless it says otherwise (as
// ReadCacheFile does of its table).
ZarqResult CheckServer(const CGlobalConfig& config, const ProbeTarget& target, uint32_t& code, double& seconds);

// The version that the server announces.
ZarqResult ProbePatternVersion(const CGlobalConfig& config, const ProbeTarget& target, ZARQ_REMOTE_PTN_INFO& info);
// The same, and the size of the update to it. A failure to learn the size shows only in the detail.
ZarqResult ProbePatternInfo(const CGlobalConfig& config, const ProbeTarget& target, ZARQ_REMOTE_PTN_INFO& info);

// What is appended to the update URL.
std::string MakeUpdateQuery(uint64_t from, uint64_t to);

}  // namespace corvane::zarq
