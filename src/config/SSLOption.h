#pragma once

// The live TLS options: what the host set with ZarqSetSSLOptions*, and the certificate bundle beside the pattern.

#include <string>

#include "config/DefaultSetting.h"
#include "config/Setting.h"
#include "support/Log.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The TLS options. While their stamp is 0 nobody has chosen any, and transfers keep libcurl's own. Any thread.
class SSLOption : public log::LoggerObj {
 public:
  // `defaults` must outlive the object.
  explicit SSLOption(const CDefaultSetting& defaults) : defaults_(defaults) {}

  // Back to the state in which nobody has chosen.
  ZarqResult LoadDefault();

  // False for an unsupported version, which changes nothing. Throws for null.
  bool SetSSLOptionEx(const ZARQ_SSL_OPT_EX* options);
  ZarqResult GetSSLOptionEx(ZARQ_SSL_OPT_EX* options) const;
  Stamped<ZARQ_SSL_OPT_EX> Snapshot() const;

  void Set(uint32_t verifyPeer, std::u16string_view cipherList) ZARQ_EXCLUDES(lock_);
  void DumpSSLOption() const;
  // For a child that the process forked: whether no thread of the parent was inside these settings at the fork.
  bool WereIdleAtTheFork() const { return IsFreeInForkedChild(lock_); }

 private:
  void Assign(uint32_t verifyPeer, std::u16string_view cipherList) ZARQ_REQUIRES(lock_);

  const CDefaultSetting& defaults_;

  mutable FlaggedCriticalSection lock_;
  ChangeStamp ChangeTime ZARQ_GUARDED_BY(lock_) = 0;
  uint32_t VerifyPeer ZARQ_GUARDED_BY(lock_) = 0;
  std::u16string CipherList ZARQ_GUARDED_BY(lock_);
};

}  // namespace corvane::zarq
