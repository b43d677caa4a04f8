#pragma once

// ZarqQuery's road: the pattern, the cache, then the scan server (docs/architecture.md).

#include <atomic>

#include "config/GlobalConfig.h"
#include "platform/Bytes.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The tick at which a query was last handed to the workers; at first that of the library's load.
extern std::atomic<uint32_t> g_LastServerQueryTick;

// The arguments of ZarqQuery, unchecked.
struct QueryArguments {
  ZARQ_QUERY_CONTEXT* context;
  uint32_t keyType;
  const uint8_t* key;
  uint32_t keyLength;
  uint8_t** buffer;
  uint32_t* length;
  uint64_t* bucketId;
};

// Answers from the pattern if it can, else from the cache, else from the scan server; or reads on in an earlier answer.
// For a key that the pattern lacks it allocates nothing and writes no memory that other threads use but the counters.
ZarqResult RunQuery(const CGlobalConfig& config, const QueryArguments& arguments);

}  // namespace corvane::zarq
