#include "service/curl_headerfunction.h"

#include "pattern/crc0ptn_load.h"
#include "service/CRCCache.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

constexpr std::string_view kMemoryHit = "TCP_MEM_HIT ";
constexpr std::string_view kHit = "TCP_HIT ";
constexpr std::string_view kMiss = "TCP_MISS ";

std::string_view SkipBlanks(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
}

void cURL_ParseCacheStatus(std::optional<std::string_view> value, std::string_view& cacheClass) {
  for (const std::string_view known : {kMemoryHit, kHit, kMiss}) {
    if (value && SkipBlanks(*value).starts_with(known)) cacheClass = known;
  }
}

void KeepText(std::optional<std::string_view> value, std::span<char> field) {
  if (value) field[SkipBlanks(*value).copy(field.data(), field.size() - 1)] = '\0';
}

// Provisional answers are worth asking for again once the server's pattern has moved on.
void PurgeProvisionalAnswers(const CGlobalConfig& config) {
  const auto cache = crccache::g_CrcCache->Load();
  if (!cache) return;
  if (config.IsEnableReportCRC0) {
    cache->PurgeAsyncEntries_Callback(g_CrcDiffCallback.Load());
  } else {
    cache->PurgeAsyncEntries();
  }
}

void OnAnnouncedVersion(uint64_t announced, QueryHeaderInfo& info) {
  const uint64_t local = GetCurrentPatternVersion();
  ZARQ_LOG(Warn, "[HeaderFunction] dwPatternVersion={0}, X-BF={1}", local, announced);
  info.announcedVersion = announced;
  if (announced > local) {
    ZARQ_LOG(Warn, "[HeaderFunction] Push UpdateCommand, X-BF={0}", announced);
    info.onNewerVersion(announced);
  }
  const uint64_t last = g_LastXBFVersion.exchange(announced);
  if (last != 0 && last < announced) PurgeProvisionalAnswers(info.config);
}

void ReadHeaderLine(std::string_view line, QueryHeaderInfo& info) {
  if (const std::optional<uint64_t> announced = ParseAnnouncedVersion(line)) {
    OnAnnouncedVersion(*announced, info);
  } else if (info.config.isEnableAkamaiCacheInfo) {
    cURL_ParseCacheStatus(HeaderValue(line, "X-Cache:"), info.cacheClass);
    cURL_ParseCacheStatus(HeaderValue(line, "X-Cache-Remote:"), info.remoteCacheClass);
    KeepText(HeaderValue(line, "X-Cache-Key:"), info.cacheKey);
    KeepText(HeaderValue(line, "X-True-Cache-Key:"), info.trueCacheKey);
  }
}

}  // namespace

CdnResult ClassifyCdnResult(const QueryHeaderInfo& info) {
  if (info.cacheClass == kMemoryHit) return CdnResult::EdgeMemoryHit;
  if (info.cacheClass == kHit) return CdnResult::EdgeHit;
  if (info.remoteCacheClass == kHit) return CdnResult::ParentHit;
  return info.remoteCacheClass == kMiss ? CdnResult::ParentMiss : CdnResult::Unknown;
}

size_t HeaderFunction(char* data, size_t size, size_t count, void* info) {
  const std::string_view line(data, size * count);
  exception::Contain("HeaderFunction", [&] { ReadHeaderLine(line, *static_cast<QueryHeaderInfo*>(info)); });
  return line.size();
}

std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (!StartsWithIgnoringCase(line, name)) return std::nullopt;
  return line.substr(name.size());
}

std::optional<uint64_t> ParseAnnouncedVersion(std::string_view line) {
  const std::optional<std::string_view> value = HeaderValue(line, "X-BF:");
  if (!value || value->empty()) return std::nullopt;
  const std::string_view digits = SkipBlanks(*value);
  uint64_t version = 0;
  const std::errc error = std::from_chars(digits.data(), digits.data() + digits.size(), version).ec;
  return error == std::errc::result_out_of_range ? UINT64_MAX : version;
}

}  // namespace corvane::zarq
