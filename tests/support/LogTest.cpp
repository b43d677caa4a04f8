#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fixtures/Files.h"
#include "support/Log.h"

namespace corvane::log {
namespace {

using fixtures::ListFolder;
using fixtures::ReadFile;
using testing::ElementsAre;
using testing::EndsWith;
using testing::MatchesRegex;

bool Configure(const std::string& keys) {
  fixtures::WriteFile("log.ini", "[CVCOMMONLOGGING]\n" + keys);
  return g_LogFile->Init();
}

TEST(Log, WritesOneLineInTheFixedFormToFileAndStandardOutput) {
  ASSERT_TRUE(Configure("LogEnable=on\nLogEnableStdOutput=Yes\n"));
  testing::internal::CaptureStdout();
  g_LogFile->Write(LogOutput::Default, LogSeverity::Warn, "a/b/unit.cpp", 7, "{1} {0}", "100%s", 5);
  g_LogFile->Write(LogOutput::StandardOutput, LogSeverity{7}, "unit.cpp", 8, "not for the file");
  CvcLogger().ErrorW(u"wide.cpp", 9, u"ä %s %llu", "%n", UINT64_MAX);
  const std::string printed = testing::internal::GetCapturedStdout();

  const std::string start = R"([0-9/]{10} [0-9:]{8} [+-][0-9]{4} \[[0-9]{5,}\] )";
  EXPECT_THAT(fixtures::Log(), MatchesRegex(start + "\\[ WARN\\] \\[unit.cpp {17}\\(  7\\)\\]\t5 100%s\r\n" + start +
                                            "\\[ERROR\\] \\[wide.cpp {17}\\(  9\\)\\]\tä %n 18446744073709551615\r\n"));
  EXPECT_THAT(printed, MatchesRegex(".*\\(007\\)\\]\t5 100%s\n.*\\[UNKNOWN\\].*not for the file\n.*"));
}

TEST(Log, SwitchedOffEvaluatesNoArgument) {
  for (const char* keys : {"", "LogEnable=maybe", "\xFF\xFE[[=\n=\n"}) {
    Configure(keys);
    int evaluated = 0;
    ZARQ_LOG(Fatal, "{0}", ++evaluated);
    ZARQ_LOGF_TO(CvcLogger(), Fatal, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
  }
  EXPECT_EQ(fixtures::Log(), "");
}

// A log.ini that another user planted beside the executable would have the log rotate away and refill any file that
// the handler may write; one of the handler's user or of root is its deployer's, whatever its mode.
TEST(Log, SettingsOfAnotherUserAreNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant a file of another user";
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  fixtures::WriteFile("theirs.ini", "[CVCOMMONLOGGING]\nLogEnable=1\nLogFileSize=0\nLogFilePath=victim\n");
  ASSERT_EQ(::chown("theirs.ini", kNobody, kNobody), 0);
  const std::tuple<std::function<void()>, std::string, bool> cases[] = {
      {[] { fs::copy_file("theirs.ini", "log.ini"), fs::permissions("log.ini", fs::perms(0666)); },
       "root's, open to all", true},
      {[] { fs::copy_file("theirs.ini", "log.ini"), std::ignore = ::chown("log.ini", kNobody, kNobody); },
       "another user's", false},
      {[] { fs::create_symlink("theirs.ini", "log.ini"); }, "a link to another user's", false},
  };
  for (const auto& [plant, what, believed] : cases) {
    fixtures::WriteFile("victim", "precious");
    fs::permissions("victim", fs::perms(0600));
    fs::remove("log.ini");
    plant();
    g_LogFile->Init();
    ZARQ_LOG(Info, "line");
    ZARQ_LOG(Info, "line");
    EXPECT_EQ(fs::exists("victim_1"), believed) << what;
    EXPECT_EQ(ReadFile("victim") == "precious", !believed) << what;
    for (const char* name : {"victim", "victim_1", "victim_2"}) fs::remove(name);
  }
}

TEST(Log, RotatesByTheFileNamesOwnExtension) {
  for (const std::string extension : {".log", ""}) {
    const std::string folder = "logs.d" + extension;
    std::filesystem::create_directory(folder);
    Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=2\nLogFilePath=" + folder + "/my" + extension);
    for (int line = 1; line <= 4; ++line) ZARQ_LOG(Info, "line {0}", line);

    EXPECT_THAT(ListFolder(folder), ElementsAre("my" + extension, "my_1" + extension, "my_2" + extension));
    EXPECT_THAT(ReadFile(folder + "/my" + extension), EndsWith("line 4\r\n"));
    EXPECT_THAT(ReadFile(folder + "/my_2" + extension), EndsWith("line 2\r\n"));
  }
}

TEST(Log, CopyThatCannotMoveStopsTheRotationButNotTheLog) {
  std::filesystem::create_directories("r/my_3.log/occupied");
  fixtures::WriteFile("r/my_2.log", "two");
  Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=3\nLogFilePath=r/my.log");
  ZARQ_LOG(Info, "line 1");
  ZARQ_LOG(Info, "line 2");
  EXPECT_THAT(ListFolder("r"), ElementsAre("my.log", "my_2.log", "my_3.log"));
  EXPECT_EQ(ReadFile("r/my_2.log"), "two");
  EXPECT_THAT(ReadFile("r/my.log"), MatchesRegex("[^\n]*line 1\r\n[^\n]*line 2\r\n")) << "it keeps what it holds";
  // Until it has grown by a MiB, which it may hold at least while it cannot rotate.
  const std::string filler(200, 'x');
  for (int line = 0; line < 6000; ++line) ZARQ_LOG(Info, "{0}", filler);
  const uintmax_t held = std::filesystem::file_size("r/my.log");
  EXPECT_GE(held, 1 << 20);
  EXPECT_LT(held, (1 << 20) + 400);

  Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=-1\nLogFilePath=r/my.log");
  ZARQ_LOG(Info, "line 3");
  EXPECT_THAT(ListFolder("r"), ElementsAre("my.log", "my_2.log", "my_3.log"));
  EXPECT_THAT(ReadFile("r/my.log"), MatchesRegex("[^\n]*line 3\r\n"));
}

TEST(Log, CountOfCopiesBeyondReachMovesThoseThatExist) {
  std::filesystem::create_directory("big");
  fixtures::WriteFile("big/my_7.log", "seven");
  fixtures::WriteFile("big/my_07.log", "not a copy");
  Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=2147483647\nLogFilePath=big/my.log");
  ZARQ_LOG(Info, "line 1");
  EXPECT_THAT(ListFolder("big"), ElementsAre("my.log", "my_07.log", "my_1.log", "my_8.log"));
  EXPECT_EQ(ReadFile("big/my_8.log"), "seven");
  EXPECT_THAT(ReadFile("big/my.log"), EndsWith("line 1\r\n"));
}

TEST(Log, LimitOf4096MiBDoesNotWrapAndLongMessagesAreCut) {
  Configure("LogEnable=1\nLogFileSize=4096\n");
  ZARQ_LOG(Info, "first");
  ZARQ_LOG(Info, "{0}", std::string(60'000, 'x'));
  EXPECT_FALSE(std::filesystem::exists("diagnostic_1.log"));
  EXPECT_TRUE(fixtures::Log().ends_with('\t' + std::string(49'151, 'x') + "\r\n"));
}

// The log, as the library opens it at load, and its copies, as they are moved on.
TEST(Log, NeverWritesNorChangesAFileThroughALink) {
  namespace fs = std::filesystem;
  fixtures::WriteFile("elsewhere", "precious");
  fs::permissions("elsewhere", fs::perms::owner_read);
  const auto unchanged = [] {
    return ReadFile("elsewhere") == "precious" && fs::status("elsewhere").permissions() == fs::perms::owner_read;
  };

  fs::remove("diagnostic.log");
  fs::create_symlink(fs::absolute("elsewhere"), "diagnostic.log");
  for (const std::string enable : {"0", "1"}) {
    EXPECT_FALSE(Configure("LogEnable=" + enable));
    ZARQ_LOG(Info, "nowhere");
    EXPECT_TRUE(unchanged()) << enable;
  }

  fs::create_directory("r");
  fs::create_symlink(fs::absolute("elsewhere"), "r/my_1.log");
  ASSERT_TRUE(Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=3\nLogFilePath=r/my.log"));
  ZARQ_LOG(Info, "line 1");
  ZARQ_LOG(Info, "line 2");
  EXPECT_TRUE(fs::is_symlink("r/my_3.log"));
  EXPECT_THAT(ReadFile("r/my_1.log"), EndsWith("line 1\r\n"));
  EXPECT_TRUE(unchanged());
}

// Another user may plant a log, or a copy of one, in a folder that all may write, such as the host's current one. The
// library neither writes into it nor moves it, nor moves a copy of its own over it; a pipe never holds up the open.
TEST(Log, LeavesFilesOfOtherUsersAndPipesAlone) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant a file of another user";
  const auto foreign = [](const fs::path& path) {
    fixtures::WriteFile(path, "planted");
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    fs::permissions(path, fs::perms(0444));  // which the log would make writable, were it its own
  };
  const std::tuple<std::function<void()>, std::vector<std::string>, std::string> cases[] = {
      {[] { ASSERT_EQ(::mkfifo("r/my.log", 0666), 0); }, {"my.log"}, "the log is a pipe"},
      {[&] { foreign("r/my.log"); }, {"my.log"}, "the log is another user's"},
      {[&] { foreign("r/my_1.log"); }, {"my.log", "my_1.log"}, "a copy is another user's"},
      {[&] { fixtures::WriteFile("r/my_1.log", "own"), foreign("r/my_2.log"); },
       {"my.log", "my_1.log", "my_2.log"},
       "the copy above its own is another user's"},
  };
  for (const auto& [plant, names, what] : cases) {
    fs::remove_all("r");
    fs::create_directory("r");
    plant();
    // A reader of the pipe, so that an open to write it would succeed and then block the writer once the pipe is full.
    const int reader = what.ends_with("pipe") ? ::open("r/my.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const bool opened = Configure("LogEnable=1\nLogFileSize=0\nLogFileRotateNum=3\nLogFilePath=r/my.log");
    for (int line = 1; line <= 3; ++line) ZARQ_LOG(Info, "line {0}", line);

    EXPECT_EQ(ListFolder("r"), std::set<std::string>(names.begin(), names.end())) << what;
    for (const std::string& name : names) {
      struct stat status {};
      ::lstat(("r/" + name).c_str(), &status);
      if (status.st_uid != kNobody) continue;
      EXPECT_EQ(std::pair(ReadFile("r/" + name), status.st_mode & 07777), std::pair(std::string("planted"), 0444U))
          << what << ": " << name;
    }
    if (what.starts_with("the log")) {
      EXPECT_FALSE(opened) << what;
    } else {
      // A copy that cannot be moved blocks the rotation, which would otherwise empty the log at each line.
      EXPECT_THAT(ReadFile("r/my.log"), MatchesRegex("[^\n]*line 1\r\n[^\n]*line 2\r\n[^\n]*line 3\r\n"))
          << what << ": its own log goes on, and keeps what it holds";
    }
    if (reader >= 0) {
      std::array<char, 16> written{};
      EXPECT_EQ(::read(reader, written.data(), written.size()), 0) << "nothing came, and no writer holds the pipe";
      ::close(reader);
    }
  }
}

TEST(Log, FileThatCannotBeOpenedDropsTheLines) {
  EXPECT_FALSE(Configure("LogEnable=1\nLogFilePath=missing/folder.log\n"));
  ZARQ_LOG(Info, "nowhere");
  EXPECT_EQ(fixtures::Log(), "");
}

}  // namespace
}  // namespace corvane::log
