#pragma once

// "cache.dat" (docs/formats.md#blocks): one "LCAC" block with the cache's items, most recently used first.

#include <optional>

#include "pattern/zarqstorage.h"
#include "platform/File.h"
#include "service/LruTable.h"

namespace corvane::zarq::crccache {

struct CacheVersions {
  uint64_t pattern = 0;
  uint64_t lastAnnounced = 0;
};

// Refuses a file from before the loaded pattern, or any file without one. `versions` changes only on success; after a
// failure the table holds items that nothing vouches for.
ZarqResult ReadCacheFile(const StoragePtr& file, std::optional<uint64_t> loadedPattern, LruTable& table,
                         CacheVersions& versions);

// Leaves out the items without a result.
ZarqResult WriteCacheFile(const Path& path, const LruTable& table, const CacheVersions& versions);

}  // namespace corvane::zarq::crccache
