#pragma once

// The defaults of ZARQ_SSL_OPT_EX.

#include <memory>

#include "config/DefaultLoader.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq::config {

using LoadDefaultSSLOpt = DefaultLoader<ZARQ_SSL_OPT_EX>;

struct LoadDefaultSSLOptFactory {
  // Writes the version into the structure. Throws NullConfigException or NotSupportedVersionException.
  static std::shared_ptr<LoadDefaultSSLOpt> CreateInstance(uint32_t version, ZARQ_SSL_OPT_EX* options);
};

}  // namespace corvane::zarq::config
