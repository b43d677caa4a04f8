#pragma once

// The engine of the local port (docs/formats.md#the-local-port). It knows nothing of queries beyond the table that it
// gets for each client. For one thread at a time. Each function answers 0, or -1 with an LpcServerError as the last
// error.

#include <memory>

#include "platform/Clock.h"
#include "port/LpcClient.h"

namespace corvane::zarq {

enum class LpcServerError {
  WorkerGivenUp = 61454,
  OutOfMemory = 61482,
  InvalidParameter = 61483,
  CannotCreatePort = 61718,
};

class LpcServerContext;
// Shared with the workers, so that one that has to be given up keeps it alive.
using LpcServerPtr = std::shared_ptr<LpcServerContext>;

// Takes at most 50 threads. The clients keep at most `bucketLimit` buckets together from one request to the next; a
// request whose answer would keep one beyond answers ZARQ_QUERY_TIMEOUT, its bucket given back. While a request is
// served, its query may use a bucket too: as many at once as there are threads.
int ZARQ_InitializeServer(LpcServerPtr& context, const LpcServerCallbacks& callbacks, uint32_t threadCount,
                          uint32_t bucketLimit);
// Succeeds when at least one worker has started.
int ZARQ_StartServer(const LpcServerPtr& context);
// Waits for the requests that are being served, closes the port and drops every client.
int ZARQ_StopServer(const LpcServerPtr& context);
int ZARQ_UninitializeServer(LpcServerPtr& context);

// The first step of a stop alone, which touches nothing of the handler.
void StopServerWorkers(const LpcServerPtr& context, Milliseconds budget);

}  // namespace corvane::zarq
