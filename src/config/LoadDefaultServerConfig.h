#pragma once

// The defaults of ZARQ_SERVER_CONFIG_EX.

#include <memory>

#include "config/DefaultLoader.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq::config {

using LoadDefaultServerConfig = DefaultLoader<ZARQ_SERVER_CONFIG_EX>;

struct LoadDefaultServerConfigFactory {
  // Writes the version into the structure. Throws NullConfigException or NotSupportedVersionException.
  static std::shared_ptr<LoadDefaultServerConfig> CreateInstance(uint32_t version, ZARQ_SERVER_CONFIG_EX* server);
};

}  // namespace corvane::zarq::config
