#pragma once

// Reads a host's ZARQ_SSL_OPT_EX by its version.

#include <memory>

#include "config/SSLOption.h"

namespace corvane::zarq::config {

// Copies a host's structure, which must outlive the reader, into TLS options.
class SSLOptionReader {
 public:
  virtual ~SSLOptionReader() = default;
  // Throws NullArgumentException for null.
  virtual void Initialize(SSLOption* options) const = 0;
};

struct SSLOptionReaderFactory {
  // Throws NullArgumentException or NotSupportedVersionException.
  static std::shared_ptr<SSLOptionReader> CreateInstance(const ZARQ_SSL_OPT_EX* host);
};

}  // namespace corvane::zarq::config
