#include "config/LoadDefaultGlobalConfig.h"

#include <array>

#include "config/ConfigException.h"
#include "config/Limits.h"
#include "platform/Process.h"
#include "support/Log.h"
#include "support/Text.h"

namespace corvane::zarq::config {
namespace {

struct LoadDefaultGlobalConfigV1 : LoadDefaultGlobalConfig {
  uint32_t Version() const override { return 1; }

  void Fill(ZARQ_GLOBAL_CONFIG_EX& config) const override {
    const std::u16string folder = ToWideString(platform::HostFolder().value_or(Path()).c_str());
    config.CacheBucketSize = builtin::kCacheBucketSize;
    SetField(config.PtnPath, folder);
    SetField(config.TmpPath, folder + u"/Temp");
    SetField(config.CachePath, folder);
    config.ThreadCnt = config.LPCThreadCnt = builtin::kThreadCount;
    config.ScanMode = ZARQ_SCAN_MODE_LUMO;
    config.DiskSizeToReserve = 0;
    config.KXMode = 0;
    config.EnablePqlLog = 0;
    config.IsDisableRegOpenSSLMtCallback = 0;
  }
};

struct LoadDefaultGlobalConfigV2 : LoadDefaultGlobalConfigV1 {
  uint32_t Version() const override { return 2; }

  void Fill(ZARQ_GLOBAL_CONFIG_EX& config) const override {
    LoadDefaultGlobalConfigV1::Fill(config);
    config.DisableResume = 0;
    config.ResumeMaxRetry = builtin::kResumeMaxRetry;
    config.ResumeRetryExpiredDay = builtin::kResumeRetryExpiredDay;
  }
};

struct LoadDefaultGlobalConfigV3 : LoadDefaultGlobalConfigV2 {
  uint32_t Version() const override { return 3; }

  void Fill(ZARQ_GLOBAL_CONFIG_EX& config) const override {
    LoadDefaultGlobalConfigV2::Fill(config);
    SetField(config.PqlLogPath, GetDefaultPqlLogPath());
  }
};

struct LoadDefaultGlobalConfigV4 : LoadDefaultGlobalConfigV3 {
  uint32_t Version() const override { return 4; }

  void Fill(ZARQ_GLOBAL_CONFIG_EX& config) const override {
    LoadDefaultGlobalConfigV3::Fill(config);
    config.FullMergeMaxVersion = builtin::kFullMergeMaxVersion;
    config.FullMergeMaxCount = builtin::kFullMergeMaxCount;
  }
};

struct LoadDefaultGlobalConfigV5 : LoadDefaultGlobalConfigV4 {
  uint32_t Version() const override { return 5; }

  void Fill(ZARQ_GLOBAL_CONFIG_EX& config) const override {
    LoadDefaultGlobalConfigV4::Fill(config);
    config.UpdateTimeout = builtin::kUpdateTimeout;
  }
};

std::shared_ptr<LoadDefaultGlobalConfig> MakeLoader(uint32_t version) {
  switch (version) {
    case 1: return std::make_shared<LoadDefaultGlobalConfigV1>();
    case 2: return std::make_shared<LoadDefaultGlobalConfigV2>();
    case 3: return std::make_shared<LoadDefaultGlobalConfigV3>();
    case 4: return std::make_shared<LoadDefaultGlobalConfigV4>();
    case 5: return std::make_shared<LoadDefaultGlobalConfigV5>();
    default: BOOST_THROW_EXCEPTION(NotSupportedVersionException() << input_struct_size(version));
  }
}

}  // namespace

std::shared_ptr<LoadDefaultGlobalConfig> LoadDefaultGlobalConfigFactory::CreateInstance(uint32_t version,
                                                                                        ZARQ_GLOBAL_CONFIG_EX* config) {
  ZARQ_GLOBAL_CONFIG_EX& structure = Require<NullConfigException>(config);
  std::shared_ptr<LoadDefaultGlobalConfig> loader = MakeLoader(version);
  structure.Version = version;
  return loader;
}

uint32_t GlobalConfigSize(uint32_t version) {
  constexpr std::array<uint32_t, ZARQ_GLOBAL_CONFIG_VERSION + 1> kSizes = {0, 1616, 1624, 2144, 2152, 2160};
  return version < kSizes.size() ? kSizes[version] : 0;
}

std::u16string GetDefaultPqlLogPath() {
  if (const std::optional<Path> folder = platform::HostFolder()) return ToWideString(folder->c_str());
  ZARQ_LOG(Error, "[GetDefaultPqlLogPath] Failed to get module file name, code = {0}", platform::LastError().value());
  return {};
}

}  // namespace corvane::zarq::config
