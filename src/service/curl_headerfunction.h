#pragma once

// Reads the scan server's response headers (docs/formats.md#the-scan-server), among them the announced pattern version.

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "config/GlobalConfig.h"

namespace corvane::zarq {

// Called on a query worker for every response that announces a pattern newer than the local one.
using NewerVersionHandler = std::function<void(uint64_t version)>;

using HeaderText = std::array<char, 1024>;

// What the headers of one response say. A field stays empty when the response does not give it.
struct ResponseHeaders {
  std::optional<uint64_t> announcedVersion;
  std::string_view cacheClass = {};
  std::string_view remoteCacheClass = {};
  std::optional<HeaderText> cacheKey;
  std::optional<HeaderText> trueCacheKey;
};

// Collects the header lines of a transfer. Only its last response counts: a status line begins the next one.
void ReadResponseHeader(std::string_view line, ResponseHeaders& response, bool readsCacheInfo);

// Whether the last response of a transfer, of that status, is the server's word. A transfer that ends on an interim
// answer or on a proxy's demand for credentials has not heard the server.
bool IsServersWord(long status);

// What the headers of query responses have said. A field keeps its value until a later response has a new one.
struct QueryHeaderInfo {
  const CGlobalConfig& config;
  NewerVersionHandler onNewerVersion;

  std::string_view cacheClass = {};  // of the CDN's edge
  std::string_view remoteCacheClass = {};
  HeaderText cacheKey = {};
  HeaderText trueCacheKey = {};
  uint64_t announcedVersion = 0;

  // Of the transfer at hand.
  ResponseHeaders pending = {};
};

enum class CdnResult { ParentMiss, ParentHit, EdgeHit, EdgeMemoryHit, Unknown };
CdnResult ClassifyCdnResult(const QueryHeaderInfo& info);

// libcurl's header callback for queries, with a QueryHeaderInfo as its data. It never stops a transfer.
size_t HeaderFunction(char* data, size_t size, size_t count, void* info);
// Once the transfer is over, whatever its result, with the status that libcurl gives: takes what its last response
// said when that was the server's, which may ask for an update and purge provisional answers.
void TakeFinalResponse(QueryHeaderInfo& info, long status);

// What follows the name, which includes its colon and is matched without regard to case.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name);

// The version of an "X-BF:" line; 0 when it has no digits. A version that no host could ask for, past
// kMaxPatternVersion, is no announcement at all.
std::optional<uint64_t> ParseAnnouncedVersion(std::string_view line);

}  // namespace corvane::zarq
