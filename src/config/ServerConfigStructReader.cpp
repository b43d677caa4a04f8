#include "config/ServerConfigStructReader.h"

#include "config/ConfigException.h"

namespace corvane::zarq::config {
namespace {

class ServerConfigReaderV1 final : public ServerConfigReader {
 public:
  explicit ServerConfigReaderV1(const ZARQ_SERVER_CONFIG_EX& host) : host_(host) {}

  void Initialize(ServerConfig* config) const override {
    Require<NullArgumentException>(config).Set({
        .ServerPath = std::u16string(FieldText(host_.ServerPath)),
        .UseProxy = host_.UseProxy != 0,
        .Proxy = std::u16string(FieldText(host_.Proxy)),
        .ProxyPort = host_.ProxyPort,
        .ProxyUser = std::u16string(FieldText(host_.ProxyUser)),
        .ProxyPassword = std::u16string(FieldText(host_.ProxyPassword)),
    });
  }

 private:
  const ZARQ_SERVER_CONFIG_EX& host_;
};

}  // namespace

std::shared_ptr<ServerConfigReader> ServerConfigReaderFactory::CreateInstance(const ZARQ_SERVER_CONFIG_EX* host) {
  RequireVersion1(Require<NullArgumentException>(host).Version);
  return std::make_shared<ServerConfigReaderV1>(*host);
}

ZARQ_SERVER_CONFIG_EX ServerConfigToEx(const ZARQ_SERVER_CONFIG& legacy) {
  ZARQ_SERVER_CONFIG_EX server{};
  server.Version = 1;
  CopyServerFields(legacy, server);
  return server;
}

}  // namespace corvane::zarq::config
