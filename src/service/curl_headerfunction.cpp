/*
 * Turns the header lines of a query's transfer into lasting facts about the scan server and its
 * CDN, in two stages. HeaderFunction passes lines as they arrive to ReadResponseHeader, which
 * gathers them in `pending`. Once the transfer is over, TakeFinalResponse empties `pending` and
 * lets Take overwrite the fields that got a new value. An announced version then goes on to the
 * update handler, g_LastXBFVersion and the CRC cache.
 */
#include "service/curl_headerfunction.h"

#include "pattern/crc0ptn_load.h"
#include "service/CRCCache.h"
#include "service/cURL.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

// The closing blank is part of the match, so a longer word that merely begins alike, such as
// TCP_HIT_X, is not taken for a hit.
constexpr std::string_view kMemoryHit = "TCP_MEM_HIT ";
constexpr std::string_view kHit = "TCP_HIT ";
constexpr std::string_view kMiss = "TCP_MISS ";

constexpr std::string_view kStatusLine = "HTTP/";

std::string_view SkipBlanks(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
}

// Where a well-formed line has its one blank after the colon. That character is passed over whatever it is.
std::optional<std::string_view> ValueAfterBlank(std::string_view line, std::string_view name) {
  std::optional<std::string_view> value = HeaderValue(line, name);
  if (value) value->remove_prefix(std::min<size_t>(1, value->size()));
  return value;
}

void cURL_ParseCacheStatus(std::optional<std::string_view> value, std::string_view& cacheClass) {
  for (const std::string_view known : {kMemoryHit, kHit, kMiss}) {
    // Stores the constant, not a part of `value`, so the view stays good once libcurl's buffer for
    // the line is gone.
    if (value && value->starts_with(known)) cacheClass = known;
  }
}

void KeepText(std::optional<std::string_view> value, std::optional<HeaderText>& field) {
  if (!value) return;
  // copy() returns how many characters it took, at most 1023 of the 1024, and the terminator goes
  // right behind them. A longer value is cut.
  field.emplace();
  (*field)[value->copy(field->data(), field->size() - 1)] = '\0';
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
  // Reads the previous announcement while storing this one. After 100, an announced 105 purges; a
  // repeated 105 or a lower 103 does not, nor does one that finds 0 here.
  const uint64_t last = g_LastXBFVersion.exchange(announced);
  if (last != 0 && last < announced) PurgeProvisionalAnswers(info.config);
}

void Take(const ResponseHeaders& response, QueryHeaderInfo& info) {
  if (!response.cacheClass.empty()) info.cacheClass = response.cacheClass;
  if (!response.remoteCacheClass.empty()) info.remoteCacheClass = response.remoteCacheClass;
  if (response.cacheKey) info.cacheKey = *response.cacheKey;
  if (response.trueCacheKey) info.trueCacheKey = *response.trueCacheKey;
  if (response.announcedVersion) OnAnnouncedVersion(*response.announcedVersion, info);
}

}  // namespace

CdnResult ClassifyCdnResult(const QueryHeaderInfo& info) {
  if (info.cacheClass == kMemoryHit) return CdnResult::EdgeMemoryHit;
  if (info.cacheClass == kHit) return CdnResult::EdgeHit;
  if (info.remoteCacheClass == kHit) return CdnResult::ParentHit;
  return info.remoteCacheClass == kMiss ? CdnResult::ParentMiss : CdnResult::Unknown;
}

void ReadResponseHeader(std::string_view line, ResponseHeaders& response, bool readsCacheInfo) {
  if (line.starts_with(kStatusLine)) {
    response = {};
  } else if (const std::optional<uint64_t> announced = ParseAnnouncedVersion(line)) {
    response.announcedVersion = announced;
  } else if (readsCacheInfo) {
    cURL_ParseCacheStatus(ValueAfterBlank(line, "X-Cache:"), response.cacheClass);
    cURL_ParseCacheStatus(ValueAfterBlank(line, "X-Cache-Remote:"), response.remoteCacheClass);
    KeepText(ValueAfterBlank(line, "X-Cache-Key:"), response.cacheKey);
    KeepText(ValueAfterBlank(line, "X-True-Cache-Key:"), response.trueCacheKey);
  }
}

// 404 counts; 100 and 407 do not, nor does the 0 that libcurl reports when no response came.
bool IsServersWord(long status) { return status >= kHttpOk && status != kHttpProxyAuthRequired; }

size_t HeaderFunction(char* data, size_t size, size_t count, void* info) {
  const std::string_view line(data, size * count);
  auto& query = *static_cast<QueryHeaderInfo*>(info);
  ReadResponseHeader(line, query.pending, query.config.isEnableAkamaiCacheInfo);
  // libcurl takes any other count as a failure and ends the transfer.
  return line.size();
}

void TakeFinalResponse(QueryHeaderInfo& info, long status) {
  // Emptied whatever the status, so that nothing of this transfer is mistaken for the next one's.
  const ResponseHeaders response = std::exchange(info.pending, {});
  if (IsServersWord(status)) exception::Contain("HeaderFunction", [&] { Take(response, info); });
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
  // Takes no leading blank, hence SkipBlanks, and stops at the first character that is no digit,
  // so the line end does no harm.
  const std::errc error = std::from_chars(digits.data(), digits.data() + digits.size(), version).ec;
  // An overflow leaves `version` at 0, just as a line without digits does, so only the error code
  // tells them apart.
  if (error == std::errc::result_out_of_range || version > kMaxPatternVersion) return std::nullopt;
  return version;
}

}  // namespace corvane::zarq
