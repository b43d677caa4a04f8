/*
 * Keeps one port server behind a process-wide pointer and supplies each of its clients with a
 * handler table. Start-up creates the server, then opens its port; deinitialising stops it, then
 * lets go of the pointer. No lock guards that pointer, so calls must not overlap.
 */
#include "port/IOTZARQServer.h"

#include "port/LpcServer.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

constexpr uint32_t kDefaultThreadCount = 3;
// Whatever the local clients do, they keep no more than half of the buckets from one request to the next.
constexpr uint32_t PortBucketLimit(uint32_t bucketCount) { return bucketCount / 2; }

NoDestructor<LpcServerPtr> g_Server;

// `context` and `reserved` are not named and fall back to 0, so queries run with a null context.
int GetZarqHandler(void* /*context*/, ZarqHandlerTable* table) {
  ZARQ_LOG(Debug, "[GetZarqHandler] >>>");
  *table = {.size = table->size, .query = ZarqQuery, .free = ZarqFreeBucket};
  ZARQ_LOG(Debug, "[GetZarqHandler] <<<");
  return 0;
}

int PutZarqHandler(void* /*context*/, ZarqHandlerTable* table) {
  ZARQ_LOG(Debug, "[PutZarqHandler] >>>");
  *table = {.size = 0};
  ZARQ_LOG(Debug, "[PutZarqHandler] <<<");
  return 0;
}

ZarqResult Fail(const char* function, int answer) {
  ZARQ_LOG(Fatal, "[InitialIOTZARQServer] {0}() failed. err = {1}", function, answer);
  platform::SetLastError(answer);
  return ZARQ_ERR_PORT_SERVER;
}

}  // namespace

ZarqResult InitialIOTZARQServer(uint32_t threadCount, uint32_t bucketCount) {
  ZARQ_LOG(Debug, "[InitialIOTZARQServer] >>>");
  const LpcServerCallbacks callbacks{nullptr, GetZarqHandler, PutZarqHandler};
  // 0 threads and 1001 buckets give 3 threads and a limit of 500; 1 bucket gives 0, so no client
  // keeps one between requests.
  if (const int answer = ZARQ_InitializeServer(
          *g_Server, callbacks, threadCount != 0 ? threadCount : kDefaultThreadCount, PortBucketLimit(bucketCount))) {
    return Fail("ZARQ_InitializeServer", answer);
  }
  if (const int answer = ZARQ_StartServer(*g_Server)) return Fail("ZARQ_StartServer", answer);
  ZARQ_LOG(Debug, "[InitialIOTZARQServer] <<<");
  return ZARQ_OK;
}

void HaltIOTZARQServer() { StopServerWorkers(*g_Server, std::chrono::seconds(1)); }

ZarqResult DeinitializeIOTZARQServer() {
  if (!*g_Server) return ZARQ_OK;
  if (const int answer = ZARQ_StopServer(*g_Server)) {
    ZARQ_LOG(Warn, "[DeinitializeIOTZARQServer] ZARQ_StopServer() failed. err = {0}", answer);
  }
  // A worker that the stop gave up on holds its own reference, so the server may outlive this
  // call.
  ZARQ_UninitializeServer(*g_Server);
  return ZARQ_OK;
}

}  // namespace corvane::zarq
