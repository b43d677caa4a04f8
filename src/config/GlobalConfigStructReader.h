#pragma once

// Reads a host's ZARQ_GLOBAL_CONFIG_EX or ZARQ_GLOBAL_CONFIG by its version and size, field by field.

#include <memory>

#include "config/GlobalConfig.h"

namespace corvane::zarq::config {

// Copies a host's structure, which must outlive the reader, into the configuration. Each version reads the fields of
// the one before and then its own, so none reads beyond the size of its version.
class GlobalConfigReader {
 public:
  explicit GlobalConfigReader(const ZARQ_GLOBAL_CONFIG_EX* host);
  virtual ~GlobalConfigReader() = default;

  // Throws NullArgumentException for null.
  void Initialize(CGlobalConfig* config) const;

  uint32_t DiskSizeToReserve() const { return static_cast<uint32_t>(host_->DiskSizeToReserve); }
  uint32_t KXMode() const { return host_->KXMode; }
  bool IsDisableRegOpenSSLMtCallback() const { return host_->IsDisableRegOpenSSLMtCallback != 0; }

 protected:
  virtual void Read(CGlobalConfig& config) const = 0;

  const ZARQ_GLOBAL_CONFIG_EX* host_;
};

struct GlobalConfigReaderFactory {
  // Throws NullArgumentException or NotSupportedVersionException.
  static std::shared_ptr<GlobalConfigReader> CreateInstance(const ZARQ_GLOBAL_CONFIG_EX* host);
};

// Out-parameters of this folder: a conversion cannot fail, and writes the fields it names; a structure of a version
// that is not known is refused when its reader is made, before anything is read from it or written.
//
// The fields that the older structure has; the others stay as they are.
void GlobalConfigToEx(const ZARQ_GLOBAL_CONFIG& from, ZARQ_GLOBAL_CONFIG_EX& to);

}  // namespace corvane::zarq::config
