/*
 * Plants a symbolic link where the library expects one of eight files, drives the library over it,
 * and then checks that the link's target kept its bytes and mode and that its text stays out of
 * the log. The fixture makes the target before each test, Run picks the scenario by the parameter,
 * and the test body holds the checks that all scenarios share.
 */
#include <sys/stat.h>

#include "System.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kTarget = "elsewhere";
constexpr std::string_view kPrivate = "private-first-line\nand more\n";

// A link planted in the place of one of the library's own files, to a read-only file of somebody else's.
class Links : public System, public testing::WithParamInterface<std::string> {
 protected:
  Links() {
    WriteDefaults("UpdateRetryPeriod=0");
    WriteFile(kTarget, kPrivate);
    // Mode 0400 is compared at the end, so a chmod through the link shows as well as a write.
    fs::permissions(kTarget, fs::perms::owner_read);
  }

  // The target must be absolute: a relative one resolves from the link's own folder, so
  // cache/cache.dat would lead to cache/elsewhere. Whatever bears the name goes first, as
  // create_symlink fails on an existing one.
  static void Plant(const fs::path& place) {
    if (place.has_parent_path()) fs::create_directories(place.parent_path());
    fs::remove(place);
    fs::create_symlink(fs::absolute(kTarget), place);
  }

  // The partial download in the work folder.
  static std::string Download() {
    for (const std::string& name : ListFolder(DownloadFolder())) {
      // A name with a dot, such as temp_x.len, is a side file and not the download itself.
      if (name.starts_with("temp_") && name.find('.') == std::string::npos) return DownloadFolder() + '/' + name;
    }
    return DownloadFolder() + "/none";
  }

  // Leaves the first 100 bytes of a package in the work folder.
  void BreakOffDownload() {
    server.Publish(105, Sample("package.bin"));
    server.Misbehave([](auto&, auto& reply) { reply.cutAfter = 100; });
    ASSERT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_CHK_SERVER_NETWORK_ERROR);
    // Replies are whole again, so that the caller's next update can finish.
    server.Misbehave({});
  }

  void Run(const std::string& place);
};

// Each drives the library past the file as it would for one that it cannot open.
void Links::Run(const std::string& place) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  if (place == "zarq.dat") {
    Plant(place);
    const Host host(server.Url(), config);
    EXPECT_EQ(ZarqSetEnablePqlLog(1), ZARQ_OK);
    EXPECT_EQ(Ask(inMain), Known(inMain));
  } else if (place == "cache.dat") {
    // Held in an optional so that reset() stops the host after the link is planted, and a second
    // start follows.
    std::optional<Host> host(std::in_place, server.Url(), config);
    EXPECT_EQ(Ask(inMain), Known(inMain));
    Plant("cache/cache.dat");
    host.reset();
    EXPECT_FALSE(fs::is_symlink("cache/cache.dat")) << "the new file takes the name of the link, not its target";
    const Host again(server.Url(), config);
    // With local mode the answer cannot come from the server.
    ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
    EXPECT_EQ(Ask(inMain), Known(inMain)) << "from the cache";
  } else if (place == "crcz.ptn") {
    Plant("ptn/crcz.ptn");
    server.Publish(102, history.Full(105));
    const Host host(server.Url(), config);
    EXPECT_EQ(PatternVersion(), 0U);
    // The result is left open; what counts is the target's state afterwards.
    TryUpdate(105, MakeServer(server.Url()));  // which would start the file anew
  } else if (place == "crcznew.ptn") {
    Plant("ptn/crcznew.ptn");
    server.Publish(102, history.Full(105));
    const Host host(server.Url(), config);
    EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_ERR_SYSTEM);
    EXPECT_TRUE(PatternIs(history, 102));
  } else if (place == "patchretry.dat") {
    Plant(DownloadFolder() + "/patchretry.dat");
    server.Publish(102, history.Diffs(103, 104));
    const Host host(server.Url(), config);
    EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_ERR_SYSTEM);
    EXPECT_THAT(Log(),
                testing::ContainsRegex("PatchFailHandler::Load. can't open file:/proc/self/fd/[0-9]+/patchretry"));
  } else if (place == "ZarqReserve.tmp") {
    Plant("tmp/ZarqReserve.tmp");
    config.DiskSizeToReserve = 1;
    const Host host(server.Url(), config);
    EXPECT_FALSE(fs::is_symlink("tmp/ZarqReserve.tmp"));
    // file_size follows links, so this tells of the reserve itself only together with the check
    // above. A setting of 1 gives 1048576 bytes.
    EXPECT_EQ(fs::file_size("tmp/ZarqReserve.tmp"), 1 << 20);
  } else {  // a side file of a partial download
    const Host host(server.Url(), config);
    BreakOffDownload();
    // Here the parameter is a suffix: .len is planted as the download's path plus .len.
    Plant(Download() + place);
    EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_OK);
    EXPECT_TRUE(PatternIs(history, 105));
  }
}

TEST_P(Links, NoFileOfItsOwnIsReachedThroughOne) {
  Run(GetParam());
  struct stat status {};
  ASSERT_EQ(::stat(kTarget, &status), 0);
  // The mask drops the file type: 0100400 becomes 0400.
  EXPECT_EQ(status.st_mode & 07777, S_IRUSR);
  EXPECT_TRUE(ReadFile(kTarget) == kPrivate) << "written through the link";
  EXPECT_THAT(Log(), Not(HasSubstr("private-first-line")));
}

INSTANTIATE_TEST_SUITE_P(EachPlace, Links,
                         testing::Values("zarq.dat", "cache.dat", "crcz.ptn", "crcznew.ptn", "patchretry.dat",
                                         "ZarqReserve.tmp", ".len", ".retry"),
                         [](const auto& place) {
                           // Test names admit no dots: cache.dat becomes cachedat.
                           std::string name = place.param;
                           std::erase(name, '.');
                           return name;
                         });

}  // namespace
}  // namespace fixtures
