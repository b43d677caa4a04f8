#pragma once

// Reads a host's ZARQ_SERVER_CONFIG_EX by its version, and converts the older ZARQ_SERVER_CONFIG.

#include <memory>

#include "config/ServerConfig.h"
#include "support/Text.h"

namespace corvane::zarq::config {

// Copies a host's structure, which must outlive the reader, into server settings.
class ServerConfigReader {
 public:
  virtual ~ServerConfigReader() = default;
  // Throws NullArgumentException for null.
  virtual void Initialize(ServerConfig* config) const = 0;
};

struct ServerConfigReaderFactory {
  // Throws NullArgumentException or NotSupportedVersionException.
  static std::shared_ptr<ServerConfigReader> CreateInstance(const ZARQ_SERVER_CONFIG_EX* host);
};

// Copies the six fields that ZARQ_SERVER_CONFIG and ZARQ_SERVER_CONFIG_EX have in common, in either direction.
void CopyServerFields(const auto& from, auto& to) {
  SetField(to.ServerPath, FieldText(from.ServerPath));
  to.UseProxy = from.UseProxy;
  SetField(to.Proxy, FieldText(from.Proxy));
  to.ProxyPort = from.ProxyPort;
  SetField(to.ProxyUser, FieldText(from.ProxyUser));
  SetField(to.ProxyPassword, FieldText(from.ProxyPassword));
}

ZARQ_SERVER_CONFIG_EX ServerConfigToEx(const ZARQ_SERVER_CONFIG& legacy);

}  // namespace corvane::zarq::config
