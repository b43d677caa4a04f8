#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "System.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;
using testing::Pair;
using testing::UnorderedElementsAreArray;

constexpr uid_t kNobody = 65534;

bool IsRoot() { return ::geteuid() == 0; }

struct stat StatusOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

// Runs `work` as the user nobody in a child forked while this process has a single thread, so that the child may start
// threads of its own. True when the child became nobody and `work` raised no failure.
bool AsNobody(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool isNobody = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    if (isNobody) work();
    std::_Exit(isNobody && !testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A pattern that its handler may read but not write is used as it is; only an update, which must write it, fails.
TEST(ReadOnlyPattern, IsLoadedAndOnlyTheUpdateThatMustWriteItFails) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  // Whether the package may be fetched: a diff could be appended to a pattern of the handler's own in such a folder.
  const std::tuple<std::function<void()>, std::string, bool> cases[] = {
      {[] { fs::permissions("ptn", fs::perms(0555)); }, "the pattern folder is read-only", true},
      {[] { ASSERT_EQ(::chown("ptn/crcz.ptn", 0, 0), 0); }, "the pattern is root's", false},
      {[] { ASSERT_EQ(::chown("ptn/crcz.ptn", 0, 0) + ::chown("ptn", 0, 0), 0); },
       "the pattern and its folder are root's", false},
  };
  for (const auto& [prepare, what, fetched] : cases) {
    fs::remove_all("nobody");
    WriteFile("nobody/ptn/crcz.ptn", Sample("crcz.ptn"));
    for (const fs::path path : {"nobody", "nobody/ptn", "nobody/ptn/crcz.ptn"}) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    fs::current_path("nobody");
    prepare();
    EXPECT_TRUE(AsNobody([mayFetch = fetched] {
      const History history = SampleHistory();
      ScanServer server;
      server.Publish(102, history.Full(105));
      const Host host(server.Url());
      EXPECT_TRUE(PatternIs(history, 102));
      EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_ERR_SYSTEM);
      EXPECT_TRUE(mayFetch || server.Downloads().empty()) << "nothing is fetched that could not be installed";
      EXPECT_TRUE(PatternIs(history, 102));
    })) << what;
    EXPECT_EQ(ReadFile("ptn/crcz.ptn"), Sample("crcz.ptn")) << what;
    fs::current_path("..");
    fs::permissions("nobody/ptn", fs::perms(0755));
  }
}

using OwnFiles = System;

// Every name below `folder`, with its mode.
std::map<std::string, mode_t> Walk(const fs::path& folder) {
  std::map<std::string, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    modes[fs::relative(entry.path(), folder)] = StatusOf(entry.path()).st_mode;
  }
  return modes;
}

// Runs the disabled test `name` of this suite in a process of its own, after `setup`, commands of the shell, and under
// `wrapper`, a program that runs it: its exit status.
int RunAlone(const std::string& name, const std::string& setup = "true", const std::string& wrapper = "") {
  const std::string self = fs::read_symlink("/proc/self/exe");
  return ChildProcess({"sh", "-c",
                       setup + " && exec " + wrapper +
                           " \"$0\" --gtest_also_run_disabled_tests --gtest_brief=1 --gtest_filter=OwnFiles.DISABLED_" +
                           name,
                       self})
      .Wait();
}

// Run by the next test, in a process of its own that starts under umask 000: a start that makes every file it can, a
// query, the update that brings the first pattern, one that breaks off, and a stop.
TEST_F(OwnFiles, DISABLED_RunUnderAnOpenUmask) {
  fs::remove("ptn/crcz.ptn");
  server.Publish(105, history.Full(105));
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.EnablePqlLog = 1;
  SetText(config.PqlLogPath, "pql");
  std::optional<Host> host(std::in_place, server.Url(), config);
  EXPECT_EQ(Ask(inMain), Known(inMain));
  EXPECT_TRUE(Eventually([] { return PatternVersion() == 105; })) << "without a pattern, it fetches one at once";
  server.Publish(106, Sample("package.bin"));
  server.Misbehave([](auto&, auto& reply) { reply.cutAfter = 100; });
  // Once the update that brought the first pattern has ended.
  EXPECT_TRUE(Eventually([this] { return TryUpdate(106, MakeServer(server.Url())) == ZARQ_CHK_SERVER_NETWORK_ERROR; }))
      << "which leaves a download";
  EXPECT_EQ(StatusOf("/dev/shm/ZarqPerf." + std::to_string(::getpid())).st_mode & 07777, 0644U) << "the counters";
  // The reserve lies in TempPath, which would otherwise be made first by the start.
  host.reset();
  config.DiskSizeToReserve = 1;
  host.emplace(server.Url(), config);
}

// Nobody else may write what the library makes, nor read what tells of the host's files: only the pattern is for all
// to read.
TEST_F(OwnFiles, NothingThatItMakesIsOpenToOthersWhateverTheUmask) {
  fs::remove("ptn/crcz.ptn");
  fs::remove("diagnostic.log");
  const std::map<std::string, mode_t> before = Walk(".");
  ASSERT_EQ(RunAlone("RunUnderAnOpenUmask", "umask 000"), 0);

  std::map<std::string, mode_t> made;
  for (const auto& [name, mode] : Walk(".")) {
    if (!before.contains(name)) made[name] = mode;
  }
  for (const std::string& name :
       {std::string("diagnostic.log"), std::string("cache/cache.dat"), std::string("pql/zarq.dat"),
        std::string("ptn/crcz.ptn"), std::string("tmp/ZarqReserve.tmp"), DownloadFolder() + "/patchretry.dat"}) {
    EXPECT_TRUE(made.contains(name)) << name;
  }
  EXPECT_TRUE(std::ranges::any_of(made, [](const auto& entry) { return entry.first.ends_with(".len"); }))
      << "a download";
  for (const auto& [name, mode] : made) {
    // The downloads' folder lies in a folder that others may write, and admits nobody.
    const mode_t folder = name == DownloadFolder() ? 0700 : 0755;
    const mode_t wanted = S_ISDIR(mode) ? folder : name.ends_with(".ptn") ? 0644 : 0600;
    EXPECT_EQ(mode & 07777, wanted) << name;
  }
}

// An earlier release under an open umask left the handler's own files writable by all. They are not believed, but they
// bear the library's names: the pattern is fetched anew and the cache starts afresh, each in a new file that whoever
// still holds the old one open cannot reach.
TEST_F(OwnFiles, FilesThatAnOpenUmaskOnceLeftWritableByAllAreMadeAnew) {
  {
    const Host host(server.Url());
    ASSERT_EQ(Ask(added), Known(added));
  }
  const char* const names[] = {"ptn/crcz.ptn", "cache/cache.dat"};
  std::vector<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> held;
  for (const char* name : names) {
    fs::permissions(name, fs::perms(0666));
    held.emplace_back(std::fopen(name, "a"), std::fclose);
  }
  server.Publish(105, history.Full(105));
  {
    const Host host(server.Url());
    ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
    EXPECT_EQ(Ask(added), Answer{ZARQ_QUERY_NO_LOCAL_RESULT}) << "neither the pattern nor the cache is believed";
    ZarqSetScanMode(ZARQ_SCAN_MODE_LUMO);
    EXPECT_EQ(Ask(absent), Known(absent)) << "which announces the server's pattern";
    EXPECT_TRUE(Eventually([] { return PatternVersion() == 105; })) << "the pattern is fetched anew";
    EXPECT_TRUE(PatternIs(history, 105));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(StatusOf(names[i]).st_mode & 07777, i == 0 ? 0644U : 0600U) << names[i];
    std::fputs("written by whoever held it", held[i].get());
    std::fflush(held[i].get());
    EXPECT_THAT(ReadFile(names[i]), testing::Not(testing::HasSubstr("written by whoever held it"))) << names[i];
  }
}

// Whether the handler answers the verdict of a cache file that it did not write itself, or that anybody could have
// rewritten, under a umask that lets others in and under the usual one.
class PlantedCache : public System, public testing::WithParamInterface<mode_t> {};

TEST_P(PlantedCache, IsNotBelievedAndIsLeftAlone) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to plant a file of another user";
  ::umask(GetParam());
  const fs::path cache = "cache/cache.dat";
  const Answer forged{ZARQ_OK, "forged"};
  server.SetAnswer(added, forged.bytes);
  const std::tuple<std::function<void()>, std::string, bool> cases[] = {
      {[] {}, "its own", true},
      {[&] { ASSERT_EQ(::chown(cache.c_str(), kNobody, kNobody), 0); }, "belongs to user 65534", false},
      {[&] { fs::permissions(cache, fs::perms(0666)); }, "may be written by all", false},
  };
  for (const auto& [plant, what, believed] : cases) {
    {
      const Host host(server.Url());
      ASSERT_EQ(Ask(added), forged);
    }
    EXPECT_EQ(StatusOf(cache).st_mode & 07777, 0600U) << "as the stop wrote it";
    plant();
    const std::string planted = ReadFile(cache);
    const struct stat before = StatusOf(cache);
    {
      const Host host(server.Url());
      ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL);
      EXPECT_EQ(Ask(added), believed ? forged : Answer{ZARQ_QUERY_NO_LOCAL_RESULT}) << what;
    }
    const struct stat after = StatusOf(cache);
    if (before.st_uid == kNobody) {
      EXPECT_EQ(std::tuple(ReadFile(cache), after.st_uid, after.st_mode), std::tuple(planted, kNobody, before.st_mode))
          << "neither the start nor the stop touches a file of another user";
    } else {
      EXPECT_EQ(after.st_mode & 07777, 0600U) << what << ": a file of its own is written anew";
    }
    fs::remove(cache);
  }
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, PlantedCache, testing::Values(0, 022));

// Run by the next test, in a process of its own, as settings are read once in a process: asks with the settings beside
// the executable, which may lead to roots.ini, and tells in "asked" whether the server that roots.ini names was asked.
TEST_F(OwnFiles, DISABLED_AskWithTheSettingsBesideIt) {
  ScanServer named;
  WriteFile("roots.ini", "[Default]\nURL=" + named.Url());
  {
    const Host host(server.Url());
    EXPECT_EQ(Ask(inMain), Known(inMain));
  }
  WriteFile("asked", named.Queries().empty() ? "the host's" : "the settings'");
}

// Settings beside the executable that another user planted, where others may write, would name the server whose
// verdicts the handler believes: they count as a file that cannot be read. So do settings reached through a link that
// another user made, even to a file of root's: that user would choose which. Links of the handler's user or of root
// are followed, link after link, and nothing but a file is opened.
TEST_F(OwnFiles, SettingsThatAnotherUserPlantedAreNotRead) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to plant a file of another user";
  const auto theirLink = [](const char* target, const char* name) {
    fs::create_symlink(target, name);
    ASSERT_EQ(::lchown(name, kNobody, kNobody), 0);
  };
  const std::tuple<std::function<void()>, std::string, bool> cases[] = {
      {[] { fs::copy_file("roots.ini", "ZARQHdler.ini"), std::ignore = ::chown("ZARQHdler.ini", kNobody, kNobody); },
       "another user's", false},
      {[&] { theirLink("roots.ini", "ZARQHdler.ini"); }, "another user's link to root's", false},
      {[&] { theirLink("roots.ini", "theirs"), fs::create_symlink("theirs", "ZARQHdler.ini"); },
       "root's link to another user's link to root's", false},
      {[] { fs::create_symlink("loop", "ZARQHdler.ini"), fs::create_symlink("ZARQHdler.ini", "loop"); },
       "root's links in a loop", false},
      {[] { ASSERT_EQ(::mkfifo("ZARQHdler.ini", 0644), 0); }, "a pipe", false},
      {[] { fs::create_symlink(fs::absolute("link"), "ZARQHdler.ini"), fs::create_symlink("roots.ini", "link"); },
       "root's link to root's link to root's", true},
  };
  for (const auto& [plant, what, believed] : cases) {
    WriteFile("roots.ini", "");
    plant();
    ASSERT_EQ(RunAlone("AskWithTheSettingsBesideIt"), 0) << what;
    EXPECT_EQ(ReadFile("asked"), believed ? "the settings'" : "the host's") << what;
    for (const char* name : {"ZARQHdler.ini", "roots.ini", "theirs", "loop", "link", "asked", "cache/cache.dat"}) {
      fs::remove(name);
    }
  }
  EXPECT_THAT(Log(), testing::HasSubstr("[CDefaultSetting::CDefaultSetting] Load file " +
                                        (fs::current_path() / "ZARQHdler.ini").native() + " failed. err = -3"));
}

// Folders that the settings place in one that others share may be made first by another user, or made a link. They
// stay in use, as the host chose them, but the log names them, and no reserve goes where that user chose. So does it
// name a pattern folder where others can move an older pattern into place.
TEST_F(OwnFiles, FoldersThatAnotherUserCouldChangeAreNamedInTheLog) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  fs::create_directory("shared");
  fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory("elsewhere");
  ASSERT_TRUE(AsNobody([] {
    fs::create_directory_symlink(fs::absolute("elsewhere"), "shared/tmp");
    fs::create_directory("shared/cache");
  }));
  // Root's link, whose target leads through that user's.
  fs::create_directories("elsewhere/inner/pql");
  fs::create_directory_symlink(fs::absolute("shared/tmp/inner"), "via");
  fs::permissions("ptn", fs::perms::all);
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  SetText(config.TmpPath, "shared/tmp");
  SetText(config.CachePath, "shared/cache");
  SetText(config.PqlLogPath, "via/pql");
  config.DiskSizeToReserve = 1;
  { const Host host(server.Url(), config); }
  EXPECT_FALSE(fs::exists("elsewhere/ZarqReserve.tmp"));
  EXPECT_TRUE(fs::exists("shared/cache/cache.dat")) << "still in use";
  for (const std::string line :
       {"[DiskSpaceReserve::Init] shared/tmp is made by user 65534: no disk space is reserved there",
        "[ZarqHandlerInitialize] TmpPath shared/tmp is made by user 65534, who can remove or replace what it holds",
        "[ZarqHandlerInitialize] CachePath shared/cache is made by user 65534",
        "[ZarqHandlerInitialize] PqlLogPath via/pql is made by user 65534",
        "[ZarqHandlerInitialize] PtnPath ptn may be written by others and has no sticky bit"}) {
    EXPECT_THAT(Log(), testing::HasSubstr(line));
  }
  EXPECT_THAT(Log(), testing::Not(testing::HasSubstr("[ZarqHandlerInitialize] PtnPath ptn is made")));
}

// The counters of a process of the handler's user that is gone are removed at the next start; another user's stay,
// whoever the handler is.
// The block of counters that a process would have, were it still alive.
std::string BlockOfAGoneProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return "/dev/shm/ZarqPerf." + std::to_string(child);
}

TEST_F(OwnFiles, CountersOfAnotherUserAreLeftAlone) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to plant a block of another user";
  const std::string own = BlockOfAGoneProcess();
  const std::string foreign = BlockOfAGoneProcess();
  WriteFile(own, "left");
  // The handlers of other tests clean the same folder, as root and as nobody: the block is a user's that no test runs
  // as, before it bears its name.
  constexpr uid_t kStranger = 65533;
  const std::string making = "/dev/shm/making." + std::to_string(::getpid());
  WriteFile(making, "kept");
  ASSERT_EQ(::chown(making.c_str(), kStranger, kStranger), 0);
  fs::rename(making, foreign);
  { const Host host(server.Url()); }
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(ReadFile(foreign), "kept");
  fs::remove(foreign);
}

// A pipe that another user puts under the name of a gone process's block, where every user may write, is not opened
// to be read, which would hold the start until somebody wrote to it.
TEST_F(OwnFiles, PipeUnderTheNameOfABlockHoldsNoStart) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to plant a pipe of another user";
  const std::string pipe = BlockOfAGoneProcess();
  constexpr uid_t kStranger = 65533;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(::chown(pipe.c_str(), kStranger, kStranger), 0);
  std::future<void> started = std::async(std::launch::async, [this] { const Host host(server.Url()); });
  EXPECT_TRUE(Eventually([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Lets a start that was held go on, so that the test can end.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  started.get();
  EXPECT_EQ(StatusOf(pipe).st_uid, kStranger);
  fs::remove(pipe);
}

// A process of another pid namespace that shares the folder has a number that means nothing here: its block, which it
// holds locked, stays while it lives, and goes once it is gone.
TEST_F(OwnFiles, CountersOfALiveProcessOfAnotherNamespaceStay) {
  const std::string live = BlockOfAGoneProcess();
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Locked before it bears its name, which other tests' handlers clean too.
    const std::string making = "/dev/shm/making." + std::to_string(::getpid());
    const int block = ::open(making.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    const bool held = block >= 0 && ::write(block, "live", 4) == 4 && ::fcntl(block, F_SETLK, &lock) == 0 &&
                      ::rename(making.c_str(), live.c_str()) == 0;
    std::ignore = ::write(pipe[1], &held, sizeof held);
    while (true) ::pause();
  }
  ::close(pipe[1]);
  bool held = false;
  std::ignore = ::read(pipe[0], &held, sizeof held);
  ::close(pipe[0]);
  ASSERT_TRUE(held);
  { const Host host(server.Url()); }
  EXPECT_EQ(ReadFile(live), "live");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  { const Host host(server.Url()); }
  EXPECT_FALSE(fs::exists(live));
}

// Run by the next test, in a pid namespace of its own: a start there.
TEST_F(OwnFiles, DISABLED_StartInAnotherPidNamespace) { const Host host(server.Url()); }

// A host that reads its own counters, as a tool of the administrator's in its process may, keeps them its own: a start
// in another pid namespace that shares /dev/shm, where the host's number means nothing, leaves its block.
TEST_F(OwnFiles, CountersThatTheHostReadsItselfStayItsOwn) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, for a pid namespace";
  const Host host(server.Url());
  ASSERT_EQ(ReadCounter(kPatternVersion), 102U) << "read through a descriptor of the host's own";
  fs::create_directory("elsewhere");
  ASSERT_EQ(RunAlone("StartInAnotherPidNamespace", "cd elsewhere", "unshare --pid --fork"), 0);
  EXPECT_TRUE(fs::exists("/dev/shm/ZarqPerf." + std::to_string(::getpid())));
}

}  // namespace
}  // namespace fixtures
