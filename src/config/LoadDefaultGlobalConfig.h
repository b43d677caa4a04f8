#pragma once

// The defaults of ZARQ_GLOBAL_CONFIG_EX, and the size that each of its versions needs (docs/result-codes.md).

#include <memory>
#include <string>

#include "config/DefaultLoader.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq::config {

using LoadDefaultGlobalConfig = DefaultLoader<ZARQ_GLOBAL_CONFIG_EX>;

struct LoadDefaultGlobalConfigFactory {
  // Writes the version into the structure. Throws NullConfigException or NotSupportedVersionException.
  static std::shared_ptr<LoadDefaultGlobalConfig> CreateInstance(uint32_t version, ZARQ_GLOBAL_CONFIG_EX* config);
};

// The bytes that a structure of this version takes; 0 for an unknown one.
uint32_t GlobalConfigSize(uint32_t version);

// The folder of the host's executable; empty when it is unknown.
std::u16string GetDefaultPqlLogPath();

}  // namespace corvane::zarq::config
