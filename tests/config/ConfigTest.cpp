/*
 * Checks how the settings come out of the defaults file, the host's structure and the setters. A
 * Loaded writes the defaults file, reads it and fills a live configuration; Apply then lays a host
 * structure over it, and GetGlobalConfigEx gives the result back for comparison. The file is read
 * when a CDefaultSetting is built, so it has to be written before that. The later tests cover
 * change stamps, reading during a concurrent change, the forced query's timing and what the dump
 * reveals.
 */
#include <gmock/gmock.h>

#include <future>

#include "config/ConfigException.h"
#include "config/GlobalConfigStructReader.h"
#include "config/GlobalObjectAccessor.h"
#include "config/LoadDefaultGlobalConfig.h"
#include "fixtures/Files.h"
#include "support/Constants.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

using testing::HasSubstr;
using testing::Not;

struct Loaded {
  // The comma makes the order certain: the file is written first, then the CDefaultSetting that
  // reads it is built. `defaults` must also stay declared ahead of `live`, which is initialised
  // from it.
  explicit Loaded(const std::string& keys = {}) : defaults((fixtures::WriteDefaults(keys), CDefaultSetting())) {
    live.LoadDefault();
  }

  void Apply(const ZARQ_GLOBAL_CONFIG_EX& host) {
    config::GlobalConfigReaderFactory::CreateInstance(&host)->Initialize(&live);
  }

  CDefaultSetting defaults;
  CGlobalConfig live{defaults};
};

// Starts from zeros, so that fields the version 5 loader might leave alone are equal in any two
// results. The raw comparison of whole structures relies on that.
ZARQ_GLOBAL_CONFIG_EX HostDefaults() {
  ZARQ_GLOBAL_CONFIG_EX host{};
  config::LoadDefaultGlobalConfigFactory::CreateInstance(5, &host)->Load(&host);
  return host;
}

TEST(Defaults, ValuesAreTakenWithinTheirRanges) {
  using G = GlobalSettings;
  // A refused value gives the default, not the nearest limit: 60001 yields 1500. 4294967297 is
  // 2^32 + 1 and must not be cut to 1, yet -2 for ResumeMaxRetry is taken as 2^32 - 2 =
  // 4294967294. ForceQueryPeriod is given in seconds and kept in milliseconds, so 60 becomes
  // 60,000. The last two rows show that a key under another section does not count and that
  // malformed lines do no harm.
  const std::tuple<const char*, Setting<uint32_t> G::*, uint32_t> cases[] = {
      {"TaskTimeout=0x5DD", &G::TaskTimeout, 1501},
      {"TaskTimeout=60001", &G::TaskTimeout, 1500},
      {"TaskTimeout=12ms", &G::TaskTimeout, 1500},
      {"TaskTimeout=4294967297", &G::TaskTimeout, 1500},
      {"ForceQueryPeriod=60", &G::ForceQueryPeriod, 60'000},
      {"ForceQueryPeriod=3601", &G::ForceQueryPeriod, 1'800'000},
      {"ForceQueryPeriod=0", &G::ForceQueryPeriod, 1'800'000},
      {"ControlFlagFrequency=0", &G::ControlFlagFrequency, 0},
      {"ControlFlagFrequency=-2", &G::ControlFlagFrequency, 86'400},
      {"ResumeMaxRetry=500", &G::ResumeMaxRetry, 500},
      {"ResumeMaxRetry=501", &G::ResumeMaxRetry, 10},
      {"ResumeMaxRetry=-2", &G::ResumeMaxRetry, 4'294'967'294},
      {"ResumeRetryExpiredDay=0", &G::ResumeRetryExpiredDay, 3},
      {"NtimesPatchFailDwnFull=0", &G::NTimesPatchFailDwnFull, 0},
      {"NtimesPatchFailDwnFull=1001", &G::NTimesPatchFailDwnFull, 2},
      {"FullMergeMaxVersion=127", &G::FullMergeMaxVersion, 127},
      {"FullMergeMaxVersion=128", &G::FullMergeMaxVersion, 200},
      {"FullMergeMaxCount=0", &G::FullMergeMaxCount, 1'000'000},
      {"UpdateRetryPeriod=0", &G::UpdateRetryPeriod, 0},
      {"UpdateRetryPeriod=3601", &G::UpdateRetryPeriod, 300},
      {"bas = 3", &G::BAS, 3},
      {"[Proxy]\nBAS=3", &G::BAS, 1},
      {"]]\n=\n[\xFF\nBAS", &G::BAS, 1},
  };
  for (const auto& [keys, setting, expected] : cases) EXPECT_EQ((Loaded(keys).live.*setting).Get(), expected) << keys;
  // The flag follows the key EnableCrcCacheLog; the key that bears the flag's own name leaves it
  // off.
  EXPECT_TRUE(Loaded("EnableCrcCacheLog=1").live.IsEnableLocalUserAgentFlag);
  EXPECT_FALSE(Loaded("EnableLocalUserAgentFlag=1").live.IsEnableLocalUserAgentFlag);
}

// The keys of this library's own take their default outside their range, and stay unset when missing.
TEST(Defaults, OwnKeysOutOfRangeBecomeTheirDefault) {
  using D = CDefaultSetting;
  const std::tuple<const char*, DefaultInteger D::*, int32_t> cases[] = {
      {"LowSpeedTime=0", &D::LowSpeedTime, 60},          {"LowSpeedTime=3601", &D::LowSpeedTime, 60},
      {"LowSpeedTime=-5", &D::LowSpeedTime, 60},         {"LowSpeedTime=3600", &D::LowSpeedTime, 3600},
      {"", &D::LowSpeedTime, DefaultInteger::kUnset},    {"RequestTimeLimit=0", &D::RequestTimeLimit, 60},
      {"RequestTimeLimit=61", &D::RequestTimeLimit, 60}, {"RequestTimeLimit=1", &D::RequestTimeLimit, 1},
  };
  for (const auto& [keys, key, expected] : cases) EXPECT_EQ((Loaded(keys).defaults.*key).value, expected) << keys;
}

TEST(Defaults, TextMustFitItsFieldAsUtf8) {
  std::string tooLong;
  // Each letter takes two bytes, so the text has 64 bytes but only 32 UTF-16 units. It is the
  // bytes that count, and a text that is too long gives an empty value, not a shortened one.
  for (int i = 0; i < 32; ++i) tooLong += "ä";
  fixtures::WriteFile("ZARQHdler.ini", "\xEF\xBB\xBF[Proxy]\r\nUsername=jörg\r\nPassword=" + tooLong);
  const CDefaultSetting defaults;
  EXPECT_EQ(defaults.Username.value, u"jörg");
  EXPECT_EQ(defaults.Password.value, u"");
}

TEST(Defaults, UrlAloneMakesTheQueryUrl) {
  EXPECT_EQ(Loaded("URL=http://s/cvcss/?\n_DisableUrlConvert=1").live.GetQueryUrl(), "http://s/cvcss/?");

  // Replaces the file written by the line above, and must come before both calls of GetInstance,
  // as either thread may be the one that creates the instance. Without _DisableUrlConvert the same
  // URL now has its cvcss turned into ss/q.
  fixtures::WriteDefaults("URL=http://s/cvcss/?");
  auto other = std::async(std::launch::async, ConfigAccessor::GetInstance);
  EXPECT_EQ(ConfigAccessor::GetInstance()->GetConfig().GetQueryUrl(), "http://s/ss/q/?");
  EXPECT_EQ(ConfigAccessor::GetInstance(), other.get());
}

TEST(ServerUrl, IsMadeFromEveryFormOfPath) {
  // With a "?" right behind a slash, "ss/q/" goes in before it, and a cvcss directly behind the
  // host is replaced by ss; deeper in the path it stays. Without any "?", only "q/?" is added,
  // after a slash if one is missing. An address whose "?" follows something other than a slash is
  // taken as complete and left alone.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"", ""},
      {u"https://s", "https://s/q/?"},
      {u"https://s/ss/", "https://s/ss/q/?"},
      {u"https://s/cvcss/?a=1", "https://s/ss/q/?a=1"},
      {u"https://s/x/cvcss/?", "https://s/x/cvcss/ss/q/?"},
      {u"s/?a", "s/ss/q/?a"},
      {u"https://s/app?a=1", "https://s/app?a=1"},
      {u"https://s?a", "https://s?a"},
      {u"?://", "?://"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(WideToString(MakeServerUrl(path, UrlMode::Query, false)), url);
  EXPECT_EQ(MakeServerUrl(u"https://s/app/?", UrlMode::Update, false), u"https://s/app/ss/u/?");
  EXPECT_EQ(MakeServerUrl(u"https://s", UrlMode::Update, true), u"https://s/u/?");
}

TEST(HostStructure, ValuesOutOfRangeKeepOrResetTheSetting) {
  ZARQ_GLOBAL_CONFIG_EX host = HostDefaults();
  // Several values are just past a limit: 51 threads are refused where 50 LPC threads are kept.
  // FullMergeMaxVersion takes 70,000 here though the defaults file stops at 127; an update applies
  // the lower of the setting and kMaxDiffVersions.
  host.CacheBucketSize = 100'001;
  host.ThreadCnt = 51;
  host.LPCThreadCnt = 50;
  host.KXMode = 2;
  host.ScanMode = 7;
  host.ResumeMaxRetry = 0;
  host.ResumeRetryExpiredDay = 14;
  host.FullMergeMaxVersion = 70'000;
  host.UpdateTimeout = 86'401;
  Loaded loaded;
  loaded.Apply(host);

  ZARQ_GLOBAL_CONFIG_EX expected = HostDefaults();
  expected.LPCThreadCnt = 50;
  expected.ResumeRetryExpiredDay = 14;
  expected.FullMergeMaxVersion = 70'000;
  loaded.live.GetGlobalConfigEx(&host);
  // Comparing the raw content also catches a change to a field that this test does not name.
  EXPECT_TRUE(fixtures::Raw(host) == fixtures::Raw(expected));
}

TEST(HostStructure, DefaultsFileWinsOverEveryVersion) {
  Loaded loaded(
      "ThreadCount=9\nCacheBucket=7\nPatternPath=/p\nScanMode=1\nEnablePqlLog=0\nDisableResume=0\nResumeMaxRetry=4\n"
      "PqlLogPath=/q\nFullMergeMaxCount=6\nUpdateTimeout=0");
  ZARQ_GLOBAL_CONFIG_EX host = HostDefaults();
  // Set to 1 so that the zeros expected below can come only from the file: a 0 written there is a
  // value, not a missing key.
  host.EnablePqlLog = host.DisableResume = 1;
  loaded.Apply(host);
  loaded.live.GetGlobalConfigEx(&host);
  EXPECT_EQ(std::tie(host.ThreadCnt, host.CacheBucketSize, host.ScanMode, host.EnablePqlLog, host.DisableResume,
                     host.ResumeMaxRetry, host.FullMergeMaxCount, host.UpdateTimeout),
            std::tuple(9, 7, 1, 0, 0, 4, 6, 0));
  EXPECT_EQ(loaded.live.GetPtnPath(), "/p");
  EXPECT_EQ(loaded.live.GetPqlLogPath(), "/q");
}

TEST(HostStructure, OlderVersionIsNeitherReadNorWrittenBeyondItsEnd) {
  ZARQ_GLOBAL_CONFIG_EX host;
  // Marks the whole structure, so that a write past the end of version 3 shows as a changed byte,
  // and a read past it as a setting such as 0x01010101 in place of the default 200.
  std::memset(&host, 1, sizeof host);
  config::LoadDefaultGlobalConfigFactory::CreateInstance(3, &host)->Load(&host);
  Loaded loaded;
  loaded.Apply(host);
  loaded.live.GetGlobalConfigEx(&host);
  EXPECT_EQ(loaded.live.FullMergeMaxVersion, 200);
  // Everything from offset 2144 on, 16 bytes, must still hold the mark after both the loader and
  // GetGlobalConfigEx have written to the structure.
  EXPECT_EQ(fixtures::Raw(host).substr(2144), std::string(16, 1));

  host.Version = 6;
  EXPECT_THROW(loaded.Apply(host), config::NotSupportedVersionException);
  EXPECT_THROW(config::GlobalConfigReaderFactory::CreateInstance(nullptr), config::NullArgumentException);
}

TEST(HostStructure, TextWithoutTerminatorEndsWithItsField) {
  const auto server = std::make_unique<ZARQ_SERVER_CONFIG_EX>();
  std::memset(server.get(), 'a', sizeof *server);
  // Set after the fill, which overwrites the version as well.
  server->Version = 1;
  Loaded loaded;
  ASSERT_TRUE(loaded.live.SetServerConfigEx(server.get()));
  const ZARQ_SERVER_CONFIG_EX kept = loaded.live.Server.Snapshot();
  // Two bytes of 'a' make one unit, 0x6161. The last unit of a field gives way to the terminator,
  // which leaves 63 of 64 here and 1023 in the URL. That URL has neither slash nor "?", so it gets
  // "/q/?" added.
  EXPECT_EQ(std::u16string(kept.ProxyPassword), std::u16string(63, 0x6161));
  EXPECT_EQ(loaded.live.Server.GetQueryUrl(), std::u16string(1023, 0x6161) + u"/q/?");
  EXPECT_EQ(kept.ProxyPort, 8080);
}

TEST(Config, EveryChangeGetsALaterStamp) {
  Loaded loaded;
  EXPECT_EQ(loaded.live.Ssl.Snapshot().stamp, 0);
  for (int i = 0; i < 3; ++i) {
    const std::pair before(loaded.live.GetUserAgent().stamp, loaded.live.Ssl.Snapshot().stamp);
    // The second and third rounds set the same values again: the stamp has to grow with each call,
    // even when nothing differs.
    loaded.live.SetUserAgent(nullptr);
    loaded.live.Ssl.Set(1, {});
    EXPECT_GT(loaded.live.GetUserAgent().stamp, before.first);
    EXPECT_GT(loaded.live.Ssl.Snapshot().stamp, before.second);
  }
}

TEST(Config, TlsOptionsAndTheirStampAreReadTogether) {
  Loaded loaded;
  SSLOption& options = loaded.live.Ssl;
  // Each Set writes a new VerifyPeer, so every change of stamp goes with a change of value. The
  // thread is declared after `loaded` and so is stopped and joined before the options it writes to
  // are destroyed, also when an ASSERT leaves the test early.
  const std::jthread changer([&options](const std::stop_token& stop) {
    for (uint32_t value = 1; !stop.stop_requested(); ++value) options.Set(value, {});
  });
  Stamped<ZARQ_SSL_OPT_EX> last = options.Snapshot();
  for (int looks = 0; looks < 50'000; ++looks) {
    const Stamped<ZARQ_SSL_OPT_EX> now = options.Snapshot();
    // Fails both ways: on a newer stamp with the old value, and on a new value under the old
    // stamp.
    ASSERT_EQ(now.stamp > last.stamp, now.value.VerifyPeer != last.value.VerifyPeer);
    last = now;
  }
}

TEST(Config, ForcedQueryNeedsTheWholePeriodAndNoWrap) {
  const Loaded loaded("ForceQueryPeriod=1");
  // The period is 1000 ms and must be exceeded: 6000 - 5000 is exactly 1000 and not enough, 6001
  // is. With a clock behind the last query, 4999 - 5000 would wrap to a huge unsigned number and
  // must not count as elapsed.
  EXPECT_FALSE(IsForceQueryPeriodElapsed(loaded.live, 6000, 5000));
  EXPECT_TRUE(IsForceQueryPeriodElapsed(loaded.live, 6001, 5000));
  EXPECT_FALSE(IsForceQueryPeriodElapsed(loaded.live, 4999, 5000));
}

TEST(Config, DumpShowsTheSettingsButNotTheCredentials) {
  // The scheme is in capitals, yet the server must still be recognised as the global one.
  const Loaded loaded("URL=HTTPS://" + std::string(kGlobalScanDomain) +
                      "\n[Proxy]\nServer=px\nUsername=joe\nPassword=hush");
  loaded.live.DumpGlobalConfig();
  EXPECT_TRUE(loaded.live.Server.IsGlobalScanServer);
  EXPECT_THAT(fixtures::Log(),
              testing::AllOf(HasSubstr("UserAgent\t=\tZarqHdler 2.1.1071\r\n"), HasSubstr("Proxy\t=\tpx"),
                             HasSubstr("UseProxy\t=\t0"), HasSubstr("CipherList\t=\tDEFAULT"), Not(HasSubstr("hush")),
                             Not(HasSubstr("\tjoe"))));
}

}  // namespace
}  // namespace corvane::zarq
