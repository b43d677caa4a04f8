// Any bytes as "cache.dat".

#include "FuzzInput.h"
#include "service/CacheFile.h"

using namespace corvane::zarq;

// Small enough for the inputs to reach it.
constexpr size_t kBudget = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crccache::LruTable table(4, kBudget);
  crccache::CacheVersions versions;
  const ZarqResult rc = ReadCacheFile(AsBlockFile(data, size), 1, table, versions);
  Require(rc == ZARQ_OK || (versions.pattern == 0 && versions.lastAnnounced == 0));
  Require(table.GetBytes() <= kBudget);
  while (table.GetCount() != 0) Require(table.Remove(corvane::ByteVector(table.GetEntries().back().key)));
  return 0;
}
