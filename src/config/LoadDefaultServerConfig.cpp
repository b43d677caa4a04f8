#include "config/LoadDefaultServerConfig.h"

#include "config/ConfigException.h"

namespace corvane::zarq::config {
namespace {

struct LoadDefaultServerConfigV1 final : LoadDefaultServerConfig {
  uint32_t Version() const override { return 1; }

  void Fill(ZARQ_SERVER_CONFIG_EX& server) const override {
    server = {};
    server.Version = Version();
  }
};

}  // namespace

std::shared_ptr<LoadDefaultServerConfig> LoadDefaultServerConfigFactory::CreateInstance(uint32_t version,
                                                                                        ZARQ_SERVER_CONFIG_EX* server) {
  ZARQ_SERVER_CONFIG_EX& structure = Require<NullConfigException>(server);
  RequireVersion1(version);
  structure.Version = version;
  return std::make_shared<LoadDefaultServerConfigV1>();
}

}  // namespace corvane::zarq::config
