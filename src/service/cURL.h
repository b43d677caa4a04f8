#pragma once

// How the library's libcurl handles are prepared and driven. Each handle serves one thread at a time.

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

#include "config/GlobalConfig.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "support/Exception.h"

namespace corvane::zarq {

inline constexpr long kHttpOk = 200;
inline constexpr long kHttpPartialContent = 206;
inline constexpr long kHttpNotFound = 404;
inline constexpr long kHttpProxyAuthRequired = 407;
inline constexpr long kHttpRangeNotSatisfiable = 416;

inline constexpr size_t kMaxBodySize = size_t{64} * 1024 * 1024;
// The longest that a query, a server check or a probe may take, whatever the server sends: one that drips its answer
// would otherwise hold a worker and its buckets, or the host's thread, for as long as it likes.
inline constexpr Milliseconds kRequestTimeLimit = std::chrono::seconds(maximum::kRequestTimeLimit);
// The limit in force: `RequestTimeLimit` of the defaults file, which can only shorten kRequestTimeLimit.
inline Milliseconds RequestTimeLimit(const CGlobalConfig& config) {
  return std::chrono::seconds(config.Defaults.RequestTimeLimit.Or(builtin::kRequestTimeLimit));
}
// Every transfer, an update's too, fails as a time-out does once it has received less than this many bytes a second
// for `LowSpeedTime` seconds of the defaults file (builtin::kLowSpeedTime), on average over each such span from its
// first byte on (PaceWatch), or has not made its connection (a proxy's tunnel and the TLS handshake included) within
// that time: a server that drips would otherwise hold an update that has no time-out for ever.
inline constexpr long kLowSpeedLimit = 1024;

// Whether a transfer keeps to kLowSpeedLimit on average over each `window` from its first byte on. libcurl's own check
// of the limit averages over some 5 s: a server that sends some KiB at a time, and between them stays silent for less
// than `window` and those 5 s, passes it at a fraction of the limit. Until the first byte, and for a transfer that
// brings none, libcurl's check is the one that watches.
class PaceWatch {
 public:
  explicit PaceWatch(std::chrono::seconds window = {}) : window_(window) {}

  // For a new transfer.
  void Restart() { *this = PaceWatch(window_); }
  // Given the bytes received so far, about once a second at least. False once the transfer has fallen behind.
  bool KeepsPace(curl_off_t received);
  bool HasFallenBehind() const { return behind_; }
  std::chrono::seconds GetWindow() const { return window_; }

 private:
  std::chrono::seconds window_;
  std::optional<std::chrono::steady_clock::time_point> windowStart_;
  curl_off_t receivedBefore_ = 0;  // the bytes before the window
  bool behind_ = false;
};

// The most bytes of a certificate bundle, the most that libcurl takes from memory. A larger one vouches for nobody, as
// a missing one does.
inline constexpr uint64_t kMaxCaBundleSize = ZARQ_MAX_CA_BUNDLE_SIZE;

// Ends the transfers that run when it is raised or that start before it is lowered, and none that start later.
class CurlAbortFlag {
 public:
  using Ticket = uint32_t;

  void Raise() { state_ |= 1; }
  void Lower() { state_ += state_ & 1; }

  Ticket TakeTicket() const { return state_; }
  // A transfer looks only about once a second, and the flag may have been lowered again by then.
  bool Aborts(Ticket ticket) const { return (ticket & 1) != 0 || ticket != state_; }

 private:
  std::atomic<uint32_t> state_ = 0;
};

inline constinit CurlAbortFlag g_CurlAbortFlag;

// Where the write callback puts a body: nowhere when `vector` is null. A body longer than `limit` is refused, and
// `overran` then tells so.
struct BodyVector {
  ByteVector* vector = nullptr;
  size_t limit = 0;
  bool overran = false;
};

// The write callback, for a BodyVector.
size_t cURL_WriteToVector(char* data, size_t size, size_t count, void* body);

// One reference to libcurl's global state.
class CurlGlobal {
 public:
  CurlGlobal() : result_(curl_global_init(CURL_GLOBAL_ALL)) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    if (result_ == CURLE_OK) curl_global_cleanup();
  }

  CURLcode GetResult() const { return result_; }

 private:
  CURLcode result_;
};

struct CurlLifeCreateException : exception::ConstructorException {
  using ConstructorException::ConstructorException;
};

// An easy handle with its request headers. It may outlive the handler's stop.
class CurlLife {
 public:
  // Throws CurlLifeCreateException. `config` must outlive the object.
  explicit CurlLife(const CGlobalConfig& config);
  CurlLife(const CurlLife&) = delete;
  CurlLife& operator=(const CurlLife&) = delete;

  // Back to the options that every handle starts with. Open connections are kept. A handle that a callback of the
  // host's left inside libcurl, by ending the thread there, is made anew: that throws CurlLifeCreateException when it
  // cannot be.
  void Reset();
  // Follow a change of the configuration, if there was one.
  void UpdateUserAgent();
  void UpdateHeaders();

  // Numbers are passed as long.
  template <class T>
  CURLcode Set(CURLoption option, T value) {
    static_assert(std::is_pointer_v<T> || std::is_null_pointer_v<T> || std::is_same_v<T, long>);
    return curl_easy_setopt(handle_.get(), option, value);
  }

  template <class T>
  CURLcode Get(CURLINFO info, T& value) const {
    return curl_easy_getinfo(handle_.get(), info, &value);
  }

  // 0 when libcurl does not tell.
  template <class T>
  T Get(CURLINFO info) const {
    T value{};
    Get(info, value);
    return value;
  }

  // Collects the body of each perform afresh, or drops it when `body` is null. One longer than `limit`, or than
  // kMaxBodySize, ends the transfer with CURLE_WRITE_ERROR, and BodyOverran() then tells why.
  void WriteBodyTo(ByteVector* body, size_t limit = kMaxBodySize);
  bool BodyOverran() const { return body_.overran; }

  // Each request then ends with CURLE_OPERATION_TIMEDOUT once it has taken that long, the performs that it takes to
  // satisfy a proxy included. Until it is called, and after Reset(), the handle's own CURLOPT_TIMEOUT_MS holds.
  void LimitTime(Milliseconds limit);

  // Begins a request.
  CURLcode Perform();
  // The same request once more, within what is left of its time.
  CURLcode PerformAgain();
  // For a progress callback that takes the place of the handle's own. A transfer stopped for falling behind the pace
  // ends with CURLE_OPERATION_TIMEDOUT.
  bool IsAborted() const { return g_CurlAbortFlag.Aborts(ticket_); }
  bool KeepsPace(curl_off_t received) { return pace_.KeepsPace(received); }

  // Until Reset(), trusts the authorities of the bundle at `path` alone, as the file holds them at each transfer: they
  // are read again before each, so that a renewed bundle takes effect. What libcurl gets is what was checked, on the
  // opened file: a regular file of the handler's user or of root that neither its group nor others may write, of at
  // most kMaxCaBundleSize bytes. Any other, and a missing one, vouches for nobody, and a transfer that verifies then
  // fails as it does without a bundle.
  void TrustCaBundle(const Path& path);

 private:
  // What libcurl holds of the bundle, and from which state of the file: none when it could not be opened.
  struct CaBundle {
    Path path;
    bool handed = false;
    std::optional<platform::FileState> from;
  };

  void HandOverCaBundle();
  static int CheckAbort(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool BuildHeaders();

  // Members go in the reverse order: the handle, which points to the header list, is cleaned up before the list is
  // freed, and both before the global state's reference is given back. The body, which the handle also points to, may
  // go before it: a cleanup delivers nothing.
  const CGlobalConfig& config_;
  CurlGlobal global_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, curl_slist_free_all};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_;
  bool asksForCacheInfo_ = false;
  ChangeStamp userAgentStamp_ = 0;
  CurlAbortFlag::Ticket ticket_ = 0;
  BodyVector body_;
  std::optional<Milliseconds> timeLimit_;
  std::optional<platform::Deadline> deadline_;
  std::optional<CaBundle> caBundle_;
  PaceWatch pace_;
};

// Without `UseProxy` the connection is direct, whatever the environment says.
void cURL_SetProxy(CurlLife& curl, const ZARQ_SERVER_CONFIG_EX& server, uint32_t authMask);
void cURL_SetProxyFromConfig(CurlLife& curl, const CGlobalConfig& config);

void cURL_SetSSLOption(CurlLife& curl, const ZARQ_SSL_OPT_EX& options, const Path& bundleFolder);
// Only when the options have changed since `stamp`.
void cURL_SetSSLOptionFromConfig(CurlLife& curl, const CGlobalConfig& config, ChangeStamp& stamp);
void cURL_SetCipherList(CurlLife& curl, const ZARQ_SSL_OPT_EX& options);
void cURL_SetCaBundle(CurlLife& curl, const Path& bundleFolder);

Path MakeCaBundlePath(const Path& folder);
// The path of the copy, which no other user can have planted or can replace. Only a source that CurlLife::TrustCaBundle
// would believe is copied.
std::optional<Path> CopyFileToSystemTempFolder(const Path& source);

// When the proxy refuses the request, tries the methods that it offers one by one, and tells `listener`, if any, the
// one that worked.
CURLcode cURL_Perform(CurlLife& curl, ProxyAuthListener* listener);
bool cURL_IsProxyAuthenticationError(const CurlLife& curl);

}  // namespace corvane::zarq
