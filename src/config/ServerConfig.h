#pragma once

// The live server settings: the scan server's path, the proxy and its credentials.

#include <string>

#include "config/DefaultSetting.h"
#include "config/Setting.h"
#include "support/Log.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// libcurl's bits for the ways to authenticate to a proxy.
inline constexpr uint32_t kProxyAuthBasic = 1;
inline constexpr uint32_t kProxyAuthDigest = 2;
inline constexpr uint32_t kProxyAuthNtlm = 8;
inline constexpr uint32_t kProxyAuthAny = kProxyAuthBasic | kProxyAuthDigest | kProxyAuthNtlm;

// Told by the transport which method a proxy accepted, so that later requests need not search again.
class ProxyAuthListener {
 public:
  virtual ~ProxyAuthListener() = default;
  virtual void OnProxyAuth(uint32_t method) = 0;
};

enum class UrlMode : uint32_t { Query = 0, Update = 1 };

// The URL to which a request's parameters are appended. A path in the legacy form, with "/?", is rewritten to "/ss/".
std::u16string MakeServerUrl(std::u16string_view path, UrlMode mode, bool disableConversion);

// Where the scan server is and how to reach it. Any thread.
class ServerConfig : public log::LoggerObj {
 public:
  struct Values {
    std::u16string ServerPath;
    bool UseProxy = false;
    std::u16string Proxy;
    uint32_t ProxyPort = 0;
    std::u16string ProxyUser;
    std::u16string ProxyPassword;
  };

  // `defaults` must outlive the object. With `recordServerAddress`, every new path goes to the query log.
  explicit ServerConfig(const CDefaultSetting& defaults, bool recordServerAddress = false);

  ZarqResult LoadDefault();

  // False for an unsupported version, which changes nothing. Throws for null.
  bool SetServerConfigEx(const ZARQ_SERVER_CONFIG_EX* server);
  ZarqResult GetServerConfigEx(ZARQ_SERVER_CONFIG_EX* server) const;
  ZARQ_SERVER_CONFIG_EX Snapshot() const;

  // Takes all the values at once, as far as the defaults file lets it. A port out of range keeps the old one.
  void Set(const Values& wanted) ZARQ_EXCLUDES(lock_);
  void SetServerPath(std::u16string_view path) ZARQ_EXCLUDES(lock_);

  std::u16string GetQueryUrl() const;
  std::u16string GetUpdateUrl() const;
  void DumpServerConfig() const;
  // For a child that the process forked: whether no thread of the parent was inside these settings at the fork.
  bool WereIdleAtTheFork() const { return IsFreeInForkedChild(lock_); }

  Setting<uint32_t> ProxyAuthMask;
  Setting<bool> IsGlobalScanServer;

 private:
  const CDefaultSetting& defaults_;
  const bool RecordServerAddress;

  void AssignServerPath(std::u16string_view path) ZARQ_REQUIRES(lock_);

  mutable FlaggedCriticalSection lock_;
  Values values_ ZARQ_GUARDED_BY(lock_);
  std::u16string UpdateUrl ZARQ_GUARDED_BY(lock_);
  std::u16string QueryUrl ZARQ_GUARDED_BY(lock_);
};

}  // namespace corvane::zarq
