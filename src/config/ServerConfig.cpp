#include "config/ServerConfig.h"

#include "config/ConfigException.h"
#include "config/Limits.h"
#include "config/ServerConfigStructReader.h"
#include "support/Constants.h"
#include "support/QueryLog.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

constexpr size_t npos = std::u16string_view::npos;

std::u16string AddEndpoint(std::u16string url, UrlMode mode, std::u16string_view tail) {
  if (!url.ends_with(u'/')) url += u'/';
  return url.append(mode == UrlMode::Update ? u"u/?" : u"q/?").append(tail);
}

}  // namespace

std::u16string MakeServerUrl(std::u16string_view path, UrlMode mode, bool disableConversion) {
  if (path.empty()) return {};
  if (path.find(u'?') == npos) return AddEndpoint(std::u16string(path), mode, {});
  if (disableConversion) return std::u16string(path);

  const size_t scheme = path.find(u"://");
  const size_t hostEnd = path.find(u'/', scheme != npos ? scheme + 3 : 0);
  const size_t query = path.find(u"/?", hostEnd);
  if (query == npos) return std::u16string(path);

  const size_t baseEnd = path.substr(hostEnd).starts_with(u"/cvcss/?") ? hostEnd : query;
  return AddEndpoint(std::u16string(path.substr(0, baseEnd)).append(u"/ss/"), mode, path.substr(query + 2));
}

ServerConfig::ServerConfig(const CDefaultSetting& defaults, bool recordServerAddress)
    : defaults_(defaults), RecordServerAddress(recordServerAddress) {}

ZarqResult ServerConfig::LoadDefault() {
  Values none;
  none.ProxyPort = builtin::kProxyPort;
  Set(none);
  return ZARQ_OK;
}

bool ServerConfig::SetServerConfigEx(const ZARQ_SERVER_CONFIG_EX* server) {
  try {
    config::ServerConfigReaderFactory::CreateInstance(server)->Initialize(this);
    return true;
  } catch (const config::NotSupportedVersionException& error) {
    ZARQ_LOGF(Error, "[SetServerConfigEx] Not supported ZARQ_SERVER_CONFIG_EX version :%llu", error.GetVersion());
    return false;
  }
}

ZarqResult ServerConfig::GetServerConfigEx(ZARQ_SERVER_CONFIG_EX* server) const {
  if (server == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  if (server->Version != 1) return ZARQ_ERR_SERVER_CONFIG_VERSION;
  *server = Snapshot();
  return ZARQ_OK;
}

ZARQ_SERVER_CONFIG_EX ServerConfig::Snapshot() const {
  ZARQ_SERVER_CONFIG_EX server{};
  server.Version = 1;
  const LockGuard lock(lock_);
  SetField(server.ServerPath, values_.ServerPath);
  server.UseProxy = values_.UseProxy ? 1 : 0;
  SetField(server.Proxy, values_.Proxy);
  server.ProxyPort = values_.ProxyPort;
  SetField(server.ProxyUser, values_.ProxyUser);
  SetField(server.ProxyPassword, values_.ProxyPassword);
  return server;
}

void ServerConfig::Set(const Values& wanted) {
  const LockGuard lock(lock_);
  AssignServerPath(wanted.ServerPath);
  values_.UseProxy = defaults_.UseProxy.SwitchOr(wanted.UseProxy);
  values_.Proxy = defaults_.Server.Or(wanted.Proxy);
  values_.ProxyPort = defaults_.Port.Or(WithinOr(wanted.ProxyPort, 1, maximum::kProxyPort, values_.ProxyPort));
  values_.ProxyUser = defaults_.Username.Or(wanted.ProxyUser);
  values_.ProxyPassword = defaults_.Password.Or(wanted.ProxyPassword);
  ProxyAuthMask = kProxyAuthAny;
}

void ServerConfig::SetServerPath(std::u16string_view path) {
  const LockGuard lock(lock_);
  AssignServerPath(path);
}

void ServerConfig::AssignServerPath(std::u16string_view path) {
  values_.ServerPath = defaults_.URL.Or(path.substr(0, ZARQ_MAX_TEXT - 1));
  UpdateUrl = MakeServerUrl(values_.ServerPath, UrlMode::Update, defaults_.IsUrlConvertDisabled());
  QueryUrl = MakeServerUrl(values_.ServerPath, UrlMode::Query, defaults_.IsUrlConvertDisabled());

  const std::string narrow = WideToString(values_.ServerPath);
  IsGlobalScanServer = ToLower(narrow).find(kGlobalScanDomain) != npos;
  if (IsGlobalScanServer) {
    ZARQ_LOGF(Info, "Is a Global Scan Server:%s", narrow);
  } else {
    ZARQ_LOGF(Info, "Is Not a Global Scan Server:%s", narrow);
  }
  if (RecordServerAddress) CMMaplogHolder::Instance().WriteRecord(PqlLogKey::CSSAddr, narrow);
}

std::u16string ServerConfig::GetQueryUrl() const {
  const LockGuard lock(lock_);
  return QueryUrl;
}

std::u16string ServerConfig::GetUpdateUrl() const {
  const LockGuard lock(lock_);
  return UpdateUrl;
}

void ServerConfig::DumpServerConfig() const {
  const LockGuard lock(lock_);
  ZARQ_LOGF(Debug, "[DumpServerConfig]\nServerPath\t=\t%s\nUseProxy\t=\t%d\nProxy\t=\t%s\nProxyPort\t=\t%d\n",
            WideToString(values_.ServerPath), values_.UseProxy, WideToString(values_.Proxy), values_.ProxyPort);
}

}  // namespace corvane::zarq
