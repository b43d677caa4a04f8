#include "config/SSLOptionStructReader.h"

#include "config/ConfigException.h"
#include "support/Text.h"

namespace corvane::zarq::config {
namespace {

class SSLOptionReaderV1 final : public SSLOptionReader {
 public:
  explicit SSLOptionReaderV1(const ZARQ_SSL_OPT_EX& host) : host_(host) {}

  void Initialize(SSLOption* options) const override {
    Require<NullArgumentException>(options).Set(host_.VerifyPeer, FieldText(host_.CipherList));
  }

 private:
  const ZARQ_SSL_OPT_EX& host_;
};

}  // namespace

std::shared_ptr<SSLOptionReader> SSLOptionReaderFactory::CreateInstance(const ZARQ_SSL_OPT_EX* host) {
  RequireVersion1(Require<NullArgumentException>(host).Version);
  return std::make_shared<SSLOptionReaderV1>(*host);
}

}  // namespace corvane::zarq::config
