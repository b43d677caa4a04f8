#include "config/GlobalConfigStructReader.h"

#include "config/ConfigException.h"
#include "support/Text.h"

namespace corvane::zarq::config {
namespace {

// The defaults file's value, else the host's when it lies in 1 to `limit`, else the current one.
uint32_t ChooseCount(DefaultInteger file, uint32_t host, uint32_t current, int32_t limit) {
  return file.Or(WithinOr(host, 1, limit, current));
}

struct GlobalConfigReaderV1 : GlobalConfigReader {
  using GlobalConfigReader::GlobalConfigReader;

  void Read(CGlobalConfig& config) const override {
    const CDefaultSetting& file = config.Defaults;
    config.CacheBucketSize = ChooseCount(file.CacheBucket, static_cast<uint32_t>(host_->CacheBucketSize),
                                         static_cast<uint32_t>(config.CacheBucketSize), maximum::kCacheBucketSize);
    config.SetFolders(FieldText(host_->PtnPath), FieldText(host_->TmpPath), FieldText(host_->CachePath));
    config.ThreadCnt = ChooseCount(file.ThreadCount, host_->ThreadCnt, config.ThreadCnt, maximum::kThreadCount);
    config.LPCThreadCnt =
        ChooseCount(file.LPCThreadCount, host_->LPCThreadCnt, config.LPCThreadCnt, maximum::kThreadCount);
    config.SetScanMode(host_->ScanMode);
    config.DiskSizeToReserve = DiskSizeToReserve();
    config.KXMode = WithinOr(KXMode(), 0, 1, 0);
    config.SetEnablePqlLog(host_->EnablePqlLog != 0, /*startNow=*/false);
    config.IsDisableRegOpenSSLMtCallback =
        file.DisableRegisterOpenSslMtCallback.SwitchOr(IsDisableRegOpenSSLMtCallback());
  }
};

struct GlobalConfigReaderV2 : GlobalConfigReaderV1 {
  using GlobalConfigReaderV1::GlobalConfigReaderV1;

  void Read(CGlobalConfig& config) const override {
    GlobalConfigReaderV1::Read(config);
    config.DisableResume = config.Defaults.DisableResume.SwitchOr(host_->DisableResume != 0);
    config.ResumeMaxRetry = config.Defaults.ResumeMaxRetry.Or(
        WithinOr(host_->ResumeMaxRetry, 1, maximum::kResumeMaxRetry, builtin::kResumeMaxRetry));
    config.ResumeRetryExpiredDay = config.Defaults.ResumeRetryExpiredDay.Or(
        WithinOr(host_->ResumeRetryExpiredDay, 1, maximum::kResumeRetryExpiredDay, builtin::kResumeRetryExpiredDay));
  }
};

struct GlobalConfigReaderV3 : GlobalConfigReaderV2 {
  using GlobalConfigReaderV2::GlobalConfigReaderV2;

  void Read(CGlobalConfig& config) const override {
    GlobalConfigReaderV2::Read(config);
    config.SetPqlLogPath(FieldText(host_->PqlLogPath));
  }
};

struct GlobalConfigReaderV4 : GlobalConfigReaderV3 {
  using GlobalConfigReaderV3::GlobalConfigReaderV3;

  void Read(CGlobalConfig& config) const override {
    GlobalConfigReaderV3::Read(config);
    config.FullMergeMaxVersion = config.Defaults.FullMergeMaxVersion.Or(host_->FullMergeMaxVersion);
    config.FullMergeMaxCount = config.Defaults.FullMergeMaxCount.Or(host_->FullMergeMaxCount);
  }
};

struct GlobalConfigReaderV5 : GlobalConfigReaderV4 {
  using GlobalConfigReaderV4::GlobalConfigReaderV4;

  void Read(CGlobalConfig& config) const override {
    GlobalConfigReaderV4::Read(config);
    config.UpdateTimeout = config.Defaults.UpdateTimeout.Or(
        WithinOr(host_->UpdateTimeout, 0, maximum::kUpdateTimeout, builtin::kUpdateTimeout));
  }
};

}  // namespace

GlobalConfigReader::GlobalConfigReader(const ZARQ_GLOBAL_CONFIG_EX* host)
    : host_(&Require<NullConfigException>(host)) {}

void GlobalConfigReader::Initialize(CGlobalConfig* config) const { Read(Require<NullArgumentException>(config)); }

std::shared_ptr<GlobalConfigReader> GlobalConfigReaderFactory::CreateInstance(const ZARQ_GLOBAL_CONFIG_EX* host) {
  switch (const uint64_t version = Require<NullArgumentException>(host).Version) {
    case 1: return std::make_shared<GlobalConfigReaderV1>(host);
    case 2: return std::make_shared<GlobalConfigReaderV2>(host);
    case 3: return std::make_shared<GlobalConfigReaderV3>(host);
    case 4: return std::make_shared<GlobalConfigReaderV4>(host);
    case 5: return std::make_shared<GlobalConfigReaderV5>(host);
    default: BOOST_THROW_EXCEPTION(NotSupportedVersionException() << input_version(version));
  }
}

void GlobalConfigToEx(const ZARQ_GLOBAL_CONFIG& from, ZARQ_GLOBAL_CONFIG_EX& to) {
  to.CacheBucketSize = from.CacheBucketSize;
  SetField(to.PtnPath, FieldText(from.PtnPath));
  SetField(to.TmpPath, FieldText(from.TmpPath));
  SetField(to.CachePath, FieldText(from.CachePath));
  to.ThreadCnt = from.ThreadCnt;
  to.LPCThreadCnt = from.LPCThreadCnt;
  to.ScanMode = from.ScanMode;
  to.DiskSizeToReserve = from.DiskSizeToReserve;
  to.KXMode = from.KXMode;
}

}  // namespace corvane::zarq::config
