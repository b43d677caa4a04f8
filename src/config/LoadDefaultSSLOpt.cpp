#include "config/LoadDefaultSSLOpt.h"

#include "config/ConfigException.h"
#include "config/Limits.h"
#include "support/Text.h"

namespace corvane::zarq::config {
namespace {

struct LoadDefaultSSLOptV1 final : LoadDefaultSSLOpt {
  uint32_t Version() const override { return 1; }

  void Fill(ZARQ_SSL_OPT_EX& options) const override {
    options.VerifyPeer = 0;
    SetField(options.CipherList, builtin::kCipherList);
  }
};

}  // namespace

std::shared_ptr<LoadDefaultSSLOpt> LoadDefaultSSLOptFactory::CreateInstance(uint32_t version,
                                                                            ZARQ_SSL_OPT_EX* options) {
  ZARQ_SSL_OPT_EX& structure = Require<NullConfigException>(options);
  RequireVersion1(version);
  structure.Version = version;
  return std::make_shared<LoadDefaultSSLOptV1>();
}

}  // namespace corvane::zarq::config
