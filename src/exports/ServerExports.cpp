// The calls that talk to a server of the host's choice.

#include "config/ConfigException.h"
#include "config/SSLOptionStructReader.h"
#include "config/ServerConfigStructReader.h"
#include "exports/Export.h"
#include "exports/ZARQHdler.h"
#include "service/ServerProbe.h"
#include "support/Result.h"
#include "update/Update.h"

using namespace corvane;
using namespace corvane::zarq;

namespace {

uint32_t OrNoLimit(const uint32_t* timeoutMs) { return timeoutMs != nullptr ? *timeoutMs : 0; }

// Whether the settings can read a structure of its version; the log says so when they cannot.
template <class ReaderFactory, class Structure>
bool HasReadableVersion(const Structure& structure, std::string_view name) {
  try {
    ReaderFactory::CreateInstance(&structure);
    return true;
  } catch (const config::NotSupportedVersionException& error) {
    return ZARQ_FAIL(false, Error, "Not supported {0} version :{1}", name, error.GetVersion());
  }
}

// A structure of a version that the settings cannot read is refused, as the configuration exports refuse it, rather
// than read as if it were of the first.
ZarqResult CheckVersions(const ZARQ_SERVER_CONFIG_EX& server, const ZARQ_SSL_OPT_EX& options) {
  if (!HasReadableVersion<config::ServerConfigReaderFactory>(server, "ZARQ_SERVER_CONFIG_EX")) {
    return ZARQ_ERR_SERVER_CONFIG_VERSION;
  }
  if (!HasReadableVersion<config::SSLOptionReaderFactory>(options, "ZARQ_SSL_OPT_EX")) return ZARQ_ERR_SSL_OPT_VERSION;
  return ZARQ_OK;
}

// Calls the Ex form of a function with what the older form was given.
template <class Call>
ZarqResult WithVersionedSettings(const ZARQ_SERVER_CONFIG* server, const uint32_t* sslFlags, Call call) {
  return Export({server, sslFlags}, [&](CGlobalConfig&) {
    const ZARQ_SERVER_CONFIG_EX versioned = config::ServerConfigToEx(*server);
    ZARQ_SSL_OPT_EX options{};
    ZarqLoadDefaultSSLOptionEx(1, &options);
    options.VerifyPeer = *sslFlags;
    return call(&versioned, &options);
  });
}

ZarqResult ExportProbe(decltype(ProbePatternInfo) probe, const ZARQ_SERVER_CONFIG_EX* server,
                       const ZARQ_SSL_OPT_EX* options, const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info) {
  if (!IsHandlerRunning()) return ZARQ_ERR_NOT_INITIALIZED;
  return Export({server, options, info}, [=](CGlobalConfig& config) {
    ZARQ_TRY(CheckVersions(*server, *options));
    return probe(config, {*server, *options, OrNoLimit(timeoutMs)}, *info);
  });
}

}  // namespace

ZarqResult ZarqChkServerStatusEx(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                 const uint32_t* timeoutMs, uint32_t* code, double* seconds) {
  return Export({server, options, code, seconds}, [=](CGlobalConfig& config) {
    ZARQ_TRY(CheckVersions(*server, *options));
    return CheckServer(config, {*server, *options, OrNoLimit(timeoutMs)}, *code, *seconds);
  });
}

ZarqResult ZarqChkServerStatus(const ZARQ_SERVER_CONFIG* server, const uint32_t* sslFlags, const uint32_t* timeoutMs,
                               uint32_t* code, double* seconds) {
  return WithVersionedSettings(server, sslFlags, [=](auto* versioned, auto* options) {
    return ZarqChkServerStatusEx(versioned, options, timeoutMs, code, seconds);
  });
}

ZarqResult ZarqQueryRemoteServerPtnVer(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                       const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info) {
  return ExportProbe(ProbePatternVersion, server, options, timeoutMs, info);
}

ZarqResult ZarqQueryRemoteServerPtnInfoEx(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                          const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info) {
  return ExportProbe(ProbePatternInfo, server, options, timeoutMs, info);
}

ZarqResult ZarqQueryRemoteServerPtnInfo(const ZARQ_SERVER_CONFIG* server, const uint32_t* sslFlags,
                                        const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info) {
  return WithVersionedSettings(server, sslFlags, [=](auto* versioned, auto* options) {
    return ZarqQueryRemoteServerPtnInfoEx(versioned, options, timeoutMs, info);
  });
}

ZarqResult ZarqTryUpdateLumoFilterComponentsEx(uint32_t version, const ZARQ_SERVER_CONFIG_EX* server,
                                               const ZARQ_SSL_OPT_EX* options, const uint32_t* timeoutMs,
                                               ZarqHandlerUpdateProgressCallback progress, void* context,
                                               uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
  return Export({server, options, detail}, [=](CGlobalConfig& config) {
    ZARQ_TRY(CheckVersions(*server, *options));
    // A forked child would write the pattern folder of its parent's handler, whose lock it does not hold.
    if (!IsHandlerRunning()) return ZARQ_ERR_NOT_INITIALIZED;
    return TryUpdate(config, {version, server, options, timeoutMs, {progress, context}}, *detail);
  });
}

ZarqResult ZarqTryUpdateLumoFilterComponents(uint32_t version, const ZARQ_SERVER_CONFIG* server,
                                             const uint32_t* sslFlags, const uint32_t* timeoutMs,
                                             ZarqHandlerUpdateProgressCallback progress, void* context,
                                             uint32_t* detail) {
  return WithVersionedSettings(server, sslFlags, [=](auto* versioned, auto* options) {
    return ZarqTryUpdateLumoFilterComponentsEx(version, versioned, options, timeoutMs, progress, context, detail);
  });
}
