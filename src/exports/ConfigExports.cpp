// The getters, the setters and the default fillers.

#include "config/ConfigException.h"
#include "config/LoadDefaultGlobalConfig.h"
#include "config/LoadDefaultSSLOpt.h"
#include "config/LoadDefaultServerConfig.h"
#include "config/ServerConfigStructReader.h"
#include "exports/Export.h"

using namespace corvane;
using namespace corvane::zarq;

namespace {

template <class Out, class T>
ZarqResult GetSetting(Setting<T> GlobalSettings::*setting, Out* out) {
  return Export({out}, [=](CGlobalConfig& config) { *out = static_cast<Out>((config.*setting).Get()); });
}

template <class T>
ZarqResult SetSetting(Setting<T> GlobalSettings::*setting, T value) {
  return Export({}, [=](CGlobalConfig& config) { config.*setting = value; });
}

template <class Factory, class Structure>
ZarqResult LoadDefaults(uint32_t version, Structure* structure, ZarqResult unsupportedVersion) {
  return Export({structure}, [=](CGlobalConfig&) {
    try {
      Factory::CreateInstance(version, structure)->Load(structure);
      return ZARQ_OK;
    } catch (const config::NotSupportedVersionException&) {
      return unsupportedVersion;
    }
  });
}

}  // namespace

ZarqResult ZarqLoadDefaultGlobalConfigEx(uint32_t version, uint32_t size, ZARQ_GLOBAL_CONFIG_EX* config) {
  if (size != 0 && size < config::GlobalConfigSize(version)) return ZARQ_ERR_INVALID_ARGUMENT;
  return LoadDefaults<config::LoadDefaultGlobalConfigFactory>(version, config, ZARQ_ERR_GLOBAL_CONFIG_VERSION);
}

ZarqResult ZarqLoadDefaultServerConfigEx(uint32_t version, ZARQ_SERVER_CONFIG_EX* server) {
  return LoadDefaults<config::LoadDefaultServerConfigFactory>(version, server, ZARQ_ERR_SERVER_CONFIG_VERSION);
}

ZarqResult ZarqLoadDefaultSSLOptionEx(uint32_t version, ZARQ_SSL_OPT_EX* options) {
  return LoadDefaults<config::LoadDefaultSSLOptFactory>(version, options, ZARQ_ERR_SSL_OPT_VERSION);
}

ZarqResult ZarqGetGlobalConfig(ZARQ_GLOBAL_CONFIG* config) {
  return Export({config}, [=](CGlobalConfig& live) { live.GetGlobalConfig(config); });
}

ZarqResult ZarqGetGlobalConfigEx(ZARQ_GLOBAL_CONFIG_EX* config) {
  return Export({config}, [=](CGlobalConfig& live) { return live.GetGlobalConfigEx(config); });
}

ZarqResult ZarqSetServerConfig(const ZARQ_SERVER_CONFIG* server) {
  return Export({server}, [=](CGlobalConfig& live) {
    const ZARQ_SERVER_CONFIG_EX versioned = config::ServerConfigToEx(*server);
    live.SetServerConfigEx(&versioned);
  });
}

ZarqResult ZarqGetServerConfig(ZARQ_SERVER_CONFIG* server) {
  return Export({server}, [=](CGlobalConfig& live) { config::CopyServerFields(live.Server.Snapshot(), *server); });
}

ZarqResult ZarqSetServerConfigEx(const ZARQ_SERVER_CONFIG_EX* server) {
  return Export({server}, [=](CGlobalConfig& config) {
    return config.SetServerConfigEx(server) ? ZARQ_OK : ZARQ_ERR_SERVER_CONFIG_VERSION;
  });
}

ZarqResult ZarqGetServerConfigEx(ZARQ_SERVER_CONFIG_EX* server) {
  return Export({server}, [=](CGlobalConfig& config) { return config.Server.GetServerConfigEx(server); });
}

ZarqResult ZarqSetSSLOptions(const uint32_t* verifyPeer) {
  return Export({verifyPeer}, [=](CGlobalConfig& config) {
    ZARQ_SSL_OPT_EX options = config.Ssl.Snapshot().value;
    options.VerifyPeer = *verifyPeer;
    config.Ssl.SetSSLOptionEx(&options);
  });
}

ZarqResult ZarqGetSSLOptions(uint32_t* verifyPeer) {
  return Export({verifyPeer}, [=](CGlobalConfig& config) { *verifyPeer = config.Ssl.Snapshot().value.VerifyPeer; });
}

ZarqResult ZarqSetSSLOptionsEx(const ZARQ_SSL_OPT_EX* options) {
  return Export({options}, [=](CGlobalConfig& config) {
    return config.Ssl.SetSSLOptionEx(options) ? ZARQ_OK : ZARQ_ERR_SSL_OPT_VERSION;
  });
}

ZarqResult ZarqGetSSLOptionsEx(ZARQ_SSL_OPT_EX* options) {
  return Export({options}, [=](CGlobalConfig& config) { return config.GetSSLOptionEx(options); });
}

ZarqResult ZarqSetQueryTimeout(int32_t milliseconds) {
  return Export({}, [=](CGlobalConfig& config) { config.SetTaskTimeout(milliseconds); });
}

ZarqResult ZarqGetQueryTimeout(uint32_t* milliseconds) {
  return GetSetting(&GlobalSettings::TaskTimeout, milliseconds);
}

ZarqResult ZarqGetForceQueryPeriod(uint32_t* seconds) {
  return Export({seconds}, [=](CGlobalConfig& config) { *seconds = config.ForceQueryPeriod / 1000; });
}

ZarqResult ZarqSetUserAgent(const char16_t* userAgent) {
  return Export({}, [=](CGlobalConfig& config) { config.SetUserAgent(userAgent); });
}

ZarqResult ZarqGetUserAgent(char16_t* buffer, int32_t length) {
  if (length < 1) return Export({}, [](CGlobalConfig&) {});
  return Export({buffer}, [=](CGlobalConfig& config) {
    MultiByteToWideBuf(config.GetUserAgent().value, {buffer, static_cast<size_t>(length)});
  });
}

ZarqResult ZarqSetScanMode(uint32_t mode) {
  return Export({}, [=](CGlobalConfig& config) { config.SetScanMode(mode); });
}

ZarqResult ZarqGetScanMode(uint32_t* mode) { return GetSetting(&GlobalSettings::ScanMode, mode); }

ZarqResult ZarqSetEnablePqlLog(uint8_t enable) {
  return Export({}, [=](CGlobalConfig& config) { config.SetEnablePqlLog(enable != 0, /*startNow=*/true); });
}

ZarqResult ZarqGetEnablePqlLog(uint8_t* enabled) {
  return Export({enabled}, [=](CGlobalConfig&) { *enabled = CGlobalConfig::IsEnablePqlLog() ? 1 : 0; });
}

ZarqResult ZarqSetEnableORLAAsyncScanMode(int8_t enable) {
  return SetSetting(&GlobalSettings::IsEnableORLAAsyncScanMode, enable != 0);
}

ZarqResult ZarqGetEnableORLAAsyncScanMode(uint8_t* enabled) {
  return GetSetting(&GlobalSettings::IsEnableORLAAsyncScanMode, enabled);
}

ZarqResult ZarqSetEnableReportCRC0(int8_t enable) {
  return SetSetting(&GlobalSettings::IsEnableReportCRC0, enable != 0);
}

ZarqResult ZarqGetEnableReportCRC0(uint8_t* enabled) {
  return GetSetting(&GlobalSettings::IsEnableReportCRC0, enabled);
}

ZarqResult ZarqSetEnableAkamaiCacheInfo(int8_t enable) {
  return Export({}, [=](CGlobalConfig& config) { config.SetEnableAkamaiCacheInfo(enable != 0); });
}

ZarqResult ZarqGetEnableAkamaiCacheInfo(uint8_t* enabled) {
  return GetSetting(&GlobalSettings::isEnableAkamaiCacheInfo, enabled);
}

ZarqResult ZarqSetLocation(int32_t location) { return SetSetting(&GlobalSettings::Location, location); }

ZarqResult ZarqGetLocation(uint32_t* location) { return GetSetting(&GlobalSettings::Location, location); }

ZarqResult ZarqSetControlFlagFrequency(int32_t frequency) {
  return Export({},
                [=](CGlobalConfig& config) { config.SetControlFlagFrequency(WithinOr(frequency, 0, INT32_MAX, 0)); });
}

ZarqResult ZarqGetControlFlagFrequency(uint32_t* frequency) {
  return GetSetting(&GlobalSettings::ControlFlagFrequency, frequency);
}

ZarqResult ZarqSetForceQueryPeriod(int32_t /*seconds*/) { return ZARQ_OK; }

ZarqResult ZarqReloadBloomFilter() { return ZARQ_OK; }

ZarqResult ZarqSetChkBFFrequency(int32_t /*frequency*/) { return ZARQ_OK; }

ZarqResult ZarqGetChkBFFrequency(uint32_t* frequency) {
  if (frequency != nullptr) *frequency = 0;
  return ZARQ_OK;
}
