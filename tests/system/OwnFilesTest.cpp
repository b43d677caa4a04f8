#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "System.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;
using testing::Pair;
using testing::UnorderedElementsAreArray;

constexpr uid_t kNobody = 65534;

bool IsRoot() { return ::geteuid() == 0; }

[[maybe_unused]] struct stat StatusOf(const fs::path& path) {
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
TEST(OwnFiles, PatternThatTheHandlerCannotWriteIsLoadedReadOnly) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { fs::permissions("ptn", fs::perms(0555)); }, "the pattern folder is read-only"},
      {[] { ASSERT_EQ(::chown("ptn/crcz.ptn", 0, 0), 0); }, "the pattern is root's"},
      {[] { ASSERT_EQ(::chown("ptn/crcz.ptn", 0, 0) + ::chown("ptn", 0, 0), 0); }, "the pattern and its folder are root's"},
  };
  for (const auto& [prepare, what] : cases) {
    fs::remove_all("nobody");
    WriteFile("nobody/ptn/crcz.ptn", Sample("crcz.ptn"));
    for (const fs::path path : {"nobody", "nobody/ptn", "nobody/ptn/crcz.ptn"}) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    fs::current_path("nobody");
    prepare();
    EXPECT_TRUE(AsNobody([] {
      const History history = SampleHistory();
      ScanServer server;
      server.Publish(102, history.Full(105));
      const Host host(server.Url());
      EXPECT_TRUE(PatternIs(history, 102));
      EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_ERR_SYSTEM);
      EXPECT_TRUE(PatternIs(history, 102));
    })) << what;
    EXPECT_EQ(ReadFile("ptn/crcz.ptn"), Sample("crcz.ptn")) << what;
    fs::current_path("..");
    fs::permissions("nobody/ptn", fs::perms(0755));
  }
}

}  // namespace
}  // namespace fixtures
