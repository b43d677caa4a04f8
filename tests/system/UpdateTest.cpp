#include <sys/mount.h>
#include <sys/stat.h>

#include <sstream>

#include "System.h"
#include "fixtures/FileFaults.h"
#include "fixtures/Peers.h"
#include "fixtures/RawServer.h"
#include "support/Constants.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::EndsWith;

class Update : public System {
 protected:
  Update() {
    WriteDefaults("UpdateRetryPeriod=0");
    RegisterZarqHandlerCRCDiffEventCallback(
        [](uint32_t kind, const ZARQ_CRC_DIFF_RECORD* record, void* context) {
          std::string& text = static_cast<Update*>(context)->reports;
          text += kind == ZARQ_CRC_DIFF_PURGE_ALL ? "all "
                  : record->Count == 0            ? "end "
                                                  : std::to_string(record->Key[12]) + ' ';
          return 0U;
        },
        this);
  }

  ZarqResult Try(uint64_t version) const { return TryUpdate(version, MakeServer(server.Url())); }

  ZarqResult Try(uint32_t version, ZarqHandlerUpdateProgressCallback progress, void* context = nullptr) const {
    ZARQ_SERVER_CONFIG target{};
    SetText(target.ServerPath, server.Url());
    const uint32_t flags = 0;
    uint32_t detail = 0;
    return ZarqTryUpdateLumoFilterComponents(version, &target, &flags, nullptr, progress, context, &detail);
  }

  // From the sample pattern and an empty cache, with the package to come.
  Host StartOver(const std::string& package) {
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    fs::remove_all("cache");
    server.Publish(102, package);
    reports.clear();
    return Host(server.Url());
  }

  // The result and the detail.
  static std::pair<ZarqResult, uint32_t> TryAt(const std::string& url, uint32_t version,
                                               const uint32_t* timeoutMs = nullptr,
                                               ZarqHandlerUpdateProgressCallback progress = nullptr) {
    const ZARQ_SERVER_CONFIG_EX target = MakeServer(url);
    const ZARQ_SSL_OPT_EX tls = MakeTls();
    uint32_t detail = 0;
    const ZarqResult rc =
        ZarqTryUpdateLumoFilterComponentsEx(version, &target, &tls, timeoutMs, progress, nullptr, &detail);
    return {rc, detail};
  }

  // Leaves the first 100 bytes of the sample package in the work folder.
  void BreakOffDownload() {
    server.Publish(105, Sample("package.bin"));
    server.Misbehave([](auto&, auto& reply) { reply.cutAfter = 100; });
    ASSERT_EQ(Try(105), ZARQ_CHK_SERVER_NETWORK_ERROR);
    server.Misbehave({});
  }

  // The CRC of each report is shown by its low byte.
  std::string reports;
};

TEST_F(Update, FirstAnswerInstallsThePatternIntoEmptyFolders) {
  fs::remove("ptn/crcz.ptn");
  server.Publish(102, Sample("crcz.ptn"));
  static std::pair<double, double> progress;
  RegisterZarqHandlerUpdateProgressCallback(
      [](double total, double received, void*) {
        return progress = {total, received}, 0;
      },
      nullptr);
  const Host host(server.Url());
  EXPECT_EQ(Ask(absent), Known(absent));

  ASSERT_TRUE(host.AwaitEvent(ZARQ_EVENT_PATTERN_UPDATED, 102));
  ASSERT_TRUE(Eventually([] { return ZarqGetUpdateStatus() == ZARQ_OK; }));
  EXPECT_EQ(server.Downloads().at(0).target, "/ss/u/?OldBF=0&NewBF=102");
  EXPECT_EQ(progress, std::pair(500.0, 500.0));
  EXPECT_TRUE(PatternIs(history, 102));
  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == Sample("crcz.ptn"));
  EXPECT_THAT(ListFolder("ptn"), ElementsAre("crcz.ptn"));
  EXPECT_TRUE(fs::is_empty(DownloadFolder()));
  EXPECT_TRUE(
      CountersAre({{kDownloadAttempts, 1}, {kDownloads, 1}, {kDownloadBodyBytes, 500}, {kPatternVersion, 102}}));
}

TEST_F(Update, ReserveMakesRoomForTheRun) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.DiskSizeToReserve = 1;
  const Host host(server.Url(), config);
  EXPECT_EQ(fs::file_size("tmp/ZarqReserve.tmp"), 1 << 20);

  server.Publish(105, Sample("package.bin"));
  server.Misbehave([](auto& request, auto& reply) { reply.held = request.isUpdate; });
  Ask(inMain);
  ASSERT_TRUE(Eventually([this] { return !server.Downloads().empty(); }));
  EXPECT_FALSE(fs::exists("tmp/ZarqReserve.tmp"));
  EXPECT_EQ(ZarqGetUpdateStatus(), ZARQ_ERR_UPDATE_RUNNING);
  EXPECT_EQ(Try(105), ZARQ_ERR_UPDATE_RUNNING);
  server.Release();
  EXPECT_TRUE(Eventually([] { return fs::exists("tmp/ZarqReserve.tmp") && PatternVersion() == 105; }));
}

TEST_F(Update, EachFormPurgesReportsAndCounts) {
  const std::string diffs = history.Diffs(102, 105);
  const std::tuple<const char*, std::string, const char*, std::map<CounterOffset, uint64_t>> forms[] = {
      {"append",
       diffs,
       "0 42 1 5 7 9 11 end ",
       {{kMainVersion, 100}, {kDiffVersions, 5}, {kPurgedByDiff, 1}, {kPurgedNonCrc, 1}, {kCacheItems, 1}}},
      {"append with a purge mark",
       diffs + CachePurgeMark(),
       "all 0 42 1 5 7 9 11 end ",
       {{kPurgesByMark, 1}, {kCacheItems, 0}}},
      {"full package",
       history.Full(104) + history.Diffs(104, 105),
       "0 42 end all ",
       {{kMainVersion, 104}, {kDiffVersions, 1}, {kPurgesByFullPattern, 1}, {kCacheItems, 0}}},
      {"full merge",
       Sample("package.bin"),
       "1 5 7 9 11 end 0 42 end ",
       {{kMainVersion, 104}, {kDiffCrcs, 2}, {kPurgesByFullPattern, 0}, {kCacheItems, 1}}},
  };
  for (const auto& [form, package, expectedReports, counters] : forms) {
    SCOPED_TRACE(form);
    const Host host = StartOver(package);
    for (const uint32_t crc : {0U, 0xffffffffU}) Ask(Key({1, 2, 3}, crc));
    Ask("name", ZARQ_KEY_NAME);

    ASSERT_EQ(Try(105), ZARQ_OK);
    EXPECT_EQ(reports, expectedReports);
    EXPECT_TRUE(CountersAre(counters));
    EXPECT_TRUE(host.AwaitEvent(ZARQ_EVENT_PATTERN_UPDATED, 105));
    EXPECT_TRUE(PatternIs(history, 105));
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_TRUE(CountersAre({{kPatternVersion, 105}, {kDownloads, 1}}));
  }
}

TEST_F(Update, SwapIsNotHeldUpByAQueryThatWaitsForTheServer) {
  server.Publish(102, history.Full(105));
  server.Misbehave([](auto& request, auto& reply) { reply.held = !request.isUpdate; });
  const Host host(server.Url());
  auto query = std::async(std::launch::async, [this] { return Ask(inMain); });
  ASSERT_TRUE(Eventually([this] { return !server.Queries().empty(); }));
  EXPECT_EQ(Try(105), ZARQ_OK);
  server.Release();
  EXPECT_EQ(query.get(), Known(inMain));
}

TEST_F(Update, ServerThatIgnoresTheRangeStartsTheFileOver) {
  for (const bool chunked : {false, true}) {
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    const Host host(server.Url());
    BreakOffDownload();
    // Under another name than the new file will have.
    const fs::path folder = DownloadFolder();
    for (const std::string& name : ListFolder(folder)) {
      if (name.starts_with("temp_")) fs::rename(folder / name, folder / std::string(name).replace(16, 0, "0"));
    }
    server.Misbehave([=](auto&, auto& reply) { reply.ignoresRange = true, reply.chunked = chunked; });
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=100-");
    EXPECT_TRUE(PatternIs(history, 105));
  }
}

// Any but the .len and .retry files.
uintmax_t DownloadedBytes() {
  uintmax_t size = 0;
  for (const std::string& name : ListFolder(DownloadFolder())) {
    if (name.starts_with("temp_") && std::count(name.begin(), name.end(), '.') == 0)
      size += fs::file_size(DownloadFolder() + '/' + name);
  }
  return size;
}

TEST_F(Update, PartialAnswerIsTakenOnlyWhereTheFileEndsAndUpToItsLength) {
  const size_t whole = Sample("package.bin").size();
  const std::string rest = std::to_string(whole - 100);
  const std::string last = std::to_string(whole - 1) + '/' + std::to_string(whole);
  const std::pair<const char*, ScanServer::Tampering> lies[] = {
      {"the start of the package, at the length of the rest",
       [=](auto&, auto& reply) {
         reply.headers["Content-Range"] = "bytes 0-" + std::to_string(whole - 101) + '/' + std::to_string(whole);
         reply.body.resize(whole - 100);
       }},
      {"the rest, and then more",
       [=](auto&, auto& reply) {
         reply.headers = {{"Content-Range", "bytes 100-" + last}, {"Content-Length", rest}};
         reply.body = reply.body.substr(100) + std::string(8 << 20, 'x');
         reply.chunked = true;
       }},
  };
  static uintmax_t largest = 0;
  const auto measure = [](double, double, void*) { return largest = std::max(largest, DownloadedBytes()), 0; };
  for (const auto& [lie, lying] : lies) {
    SCOPED_TRACE(lie);
    const ScanServer::Tampering& tampering = lying;  // for the lambda: not every compiler lets one capture a binding
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    const Host host(server.Url());
    BreakOffDownload();
    server.Misbehave([&](auto& request, auto& reply) {
      reply.ignoresRange = true;
      reply.status = 206;
      tampering(request, reply);
    });
    largest = 0;
    EXPECT_EQ(Try(105, measure), ZARQ_CHK_SERVER_NETWORK_ERROR);
    EXPECT_LE(std::max(largest, DownloadedBytes()), whole);
    EXPECT_EQ(DownloadedBytes(), 0) << "discarded";

    server.Misbehave({});
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_EQ(server.Downloads().back().Header("range"), "");
    EXPECT_TRUE(PatternIs(history, 105));
  }
}

// Whatever a server or a man in the middle says or sends, the disk holds no more than a package may have, and the
// download fails without leaving a file that the next run would resume.
TEST_F(Update, PackagePastTheLargestThereMayBeFailsBeforeTheDiskHoldsMore) {
  constexpr uint64_t kLargest = ZARQ_MAX_PACKAGE_SIZE;
  constexpr uint64_t kMiB = 1 << 20;
  struct Lie {
    const char* name;
    std::string headers;
    uint64_t body;
    bool chunked = false;
  };
  const Lie lies[] = {
      {"a length of 10^15", "Content-Length: 1000000000000000\r\n", kMiB},
      {"the largest length of all", "Content-Length: 18446744073709551615\r\n", kMiB},
      {"one byte too many", "Content-Length: 2147483648\r\n", kMiB},
      {"two lengths", "Content-Length: 500\r\nContent-Length: 1000000000000000\r\n", kMiB},
      {"no length", "Connection: close\r\n", kLargest + 1},
      {"chunks", "Transfer-Encoding: chunked\r\n", kLargest + 1, true},
  };
  std::atomic<const Lie*> lying = nullptr;
  const std::string package = Sample("package.bin");
  const RawServer peer([&](const std::string&, const RawServer::Send& send) {
    const Lie* lie = lying;
    if (lie == nullptr) {
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n" + package);
    } else if (send("HTTP/1.1 200 OK\r\n" + lie->headers + "\r\n") && !lie->chunked) {
      RawServer::Stream(send, lie->body);
    } else if (lie->chunked) {
      const std::string chunk = "100000\r\n" + std::string(kMiB, 'x') + "\r\n";
      for (uint64_t sent = 0; sent < lie->body && send(chunk); sent += kMiB) {
      }
      send("0\r\n\r\n");
    }
  });
  static uintmax_t largest = 0;
  const auto measure = [](double, double, void*) { return largest = std::max(largest, DownloadedBytes()), 0; };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.name);
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    const Host host(server.Url());
    lying = &lie;
    largest = 0;
    EXPECT_EQ(TryAt(peer.Url(), 105, nullptr, measure).first, ZARQ_CHK_SERVER_NETWORK_ERROR);
    EXPECT_LE(std::max(largest, DownloadedBytes()), kLargest);
    EXPECT_THAT(ListFolder(DownloadFolder()), testing::Each(testing::Not(testing::StartsWith("temp_"))))
        << "nothing to resume";

    lying = nullptr;
    EXPECT_EQ(TryAt(peer.Url(), 105).first, ZARQ_OK);
    EXPECT_THAT(peer.Requests().back(), testing::Not(testing::HasSubstr("Range:")));
    EXPECT_TRUE(PatternIs(history, 105));
  }
}

// A length that a server once gave, past what a package may have, is not resumed: an honest server could never
// complete the file, which would fill the disk for good.
TEST_F(Update, DownloadWhoseLengthIsPastTheLargestStartsOver) {
  const Host host(server.Url());
  BreakOffDownload();
  for (const std::string& name : ListFolder(DownloadFolder())) {
    if (name.ends_with(".len")) WriteFile(DownloadFolder() + "/" + name, "1000000000000000");
    if (name.starts_with("temp_") && name.find('.') == std::string::npos)
      WriteFile(DownloadFolder() + "/" + name, std::string(600, 'x'));
  }
  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_EQ(server.Downloads().back().Header("range"), "");
  EXPECT_TRUE(PatternIs(history, 105));
}

// A partial file that no range of the server's package can complete, as a liar leaves it (a length that a package may
// have, and more bytes than the real package has), is discarded once the server refuses its range: it would otherwise
// be resumed, and hold the disk and the old pattern, until it expires days later.
TEST_F(Update, DownloadThatTheServerCannotCompleteStartsOver) {
  const Host host(server.Url());
  BreakOffDownload();
  for (const std::string& name : ListFolder(DownloadFolder())) {
    if (name.ends_with(".len")) WriteFile(DownloadFolder() + "/" + name, std::to_string(ZARQ_MAX_PACKAGE_SIZE));
    if (name.starts_with("temp_") && name.find('.') == std::string::npos)
      WriteFile(DownloadFolder() + "/" + name, std::string(600, 'x'));
  }
  EXPECT_EQ(Try(105), ZARQ_CHK_SERVER_SERVER_ERROR);
  EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=600-");
  EXPECT_EQ(DownloadedBytes(), 0) << "discarded";

  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_EQ(server.Downloads().back().Header("range"), "");
  EXPECT_TRUE(PatternIs(history, 105));
}

// A download for a version past the one wanted, as a peer on the path can leave one by announcing it, is resumed, and
// would ask for that version at every try for days. Once the server says it has no such version, the download is
// discarded, and the next try asks for the version wanted. Other refusals keep it, and so does a 404 to a download of
// the version wanted.
TEST_F(Update, DownloadOfAVersionThatTheServerDoesNotHaveGivesWayToTheOneWanted) {
  const Host host(server.Url());
  BreakOffDownload();
  server.Misbehave([](auto&, auto& reply) { reply.status = 404; });
  EXPECT_EQ(Try(105), ZARQ_CHK_SERVER_SERVER_ERROR);
  EXPECT_EQ(DownloadedBytes(), 100) << "of the version wanted";
  for (const std::string& name : ListFolder(DownloadFolder())) fs::remove(DownloadFolder() + '/' + name);

  server.Publish(106, Sample("package.bin"));
  server.Misbehave([](auto&, auto& reply) { reply.cutAfter = 100; });
  ASSERT_EQ(Try(106), ZARQ_CHK_SERVER_NETWORK_ERROR);

  server.Publish(105, Sample("package.bin"));
  std::atomic<int> refusal = 0;
  server.Misbehave([&refusal](auto& request, auto& reply) {
    if (request.target.ends_with("NewBF=106")) reply.status = refusal;
  });
  const std::pair<int, uintmax_t> refusals[] = {{503, 100}, {403, 100}, {404, 0}};
  for (const auto& [status, kept] : refusals) {
    refusal = status;
    EXPECT_EQ(Try(105), ZARQ_CHK_SERVER_SERVER_ERROR) << status;
    EXPECT_THAT(server.Downloads().back().target, EndsWith("OldBF=102&NewBF=106"));
    EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=100-");
    EXPECT_EQ(DownloadedBytes(), kept) << status;
  }
  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_THAT(server.Downloads().back().target, EndsWith("OldBF=102&NewBF=105"));
  EXPECT_TRUE(PatternIs(history, 105));
}

// The body of an answer that is not the package is dropped, yet taken in no further than a body may go: one without
// end, just fast enough for the low-speed limit, would hold an update that has no time-out for ever.
TEST_F(Update, BodyOfARefusalEndsTheDownloadPastTheLongestBody) {
  constexpr uint64_t kLongest = uint64_t{64} << 20;
  const char* const refusals[] = {
      "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  std::atomic<const char*> refusal = nullptr;
  const RawServer peer([&](const std::string&, const RawServer::Send& send) {
    const std::string head = refusal.load();
    if (!send(head)) return;
    if (head.find("chunked") == std::string::npos) {
      RawServer::Stream(send, kLongest + (8 << 20));
      return;
    }
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (uint64_t sent = 0; sent < kLongest + (8 << 20) && send(chunk); sent += 1 << 20) {
    }
    send("0\r\n\r\n");
  });
  static double largest = 0;
  const auto measure = [](double, double received, void*) { return largest = std::max(largest, received), 0; };
  const Host host(server.Url());
  for (const char* head : refusals) {
    SCOPED_TRACE(head);
    refusal = head;
    largest = 0;
    EXPECT_EQ(TryAt(peer.Url(), 105, nullptr, measure).first, ZARQ_CHK_SERVER_NETWORK_ERROR);
    EXPECT_LT(largest, static_cast<double>(kLongest + (1 << 20))) << "libcurl counts the block that is refused";
  }
}

// A partial answer that ends, without a length, before the file has its ".len" size has not brought the package: the
// download fails as a broken one does, and is resumed, rather than count as a package that cannot be applied.
TEST_F(Update, PartialAnswerThatEndsShortIsResumed) {
  const std::string package = Sample("package.bin");
  const RawServer peer([&](const std::string&, const RawServer::Send& send) {
    send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-" + std::to_string(package.size() - 1) + '/' +
         std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n" + package.substr(100, 50));
  });
  const Host host(server.Url());
  BreakOffDownload();
  EXPECT_EQ(TryAt(peer.Url(), 105).first, ZARQ_CHK_SERVER_NETWORK_ERROR);
  EXPECT_EQ(DownloadedBytes(), 150);
  const std::string record = DownloadFolder() + "/patchretry.dat";
  EXPECT_FALSE(fs::exists(record) && ReadFile(record) != "0 105") << "nothing counted";

  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=150-");
  EXPECT_TRUE(PatternIs(history, 105));
}

// With no time-out of its own, an update still ends against a server that drips its answer.
TEST_F(Update, DownloadThatDripsEndsWithoutATimeOut) {
  WriteDefaults("UpdateRetryPeriod=0\nLowSpeedTime=1");
  server.Publish(105, Sample("package.bin"));
  server.Misbehave([](auto& request, auto& reply) { reply.drips = request.isUpdate; });
  const Host host(server.Url());
  auto update = std::async(std::launch::async, [this] { return Try(105); });
  const bool ended =
      Eventually([&update] { return update.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  server.Release();  // Ends the drips, should the limit not have.
  ASSERT_TRUE(ended);
  EXPECT_EQ(update.get(), ZARQ_CHK_SERVER_NETWORK_ERROR);
}

// Nor against one that sends its answer in bursts, each of which lifts libcurl's own average of some 5 s above the
// limit, with silences between them: what counts is the average over `LowSpeedTime`. Here 6 KiB come every 7 s, some
// 880 bytes a second.
TEST_F(Update, DownloadThatComesInBurstsUnderTheLimitEndsWithoutATimeOut) {
  WriteDefaults("UpdateRetryPeriod=0\nLowSpeedTime=3");
  constexpr int kBursts = 6;
  constexpr size_t kBurst = 6 << 10;
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
  const RawServer peer([&](const std::string&, const RawServer::Send& send) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBursts * kBurst) + "\r\n\r\n")) return;
    std::unique_lock lock(mutex);
    for (int burst = 0; burst < kBursts && !ended && send(std::string(kBurst, 'x')); ++burst) {
      wake.wait_for(lock, std::chrono::seconds(7), [&ended] { return ended; });
    }
  });
  const Host host(server.Url());
  const auto outcome = TryAt(peer.Url(), 105);
  {
    const std::lock_guard lock(mutex);
    ended = true;
  }
  wake.notify_all();
  EXPECT_EQ(outcome, std::pair(ZARQ_CHK_SERVER_NETWORK_ERROR, 0U));
  EXPECT_LT(DownloadedBytes(), kBursts * kBurst);
}

// Nor does it wait longer than the low-speed limit for a connection that brings nothing, here a handshake that the
// server never answers: libcurl's low-speed limit does not watch the handshake, nor a proxy's answer to CONNECT.
TEST_F(Update, HandshakeThatNeverEndsEndsWithoutATimeOut) {
  WriteDefaults("UpdateRetryPeriod=0\nLowSpeedTime=1");
  const Host host(server.Url());
  std::future<ZarqResult> update;
  const RawServer mute([](const std::string&, const RawServer::Send&) {});  // goes first, and ends a handshake left
  update = std::async(std::launch::async, [&mute] { return TryAt("https" + mute.Url().substr(4), 105).first; });
  ASSERT_TRUE(Eventually([&update] { return update.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(update.get(), ZARQ_CHK_SERVER_NETWORK_ERROR);
}

// The tries that demands for credentials call for take from one time-out, rather than each from a whole one.
TEST_F(Update, TriesForCredentialsShareTheTimeOut) {
  server.Publish(105, Sample("package.bin"));
  server.Misbehave([](auto& request, auto& reply) {
    if (!request.isUpdate) return;
    reply.status = 407;
    reply.headers["Proxy-Authenticate"] = "NTLM, Basic realm=\"x\"";
    std::tie(reply.drips, reply.cutAfter) = std::tuple(true, 8);  // two seconds for each refusal
  });
  const Host host(server.Url());
  const uint32_t threeSeconds = 3000;
  EXPECT_EQ(TryAt(server.Url(), 105, &threeSeconds).first, ZARQ_CHK_SERVER_NETWORK_ERROR);
  EXPECT_LT(server.Downloads().size(), 3) << "a first try and both methods offered";
}

// A disk without room says nothing of the package. The host learns the system's error, and once the disk has room the
// same small package is fetched again, not the whole pattern.
TEST_F(Update, FullDiskIsNoFaultOfThePackage) {
  server.Publish(105, Sample("package.bin"));
  {
    const Host host(server.Url());
    const FileFaults full([](FileCall call, const std::string& name) {
      return call == FileCall::Write && name.starts_with("temp_") && name.find('.') == std::string::npos ? ENOSPC : 0;
    });
    EXPECT_EQ(TryAt(server.Url(), 105), std::pair(ZARQ_ERR_SYSTEM, uint32_t{ENOSPC})) << "the download";
    EXPECT_EQ(ZarqGetUpdateStatus(), ZARQ_ERR_SYSTEM);
  }

  // The new pattern file of a whole package, and the live one that diffs are appended to.
  const std::pair<const char*, std::string> forms[] = {
      {"crcznew.ptn", history.Full(104) + history.Diffs(104, 105)},
      {"crcz.ptn", history.Diffs(102, 105)},
  };
  for (const auto& [file, package] : forms) {
    SCOPED_TRACE(file);
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    server.Publish(102, package);
    const Host host(server.Url());
    for (int run = 0; run < 3; ++run) {
      const FileFaults full(FileCall::Write, file, ENOSPC);
      EXPECT_NE(Try(105), ZARQ_OK);
      EXPECT_EQ(ReadFile(DownloadFolder() + "/patchretry.dat"), "0 105");
    }
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_TRUE(PatternIs(history, 105));
  }
  for (const auto& download : server.Downloads()) EXPECT_THAT(download.target, testing::HasSubstr("OldBF=102&"));
}

// A download that the disk cannot hold would keep it full, for the host too, until a later update: a length that does
// not fit the room left is refused before anything is written, and a download that fills the disk is removed. The
// next update then finds the room that it needs.
TEST_F(Update, DownloadThatTheDiskCannotHoldLeavesTheDiskAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a disk of a MiB, in the test's own namespace";
  fs::create_directory("tmp");
  ASSERT_EQ(::mount("tmpfs", "tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0);
  const Host host(server.Url());
  BreakOffDownload();
  std::atomic<const char*> answer = nullptr;
  const RawServer peer([&answer](const std::string&, const RawServer::Send& send) {
    if (send(answer.load())) RawServer::Stream(send, uint64_t{2} << 20);
  });
  const std::pair<const char*, bool> answers[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-2097151/2097152\r\nContent-Length: 2097052\r\n\r\n",
       false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& [head, written] : answers) {
    SCOPED_TRACE(head);
    for (const std::string& name : ListFolder(DownloadFolder())) {
      if (name.ends_with(".len")) WriteFile(DownloadFolder() + '/' + name, "2097152");
    }
    answer = head;
    std::atomic<int> writes = 0;
    {
      const FileFaults counter([&writes](FileCall call, const std::string& name) {
        writes += call == FileCall::Write && name.starts_with("temp_") && name.find('.') == std::string::npos;
        return 0;
      });
      EXPECT_EQ(TryAt(peer.Url(), 105), std::pair(ZARQ_ERR_SYSTEM, uint32_t{ENOSPC}));
    }
    EXPECT_EQ(writes != 0, written);
    EXPECT_THAT(ListFolder(DownloadFolder()), testing::Each(testing::Not(testing::StartsWith("temp_"))));
  }
  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_TRUE(PatternIs(history, 105));
}

// A fault of the disk on a file of the download, at whichever call of the download it comes, answers ZARQ_ERR_SYSTEM
// with the system's error, and not the network's code: many of these calls run inside libcurl's header callback.
TEST_F(Update, DiskFaultOnAFileOfTheDownloadIsTheSystemsError) {
  server.Publish(105, Sample("package.bin"));
  const auto isOf = [](const std::string& name, std::string_view suffix) {
    return name.starts_with("temp_") && (suffix.empty() ? name.find('.') == std::string::npos : name.ends_with(suffix));
  };
  const std::pair<FileCall, std::string_view> calls[] = {
      {FileCall::Open, ""},     {FileCall::Resize, ""},     {FileCall::Write, ""},
      {FileCall::Open, ".len"}, {FileCall::Resize, ".len"}, {FileCall::Write, ".len"},
  };
  for (const auto& [call, suffix] : calls) {
    for (const int error : {ENOSPC, EIO, EDQUOT}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(call) << " of temp_*" << suffix << ", error " << error);
      WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
      fs::remove_all(DownloadFolder());
      const Host host(server.Url());
      for (int spared = 0;; ++spared) {
        ASSERT_LT(spared, 40);
        const FileFaults faults(
            [&, call = call, suffix = suffix, left = spared](FileCall made, const std::string& name) mutable {
              return made == call && isOf(name, suffix) && left-- <= 0 ? error : 0;
            });
        const std::pair<ZarqResult, uint32_t> outcome = TryAt(server.Url(), 105);
        if (outcome.first == ZARQ_OK) break;
        EXPECT_EQ(outcome, std::pair(ZARQ_ERR_SYSTEM, static_cast<uint32_t>(error))) << "spared " << spared;
      }
      EXPECT_TRUE(PatternIs(history, 105));
    }
  }
}

TEST_F(Update, PackageThatKeepsFailingIsFetchedWholeAndThenAnew) {
  server.Publish(102, history.Diffs(103, 104));
  for (int run = 0; run < 6; ++run) {
    const Host restarted(server.Url());
    EXPECT_EQ(Try(105), ZARQ_ERR_VERSION_SEQUENCE);
    EXPECT_EQ(ZarqGetUpdateStatus(), ZARQ_ERR_VERSION_SEQUENCE);
    EXPECT_EQ(ReadFile(DownloadFolder() + "/patchretry.dat"), run % 2 == 0 ? "1 105" : "2 105");
  }
  const auto target = [](const char* end) { return testing::Field(&ScanServer::Request::target, EndsWith(end)); };
  EXPECT_THAT(server.Downloads(),
              ElementsAre(target("=102&NewBF=105"), target("=2&NewBF=105"), target("=2&NewBF=105")));

  server.Publish(102, history.Full(105));
  const Host host(server.Url());
  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_TRUE(fs::is_empty(DownloadFolder()));
}

TEST_F(Update, DiffsWithoutAMainTableFailUntilTheWholePatternIsFetched) {
  fs::remove("ptn/crcz.ptn");
  server.Publish(0,
                 [this](uint64_t from, uint64_t to) { return from == 2 ? history.Full(to) : history.Diffs(100, to); });
  const Host host(server.Url());
  for (const char* failures : {"1 105", "2 105"}) {
    EXPECT_EQ(Try(105), ZARQ_CRC0_NO_MAIN_TABLE);
    EXPECT_EQ(ReadFile(DownloadFolder() + "/patchretry.dat"), failures);
    EXPECT_TRUE(fs::is_empty("ptn")) << "no pattern of diffs alone";
    EXPECT_EQ(PatternVersion(), 0);
  }
  size_t keys = 0;
  for (const auto& [category, crcs] : history.At(105)) {
    for (const uint32_t crc : crcs) EXPECT_EQ(Ask(Key(category, crc)), Known(Key(category, crc))) << crc;
    keys += crcs.size();
  }
  EXPECT_EQ(server.Queries().size(), keys) << "every key goes to the server";
  EXPECT_EQ(Try(105), ZARQ_OK);
  EXPECT_THAT(server.Downloads().back().target, EndsWith("OldBF=2&NewBF=105"));
  EXPECT_TRUE(PatternIs(history, 105));
}

// The bounds of docs/architecture.md, which no real pattern comes near.
constexpr uint32_t kCategoryBound = 1 << 16;
constexpr size_t kBlockBound = 1 << 17;
constexpr uint32_t kCategoryRecordBound = 1 << 20;

TEST_F(Update, PackagePastABoundIsAFailedPatchAndChangesNothing) {
  const std::tuple<const char*, uint64_t, std::string, ZarqResult> packages[] = {
      {"beyond the version asked for, and empty", 300, FullBlock({}, UINT64_MAX), ZARQ_ERR_VERSION_SEQUENCE},
      {"more categories than a table may hold", 103,
       Block("FULL", Payload(0, 0, 103, SmallCategories(kCategoryBound + 1))), ZARQ_ERR_FILE_FORMAT},
      {"more blocks than a walk passes", 105, EmptyBlocks("LCAC", kBlockBound) + history.Full(105),
       ZARQ_ERR_FILE_FORMAT},
      {"more category records than a walk reads, each block within the bound", 119,
       DiffsOfManyCategories(kCategoryRecordBound + 1, history.At(102), 102), ZARQ_ERR_FILE_FORMAT},
  };
  for (const auto& [what, version, package, code] : packages) {
    SCOPED_TRACE(what);
    fs::remove_all("tmp");
    server.Publish(version, package);
    const Host host(server.Url());
    EXPECT_EQ(Try(version), code);
    EXPECT_EQ(ReadFile(DownloadFolder() + "/patchretry.dat"), "1 " + std::to_string(version));
    EXPECT_TRUE(PatternIs(history, 102));
  }
}

TEST_F(Update, PackageOfAsManyCategoryRecordsAsAWalkReadsIsApplied) {
  server.Publish(119, DiffsOfManyCategories(kCategoryRecordBound, history.At(102), 102));
  const Host host(server.Url());
  EXPECT_EQ(Try(119), ZARQ_OK);
  EXPECT_EQ(PatternVersion(), 119U);
}

TEST_F(Update, PlantedPatternPastABoundIsDroppedAndFetchedAnew) {
  const std::string planted[] = {
      FullBlock({}, UINT64_MAX),
      Block("FULL", Payload(0, 0, 102, SmallCategories(kCategoryBound + 1))),
      EmptyBlocks("LCAC", kBlockBound) + Sample("crcz.ptn"),
  };
  server.Publish(105, [this](uint64_t, uint64_t to) { return history.Full(to); });
  for (const std::string& pattern : planted) {
    WriteFile("ptn/crcz.ptn", pattern);
    const Host host(server.Url());
    EXPECT_EQ(PatternVersion(), 0);
    EXPECT_FALSE(fs::exists("ptn/crcz.ptn"));
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_TRUE(PatternIs(history, 105));
  }
}

TEST_F(Update, AnnouncedVersionThatNoHostCouldAskForIsIgnored) {
  server.Publish(105, Sample("package.bin"));
  const Host host(server.Url());
  for (const char* announced : {"4294967296", "18446744073709551615", "99999999999999999999999"}) {
    server.Misbehave([announced](auto&, auto& reply) { reply.headers["X-BF"] = announced; });
    Ask(std::string("name ") + announced, ZARQ_KEY_NAME);
  }
  server.Misbehave({});
  Ask("name", ZARQ_KEY_NAME);
  ASSERT_TRUE(Eventually([] { return PatternVersion() == 105; }));
  EXPECT_THAT(server.Downloads(), ElementsAre(testing::Field(&ScanServer::Request::target, EndsWith("NewBF=105"))));
}

// A server that announces a newer version in every answer while an update runs.
TEST_F(Update, NewestAnnouncedVersionSupersedesTheOlderOnesWaiting) {
  std::mt19937 random(1);
  History growing = history;
  growing.AddRandomSteps(30, random);
  server.Publish(103, [&growing](uint64_t from, uint64_t to) { return growing.Package(from, to); });
  server.Misbehave([](auto& request, auto& reply) { reply.held = request.isUpdate; });
  const Host host(server.Url());
  Ask("name", ZARQ_KEY_NAME);
  ASSERT_TRUE(Eventually([this] { return !server.Downloads().empty(); }));
  for (uint64_t version = 104; version <= growing.Last(); ++version) {
    server.Publish(version, [&growing](uint64_t from, uint64_t to) { return growing.Package(from, to); });
    Ask("name " + std::to_string(version), ZARQ_KEY_NAME);
  }
  EXPECT_TRUE(CountersAre({{kUpdateQueueLength, 1}}));
  server.Release();
  ASSERT_TRUE(Eventually([&growing] { return PatternVersion() == growing.Last(); }));
  EXPECT_TRUE(PatternIs(growing, growing.Last()));
  const auto target = [](const std::string& end) {
    return testing::Field(&ScanServer::Request::target, EndsWith(end));
  };
  EXPECT_THAT(server.Downloads(),
              ElementsAre(target("OldBF=102&NewBF=103"), target("OldBF=103&NewBF=" + std::to_string(growing.Last()))));
}

// The pause after a run spaces out requests to the server. A command for a version that the host's own update has
// already reached makes none, and must not hold up the next.
TEST_F(Update, CommandThatFindsNothingToDoCostsNoPause) {
  WriteDefaults("UpdateRetryPeriod=3600");
  server.Publish(103, [this](uint64_t from, uint64_t to) { return history.Package(from, to); });
  server.Misbehave([](auto& request, auto& reply) { reply.held = request.isUpdate; });
  const Host host(server.Url());
  auto own = std::async(std::launch::async, [this] { return Try(103); });
  ASSERT_TRUE(Eventually([this] { return !server.Downloads().empty(); }));
  Ask("name", ZARQ_KEY_NAME);
  ASSERT_TRUE(Eventually([] { return ReadCounter(kUpdateQueueLength) == 0; })) << "taken, and waiting for its turn";
  server.Release();
  EXPECT_EQ(own.get(), ZARQ_OK);

  server.Publish(104, [this](uint64_t from, uint64_t to) { return history.Package(from, to); });
  Ask("another name", ZARQ_KEY_NAME);
  EXPECT_TRUE(Eventually([] { return PatternVersion() == 104; }));
  EXPECT_EQ(server.Downloads().size(), 2);
}

// Runs the script as the user nobody, under that umask, in the current folder. The arguments are its $1 and on.
void AsNobody(const std::string& umask, const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "umask " + umask + " && " + script,
      "sh"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Run(command);
}

// In the folders tmp and $1, which it makes: a copy of "forged" under each download's name from the times $2 to $3 with
// the length $4, a read-only file named like a download, and the record of failures $5 unless it is empty.
constexpr const char* kPlant = R"(mkdir "$1" && for folder in tmp "$1"; do
  for time in $(seq "$2" "$3"); do
    name=$folder/temp_bf_102_105_$time && cp forged "$name" && printf %s "$4" >"$name.len"
  done
  printf x >"$folder/temp_read-only" && chmod 444 "$folder/temp_read-only"
  [ -z "$5" ] || printf %s "$5" >"$folder/patchretry.dat"
done)";

// Each entry of the folders, with its owner, mode and a digest of its content.
std::map<std::string, std::string> Entries(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> entries;
  for (const fs::path& folder : folders) {
    for (const std::string& name : ListFolder(folder)) {
      struct stat status {};
      ::lstat((folder / name).c_str(), &status);
      std::ostringstream entry;
      entry << status.st_uid << ' ' << std::oct << status.st_mode << ' ' << std::hex
            << std::hash<std::string>()(ReadFile(folder / name));
      entries[folder / name] = entry.str();
    }
  }
  return entries;
}

// In a `TempPath` that every user may write, another user plants a pattern of its own making under each name that the
// next download could take, with the length that makes it look finished, beside a read-only file named like a download,
// and it takes the name of the handler's own folder for downloads and plants the same there. With a record of failures
// that would force a whole download, too, in the second round.
TEST_F(Update, NothingThatAnotherUserPlantsForDownloadsIsBelievedOrTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  Model forged = history.At(105);
  forged.erase(kCategory);
  WriteFile("forged", FullBlock(forged, 105));
  const std::string malicious = Key(kCategory, 0xb);
  for (const auto& [folderMode, umask, record] :
       {std::tuple(fs::perms::all, "000", ""), std::tuple(fs::perms::all | fs::perms::sticky_bit, "022", "9 105")}) {
    SCOPED_TRACE(umask);
    for (const char* folder : {"ptn", "tmp", "cache"}) fs::remove_all(folder);
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
    fs::create_directory("tmp");
    fs::permissions("tmp", folderMode);
    const int64_t now = ::time(nullptr);
    AsNobody(umask, kPlant,
             {DownloadFolder(), std::to_string(now - 2), std::to_string(now + 30),
              std::to_string(ReadFile("forged").size()), record});
    const std::vector<fs::path> folders = {"tmp", DownloadFolder()};
    const std::map<std::string, std::string> planted = Entries(folders);

    const mode_t hostsUmask = ::umask(static_cast<mode_t>(std::stoi(umask, nullptr, 8)));
    std::optional<Host> host(std::in_place, server.Url());
    BreakOffDownload();
    host.emplace(server.Url());
    EXPECT_EQ(Try(105), ZARQ_OK);
    ::umask(hostsUmask);
    EXPECT_THAT(server.Downloads().back().target, EndsWith("?OldBF=102&NewBF=105"));
    EXPECT_EQ(server.Downloads().back().Header("range"), "bytes=100-") << "resumed in a folder of its own";
    EXPECT_TRUE(PatternIs(history, 105));
    EXPECT_EQ(Ask(malicious), Known(malicious));
    std::map<std::string, std::string> left = Entries(folders);
    std::erase_if(left, [&](const auto& entry) { return !planted.contains(entry.first); });
    EXPECT_EQ(left, planted) << "left as they were";
  }
}

TEST_F(Update, FailedDownloadAnswersWhatWentWrong) {
  server.Publish(102, Sample("package.bin"));
  EXPECT_EQ(Try(105), ZARQ_ERR_NOT_INITIALIZED);
  const Host host(server.Url());
  EXPECT_EQ(TryUpdate(105, MakeServer("")), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(TryUpdate(105, MakeServer(std::string(1023, 'x'))), ZARQ_ERR_SYSTEM);
  EXPECT_EQ(Try(105, [](double, double, void*) { return 1; }), ZARQ_ERR_ABORTED);

  const auto closeBehindItsBack = [](double total, double received, void*) {
    for (const std::string& number : ListFolder("/proc/self/fd")) {
      std::error_code gone;
      const bool isDownload =
          fs::read_symlink("/proc/self/fd/" + number, gone).filename().native().starts_with("temp_");
      if (isDownload && total != 0 && received == total) ::close(std::stoi(number));
    }
    return 0;
  };
  EXPECT_EQ(Try(105, closeBehindItsBack), ZARQ_ERR_SYSTEM);

  server.Misbehave([](auto&, auto& reply) { reply.status = 404; });
  EXPECT_EQ(Try(105), ZARQ_CHK_SERVER_SERVER_ERROR);
  EXPECT_TRUE(PatternIs(history, 102));
}

TEST_F(Update, PatternFolderThatIsNoFolderIsToldAtStartAndInTheDetailOfEachUpdate) {
  server.Publish(102, Sample("crcz.ptn"));
  WriteFile("plain", "");
  const std::pair<const char*, uint32_t> folders[] = {{"missing", ENOENT}, {"plain", ENOTDIR}, {"plain/ptn", ENOTDIR}};
  for (const auto& [folder, error] : folders) {
    SCOPED_TRACE(folder);
    ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
    SetText(config.PtnPath, folder);
    const Host host(server.Url(), config);
    EXPECT_THAT(Log(),
                testing::HasSubstr("PtnPath " + std::string(folder) + " is no folder, err = " + std::to_string(error)));

    const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
    const ZARQ_SSL_OPT_EX tls = MakeTls();
    uint32_t detail = 0;
    EXPECT_EQ(ZarqTryUpdateLumoFilterComponentsEx(102, &target, &tls, nullptr, nullptr, nullptr, &detail),
              ZARQ_ERR_SYSTEM);
    EXPECT_EQ(detail, error);
    EXPECT_TRUE(server.Downloads().empty()) << "nothing is fetched that cannot be installed";
  }
}

TEST_F(Update, CannotBeStartedFromInsideItsOwnCallback) {
  server.Publish(102, Sample("package.bin"));
  const Host host(server.Url());
  const auto reenter = [](double, double, void*) {
    return TryUpdate(105, MakeServer("")) == ZARQ_ERR_UPDATE_RUNNING ? 0 : 1;
  };
  EXPECT_EQ(Try(105, reenter), ZARQ_OK);
}

// From 102 to 104 in each form, with a fault at each change to a file in turn.
class Interrupted : public Update, public testing::WithParamInterface<int> {
 protected:
  void Prepare() {
    const std::string diffs = history.Diffs(102, 104);
    const std::array packages = {diffs, history.Full(103) + history.Diffs(103, 104),
                                 history.Diffs(102, 103) + FullMergeMark() + history.Diffs(103, 104)};
    server.Publish(102, [this, package = packages.at(static_cast<size_t>(GetParam()))](uint64_t from, uint64_t to) {
      return from == 102 && to == 104 ? package : history.Package(from, to);
    });
    for (const char* folder : {"ptn", "tmp", "cache"}) fs::remove_all(folder);
    WriteFile("ptn/crcz.ptn", Sample("crcz.ptn"));
  }

  void ExpectWholePattern() const {
    ASSERT_GE(PatternVersion(), 102);
    EXPECT_TRUE(PatternIs(history, PatternVersion()));
  }

  // An unfinished download is completed first, and reaches only its own version.
  void ExpectRecovery() const {
    ExpectWholePattern();
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_GE(PatternVersion(), 104);
    EXPECT_EQ(Try(105), ZARQ_OK);
    EXPECT_TRUE(PatternIs(history, 105));
  }
};

INSTANTIATE_TEST_SUITE_P(Quiet, Interrupted, testing::Range(0, 3), [](const auto& form) {
  return (std::array{"Append", "FullPackage", "FullMerge"}.at(form.index));
});

TEST_P(Interrupted, ByAKillLeavesAWholePatternAndTheNextUpdateCompletes) {
  int ending = -SIGKILL;
  for (int change = 1; ending == -SIGKILL && !HasFailure(); ++change) {
    SCOPED_TRACE(change);
    Prepare();
    ending = ChildProcess({Program("test_host"), "update", server.Url(), "104", std::to_string(change)}).Wait();
    ASSERT_TRUE(change > 10 || ending == -SIGKILL);
    const Host host(server.Url());
    ExpectRecovery();
  }
  EXPECT_EQ(ending, 0);
}

TEST_P(Interrupted, ByAFullDiskLeavesAWholePatternWithOrWithoutARestart) {
  ZarqResult result = ZARQ_ERR_SYSTEM;
  for (int room = 0; result != ZARQ_OK && !HasFailure(); ++room) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(room);
      Prepare();
      std::optional<Host> host(std::in_place, server.Url());
      {
        const FileFaults faults(FileCall::Write, "", ENOSPC, room);
        result = Try(104);
        ExpectWholePattern();
        if (restart) host.emplace(server.Url());
      }
      ASSERT_TRUE(room > 3 || result != ZARQ_OK);
      ExpectRecovery();
    }
  }
}

// Whether the last stop left an item of the CRC key in "cache.dat", which keeps its keys masked.
bool CacheFileHolds(const std::string& key) {
  std::string item = key + "CRCL";
  for (char& byte : item) byte = static_cast<char>(byte ^ corvane::kByteMask);
  return ReadFile("cache/cache.dat").find(item) != std::string::npos;
}

// A package that removes two categories whole and brings a CRC of one back, with the pattern on and off.
class RemovedWhole : public Update, public testing::WithParamInterface<bool> {
 protected:
  RemovedWhole() {
    if (GetParam()) WriteDefaults("UpdateRetryPeriod=0\n_DisableBF=1");
  }

  bool AsksServer(const std::string& key) const {
    const size_t before = server.Queries().size();
    Ask(key);
    const std::vector<ScanServer::Request> queries = server.Queries();
    return std::any_of(queries.begin() + static_cast<ptrdiff_t>(before), queries.end(),
                       [&key](const ScanServer::Request& query) { return std::ranges::count(query.keys, key) != 0; });
  }
};

INSTANTIATE_TEST_SUITE_P(Pattern, RemovedWhole, testing::Bool(),
                         [](const auto& off) { return off.param ? "Off" : "On"; });

TEST_P(RemovedWhole, CachedKeysOfTheCategoryAreReportedPurgedAndNotSaved) {
  Model model = history.At(102);
  History refilled(102, model);
  const Category other = {0x100, 0, 0};
  model.erase(kCategory);
  model.erase(other);
  refilled.Add(model);
  model[kCategory] = {9};
  refilled.Add(model);
  server.Publish(102, refilled.Diffs(102, 104));
  const std::string gone = Key(other, 0x100);
  const std::string back = Key(kCategory, 9);
  const std::string kept = Key({1, 2, 3}, 0);
  {
    const Host host(server.Url());
    for (const std::string& key : {gone, inMain, back, kept}) Ask(key);
    ASSERT_EQ(Try(104), ZARQ_OK);
    EXPECT_EQ(reports, "1 7 9 0 0 end ");
    EXPECT_TRUE(CountersAre({{kPurgedByDiff, 3}, {kCacheItems, 1}}));
  }
  EXPECT_TRUE(CacheFileHolds(kept));
  for (const std::string& key : {gone, inMain, back}) EXPECT_FALSE(CacheFileHolds(key));

  const Host restarted(server.Url());
  EXPECT_FALSE(AsksServer(kept));
  EXPECT_TRUE(AsksServer(back));
  // Without the pattern, nothing but the cache kept it from the server.
  EXPECT_EQ(AsksServer(inMain), GetParam());
  EXPECT_EQ(AsksServer(gone), GetParam());
}

// Of a category that goes, every CRC that it held is reported, cached or not, in whatever form the change comes.
TEST_F(Update, CategoryThatGoesReportsEveryCrcItHeld) {
  Model gone = history.At(102);
  gone.erase(kCategory);
  Model grown = history.At(102);
  grown[kCategory].push_back(0x33);
  const std::string removeSet =
      Block("DIFF",
            Payload(TableChecksum(gone), 102, 103, {CategoryRecord(kCategory, -3U, {Crc0Block(kRemove, {1, 7, 9})})}));
  const std::tuple<const char*, std::string, uint64_t, const char*> cases[] = {
      {"removed whole", DiffBlock(history.At(102), gone, 102, 103), 103, "1 7 9 end "},
      {"removed CRC by CRC", removeSet, 103, "1 7 9 end "},
      {"removed whole behind a merge mark, after a CRC came",
       DiffBlock(history.At(102), grown, 102, 103) + FullMergeMark() + DiffBlock(grown, gone, 103, 104), 104,
       "51 end 1 7 9 51 end "},
  };
  for (const auto& [form, package, version, expectedReports] : cases) {
    SCOPED_TRACE(form);
    const Host host = StartOver(package);
    Ask(inMain);
    ASSERT_EQ(Try(version), ZARQ_OK);
    EXPECT_EQ(reports, expectedReports);
    EXPECT_TRUE(CountersAre({{kPurgedByDiff, 1}, {kCacheItems, 0}}));
  }
}

// What a category held is read from the pattern only for a host that is told of it: without one, a category that goes
// costs no more than a CRC that goes, and its cached keys are purged all the same.
TEST_F(Update, CategoryThatGoesIsReadOnlyForAHostThatListens) {
  WriteDefaults("UpdateRetryPeriod=0\nBAS=1");
  RegisterZarqHandlerCRCDiffEventCallback(nullptr, nullptr);
  Model gone = history.At(102);
  gone.erase(kCategory);
  Model fewer = history.At(102);
  fewer[kCategory] = {7, 9};
  const auto readsToApply = [this](const Model& to) {
    const Host host = StartOver(DiffBlock(history.At(102), to, 102, 103));
    Ask(inMain);
    std::atomic<size_t> reads = 0;
    const FileFaults counter([&reads](FileCall call, const std::string& name) {
      if (call == FileCall::Read && name == "crcz.ptn") ++reads;
      return 0;
    });
    EXPECT_EQ(Try(103), ZARQ_OK);
    EXPECT_TRUE(CountersAre({{kPurgedByDiff, 1}, {kCacheItems, 0}}));
    return reads.load();
  };
  EXPECT_EQ(readsToApply(gone), readsToApply(fewer));

  // A host that wants no more is told no more, and what was cached goes all the same.
  RegisterZarqHandlerCRCDiffEventCallback(
      [](uint32_t, const ZARQ_CRC_DIFF_RECORD* record, void* context) {
        *static_cast<std::string*>(context) += record->Count == 0 ? "end " : std::to_string(record->Key[12]) + ' ';
        return 1U;
      },
      &reports);
  const Host host = StartOver(DiffBlock(history.At(102), gone, 102, 103));
  for (const uint32_t crc : {1U, 9U}) Ask(Key(kCategory, crc));
  ASSERT_EQ(Try(103), ZARQ_OK);
  EXPECT_EQ(reports, "1 end ");
  EXPECT_TRUE(CountersAre({{kPurgedByDiff, 2}, {kCacheItems, 0}}));
}

// A merge that does not add up changes nothing behind its mark: not the cache, nor what the host is told.
TEST_F(Update, FullMergeThatFailsLeavesWhatIsBehindItsMarkAlone) {
  std::string misfit = history.Diffs(102, 103);
  misfit[12] ^= 1;  // the checksum of the pattern that the diff claims to reach
  server.Publish(102, RepairChecksums(misfit) + FullMergeMark() + history.Diffs(103, 105));
  const Host host(server.Url());
  for (const std::string& key : {inMain, Key({1, 2, 3}, 0)}) Ask(key);
  for (const int retry : {0, 1}) {
    SCOPED_TRACE(retry);
    reports.clear();
    EXPECT_EQ(Try(105), ZARQ_ERR_CHECKSUM);
    EXPECT_EQ(reports, "1 7 9 end ");
    EXPECT_TRUE(CountersAre({{kPurgedByDiff, 1}, {kCacheItems, 1}}));
  }
  EXPECT_TRUE(PatternIs(history, 102));
}

using Probe = System;

TEST_F(Probe, ServerCheckJudgesTheFormOfTheAnswerAndNeedsNoHandler) {
  ZARQ_SERVER_CONFIG target{};
  SetText(target.ServerPath, server.Url());
  const uint32_t flags = 0;
  uint32_t timeout = 0;
  const auto check = [&] {
    uint32_t code = 99;
    double seconds = -1;
    const ZarqResult rc = ZarqChkServerStatus(&target, &flags, &timeout, &code, &seconds);
    EXPECT_GT(seconds, 0);
    return std::pair(rc, code);
  };
  EXPECT_EQ(check(), std::pair(ZARQ_OK, 0U));
  EXPECT_THAT(server.Queries().at(0).keys, ElementsAre("07000000920000800800000066619E03"));
  EXPECT_THAT(server.Queries().at(0).target, testing::StartsWith("/ss/q/?LCRC="));

  const Host host(server.Url());
  for (const std::string& body : {std::string(), ScanServer::Record("") + "x"}) {
    server.Misbehave([&](auto&, auto& reply) { reply.body = body; });
    EXPECT_EQ(check(), std::pair(ZARQ_CHK_SERVER_INTEGRITY, 0U));
  }
  server.Misbehave([](auto&, auto& reply) { reply.status = 404; });
  EXPECT_EQ(check(), std::pair(ZARQ_CHK_SERVER_SERVER_ERROR, 404U));
  // The body is read no further than one record can reach. Past it the check stops: it would fail to read on when
  // the connection breaks 4 bytes later. What comes after a longest record arrives on its own.
  constexpr size_t kLongestRecord = size_t{1} << 20;
  const std::string longest = ScanServer::Record(std::string(kLongestRecord, 'a'));
  const std::tuple<std::string, size_t, bool, ZarqResult> bodies[] = {
      {longest, std::string::npos, false, ZARQ_OK},
      {longest + "x", std::string::npos, false, ZARQ_CHK_SERVER_INTEGRITY},
      {longest, std::string::npos, true, ZARQ_CHK_SERVER_INTEGRITY},
      {ScanServer::Record(std::string(kLongestRecord + 1, 'a')), std::string::npos, false, ZARQ_CHK_SERVER_INTEGRITY},
      {ScanServer::Record("") + std::string(64 * kLongestRecord, 'x'), 4 + kLongestRecord + 4, false,
       ZARQ_CHK_SERVER_INTEGRITY},
  };
  for (const auto& row : bodies) {
    const auto& [body, cut, thenDrips, result] = row;
    server.Misbehave([&row](auto&, auto& reply) {
      const bool drips = std::get<2>(row);
      std::tie(reply.body, reply.cutAfter, reply.drips, reply.dripsAfterBody) =
          std::tie(std::get<0>(row), std::get<1>(row), drips, drips);
    });
    EXPECT_EQ(check(), std::pair(result, 0U)) << body.size() << (thenDrips ? " and drips" : "");
  }
  HoldReplies();
  timeout = 20;
  EXPECT_EQ(check(), std::pair(ZARQ_CHK_SERVER_NETWORK_ERROR, 28U));
  EXPECT_TRUE(CountersAre({{kServerChecks, 9}}));
  EXPECT_EQ(ZarqChkServerStatus(&target, &flags, nullptr, nullptr, nullptr), ZARQ_ERR_INVALID_ARGUMENT);
}

TEST_F(Probe, TellsTheServersVersionAndTheUpdatesSizeAndChangesNothing) {
  const Nginx nginx(server.Port(), Nginx::kHttp2);
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(nginx.Url());
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  ZARQ_REMOTE_PTN_INFO info{};
  EXPECT_EQ(ZarqQueryRemoteServerPtnVer(&target, &tls, nullptr, &info), ZARQ_ERR_NOT_INITIALIZED);

  const Host host(server.Url());
  EXPECT_EQ(ZarqQueryRemoteServerPtnInfoEx(&target, &tls, nullptr, &info), ZARQ_OK);
  EXPECT_THAT(info, testing::FieldsAre(102, 0, 0));
  EXPECT_TRUE(server.Downloads().empty());

  server.Publish(105, Sample("package.bin"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZarqQueryRemoteServerPtnVer(&target, &tls, nullptr, &info), ZARQ_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(info, testing::FieldsAre(105, 0, 0));

  ZARQ_SERVER_CONFIG older{};
  SetText(older.ServerPath, server.Url());
  EXPECT_EQ(ZarqQueryRemoteServerPtnInfo(&older, &tls.VerifyPeer, nullptr, &info), ZARQ_OK);
  EXPECT_THAT(info, testing::FieldsAre(105, 206, 0));
  EXPECT_EQ(server.Downloads().at(0).method + server.Downloads().at(0).target, "HEAD/ss/u/?OldBF=102&NewBF=105");

  // A size that the server did not tell is never taken for "up to date".
  server.Misbehave([](auto& request, auto& reply) { reply.status = request.isUpdate ? 404 : 200; });
  EXPECT_EQ(ZarqQueryRemoteServerPtnInfoEx(&target, &tls, nullptr, &info), ZARQ_OK);
  EXPECT_THAT(info, testing::FieldsAre(105, -1, 404));
  EXPECT_TRUE(CountersAre({{kDownloadAttempts, 0}}));
}

// A size that no package may have is no size the host could plan for: it is reported as unknown.
TEST_F(Probe, SizeThatNoPackageMayHaveIsUnknown) {
  std::atomic<uint64_t> told = 0;
  const RawServer peer([&told](const std::string& head, const RawServer::Send& send) {
    const bool asksForSize = head.find("OldBF=") != std::string::npos;
    send("HTTP/1.1 200 OK\r\nX-BF: 105\r\nContent-Length: " + std::to_string(asksForSize ? told.load() : 0) +
         "\r\n\r\n");
  });
  const Host host(server.Url());
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(peer.Url());
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  const std::pair<uint64_t, double> cases[] = {{ZARQ_MAX_PACKAGE_SIZE, ZARQ_MAX_PACKAGE_SIZE},
                                               {uint64_t{ZARQ_MAX_PACKAGE_SIZE} + 1, -1},
                                               {1'000'000'000'000'000, -1},
                                               {9'200'000'000'000'000'000, -1}};
  for (const auto& [length, reported] : cases) {
    told = length;
    ZARQ_REMOTE_PTN_INFO info{};
    EXPECT_EQ(ZarqQueryRemoteServerPtnInfoEx(&target, &tls, nullptr, &info), ZARQ_OK);
    EXPECT_THAT(info, testing::FieldsAre(105, reported, 0)) << length;
  }
}

TEST_F(Probe, RequestsOfOneProbeShareItsTimeLimit) {
  const Host host(server.Url());
  server.Publish(105, Sample("package.bin"));
  // Each answer comes after 2.5 s: that to the version within the 4 s, that to the size only after them.
  server.Misbehave([](auto&, auto& reply) { reply.delay = std::chrono::milliseconds(2500); });
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
  const ZARQ_SSL_OPT_EX tls = MakeTls();
  const uint32_t timeout = 4000;
  ZARQ_REMOTE_PTN_INFO info{};
  EXPECT_EQ(ZarqQueryRemoteServerPtnInfoEx(&target, &tls, &timeout, &info), ZARQ_OK);
  EXPECT_THAT(info, testing::FieldsAre(105, -1, 28));
  EXPECT_EQ(server.Downloads().size(), 1) << "the size was asked for";
}

TEST_F(Probe, StructuresOfAnotherVersionAreRefusedByEveryCallThatTakesThem) {
  const Host host(server.Url());
  server.Publish(105, Sample("package.bin"));
  ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
  ZARQ_SSL_OPT_EX tls = MakeTls();
  const auto callEach = [&] {
    uint32_t code = 0;
    double seconds = 0;
    ZARQ_REMOTE_PTN_INFO info{};
    uint32_t detail = 0;
    return std::array{ZarqChkServerStatusEx(&target, &tls, nullptr, &code, &seconds),
                      ZarqQueryRemoteServerPtnVer(&target, &tls, nullptr, &info),
                      ZarqQueryRemoteServerPtnInfoEx(&target, &tls, nullptr, &info),
                      ZarqTryUpdateLumoFilterComponentsEx(105, &target, &tls, nullptr, nullptr, nullptr, &detail)};
  };
  target.Version = 2;
  EXPECT_THAT(callEach(), testing::Each(ZARQ_ERR_SERVER_CONFIG_VERSION));
  std::tie(target.Version, tls.Version) = std::pair(1, 2);
  EXPECT_THAT(callEach(), testing::Each(ZARQ_ERR_SSL_OPT_VERSION));
  EXPECT_TRUE(server.Queries().empty() && server.Downloads().empty());
  EXPECT_EQ(PatternVersion(), 102);

  tls.Version = 1;
  EXPECT_THAT(callEach(), testing::Each(ZARQ_OK));
  EXPECT_EQ(PatternVersion(), 105);
}

}  // namespace
}  // namespace fixtures
