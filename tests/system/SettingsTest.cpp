/*
 * Checks the handler's settings through its C functions: what setters accept or adjust, what
 * getters hand back, and which arguments are refused. Values go in through a setter and come back
 * through `Get` or `UserAgent`, which also check the result code of each read. The tests share
 * process-wide settings rather than a fixture, so each one sets what it later compares. A defaults
 * file written by a test takes precedence over the values that its setters pass.
 */
#include "System.h"

namespace fixtures {
namespace {

// Every read also proves that the getter refuses a null pointer. The checks do not stop the test,
// so after a failed read the caller still gets a value, zeroed unless the getter wrote to it.
template <class T>
T Get(ZarqResult (*getter)(T*)) {
  T value{};
  EXPECT_EQ(getter(nullptr), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(getter(&value), ZARQ_OK);
  return value;
}

// The buffer is filled with question marks so that a missing terminator shows: `find` then gives
// npos and all 100 characters come back. `length` must not exceed 100, the real size of the
// buffer.
std::u16string UserAgent(int32_t length = 100) {
  std::u16string buffer(100, u'?');
  EXPECT_EQ(ZarqGetUserAgent(buffer.data(), length), ZARQ_OK);
  return buffer.substr(0, buffer.find(u'\0'));
}

TEST(Settings, AreKeptWithinTheirRangesBeforeAnyStart) {
  // The order matters: 700 is accepted first, and 0, 60'001 and -1 must then each leave it in
  // place.
  for (const int32_t milliseconds : {700, 0, 60'001, -1}) {
    ZarqSetQueryTimeout(milliseconds);
    EXPECT_EQ(Get(ZarqGetQueryTimeout), 700);
  }
  // With 1 the flags are set to -3, which must read back as 1. The round with 0 comes second, so
  // scan mode 7 has to replace the earlier 1 with 0, and not merely be ignored.
  for (const uint8_t on : {uint8_t{1}, uint8_t{0}}) {
    const auto value = static_cast<int8_t>(-3 * on);
    ZarqSetEnableORLAAsyncScanMode(value);
    ZarqSetEnableReportCRC0(value);
    ZarqSetEnableAkamaiCacheInfo(value);
    ZarqSetEnablePqlLog(on);
    ZarqSetScanMode(on != 0 ? 1 : 7);
    EXPECT_THAT((std::array{Get(ZarqGetEnableORLAAsyncScanMode), Get(ZarqGetEnableReportCRC0),
                            Get(ZarqGetEnableAkamaiCacheInfo), Get(ZarqGetEnablePqlLog)}),
                testing::Each(on));
    EXPECT_EQ(Get(ZarqGetScanMode), on);
  }
  EXPECT_TRUE(std::filesystem::exists("zarq.dat"));

  ZarqSetLocation(-9);
  ZarqSetControlFlagFrequency(-5);
  // The location keeps its bits, so -9 reads back as 4294967287, while a negative frequency
  // becomes 0.
  EXPECT_EQ(Get(ZarqGetLocation), -9U);
  EXPECT_EQ(Get(ZarqGetControlFlagFrequency), 0);

  ZarqSetUserAgent(u"Scännér");
  ZarqSetUserAgent(nullptr);
  EXPECT_EQ(UserAgent(), u"Scännér");
  // The length counts the terminator: 4 leaves room for three characters, and the cut still
  // answers ZARQ_OK.
  EXPECT_EQ(UserAgent(4), u"Scä");
  EXPECT_EQ(ZarqGetUserAgent(nullptr, 0), ZARQ_OK);
  EXPECT_EQ(ZarqGetUserAgent(nullptr, 1), ZARQ_ERR_INVALID_ARGUMENT);
}

TEST(Settings, DefaultsFileWinsOverEverySetter) {
  // Each value differs from the one set below, such as 3000 against 500, so a setter that won
  // would be noticed.
  WriteDefaults(
      "TaskTimeout=3000\nUserAgent=file\nScanMode=1\nEnablePqlLog=0\nEnableAkamaiCacheInfo=0\nControlFlagFrequency=7\n"
      "SSLCiphers=HIGH\nURL=http://file/\n[Proxy]\nUseProxy=0\nPort=3128");
  ZarqSetQueryTimeout(500);
  ZarqSetUserAgent(u"host");
  ZarqSetScanMode(0);
  ZarqSetEnablePqlLog(1);
  ZarqSetEnableAkamaiCacheInfo(1);
  ZarqSetControlFlagFrequency(1);
  EXPECT_EQ(std::tuple(Get(ZarqGetQueryTimeout), UserAgent(), Get(ZarqGetScanMode), Get(ZarqGetEnablePqlLog),
                       Get(ZarqGetEnableAkamaiCacheInfo), Get(ZarqGetControlFlagFrequency)),
            std::tuple(3000, u"file", 1, 0, 0, 7));

  ZARQ_SERVER_CONFIG_EX server = MakeServer("http://host/", 1);
  ZARQ_SSL_OPT_EX tls = MakeTls(1);
  ZarqSetServerConfigEx(&server);
  ZarqSetSSLOptionsEx(&tls);
  ZarqGetServerConfigEx(&server);
  ZarqGetSSLOptionsEx(&tls);
  EXPECT_EQ(
      std::tuple(std::u16string(server.ServerPath), server.UseProxy, server.ProxyPort, std::u16string(tls.CipherList)),
      std::tuple(u"http://file/", 0, 3128, u"HIGH"));
}

TEST(Settings, OlderStructuresReachTheSameSettings) {
  const ZARQ_SERVER_CONFIG server{u"http://s/", 1, u"proxy", 81, u"user", u"word"};
  ASSERT_EQ(ZarqSetServerConfig(&server), ZARQ_OK);
  const ZARQ_SERVER_CONFIG kept = Get(ZarqGetServerConfig);
  EXPECT_EQ(Raw(kept.ServerPath) + Raw(kept.Proxy) + Raw(kept.ProxyPort) + Raw(kept.ProxyPassword),
            Raw(server.ServerPath) + Raw(server.Proxy) + Raw(server.ProxyPort) + Raw(server.ProxyPassword));

  ZARQ_SSL_OPT_EX tls = MakeTls();
  SetText(tls.CipherList, "HIGH");
  ZarqSetSSLOptionsEx(&tls);
  const uint32_t verify = 1;
  // The older call carries only the verify flag, so the cipher list set through the larger
  // structure has to survive it.
  ZarqSetSSLOptions(&verify);
  ZarqGetSSLOptionsEx(&tls);
  EXPECT_EQ(Get(ZarqGetSSLOptions), 1);
  EXPECT_EQ(std::u16string(tls.CipherList), u"HIGH");

  const ZARQ_GLOBAL_CONFIG config{0, 9, u"p", u"t", u"c", 2, 3, 1, 0, 1};
  ASSERT_EQ(ZarqHandlerInitialize(&config), ZARQ_OK);
  EXPECT_TRUE(Raw(Get(ZarqGetGlobalConfig)) == Raw(config));
  ZarqHandlerDeinitialize();
}

TEST(Settings, UnknownVersionOrShortStructureIsRefusedUntouched) {
  ZARQ_GLOBAL_CONFIG_EX config{};
  ZARQ_SERVER_CONFIG_EX server{};
  ZARQ_SSL_OPT_EX tls{};
  config.Version = server.Version = tls.Version = 6;
  // Taken after the versions are stamped, so that any byte written by a refused call shows up in
  // the comparison below.
  const std::string before = Raw(config) + Raw(server) + Raw(tls);

  EXPECT_THAT((std::array{ZarqGetGlobalConfigEx(&config), ZarqLoadDefaultGlobalConfigEx(6, 0, &config),
                          ZarqLoadDefaultGlobalConfigEx(0, 0, &config), ZarqHandlerInitializeEx(&config)}),
              testing::Each(ZARQ_ERR_GLOBAL_CONFIG_VERSION));
  EXPECT_THAT((std::array{ZarqGetServerConfigEx(&server), ZarqSetServerConfigEx(&server),
                          ZarqLoadDefaultServerConfigEx(2, &server)}),
              testing::Each(ZARQ_ERR_SERVER_CONFIG_VERSION));
  EXPECT_THAT((std::array{ZarqGetSSLOptionsEx(&tls), ZarqSetSSLOptionsEx(&tls), ZarqLoadDefaultSSLOptionEx(2, &tls)}),
              testing::Each(ZARQ_ERR_SSL_OPT_VERSION));
  // For version 2, a size of 1623 is one byte short and counts as a bad argument, not as an
  // unknown version.
  EXPECT_THAT((std::array{ZarqLoadDefaultGlobalConfigEx(2, 1623, &config), ZarqLoadDefaultGlobalConfigEx(1, 0, nullptr),
                          ZarqHandlerInitializeEx(nullptr), ZarqHandlerInitialize(nullptr),
                          ZarqSetServerConfig(nullptr), ZarqSetServerConfigEx(nullptr), ZarqSetSSLOptions(nullptr),
                          ZarqSetSSLOptionsEx(nullptr), ZarqGetMinimalKORAXVerRequired(0, 0, nullptr)}),
              testing::Each(ZARQ_ERR_INVALID_ARGUMENT));
  EXPECT_TRUE(Raw(config) + Raw(server) + Raw(tls) == before);
  // This has to follow the comparison, because a load that succeeds fills `config`.
  EXPECT_EQ(ZarqLoadDefaultGlobalConfigEx(2, 1624, &config), ZARQ_OK);
}

TEST(Settings, RetiredCallsSucceedAndChangeNothing) {
  // Starts at 9 so that the 0 expected below must have been written by the getter. `Get` would not
  // do here, as this getter accepts null.
  uint32_t frequency = 9;
  std::array<uint32_t, 4> version{};
  EXPECT_THAT((std::array{ZarqSetForceQueryPeriod(5), ZarqReloadBloomFilter(), ZarqSetChkBFFrequency(5),
                          ZarqGetChkBFFrequency(nullptr), ZarqGetChkBFFrequency(&frequency),
                          ZarqGetMinimalKORAXVerRequired(0, 0, version.data())}),
              testing::Each(ZARQ_OK));
  EXPECT_EQ(frequency, 0);
  EXPECT_EQ(Get(ZarqGetForceQueryPeriod), 1800);
  EXPECT_THAT(version, testing::ElementsAre(8, 950, 0, 1079));
}

}  // namespace
}  // namespace fixtures
