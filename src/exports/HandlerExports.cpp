// Start and stop, queries, callbacks and state.

#include "config/GlobalConfigStructReader.h"
#include "exports/Export.h"
#include "exports/ZARQHdler.h"
#include "pattern/crc0ptn_load.h"
#include "service/CRCCache.h"
#include "service/Query.h"
#include "support/PerfCounters.h"
#include "update/Update.h"

using namespace corvane;
using namespace corvane::zarq;

ZarqResult ZarqHandlerInitializeEx(const ZARQ_GLOBAL_CONFIG_EX* config) {
  return Export({config}, [=](CGlobalConfig& live) { return StartHandler(live, *config); });
}

ZarqResult ZarqHandlerInitialize(const ZARQ_GLOBAL_CONFIG* config) {
  return Export({config}, [=](CGlobalConfig& live) {
    ZARQ_GLOBAL_CONFIG_EX extended{};
    ZarqLoadDefaultGlobalConfigEx(ZARQ_GLOBAL_CONFIG_VERSION, sizeof extended, &extended);
    config::GlobalConfigToEx(*config, extended);
    return StartHandler(live, extended);
  });
}

ZarqResult ZarqHandlerDeinitialize() {
  if (ConfigAccessor::GetExisting() != nullptr) Export({}, StopHandler);
  return ZARQ_OK;
}

namespace {
// Made as the library loads, which its references allow: a child forked while a thread of its parent made them at its
// first query would wait for good for the end of that.
const QueryServices g_QueryServices{.pattern = *g_CurrentPattern,
                                    .buckets = *g_Buckets,
                                    .cache = *crccache::g_CrcCache,
                                    .commands = *g_CmdQueue,
                                    .events = *g_EventQueue,
                                    .syncQueryCallback = g_SyncQueryCallback,
                                    .lastServerQueryTick = g_LastServerQueryTick};
}  // namespace

ZarqResult corvane::zarq::RunQueryInExport(const QueryArguments& call) {
  return Export({}, [&](const CGlobalConfig& config) { return RunQuery(config, g_QueryServices, call); });
}

ZarqResult ZarqQuery(ZARQ_QUERY_CONTEXT* context, uint32_t keyType, const uint8_t* key, uint32_t keyLength,
                     uint8_t** buffer, uint32_t* length, uint64_t reserved, uint64_t* bucketId) {
  // The common call needs none of the export's frame, which the others get from RunQueryInExport.
  return AnswerQuery(context, keyType, key, keyLength, buffer, length, reserved, bucketId);
}

namespace {
// Before the accessor exists.
[[gnu::noinline]] ZarqResult FreeBucketInExport(uint64_t bucketId) {
  return Export({}, [=](CGlobalConfig&) { g_Buckets->Release(bucketId); });
}
}  // namespace

ZarqResult ZarqFreeBucket(uint64_t /*reserved*/, uint64_t bucketId) {
  // Once the accessor exists, without the export's frame, which a release does not need.
  if (ConfigAccessor::GetExisting() == nullptr) [[unlikely]] {
    return FreeBucketInExport(bucketId);
  }
  try {
    g_Buckets->Release(bucketId);
  } catch (...) {
    return ResultOfCaughtException();
  }
  return ZARQ_OK;
}

void ZarqCachePurge() {
  Export({}, [](CGlobalConfig&) {
    const auto cache = crccache::g_CrcCache->Load();
    if (!cache) return;
    cache->Purge({});
    AddToCounter(Counter::PurgesByHost);
  });
}

ZarqResult ZarqGetMinimalKORAXVerRequired(uint64_t /*reserved1*/, uint64_t /*reserved2*/, uint32_t version[4]) {
  constexpr std::array<uint32_t, 4> kMinimalVersion = {8, 950, 0, 1079};
  if (version == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  std::copy(kMinimalVersion.begin(), kMinimalVersion.end(), version);
  return ZARQ_OK;
}

ZarqResult ZarqGetBloomFilterPatternVersion(uint32_t* version) {
  return Export({version}, [=](CGlobalConfig&) {
    const PatternPtr pattern = g_CurrentPattern->Load();
    if (!pattern) return ZARQ_ERR_NOT_INITIALIZED;
    *version = static_cast<uint32_t>(pattern->GetVersion());
    return ZARQ_OK;
  });
}

ZarqResult ZarqGetUpdateStatus() {
  return Export({}, [](CGlobalConfig&) {
    const auto executor = g_UpdateExecutor->Load();
    return executor ? executor->GetStatus() : ZARQ_ERR_NOT_INITIALIZED;
  });
}

namespace {
// Ignored in a child forked while a handler ran, which runs none to call it, as it ignores every call that needs one.
template <class Function>
void Register(CallbackSlot<Function>& slot, Function function, void* context) {
  if (!ConfigAccessor::IsForkedChild()) slot.Store({function, context});
}
}  // namespace

void RegisterZarqHandlerEventCallback(ZarqHandlerEventCallback function, void* context) {
  Register(g_EventCallback, function, context);
}

void RegisterZarqHandlerSyncQueryEventCallback(ZarqHandlerSyncQueryEventCallback function, void* context) {
  Register(g_SyncQueryCallback, function, context);
}

void RegisterZarqHandlerCRCDiffEventCallback(ZarqHandlerCRCDiffEventCallback function, void* context) {
  Register(g_CrcDiffCallback, function, context);
}

void RegisterZarqHandlerUpdateProgressCallback(ZarqHandlerUpdateProgressCallback function, void* context) {
  Register(g_ProgressCallback, function, context);
}
