/*
 * Runs the handler against nginx and Squid peers in front of the fixture's scan server, to pin
 * down which certificates, CA bundles and proxy replies it believes. The tests point a running
 * Host at a peer, through Use for the queries or TryUpdate for an update, and judge by the
 * results, events, counters, log and what reached the server. Peers are declared before the Host,
 * so they outlive it, as locals are destroyed in reverse order. Defaults are written before the
 * Host starts.
 */
#include "System.h"
#include "fixtures/Peers.h"

namespace fixtures {
namespace {

using Peers = System;
using testing::HasSubstr;

// libcurl's CURLE_PEER_FAILED_VERIFICATION, which the failed request's event carries as its code.
constexpr uint32_t kCurlVerificationFailed = 60;

void Use(const ZARQ_SERVER_CONFIG_EX& server, const ZARQ_SSL_OPT_EX& tls) {
  ZarqSetServerConfigEx(&server);
  ZarqSetSSLOptionsEx(&tls);
}

TEST_F(Peers, CertificateMustBeTrustedOnRequestAndAlwaysCarryTheName) {
  const Nginx trusted(server.Port(), Nginx::kHttp1);
  const Nginx untrusted(server.Port(), Nginx::kHttp1);
  const Nginx misnamed(server.Port(), Nginx::kHttp1, "DNS:elsewhere.test");
  // The misnamed server's certificate is in the bundle too, so only its name can be the reason for
  // its refusal.
  WriteFile("ptn/curl-ca-bundle.crt", trusted.Certificate() + misnamed.Certificate());
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 1;
  const Host host(untrusted.Url(), config);
  EXPECT_EQ(Ask(inMain), Answer{ZARQ_QUERY_FAILED}) << "until the host has chosen, libcurl verifies";
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_REQUEST_FAILED, kCurlVerificationFailed));

  // The untrusted server is asked with verification off and then on, which shows that an accepted
  // connection does not excuse the next one. The misnamed one is refused either way.
  const std::tuple<const Nginx&, uint32_t, bool> cases[] = {
      {untrusted, 0, true}, {untrusted, 1, false}, {trusted, 1, true}, {misnamed, 1, false}, {misnamed, 0, false}};
  for (const auto& [nginx, verify, accepted] : cases) {
    Use(MakeServer(nginx.Url()), MakeTls(verify));
    // Each case asks the same key. Without the purge, the answer got from the untrusted server at
    // 0 would come from the cache at 1 and hide the refusal.
    ZarqCachePurge();
    EXPECT_EQ(Ask(inMain), accepted ? Known(inMain) : Answer{ZARQ_QUERY_FAILED}) << nginx.Url() << verify;
  }
}

TEST_F(Peers, BackgroundUpdateVerifiesAsTheQueriesDo) {
  WriteDefaults("UpdateRetryPeriod=0");
  const Nginx nginx(server.Port(), Nginx::kHttp2);
  server.Publish(102, [this](uint64_t from, uint64_t to) { return history.Package(from, to); });
  const Host host(server.Url());
  ASSERT_EQ(TryUpdate(103, MakeServer(nginx.Url())), ZARQ_OK) << "going unverified here must not carry over";

  // The announcement comes over plain HTTP, and the download then goes to a server that nobody vouches for.
  server.Misbehave([&](auto&, auto& reply) {
    // The query has already gone to the plain server when this runs, so only the update that the
    // reply starts goes to the new address. No TLS options have been set so far, so the default
    // must verify.
    const ZARQ_SERVER_CONFIG_EX unknown = MakeServer(nginx.Url());
    ZarqSetServerConfigEx(&unknown);
    reply.headers["X-BF"] = "105";
  });
  Ask("a", ZARQ_KEY_NAME);
  ASSERT_TRUE(Eventually([] { return ZarqGetUpdateStatus() == ZARQ_CHK_SERVER_NETWORK_ERROR; }));
  // The one download is that of TryUpdate. The refused one ended at the certificate, before nginx
  // could pass a request on.
  EXPECT_EQ(server.Downloads().size(), 1);

  // The reply handler is still in place, so the answer to "b" announces 105 again, this time
  // through nginx.
  Use(MakeServer(nginx.Url()), MakeTls(0));
  Ask("b", ZARQ_KEY_NAME);
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_PATTERN_UPDATED, 105)) << "announced by HTTP/2's \"x-bf\"";
}

// The certificate, then lines of padding up to `size` bytes.
std::string Padded(const std::string& certificate, size_t size) {
  // The size must not be below the certificate's, as the unsigned difference would wrap. With
  // 1,200 bytes of certificate and a size of 1,500, 300 bytes are added and line ends fall at
  // 1,299, 1,399 and 1,499.
  std::string bundle = certificate + std::string(size - certificate.size(), '#');
  for (size_t end = certificate.size() + 99; end < bundle.size(); end += 100) bundle[end] = '\n';
  return bundle;
}

// Only a bundle that the handler's user or root alone may have written vouches for a server. Another user's, planted in
// a pattern folder that others may write where there was none or where the host's was moved aside, vouches for nobody,
// and the update fails as it does without a bundle. A renewed bundle takes effect at the next transfer.
TEST_F(Peers, BundleThatAnotherUserCouldHaveWrittenVouchesForNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  namespace fs = std::filesystem;
  const Nginx theirs(server.Port(), Nginx::kHttp1);
  const Nginx hosts(server.Port(), Nginx::kHttp1);
  server.Publish(102, [this](uint64_t from, uint64_t to) { return history.Package(from, to); });
  // The planted certificate is that of the very server the update asks, so a bundle wrongly heeded
  // would let the update succeed.
  WriteFile("planted", theirs.Certificate());
  const std::string bundle = "ptn/curl-ca-bundle.crt";
  const auto asNobody = [](const std::string& script) {
    // Qualified, because inside a test body the plain name would find the Run of testing::Test.
    fixtures::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
  };
  // The sticky bit lets another user add a file but not move root's, so the cases that move the
  // host's bundle aside go without it.
  const std::tuple<fs::perms, std::function<void()>, std::string> cases[] = {
      {fs::perms::all | fs::perms::sticky_bit, [&] { asNobody("cp planted " + bundle); }, "planted where none was"},
      {fs::perms::all,
       [&] {
         WriteFile(bundle, hosts.Certificate());
         asNobody("mv " + bundle + " ptn/aside && cp planted " + bundle);
       },
       "planted in the place of the host's"},
      {fs::perms::all,
       [&] {
         // The link's target belongs to root, so a check of the target's owner alone would accept
         // it.
         WriteFile(bundle, hosts.Certificate()), WriteFile("ptn/roots.crt", theirs.Certificate());
         asNobody("mv " + bundle + " ptn/aside && ln -s roots.crt " + bundle);
       },
       "a link of another user's to root's, in the place of the host's"},
      {fs::perms(0755), [&] { WriteFile(bundle, theirs.Certificate()), fs::permissions(bundle, fs::perms(0664)); },
       "root's, that its group may write"},
      {fs::perms(0755), [&] { WriteFile(bundle, Padded(theirs.Certificate(), ZARQ_MAX_CA_BUNDLE_SIZE + 1)); },
       "root's, past the bound"},
  };
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 1;
  const Host host("", config);
  for (const auto& [folderMode, plant, what] : cases) {
    // The mode comes first, as the other user can plant only once the folder is open to all.
    fs::permissions("ptn", folderMode);
    plant();
    EXPECT_EQ(TryUpdate(103, MakeServer(theirs.Url()), MakeTls(1)), ZARQ_CHK_SERVER_NETWORK_ERROR) << what;
    EXPECT_EQ(PatternVersion(), 102) << what;
    // Clears the way for the next case. Removing a file that is not there is no error, so one line
    // serves every case.
    fs::remove(bundle), fs::remove("ptn/aside"), fs::remove("ptn/roots.crt");
  }
  EXPECT_THAT(Log(),
              HasSubstr("[cURL_SetCaBundle] " + bundle + " holds more than 8000000 bytes: it vouches for nobody"));

  // The last case left the folder at 0755, so from here on only root can write there.
  WriteFile(bundle, theirs.Certificate());
  Use(MakeServer(theirs.Url()), MakeTls(1));
  EXPECT_EQ(Ask(inMain), Known(inMain));
  WriteFile(bundle, hosts.Certificate());
  ZarqCachePurge();
  EXPECT_EQ(Ask(inMain), Answer{ZARQ_QUERY_FAILED}) << "renewed, it vouches for another";
  // Exactly at the bound the bundle counts, while one byte more was refused above.
  WriteFile(bundle, Padded(theirs.Certificate(), ZARQ_MAX_CA_BUNDLE_SIZE));
  EXPECT_EQ(TryUpdate(103, MakeServer(theirs.Url()), MakeTls(1)), ZARQ_OK) << "root's own, within the bound";
}

TEST_F(Peers, ProxysOwnRefusalSpeaksNotForTheServer) {
  WriteDefaults("UpdateRetryPeriod=0");
  const Squid squid(Squid::kBasic, {{"X-BF", "200"}, {"X-Cache", "TCP_HIT from proxy"}});
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.ThreadCnt = 2;
  const Host host("", config);
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url(), squid.Port());
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  Use(target, tls);
  // Without this, X-Cache would not be counted at all, and a count of zero would prove nothing.
  ZarqSetEnableAkamaiCacheInfo(1);
  server.SetAnswer("a", "");
  ASSERT_EQ(Ask("a", ZARQ_KEY_NAME), Answer{}) << "kept until the server's pattern moves on";

  // Each worker's first request is refused once. With one of them held by a slow answer, the other makes its own.
  server.Misbehave([](const auto& request, auto& reply) { reply.drips = request.keys.at(0) == "slow"; });
  // The short time-out brings the caller back while the worker is still held by the dripping
  // answer.
  ZarqSetQueryTimeout(20);
  Ask("slow", ZARQ_KEY_NAME);
  // "a" and "slow" have both arrived, so one worker is surely busy before "b" is asked.
  ASSERT_TRUE(Eventually([this] { return server.Queries().size() == 2; }));
  ZarqSetQueryTimeout(60'000);
  EXPECT_EQ(Ask("b", ZARQ_KEY_NAME), Known("b"));
  server.Release();
  ASSERT_TRUE(Eventually([&host] { return !host.Events(ZARQ_EVENT_REQUEST_FAILED).empty(); }));
  EXPECT_EQ(Ask("a", ZARQ_KEY_NAME), Answer{});
  // These are "a", "slow" and "b". A fourth would mean that the proxy's 200 had dropped the cached
  // answer to "a".
  EXPECT_EQ(server.Queries().size(), 3);
  EXPECT_TRUE(CountersAre({{kPurgedAsync, 0}, {kCdnHits, 0}}));

  server.Publish(0);
  ZARQ_REMOTE_PTN_INFO info{};
  EXPECT_EQ(ZarqQueryRemoteServerPtnVer(&target, &tls, nullptr, &info), ZARQ_OK);
  EXPECT_EQ(info.Version, 0);

  // The only update is to what the server announces.
  server.Misbehave({});
  server.Publish(105, Sample("package.bin"));
  Ask("c", ZARQ_KEY_NAME);
  EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_PATTERN_UPDATED, 105));
  // Without a download the loop below would check nothing and pass.
  ASSERT_FALSE(server.Downloads().empty());
  for (const auto& download : server.Downloads()) EXPECT_THAT(download.target, HasSubstr("NewBF=105"));
}

class Proxy : public System, public testing::WithParamInterface<Squid::Scheme> {};

INSTANTIATE_TEST_SUITE_P(EveryScheme, Proxy,
                         testing::Values(Squid::kBasic, Squid::kDigest, Squid::kNtlm, Squid::kBasicBehindBrokenDigest),
                         [](const auto& scheme) {
                           // Names go by position, so they must keep the order of the values
                           // above. The parentheses keep the macro from splitting its arguments at
                           // the commas.
                           return (std::array{"Basic", "Digest", "Ntlm", "Fallback"}.at(scheme.index));
                         });

TEST_P(Proxy, LetsQueriesAndUpdatesThroughWithoutThePasswordReachingTheLog) {
  const Nginx nginx(server.Port(), Nginx::kHttp2);
  const Squid squid(GetParam());
  server.Publish(102, Sample("package.bin"));
  const Host host("");
  ZARQ_SERVER_CONFIG_EX target = MakeServer(nginx.Url(), squid.Port());
  Use(target, MakeTls());
  EXPECT_EQ(Ask(inMain), Known(inMain));
  EXPECT_EQ(TryUpdate(105, target), ZARQ_OK);
  // Plain Basic does not log this line, so it marks the fallback from the broken Digest.
  EXPECT_EQ(Log().find("basic proxy authentication OK") != std::string::npos,
            GetParam() == Squid::kBasicBehindBrokenDigest);
  EXPECT_THAT(Log(), testing::Not(HasSubstr(Squid::kPassword)));

  if (GetParam() == Squid::kNtlm) return;  // Its helper takes any password.
  SetText(target.ProxyPassword, "wrong");
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  uint32_t code = 0;
  double seconds = 0;
  EXPECT_EQ(ZarqChkServerStatusEx(&target, &tls, nullptr, &code, &seconds), ZARQ_CHK_SERVER_NETWORK_ERROR);
}

class Resume : public System, public testing::WithParamInterface<std::tuple<Nginx::Protocol, bool>> {};

INSTANTIATE_TEST_SUITE_P(EveryRoad, Resume,
                         testing::Combine(testing::Values(Nginx::kHttp1, Nginx::kHttp2), testing::Bool()),
                         [](const auto& road) {
                           // Combine varies its last parameter fastest, so index 1 is HTTP/1.1
                           // with the proxy and index 2 is HTTP/2 without.
                           return (std::array{"Http1", "Http1Proxy", "Http2", "Http2Proxy"}.at(road.index));
                         });

TEST_P(Resume, BrokenDownloadGoesOnByRangeAfterARestart) {
  const auto [protocol, proxied] = GetParam();
  const Nginx nginx(server.Port(), protocol);
  const std::optional<Squid> squid = proxied ? std::make_optional<Squid>(Squid::kDigest) : std::nullopt;
  const ZARQ_SERVER_CONFIG_EX target = squid ? MakeServer(nginx.Url(), squid->Port()) : MakeServer(nginx.Url());
  WriteFile("ptn/curl-ca-bundle.crt", nginx.Certificate());
  std::mt19937 random(1);
  const std::string package = FullBlock(RandomModel(4, 100'000, random), 200);
  server.Publish(102, package);
  {
    // The cut leaves a partial file behind, and the end of this scope stops the host, which makes
    // the next one a restart.
    server.Misbehave([&](auto&, auto& reply) { reply.cutAfter = package.size() * 3 / 4; });
    const Host host("");
    ASSERT_EQ(TryUpdate(200, target, MakeTls(1)), ZARQ_CHK_SERVER_NETWORK_ERROR);
  }
  // How much was kept depends on what got through before the cut, so the size is read from the
  // file and not computed.
  const std::string partial = ReadFile(DownloadFolder() + '/' + *ListFolder(DownloadFolder()).lower_bound("temp_"));
  ASSERT_FALSE(partial.empty());

  server.Misbehave({});
  const Host host("");
  ASSERT_EQ(TryUpdate(200, target, MakeTls(1)), ZARQ_OK);
  EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=" + std::to_string(partial.size()) + '-');
  EXPECT_EQ(server.Downloads().back().Header("x-protocol"), protocol == Nginx::kHttp2 ? "HTTP/2.0" : "HTTP/1.1");
  // Counters start anew with each host, so this counts the second download alone: with 3,000 bytes
  // kept, the range is "bytes=3000-" and only the rest is transferred.
  EXPECT_TRUE(CountersAre({{kDownloadBodyBytes, package.size() - partial.size()}}));
  // Compared inside EXPECT_TRUE, so that a failure does not print the whole package.
  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == package);
}

}  // namespace
}  // namespace fixtures
