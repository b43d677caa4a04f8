#pragma once

// The handler's start-up and stop.

#include "config/GlobalConfig.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// A start that fails, by a code or by an exception, leaves nothing running.
ZarqResult StartHandler(CGlobalConfig& config, const ZARQ_GLOBAL_CONFIG_EX& host);
void StopHandler(CGlobalConfig& config);

// In this process: a forked child has its parent's handler in its memory, but neither its threads nor its files.
bool IsHandlerRunning();

}  // namespace corvane::zarq
