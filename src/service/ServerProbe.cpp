#include "service/ServerProbe.h"

#include "pattern/crc0ptn_load.h"
#include "service/QueryText.h"
#include "service/cURL.h"
#include "service/curl_headerfunction.h"
#include "support/PerfCounters.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

// Sent as these 32 characters, not as the bytes that they spell.
constexpr std::string_view kProbeKey = "07000000920000800800000066619E03";
// What ZARQ_REMOTE_PTN_INFO's UpdateSize says when the server has not told the size.
constexpr double kUnknownUpdateSize = -1;

// 0, or the system's error number.
uint32_t CheckNarrowLength(std::u16string_view text) {
  std::array<char, ZARQ_MAX_TEXT> narrow{};
  return WideToMultiByteBuf(text, narrow) != 0 ? 0 : static_cast<uint32_t>(platform::LastError().value());
}

// The host's time-out, within the limit that holds for every request.
Milliseconds TimeLimit(const CGlobalConfig& config, uint32_t timeoutMs) {
  const Milliseconds limit = RequestTimeLimit(config);
  return timeoutMs != 0 ? std::min(Milliseconds{timeoutMs}, limit) : limit;
}

size_t RemotePatternVersionHeaderFunction(char* data, size_t size, size_t count, void* response) {
  ReadResponseHeader({data, size * count}, *static_cast<ResponseHeaders*>(response), /*readsCacheInfo=*/false);
  return size * count;
}

// The requests of one probe share its time limit: one that the first has used up is not there for the second.
class Probe {
 public:
  Probe(const CGlobalConfig& config, const ProbeTarget& target)
      : config_(config), target_(target), curl_(config), deadline_(TimeLimit(config, target.timeoutMs)) {
    cURL_SetProxy(curl_, target.server, kProxyAuthAny);
    cURL_SetSSLOption(curl_, target.options, config.GetPtnPath());
  }

  CurlLife& GetCurl() { return curl_; }

  ZarqResult SendTestQuery(uint32_t& detail) {
    return Send(UrlMode::Query, MakeQueryText(ZARQ_KEY_LCRC, AsBytes(kProbeKey)), detail);
  }

  // `version` stays as it is when the server announces none.
  ZarqResult QueryRemotePatternVersion(bool headOnly, uint64_t& version, uint32_t& detail) {
    ResponseHeaders response;
    curl_.Set(CURLOPT_HEADERFUNCTION, &RemotePatternVersionHeaderFunction);
    curl_.Set(CURLOPT_HEADERDATA, &response);
    curl_.Set(CURLOPT_NOBODY, headOnly ? 1L : 0L);
    const ZarqResult rc = SendTestQuery(detail);
    curl_.Set(CURLOPT_HEADERFUNCTION, nullptr);
    curl_.Set(CURLOPT_HEADERDATA, nullptr);
    if (response.announcedVersion && IsServersWord(curl_.Get<long>(CURLINFO_RESPONSE_CODE))) {
      version = *response.announcedVersion;
    }
    return rc;
  }

  // `size` stays at kUnknownUpdateSize unless the server tells it, and tells a size that a package may have: no
  // download would take in more than ZARQ_MAX_PACKAGE_SIZE bytes.
  ZarqResult QueryRemotePatternDiffInfo(uint64_t local, uint64_t remote, double& size, uint32_t& detail) {
    size = kUnknownUpdateSize;
    curl_.Set(CURLOPT_NOBODY, 1L);
    ZARQ_TRY(Send(UrlMode::Update, MakeUpdateQuery(local, remote), detail));
    curl_off_t length = -1;
    curl_.Get(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, length);
    if (length <= curl_off_t{ZARQ_MAX_PACKAGE_SIZE}) size = static_cast<double>(length);
    return ZARQ_OK;
  }

 private:
  // A body longer than it may be has been answered all the same, and its status tells what the answer was.
  ZarqResult Send(UrlMode mode, const std::string& query, uint32_t& detail) {
    const std::u16string base =
        MakeServerUrl(FieldText(target_.server.ServerPath), mode, config_.DisableUrlConvert != 0);
    curl_.Set(CURLOPT_URL, (WideToString(base) + query).c_str());
    curl_.LimitTime(deadline_.Left());
    detail = cURL_Perform(curl_, nullptr);
    if (detail != CURLE_OK && !curl_.BodyOverran()) return ZARQ_CHK_SERVER_NETWORK_ERROR;
    const auto status = curl_.Get<long>(CURLINFO_RESPONSE_CODE);
    detail = status == kHttpOk ? 0 : static_cast<uint32_t>(status);
    return status == kHttpOk ? ZARQ_OK : ZARQ_CHK_SERVER_SERVER_ERROR;
  }

  const CGlobalConfig& config_;
  const ProbeTarget& target_;
  CurlLife curl_;
  const platform::Deadline deadline_;
};

ZarqResult BeginProbe(const ProbeTarget& target, ZARQ_REMOTE_PTN_INFO& info) {
  info = {};
  info.Detail = CheckNarrowLength(FieldText(target.server.ServerPath));
  return info.Detail == 0 ? ZARQ_OK : ZARQ_ERR_SYSTEM;
}

}  // namespace

ZarqResult CheckServer(const CGlobalConfig& config, const ProbeTarget& target, uint32_t& code, double& seconds) {
  code = 0;
  ZARQ_TRY(CheckNarrowLength(FieldText(target.server.ServerPath)));
  if (target.server.UseProxy != 0) ZARQ_TRY(CheckNarrowLength(FieldText(target.server.Proxy)));

  ByteVector body;
  Probe probe(config, target);
  if (target.options.VerifyPeer > 1) cURL_SetCaBundle(probe.GetCurl(), config.GetPtnPath());
  probe.GetCurl().WriteBodyTo(&body, MaxResponseSize(1));
  ZarqResult rc = probe.SendTestQuery(code);
  AddToCounter(Counter::ServerChecks);
  seconds = probe.GetCurl().Get<double>(CURLINFO_TOTAL_TIME);

  if (rc == ZARQ_CHK_SERVER_NETWORK_ERROR) {
    return ZARQ_FAIL(rc, Warn,
                     "[ZarqChkServerStatus] ZARQ_CHK_SERVER_NETWORK_ERROR. Error Code: {0} sec, TIMEOUT: {1} ms", code,
                     target.timeoutMs);
  }
  const char* verdict = rc == ZARQ_OK ? "OK" : "ZARQ_CHK_SERVER_SERVER_ERROR";
  // A body that has overrun may still begin with a record that is whole.
  if (rc == ZARQ_OK && (probe.GetCurl().BodyOverran() || !CheckResponseRecords(body, 1))) {
    rc = ZARQ_CHK_SERVER_INTEGRITY;
    verdict = "ZARQ_CHK_SERVER_INTEGRITY";
  }
  ZARQ_LOG(Warn, "[ZarqChkServerStatus] {0}. elapsed time:{1} sec, TIMEOUT:{2} ms", verdict, seconds, target.timeoutMs);
  return rc;
}

ZarqResult ProbePatternVersion(const CGlobalConfig& config, const ProbeTarget& target, ZARQ_REMOTE_PTN_INFO& info) {
  ZARQ_LOG(Info, "[ZarqQueryRemoteServerPtnVer] prepare to query ");
  ZARQ_TRY(BeginProbe(target, info));
  if (target.timeoutMs != 0) ZARQ_LOG(Info, "[ZarqQueryRemoteServerPtnVer] TIMEOUT:{0} ms", target.timeoutMs);

  uint64_t version = 0;
  const ZarqResult rc = Probe(config, target).QueryRemotePatternVersion(/*headOnly=*/false, version, info.Detail);
  if (rc != ZARQ_OK) {
    return ZARQ_FAIL(rc, Warn, "[ZarqQueryRemoteServerPtnVer] query failed, error code: {0}, detailed code: {1}", rc,
                     info.Detail);
  }
  info.Version = static_cast<uint32_t>(version);
  ZARQ_LOG(Info, "[ZarqQueryRemoteServerPtnVer] success, ptn ver: {0}", info.Version);
  return ZARQ_OK;
}

// The size is 0 only when the server's version is known to be the local one: a host takes 0 for "up to date".
ZarqResult ProbePatternInfo(const CGlobalConfig& config, const ProbeTarget& target, ZARQ_REMOTE_PTN_INFO& info) {
  const ZarqResult begun = BeginProbe(target, info);
  info.UpdateSize = kUnknownUpdateSize;
  ZARQ_TRY(begun);
  Probe probe(config, target);
  uint64_t remote = 0;
  ZARQ_TRY(probe.QueryRemotePatternVersion(/*headOnly=*/true, remote, info.Detail));
  info.Version = static_cast<uint32_t>(remote);
  if (const uint64_t local = GetCurrentPatternVersion(); local != remote) {
    probe.QueryRemotePatternDiffInfo(local, remote, info.UpdateSize, info.Detail);
  } else {
    info.UpdateSize = 0;
  }
  return ZARQ_OK;
}

std::string MakeUpdateQuery(uint64_t from, uint64_t to) { return fmt::sprintf("OldBF=%llu&NewBF=%llu", from, to); }

}  // namespace corvane::zarq
