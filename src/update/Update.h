#pragma once

// The update thread and one update run: download, purge, apply (docs/architecture.md).

#include <optional>

#include "support/AtomicShared.h"
#include "support/DiskSpaceReserve.h"
#include "update/CurlUpdateExecutor.h"

namespace corvane::zarq {

// Null while the handler is stopped.
extern NoDestructor<AtomicShared<CurlUpdateExecutor>> g_UpdateExecutor;

struct UpdateRequest {
  uint64_t version;
  const ZARQ_SERVER_CONFIG_EX* server;  // null keeps the executor's
  const ZARQ_SSL_OPT_EX* options;       // null keeps the executor's
  const uint32_t* timeoutMs;            // null for no limit
  ProgressCallback progress;
};

// Out-parameters throughout this folder: a detail such as `errorDetail` is reset first and holds libcurl's or the
// system's code after a failure that has one; an object that a function gives changes only on success.
//
// One update run, for a caller that holds the executor's update lock.
ZarqResult UpdateBF(CurlUpdateExecutor& executor, const CGlobalConfig& config, const UpdateRequest& request,
                    uint32_t& errorDetail) ZARQ_REQUIRES(executor.GetUpdateLock());

// The same for a host's thread, unless an update is running.
ZarqResult TryUpdate(const CGlobalConfig& config, const UpdateRequest& request, uint32_t& errorDetail);

// The limit of one background download in milliseconds, from the setting in seconds. A limit beyond what 32 bits of
// milliseconds hold is none, rather than a wrapped and much shorter one.
uint32_t UpdateTimeoutMs(uint32_t seconds);

// Runs the queued commands with the handler's own settings, with a pause after each, until `stop` is set.
void UpdateThread(CurlUpdateExecutor& executor, const CGlobalConfig& config, platform::Event& stop,
                  const std::optional<DiskSpaceReserve>& reserve);

}  // namespace corvane::zarq
