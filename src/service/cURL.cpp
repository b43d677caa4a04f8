#include "service/cURL.h"

#include <array>

#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "support/FileSystemOp.h"
#include "support/Result.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

static_assert(kProxyAuthBasic == CURLAUTH_BASIC && kProxyAuthDigest == CURLAUTH_DIGEST &&
              kProxyAuthNtlm == CURLAUTH_NTLM);

constexpr std::string_view kCaBundleName = "curl-ca-bundle.crt";
constexpr const char* kAskForCacheInfo =
    "Pragma: akamai-x-get-cache-key, akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-check-cacheable, "
    "akamai-x-get-true-cache-key";
// A header without a value takes away the one that libcurl would add.
constexpr const char* kNoPragma = "pragma:";

struct ProxyAuthMethod {
  uint32_t bit;
  const char* name;
};
// Basic comes last: it shows the password.
constexpr std::array<ProxyAuthMethod, 3> kProxyAuthMethods = {
    {{kProxyAuthDigest, "digest"}, {kProxyAuthNtlm, "NTLM"}, {kProxyAuthBasic, "basic"}}};

curl_socket_t OpenSocket(void* /*data*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return platform::OpenUninheritedSocket(address->family, address->socktype, address->protocol);
}

int CloseSocket(void* /*data*/, curl_socket_t socket) { return platform::CloseUninheritedSocket(socket); }

// Whether a failed request was refused by the proxy and may be tried again. One that has run out of time has none
// left for another try, however little libcurl's clock differs from the request's.
bool MayRetry(const CurlLife& curl, CURLcode result) {
  return result != CURLE_OK && result != CURLE_OPERATION_TIMEDOUT && !curl.IsAborted() &&
         cURL_IsProxyAuthenticationError(curl);
}

// `result` stays as it is when no request could be made.
bool cURL_TryProxyAuthentication(CurlLife& curl, uint32_t method, CURLcode& result) {
  if (const CURLcode code = curl.Set(CURLOPT_PROXYAUTH, long{method}); code != CURLE_OK) {
    return ZARQ_FAIL(false, Error, "[cURL_TryProxyAuthentication] failed to set proxy authentication method, code: {0}",
                     code);
  }
  result = curl.PerformAgain();
  return result == CURLE_OK;
}

std::optional<uint32_t> cURL_PickOneProxyAuthentication(CurlLife& curl, long offered, CURLcode& result) {
  for (const ProxyAuthMethod& method : kProxyAuthMethods) {
    if ((offered & method.bit) == 0) continue;
    ZARQ_LOG(Info, "[cURL_PickOneProxyAuthentication] Try {0} proxy authentication", method.name);
    if (cURL_TryProxyAuthentication(curl, method.bit, result)) {
      ZARQ_LOG(Info, "[cURL_PickOneProxyAuthentication] {0} proxy authentication OK", method.name);
      return method.bit;
    }
    if (!MayRetry(curl, result)) break;
  }
  return std::nullopt;
}

// The bundle as it is opened, following a link. Its state is known before its content is read, which a transfer that
// finds the file unchanged need not read again.
class CaBundleFile {
 public:
  explicit CaBundleFile(const Path& path) : refusal_(platform::OpenProvided(file_, path)) {
    if (!refusal_) state_ = file_.State();
    if (!refusal_ && !state_) refusal_ = platform::LastError();
  }

  const std::optional<platform::FileState>& GetState() const { return state_; }

  // The authorities, when the file is believed.
  std::error_code Read(std::string& authorities) const {
    if (refusal_) return refusal_;
    if (state_->writableByOthers) return std::make_error_code(std::errc::operation_not_permitted);
    if (state_->size > kMaxCaBundleSize) return std::make_error_code(std::errc::file_too_large);
    std::string content(state_->size, '\0');
    const platform::Transfer read = file_.ReadAt({reinterpret_cast<uint8_t*>(content.data()), content.size()}, 0);
    if (read.error) return read.error;
    if (read.count != content.size()) return std::make_error_code(std::errc::io_error);
    authorities = std::move(content);
    return {};
  }

 private:
  platform::File file_;
  std::error_code refusal_;
  std::optional<platform::FileState> state_;
};

std::string DescribeRefusal(std::error_code error) {
  if (error == std::errc::operation_not_permitted) return "is not a file of this user or root that only they may write";
  if (error == std::errc::file_too_large) return fmt::format("holds more than {0} bytes", kMaxCaBundleSize);
  return error.message();
}

}  // namespace

CurlLife::CurlLife(const CGlobalConfig& config)
    : config_(config), handle_(global_.GetResult() == CURLE_OK ? curl_easy_init() : nullptr, curl_easy_cleanup) {
  if (!handle_ || !BuildHeaders()) BOOST_THROW_EXCEPTION(CurlLifeCreateException("cURL_Init failed"));
  Reset();
}

void CurlLife::Reset() {
  if (!handle_) handle_.reset(curl_easy_init());
  if (!handle_) BOOST_THROW_EXCEPTION(CurlLifeCreateException("cURL_Init failed"));
  curl_easy_reset(handle_.get());
  caBundle_.reset();
  timeLimit_.reset();
  deadline_.reset();
  const Stamped<std::string> userAgent = config_.GetUserAgent();
  userAgentStamp_ = userAgent.stamp;
  Set(CURLOPT_USERAGENT, userAgent.value.c_str());
  Set(CURLOPT_HTTPHEADER, headers_.get());
  Set(CURLOPT_PROXYAUTH, long{kProxyAuthAny});
  const long lowSpeedTime = config_.Defaults.LowSpeedTime.Or(builtin::kLowSpeedTime);
  Set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  Set(CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
  pace_ = PaceWatch(std::chrono::seconds(lowSpeedTime));
  // libcurl's low-speed limit does not watch the connection's making: a handshake or a proxy's answer to CONNECT that
  // drips or never comes would hold it for libcurl's own 300 s, and for as long again at each try for credentials.
  Set(CURLOPT_CONNECTTIMEOUT, lowSpeedTime);
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, &CheckAbort);
  Set(CURLOPT_XFERINFODATA, this);
  // What a proxy answers to CONNECT must not pass for the server's word.
  Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Otherwise an abort or a time-out would wait for a name look-up that hangs.
  Set(CURLOPT_QUICK_EXIT, 1L);
  // The signals, the child processes and the standard output are the host's.
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  Set(CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  WriteBodyTo(nullptr);
}

void CurlLife::UpdateUserAgent() {
  const Stamped<std::string> userAgent = config_.GetUserAgent();
  if (userAgent.stamp <= userAgentStamp_) return;
  Set(CURLOPT_USERAGENT, userAgent.value.c_str());
  userAgentStamp_ = userAgent.stamp;
}

void CurlLife::UpdateHeaders() {
  if (config_.isEnableAkamaiCacheInfo != asksForCacheInfo_) BuildHeaders();
}

bool CurlLife::BuildHeaders() {
  const bool ask = config_.isEnableAkamaiCacheInfo;
  curl_slist* headers = curl_slist_append(nullptr, ask ? kAskForCacheInfo : kNoPragma);
  if (headers == nullptr) return false;
  Set(CURLOPT_HTTPHEADER, headers);
  headers_.reset(headers);
  asksForCacheInfo_ = ask;
  return true;
}

void CurlLife::WriteBodyTo(ByteVector* body, size_t limit) {
  body_ = {body, std::min(limit, kMaxBodySize)};
  Set(CURLOPT_WRITEFUNCTION, &cURL_WriteToVector);
  Set(CURLOPT_WRITEDATA, &body_);
}

void CurlLife::LimitTime(Milliseconds limit) { timeLimit_ = limit; }

CURLcode CurlLife::Perform() {
  deadline_.reset();
  if (timeLimit_) deadline_.emplace(*timeLimit_);
  return PerformAgain();
}

CURLcode CurlLife::PerformAgain() {
  // Each try brings a body of its own: what a refused one brought, or its overrun, is no part of the next one, even of
  // one that has no time left to run.
  if (body_.vector != nullptr) body_.vector->clear();
  body_.overran = false;
  if (deadline_) {
    // libcurl would take 0 for no limit.
    const Milliseconds left = deadline_->Left();
    if (left == Milliseconds::zero()) return CURLE_OPERATION_TIMEDOUT;
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (caBundle_) HandOverCaBundle();
  ticket_ = g_CurlAbortFlag.TakeTicket();
  pace_.Restart();
  CURLcode result = CURLE_OK;
  try {
    result = curl_easy_perform(handle_.get());
  } catch (...) {
    // Only the end of the thread leaves a callback: one of the host's has ended the thread inside libcurl, which takes
    // the handle for one that is still in its callback, for good. Such a handle can neither transfer nor be cleaned up
    // again, so it is given up, with the few KiB that it holds, and the next Reset makes a fresh one.
    std::ignore = handle_.release();
    throw;
  }
  if (result != CURLE_ABORTED_BY_CALLBACK || !pace_.HasFallenBehind()) return result;
  ZARQ_LOG(Warn, "[cURL_Perform] less than {0} bytes a second came over the last {1} s", kLowSpeedLimit,
           pace_.GetWindow().count());
  return CURLE_OPERATION_TIMEDOUT;
}

void CurlLife::TrustCaBundle(const Path& path) {
  caBundle_ = CaBundle{path, false, std::nullopt};
  // Should the contents not reach libcurl, a name that no file bears is all that it has: nothing else is trusted.
  Set(CURLOPT_CAINFO, "");
  Set(CURLOPT_CAPATH, nullptr);
  Set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

// libcurl reads the contents at each handshake. A file that is found as it was needs no new reading.
void CurlLife::HandOverCaBundle() {
  const CaBundleFile bundle(caBundle_->path);
  if (caBundle_->handed && bundle.GetState() == caBundle_->from) return;
  // Empty, the contents vouch for nobody.
  std::string authorities;
  if (const std::error_code error = bundle.Read(authorities); error && error != std::errc::no_such_file_or_directory) {
    ZARQ_LOG(Warn, "[cURL_SetCaBundle] {0} {1}: it vouches for nobody", caBundle_->path.native(),
             DescribeRefusal(error));
  }
  curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_COPY};
  if (const CURLcode code = Set(CURLOPT_CAINFO_BLOB, &blob); code != CURLE_OK) {
    ZARQ_LOG(Error, "[cURL_SetCaBundle] failed to hand over {0}, code: {1}", caBundle_->path.native(), code);
  }
  caBundle_->handed = true;
  caBundle_->from = bundle.GetState();
}

int CurlLife::CheckAbort(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* const curl = static_cast<CurlLife*>(self);
  return curl->IsAborted() || !curl->KeepsPace(received) ? 1 : 0;
}

bool PaceWatch::KeepsPace(curl_off_t received) {
  if (behind_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!windowStart_) {
    if (received > 0) windowStart_ = now;
    return true;
  }
  const auto elapsed = std::chrono::duration_cast<Milliseconds>(now - *windowStart_);
  if (elapsed < window_) return true;
  // In whole bytes and milliseconds, which cannot overflow for any length that a transfer can have.
  behind_ = (received - receivedBefore_) * 1000 < kLowSpeedLimit * elapsed.count();
  windowStart_ = now;
  receivedBefore_ = received;
  return !behind_;
}

size_t cURL_WriteToVector(char* data, size_t size, size_t count, void* body) {
  BodyVector& to = *static_cast<BodyVector*>(body);
  const Bytes piece = AsBytes({data, size * count});
  if (to.vector == nullptr) return piece.size();
  to.overran = to.vector->size() + piece.size() > to.limit;
  if (to.overran) return 0;
  return exception::Contain("cURL_WriteToVector", [&] { AppendBytes(*to.vector, piece); }) ? piece.size() : 0;
}

void cURL_SetProxy(CurlLife& curl, const ZARQ_SERVER_CONFIG_EX& server, uint32_t authMask) {
  if (server.UseProxy == 0) {
    curl.Set(CURLOPT_PROXY, "");
    return;
  }
  const std::string credentials =
      WideToString(FieldText(server.ProxyUser)) + ':' + WideToString(FieldText(server.ProxyPassword));
  curl.Set(CURLOPT_PROXY, WideToString(FieldText(server.Proxy)).c_str());
  curl.Set(CURLOPT_PROXYPORT, long{server.ProxyPort});
  curl.Set(CURLOPT_PROXYUSERPWD, credentials.c_str());
  curl.Set(CURLOPT_PROXYAUTH, long{authMask});
}

void cURL_SetProxyFromConfig(CurlLife& curl, const CGlobalConfig& config) {
  cURL_SetProxy(curl, config.Server.Snapshot(), config.Server.ProxyAuthMask);
}

void cURL_SetSSLOption(CurlLife& curl, const ZARQ_SSL_OPT_EX& options, const Path& bundleFolder) {
  curl.Set(CURLOPT_SSL_VERIFYPEER, long{options.VerifyPeer});
  if (options.VerifyPeer == 1) cURL_SetCaBundle(curl, bundleFolder);
  cURL_SetCipherList(curl, options);
}

void cURL_SetCipherList(CurlLife& curl, const ZARQ_SSL_OPT_EX& options) {
  if (const std::u16string_view ciphers = FieldText(options.CipherList); !ciphers.empty()) {
    curl.Set(CURLOPT_SSL_CIPHER_LIST, WideToString(ciphers).c_str());
  }
}

void cURL_SetSSLOptionFromConfig(CurlLife& curl, const CGlobalConfig& config, ChangeStamp& stamp) {
  const Stamped<ZARQ_SSL_OPT_EX> options = config.Ssl.Snapshot();
  if (options.stamp <= stamp) return;
  cURL_SetSSLOption(curl, options.value, config.GetPtnPath());
  stamp = options.stamp;
}

// libcurl gets the bundle's contents rather than its path, so no form of the path need suit libcurl, and a copy in the
// temporary folder serves nothing: one of a bundle that is missing would be missing too.
void cURL_SetCaBundle(CurlLife& curl, const Path& bundleFolder) { curl.TrustCaBundle(MakeCaBundlePath(bundleFolder)); }

Path MakeCaBundlePath(const Path& folder) { return JoinWithinMaxPath(folder, kCaBundleName); }

std::optional<Path> CopyFileToSystemTempFolder(const Path& source) {
  const std::optional<Path> folder = platform::PrivateTempFolder();
  if (!folder) return std::nullopt;
  const Path copy = *folder / kCaBundleName;
  RecoverReadOnlyToNormal(copy);
  std::string authorities;
  platform::File to;
  std::error_code error = CaBundleFile(source).Read(authorities);
  if (!error) error = to.Open(copy, platform::Access::ReadWrite, platform::Creation::CreateAlways);
  if (!error) error = to.WriteAt(AsBytes(authorities), 0).error;
  if (!error) error = to.Close();
  if (error) {
    return ZARQ_FAIL(std::nullopt, Warn, "[CopyFileToSystemTempFolder] CopyFile {0} -> {1} failed. err = {2}",
                     source.native(), copy.native(), error.value());
  }
  return copy;
}

CURLcode cURL_Perform(CurlLife& curl, ProxyAuthListener* listener) {
  CURLcode result = curl.Perform();
  if (!MayRetry(curl, result)) return result;

  ZARQ_LOG(Warn, "[cURL_Perform] Proxy authentication required");
  long offered = 0;
  if (const CURLcode code = curl.Get(CURLINFO_PROXYAUTH_AVAIL, offered); code != CURLE_OK) {
    return ZARQ_FAIL(result, Error, "[cURL_Perform] failed to get proxy authentication avaiable, code: {0}", code);
  }
  ZARQ_LOG(Info, "[cURL_Perform] Proxy authentication available: 0x{0:x}", offered);
  const std::optional<uint32_t> method = cURL_PickOneProxyAuthentication(curl, offered, result);
  if (method && listener != nullptr) listener->OnProxyAuth(*method);
  return result;
}

bool cURL_IsProxyAuthenticationError(const CurlLife& curl) {
  long connectCode = 0;
  long responseCode = 0;
  if (const CURLcode code = curl.Get(CURLINFO_HTTP_CONNECTCODE, connectCode); code != CURLE_OK) {
    return ZARQ_FAIL(false, Error, "[cURL_IsProxyAuthenticationError] failed to get HTTP connect code, code: {0}",
                     code);
  }
  if (const CURLcode code = curl.Get(CURLINFO_RESPONSE_CODE, responseCode); code != CURLE_OK) {
    return ZARQ_FAIL(false, Error, "[cURL_IsProxyAuthenticationError] failed to get HTTP response code, code: {0}",
                     code);
  }
  return connectCode == kHttpProxyAuthRequired || responseCode == kHttpProxyAuthRequired;
}

}  // namespace corvane::zarq
