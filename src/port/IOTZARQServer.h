#pragma once

// Starts and stops the local port for a handler: the adapter between the port and the exports.

#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The process's one port server, which hands its clients ZarqQuery and ZarqFreeBucket. For start-up and stop.

// 0 threads stand for 3; the clients take at most half of the `bucketCount` buckets. After a failure too, the server
// must be deinitialised.
ZarqResult InitialIOTZARQServer(uint32_t threadCount, uint32_t bucketCount);
ZarqResult DeinitializeIOTZARQServer();

// For a process that exits: no more requests are served.
void HaltIOTZARQServer();

}  // namespace corvane::zarq
