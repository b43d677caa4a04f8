/*
 * Checks the path of a resumed download: a partial file in "tmp" is judged by its name, age and
 * side files, then handed to the header and body callbacks, which store, drop or stop what the
 * server answers. The helpers set this up in a fixed order, since the files must exist before a
 * task looks for them. The smaller tests cover the number and failure-count files, the cleaning of
 * the folder and the queue of versions. Paths are relative, so tests share the working folder and
 * clear "tmp" where leftovers would matter. Those that hand a file to another user need the right
 * to chown, normally root.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include "fixtures/FileFaults.h"
#include "fixtures/Files.h"
#include "platform/Clock.h"
#include "update/DownloadCallbackData.h"
#include "update/PatchFailHandler.h"
#include "update/UpdateCmdQueue.h"

namespace corvane::zarq {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr int64_t kDay = 86'400;

// Plants a partial download of four bytes with both side files. By default it is a minute old, has
// ten bytes as its full length and no retries counted, so six bytes are still to come.
std::string MakeDownload(const std::string& versions, int64_t age = 60, const std::string& length = "10",
                         const std::string& retry = "0") {
  // The age goes into the name, as a Unix time. The file itself is written just now, so a case
  // that is too old can be refused only through its name.
  std::string path = "tmp/temp_" + versions + '_' + std::to_string(platform::UnixTime() - age);
  WriteFile(path, "1234");
  WriteFile(path + ".len", length);
  WriteFile(path + ".retry", retry);
  return path;
}

// From 100 to 812.
SingleFileDownloadTask MakeTask(bool startNew = false) {
  // The cases below show both limits at work: a retry count of 2 still resumes while 3 does not,
  // and a download of seven days is too old.
  return {100, 812, "tmp", {startNew, 3, 7}, std::make_shared<UpdateTmpFolderClean>("tmp", FileNames())};
}

TEST(ResumeTempFile, NameFollowsEveryRule) {
  // An empty complaint marks the one good name. It has leading zeros, which still read as decimal
  // 12, and the largest unsigned 64-bit target. The last case is 2^63 as timestamp, one more than
  // a signed 64-bit number holds.
  const std::pair<std::string, const char*> cases[] = {
      {"temp_cd_0012_18446744073709551615_3", ""},
      {"temp_bf_1_2", "field size is not follow the rule:temp_bf_1_2"},
      {"Temp_bf_1_2_3", "Prefix of file name doesn't follow the rule:Temp_bf_1_2_3, PREFIX:temp"},
      {"temp_BF_1_2_3", "file type in file name is unknown:temp_BF_1_2_3"},
      {"temp_bf_-1_2_3", "\"from\" pattern version in file name doesn't follow the rule:temp_bf_-1_2_3"},
      {"temp_bf_1_2_3.len", "timestamp in file name doesn't follow the rule:temp_bf_1_2_3.len"},
      {"temp_bf_1__3", "bad_lexical_cast when field casting"},
      {"temp_bf_1_2_9223372036854775808", "bad_lexical_cast when field casting"},
  };
  for (const auto& [name, complaint] : cases) {
    WriteFile(name, "");
    ResumeTempFile file(name);
    try {
      file.SetParams();
      // Reached only if nothing was thrown, so this fails for a bad name that was accepted. The
      // fixed values after it belong to the single good case.
      EXPECT_STREQ(complaint, "");
      EXPECT_EQ(std::tie(file.GetInfo().type, file.GetInfo().from, file.GetInfo().to),
                std::tuple(FILE_TYPE::Cd, 12, UINT64_MAX));
    } catch (const ResumeTempFileException& error) {
      EXPECT_STREQ(error.what(), complaint);
      // A refused name must leave no path behind that a caller could go on to use.
      EXPECT_EQ(file.GetPath(), "");
    }
  }
}

TEST(SideFile, HoldsOneNumberAndItsTextIsNeverAFormat) {
  // Leading blanks are skipped and reading stops after the first number. An empty file counts as
  // 0, and -1 wraps to the largest 32-bit value. No value means that loading must throw, as for
  // 2^32, one past the range.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"  77\r\n", 77}, {"12 34", 12}, {"", 0}, {"-1", UINT32_MAX}, {"4294967296", {}}, {"%s%n{0}", {}}};
  for (const auto& [content, value] : cases) {
    // The file name holds a format specifier as well, so that a name used as a format would show
    // up too.
    WriteFile("%d.retry", content);
    ResumeRetryPersistent retry("%d");
    if (value) {
      retry.Load();
      EXPECT_EQ(retry.GetValue(), value) << content;
    } else {
      EXPECT_THROW(retry.Load(), ResumeExternalConfigException) << content;
    }
  }
  EXPECT_THROW(ContentLenIntegrity("%s").Load(), ResumeExternalConfigException);

  WriteFile("huge.len", "7 ");
  // Grows the file to 1 TiB, a sparse one where the file system allows it. The blank after the 7
  // parts it from the zero bytes that follow, so loading has to stop there instead of reading on.
  fs::resize_file("huge.len", uint64_t{1} << 40);
  ContentLenIntegrity huge("huge");
  huge.Load();
  EXPECT_EQ(huge.GetValue(), 7) << "taken in whole";
  EXPECT_THAT(Log(), testing::AllOf(HasSubstr("ValueType:%s%n{0}"), HasSubstr("config file:%s.len")));
}

TEST(PatchFailures, CountSurvivesInItsFileAndStartsOverAtTheLimit) {
  // The folder does not exist yet: loading fails, and Create later has to make the folder along
  // with the file.
  PatchFailHandler first(2, "new/%s");
  EXPECT_EQ(first.Load(), ZARQ_ERR_SYSTEM);
  EXPECT_THAT(Log(), HasSubstr("can't open file:new/%s/patchretry.dat"));
  first.FailCount = 2;
  first.PtnVer = 812;
  ASSERT_EQ(first.Create(), ZARQ_OK);
  EXPECT_EQ(ReadFile(first.GetFilePath()), "2 812");

  PatchFailHandler second(2, "new/%s");
  second.Load();
  EXPECT_TRUE(second.IsExcessMaxFailCount());
  // The first call found the count of 2 at the limit of 2 and started it over, so asking again
  // right away says no. The question changes the state: ask once for each decision.
  EXPECT_FALSE(second.IsExcessMaxFailCount());
  WriteFile(second.GetFilePath(), "abc 5");
  // Text that is no number is not an error of the file. Loading answers OK and the version read
  // earlier, 812, stays.
  EXPECT_EQ(second.Load(), ZARQ_OK);
  EXPECT_EQ(second.PtnVer, 812);

  // Another user's record is neither read, nor written, nor removed.
  ASSERT_EQ(::chown(second.GetFilePath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(second.Load(), ZARQ_ERR_SYSTEM);
  EXPECT_EQ(second.Save(), ZARQ_ERR_SYSTEM);
  second.Delete();
  EXPECT_EQ(ReadFile(second.GetFilePath()), "abc 5");
  EXPECT_THROW(PatchFailHandler(2, ""), PatchFailHandlerException);
}

TEST(DownloadTask, ResumesOnlyWhatIsWorthIt) {
  // The last field says whether the download is resumed. Each is made by a function because the
  // folder is cleared before every case, and the age counts from that moment. With two downloads
  // the later timestamp wins, though the other starts at the very version that the task has.
  const std::tuple<const char*, std::function<std::string()>, bool> cases[] = {
      {"the same versions", [] { return MakeDownload("bf_100_812"); }, true},
      {"the whole pattern", [] { return MakeDownload("bf_2_812"); }, true},
      {"an older target, with a retry left", [] { return MakeDownload("bf_100_700", 60, "10", "2"); }, true},
      {"an unreadable retry count", [] { return MakeDownload("bf_100_812", 60, "10", "abc"); }, true},
      {"the newer of two", [] { return MakeDownload("bf_100_812", 90), MakeDownload("bf_90_812", 60); }, true},
      {"an older target, with none left", [] { return MakeDownload("bf_100_700", 60, "10", "3"); }, false},
      {"too old", [] { return MakeDownload("bf_100_812", 7 * kDay); }, false},
      {"no length", [] { return MakeDownload("bf_100_812", 60, "0"); }, false},
      {"more than its length", [] { return MakeDownload("bf_100_812", 60, "3"); }, false},
      {"a length past any package", [] { return MakeDownload("bf_100_812", 60, "2147483648"); }, false},
      {"an unreadable length", [] { return MakeDownload("bf_100_812", 60, "ten"); }, false},
      {"another type", [] { return MakeDownload("bd_100_812"); }, false},
      {"already applied", [] { return MakeDownload("bf_90_100"); }, false},
      {"for a pattern that is gone", [] { return MakeDownload("bf_500_812"); }, false},
  };
  for (const auto& [what, make, resumed] : cases) {
    fs::remove_all("tmp");
    // Two names that must outlast each case: one differs from the prefix in case, the other is a
    // folder with something in it.
    WriteFile("tmp/TEMP_x", "");
    WriteFile("tmp/temp_folder/that cannot be removed", "");
    const std::string path = make();
    // A task with nothing worth resuming still answers with a file: a new one of size 0 under
    // another name.
    const ResumeFilePtr file = MakeTask().GetNextFile({});
    ASSERT_TRUE(file) << what;
    EXPECT_EQ(file->GetTempFilePath() == path, resumed) << what;
    EXPECT_EQ(file->GetTempFileSize(), resumed ? 4 : 0) << what;
    const std::string name = file->GetTempFilePath().filename();
    // Whichever file was chosen, it has both side files, and the downloads that were passed over
    // are gone.
    EXPECT_THAT(ListFolder("tmp"), ElementsAre("TEMP_x", name, name + ".len", name + ".retry", "temp_folder")) << what;
  }
}

TEST(DownloadTask, CountsARetryUnlessTheConstraintExcusesIt) {
  const std::string path = MakeDownload("bf_100_700");
  // A constraint that answers false keeps the count at 0. Without one, the next call raises it to
  // 1.
  MakeTask().GetNextFile([] { return false; });
  EXPECT_EQ(ReadFile(path + ".retry"), "0");
  MakeTask().GetNextFile({});
  EXPECT_EQ(ReadFile(path + ".retry"), "1");
  // The old download still had retries left, so it is the flag alone that removes it.
  MakeTask(/*startNew=*/true).GetNextFile({});
  EXPECT_FALSE(fs::exists(path));

  // A plain file where the folder should be makes the task itself fail to build.
  fs::remove_all("tmp");
  WriteFile("tmp", "");
  EXPECT_THROW(MakeTask(), DownloadTaskException);
}

// What a link points to is neither read, nor written, nor made writable, and neither is a file of another user's, even
// one that only this user could have written: the download or its side file counts as one that cannot be opened.
TEST(DownloadTask, NeverReachesAFileThroughALinkNorBelievesAnotherUsers) {
  for (const bool foreign : {false, true}) {
    for (const std::string side : {"", ".len", ".retry"}) {
      SCOPED_TRACE(side + (foreign ? " of another user" : " as a link"));
      fs::remove_all("tmp");
      WriteFile("elsewhere", "secret");
      // Read-only, so that making it writable through the link would show in the permissions
      // checked below.
      fs::permissions("elsewhere", fs::perms::owner_read);
      const std::string path = MakeDownload("bf_100_700");  // an older target, whose retry is counted
      const std::string planted = foreign ? path + side : "elsewhere";
      if (foreign) {
        WriteFile(planted, "1");
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        // Readable by everyone, so it is the owner and not the permissions that must rule the file
        // out.
        fs::permissions(planted, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      } else {
        fs::remove(path + side);
        fs::create_symlink(fs::absolute("elsewhere"), path + side);
      }

      const ResumeFilePtr file = MakeTask().GetNextFile({});
      ASSERT_TRUE(file);
      // A retry count that cannot be opened does not stop a resume. Without the data or its length
      // there is nothing to go on with, and a new file is started.
      EXPECT_EQ(file->GetTempFilePath() == path, side == ".retry");
      EXPECT_EQ(ReadFile(planted), foreign ? "1" : "secret");
      EXPECT_EQ(fs::status(planted).permissions(), foreign ? fs::perms(0444) : fs::perms::owner_read);
      EXPECT_THAT(Log(), Not(HasSubstr("secret")));
    }
  }
}

TEST(FolderCleaning, RemovesOnlyTempFilesOfItsUserAndGoesOnPastThoseThatStay) {
  for (const char* name : {"temp_bf_1_2_3", "temp_bf_1_2_3.len", "temp_bf_1_2_3.retry", "patchretry.dat", "crcz.ptn",
                           "TEMP_x", "temp_", "temp_read-only", "temp_busy", "temp_full/x"}) {
    WriteFile(fs::path("tmp") / name, "");
  }
  fs::permissions("tmp/temp_read-only", fs::perms::owner_read);
  fs::create_directory("tmp/temp_empty");
  WriteFile("elsewhere", "");
  fs::permissions("elsewhere", fs::perms::owner_read);
  fs::create_symlink(fs::absolute("elsewhere"), "tmp/temp_link");
  WriteFile("tmp/temp_foreign", "");
  ASSERT_EQ(::chown("tmp/temp_foreign", 65534, 65534), 0);
  fs::permissions("tmp/temp_foreign", fs::perms::owner_read);
  const UpdateTmpFolderClean cleaner("tmp", {"patchretry.dat", "temp_"});

  {
    const FileFaults inUse(FileCall::Remove, "temp_busy", EBUSY);
    // Names are compared with their case: the last one protects nothing, and temp_bf_1_2_3.retry
    // is removed.
    cleaner.RemoveAllExcept({"temp_bf_1_2_3", "temp_bf_1_2_3.len", "TEMP_BF_1_2_3.retry"});
  }
  // "temp_" stays because the cleaner was built with it, temp_busy because its removal failed,
  // temp_full because it is not empty. The link went, but not its target.
  EXPECT_THAT(ListFolder("tmp"), ElementsAre("TEMP_x", "crcz.ptn", "patchretry.dat", "temp_", "temp_bf_1_2_3",
                                             "temp_bf_1_2_3.len", "temp_busy", "temp_foreign", "temp_full"));
  EXPECT_THAT(Log(), HasSubstr("[RemoveButKeepSpecificFiles]tbasic_filesystem_error= "));

  // This way knows no exceptions: even "temp_", named to the constructor, goes now.
  cleaner.ForEachFile(RemoveTemp);
  EXPECT_THAT(ListFolder("tmp"), ElementsAre("TEMP_x", "crcz.ptn", "patchretry.dat", "temp_foreign", "temp_full"));
  EXPECT_EQ(fs::status("tmp/temp_foreign").permissions(), fs::perms::owner_read) << "another user's";
  EXPECT_THAT(Log(), HasSubstr("[RemoveAll]tbasic_filesystem_error = "));
  EXPECT_EQ(fs::status("elsewhere").permissions(), fs::perms::owner_read) << "changed through a link";

  EXPECT_THROW(UpdateTmpFolderClean("missing", {}).ForEachFile(RemoveTemp), fs::filesystem_error);
}

// Four bytes of ten are on the disk.
struct Resumed {
  explicit Resumed(const std::string& versions = "bf_100_812")
      : task((fs::remove_all("tmp"), MakeDownload(versions), MakeTask())), transfer(task, task.GetNextFile({})) {}

  // What the file holds in the end, or "stopped".
  std::string Receive(const std::vector<std::string>& headers, std::string body) {
    // Copies each line, as the callback takes a mutable buffer, and ends it as libcurl delivers
    // it. An empty entry thus becomes the blank line that closes a block of headers. Any return
    // other than the size handed in makes libcurl abort.
    for (std::string line : headers) {
      line += "\r\n";
      if (HeaderHandle(line.data(), 1, line.size(), &transfer) != line.size()) return "stopped";
    }
    // With an empty body a return of 0 counts as success, so tests that pass "" see "stopped" from
    // the headers.
    if (WriteHandle(body.data(), 1, body.size(), &transfer) != body.size()) return "stopped";
    return ReadFile(transfer.GetResumeFile().GetTempFilePath());
  }

  // Must stay declared before the transfer, whose initializer uses it: members are built in this
  // order.
  SingleFileDownloadTask task;
  DownloadCallbackData transfer;
};

TEST(DownloadAnswer, IsStoredDroppedOrStoppedByItsHeaders) {
  // The last field says whether the files stay. With 4 of 10 bytes stored, a 206 has to continue
  // at byte 4 and end at 10: a length of 6 fits, 5 gives 9 and is dropped. A 200 starts over, so
  // its own length counts. A 404 lets the transfer run but stores nothing. Headers that cannot be
  // parsed stop it without costing the files.
  const std::tuple<std::vector<std::string>, const char*, bool> cases[] = {
      {{"HTTP/1.1 206 Partial", "Content-Range: bytes 4-9/10", "Content-Length: 6"}, "1234body", true},
      {{"HTTP/2 206 ", "content-range: bytes 4-9/*"}, "1234body", true},
      {{"HTTP/1.1 407 Who", "Content-Length: 1", "", "HTTP/1.1 206", "Content-Range: bytes 4-9/10"}, "1234body", true},
      {{"HTTP/1.1 206", "Content-Range: bytes 4-9/10", "", "Content-Range: bytes 0-9/11"}, "1234body", true},
      {{"HTTP/1.1 200 Okay", "Content-Length: 4"}, "body", true},
      {{"HTTP/2 200"}, "body", true},
      {{"HTTP/1.1 404 Not Found", "Content-Length: 4"}, "1234", true},
      {{"HTTP/2 206 ", "content-length: 5"}, "stopped", false},
      {{"HTTP/2 206 ", "content-range: bytes 4-10/11"}, "stopped", false},
      {{"HTTP/1.1 206", "Content-Range: bytes 0-5/10", "Content-Length: 6"}, "stopped", false},
      {{"HTTP/1.1 206", "Content-Range: bytes */10"}, "stopped", false},
      {{"HTTP/1.1 206", "Content-Length: 6", ""}, "stopped", false},
      {{"HTTP/1.1 200 OK", "Content-Length: 3"}, "stopped", false},
      {{"HTTP/1.1 200 OK", "Content-Length: 4", "Content-Length: 4"}, "body", true},
      {{"HTTP/1.1 200 OK", "Content-Length: 4", "Content-Length: 40"}, "stopped", false},
      {{"HTTP/1.1 200 OK", "Content-Length: 2147483648"}, "stopped", false},
      {{"HTTP/1.1 206", "Content-Length: six"}, "stopped", true},
      {{"HTTP/1.1 OK"}, "stopped", true},
      {{"ICY 200 OK"}, "stopped", true},
  };
  for (const auto& [headers, outcome, filesStay] : cases) {
    EXPECT_EQ(Resumed().Receive(headers, "body"), outcome) << headers.back();
    EXPECT_EQ(!fs::is_empty("tmp"), filesStay) << headers.back();
  }
  // A 200 would mean loading everything again, for version 700 when 812 is wanted.
  EXPECT_EQ(Resumed("bf_100_700").Receive({"HTTP/1.1 200 OK"}, "body"), "stopped") << "not worth starting over";
  EXPECT_EQ(Resumed("bf_2_812").Receive({"HTTP/1.1 200 OK"}, "body"), "body");

  // 4 bytes stored and 7 received make 11, one more than the length of 10.
  EXPECT_EQ(Resumed().Receive({"HTTP/1.1 206", "Content-Range: bytes 4-9/10"}, "body!!!"), "stopped") << "past .len";
  EXPECT_TRUE(fs::is_empty("tmp"));

  Resumed overgrown;
  WriteFile(overgrown.transfer.GetResumeFile().GetTempFilePath(), "123456789012");
  // 12 + (2^64 - 2) is 10 in 64 bits, just the expected length, so the sum must not be trusted
  // once it wraps.
  EXPECT_EQ(overgrown.Receive({"HTTP/1.1 206", "Content-Length: 18446744073709551614"}, "body"), "stopped")
      << "12 bytes and a length that wraps around to 10";
}

// A link that takes the download's place while it is resumed is no download: what it points to is not measured, and so
// neither fits the answer to itself nor shows its size in the log.
TEST(DownloadAnswer, NeverMeasuresAFileThroughALinkInItsPlace) {
  Resumed resumed;
  const std::string path = resumed.transfer.GetResumeFile().GetTempFilePath();
  WriteFile("elsewhere", "12345678");
  fs::remove(path);
  fs::create_symlink(fs::absolute("elsewhere"), path);
  // Measured through the link, 8 bytes and 2 more would make exactly the 10 expected.
  EXPECT_EQ(resumed.Receive({"HTTP/1.1 206", "Content-Length: 2"}, ""), "stopped");
  EXPECT_THAT(Log(), Not(HasSubstr("Resume File Size : 8")));
  EXPECT_EQ(ReadFile("elsewhere"), "12345678");
}

TEST(DownloadAnswer, BlockThatCannotBeStoredStopsTheTransfer) {
  Resumed withoutFolder;
  fs::remove_all("tmp");
  EXPECT_EQ(withoutFolder.Receive({"HTTP/1.1 206"}, "body"), "stopped");
  // The exception ends inside the callback, as a log line and a refused header, since it must not
  // pass through libcurl's C code.
  EXPECT_EQ(withoutFolder.Receive({"Content-Length: 6"}, ""), "stopped");
  EXPECT_THAT(Log(), HasSubstr("[HeaderHandle] exception:"));

  Resumed onFullDisk;
  const FileFaults faults(FileCall::Write, "temp_", ENOSPC);
  EXPECT_EQ(onFullDisk.Receive({"HTTP/1.1 206"}, "body"), "stopped");
  // libcurl itself reports just a failed write, so the cause is kept in the record.
  EXPECT_EQ(onFullDisk.transfer.GetFileError(), std::errc::no_space_on_device);

  std::string line = "HTTP/1.1 206\r\n";
  EXPECT_EQ(HeaderHandle(line.data(), 1, line.size(), nullptr), 0) << "without a record";
  EXPECT_EQ(WriteHandle(line.data(), 1, line.size(), nullptr), 0);
}

TEST(UpdateCmdQueue, OnlyTheNewestVersionWaits) {
  CUpdateCmdQueue queue;
  const auto push = [&queue](uint64_t version) { queue.Push(UpdateCmdType::UpdatePattern, version); };
  // An empty queue reads as 0 here, the value of a default command.
  const auto pop = [&queue] { return queue.Pop().value_or(UpdateCmd{}).value; };
  for (const uint64_t version : {900U, 902U, 901U, 902U}) push(version);
  // 901 comes after 902 and is dropped, and the second 902 adds nothing. The braces fix the order
  // of the two pops.
  EXPECT_THAT((std::array{pop(), pop()}), ElementsAre(902, 0));
  // Once taken, a version may be asked for again: whether it is still to be reached is the update thread's to see.
  for (const uint64_t version : {900U, 900U}) push(version);
  EXPECT_THAT((std::array{pop(), pop()}), ElementsAre(900, 0));
}

}  // namespace
}  // namespace corvane::zarq
