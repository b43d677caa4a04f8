#include <gmock/gmock.h>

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
  EXPECT_THAT(ReadFile("r/my.log"), MatchesRegex("[^\n]*line 2\r\n"));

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

TEST(Log, FileThatCannotBeOpenedDropsTheLines) {
  EXPECT_FALSE(Configure("LogEnable=1\nLogFilePath=missing/folder.log\n"));
  ZARQ_LOG(Info, "nowhere");
  EXPECT_EQ(fixtures::Log(), "");
}

}  // namespace
}  // namespace corvane::log
