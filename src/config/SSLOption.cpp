#include "config/SSLOption.h"

#include "config/ConfigException.h"
#include "config/Limits.h"
#include "config/SSLOptionStructReader.h"
#include "support/Text.h"

namespace corvane::zarq {

ZarqResult SSLOption::LoadDefault() {
  const LockGuard lock(lock_);
  Assign(0, {});
  ChangeTime = 0;
  return ZARQ_OK;
}

bool SSLOption::SetSSLOptionEx(const ZARQ_SSL_OPT_EX* options) {
  try {
    config::SSLOptionReaderFactory::CreateInstance(options)->Initialize(this);
    return true;
  } catch (const config::NotSupportedVersionException& error) {
    ZARQ_LOGF(Error, "[SetSSLOptionEx] Not supported ZARQ_SSL_OPT_EX version :%llu", error.GetVersion());
    return false;
  }
}

ZarqResult SSLOption::GetSSLOptionEx(ZARQ_SSL_OPT_EX* options) const {
  if (options == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  if (options->Version != 1) return ZARQ_ERR_SSL_OPT_VERSION;
  *options = Snapshot().value;
  return ZARQ_OK;
}

Stamped<ZARQ_SSL_OPT_EX> SSLOption::Snapshot() const {
  const LockGuard lock(lock_);
  Stamped<ZARQ_SSL_OPT_EX> snapshot{{.Version = 1, .VerifyPeer = VerifyPeer, .CipherList = {}}, ChangeTime};
  SetField(snapshot.value.CipherList, CipherList);
  return snapshot;
}

void SSLOption::Set(uint32_t verifyPeer, std::u16string_view cipherList) {
  const LockGuard lock(lock_);
  Assign(verifyPeer, cipherList);
}

void SSLOption::Assign(uint32_t verifyPeer, std::u16string_view cipherList) {
  CipherList = defaults_.SSLCiphers.Or(cipherList.empty() ? builtin::kCipherList : cipherList);
  VerifyPeer = verifyPeer;
  ChangeTime = NextStamp(ChangeTime);
}

void SSLOption::DumpSSLOption() const {
  const LockGuard lock(lock_);
  ZARQ_LOGF(Debug, "[DumpSSLOption]\nVerifyPeer\t=\t%d\nCipherList\t=\t%s\n", VerifyPeer, WideToString(CipherList));
}

}  // namespace corvane::zarq
