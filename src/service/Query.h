#pragma once

// ZarqQuery's road: the pattern, the cache, then the scan server (docs/architecture.md).

#include <atomic>

#include "config/GlobalConfig.h"
#include "config/GlobalObjectAccessor.h"
#include "pattern/crc0ptn_load.h"
#include "platform/Bytes.h"
#include "service/CRCCache.h"
#include "service/CmdQueue.h"
#include "service/EventCallback.h"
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

// The process-wide objects that a query works with.
struct QueryServices {
  const PatternHolder& pattern;
  CBucketImpl& buckets;
  const AtomicShared<crccache::CCrcCache>& cache;
  CCmdQueue& commands;
  CEventQueue& events;
  const CallbackSlot<ZarqHandlerSyncQueryEventCallback>& syncQueryCallback;
  std::atomic<uint32_t>& lastServerQueryTick;  // that of the last query handed to the workers
};

// ZarqQuery. The common call, a new query of a CRC key of 16 bytes without a context that need not reach the scan
// server, of a key that the current pattern lacks, is answered as RunQuery would answer it, without the configuration's
// accessor or the services: it allocates nothing, takes no lock and writes no memory that other threads use but the
// counters, and once for each bucket of a table in memory the summary of its values. Any other call, and every call
// before the library is set up or on a thread's first call, goes to RunQueryInExport as it came.
ZarqResult AnswerQuery(ZARQ_QUERY_CONTEXT* context, uint32_t keyType, const uint8_t* key, uint32_t keyLength,
                       uint8_t** buffer, uint32_t* length, uint64_t reserved, uint64_t* bucketId);

// RunQuery in the frame of an export, which the exports define.
ZarqResult RunQueryInExport(const QueryArguments& call);

// Answers from the pattern if it can, else from the cache, else from the scan server; or reads on in an earlier answer.
ZarqResult RunQuery(const CGlobalConfig& config, const QueryServices& services, const QueryArguments& arguments);

}  // namespace corvane::zarq
