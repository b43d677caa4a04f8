#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "config/GlobalConfig.h"

namespace corvane::zarq {

// Called on a query worker for every response that announces a pattern newer than the local one.
using NewerVersionHandler = std::function<void(uint64_t version)>;

// What the headers of query responses have said. A field keeps its value until a later response has a new one.
struct QueryHeaderInfo {
  const CGlobalConfig& config;
  NewerVersionHandler onNewerVersion;

  std::string_view cacheClass = {};  // of the CDN's edge
  std::string_view remoteCacheClass = {};
  std::array<char, 1024> cacheKey = {};
  std::array<char, 1024> trueCacheKey = {};
  uint64_t announcedVersion = 0;
};

enum class CdnResult { ParentMiss, ParentHit, EdgeHit, EdgeMemoryHit, Unknown };
CdnResult ClassifyCdnResult(const QueryHeaderInfo& info);

// libcurl's header callback for queries, with a QueryHeaderInfo as its data. It never stops a transfer.
size_t HeaderFunction(char* data, size_t size, size_t count, void* info);

// What follows the name, which includes its colon and is matched without regard to case.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name);

// The version of an "X-BF:" line; 0 when it has no digits.
std::optional<uint64_t> ParseAnnouncedVersion(std::string_view line);

}  // namespace corvane::zarq
