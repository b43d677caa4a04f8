#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/Files.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/RuntimeFolder.h"
#include "platform/Thread.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Event, AutoResetIsConsumedAndManualResetIsNot) {
  Event once(Event::kAutoReset);
  Event lasting(Event::kManualReset);
  EXPECT_EQ(Event::WaitAny({&lasting, &once}, 1ms), nullptr);

  once.Set();
  lasting.Set();
  EXPECT_EQ(Event::WaitAny({&lasting, &once}), &lasting);
  EXPECT_EQ(Event::WaitAny({&once, &lasting}), &once) << "the wait that it lost must not have consumed it";
  EXPECT_EQ(Event::WaitAny({&once, &lasting}), &lasting);
  lasting.Reset();
  EXPECT_FALSE(lasting.Wait(0ms));
}

TEST(Event, NoSignalIsLostOrDoubledAmongWaitersThatTimeOut) {
  Event token(Event::kAutoReset);
  Event stop(Event::kManualReset);
  int passes = 0;  // Guarded by the token alone.
  std::vector<Thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, timeout = Milliseconds(i % 2)] {
      while (!stop.IsSet()) {
        if (Event::WaitAny({&stop, &token}, timeout) != &token) continue;
        (++passes == 20'000 ? stop : token).Set();
      }
    });
  }
  token.Set();
  for (Thread& thread : threads) thread.Join();
  EXPECT_EQ(passes, 20'000);
}

TEST(Thread, RunsBelowNormalWithoutTheHostsSignalsAndCanBeGivenUp) {
  Event go(Event::kManualReset);
  sigset_t blocked;
  int niceness = 0;
  Thread thread(
      [&] {
        go.Wait();
        ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        niceness = ::getpriority(PRIO_PROCESS, CurrentThreadId());
        throw std::runtime_error("ends only the thread");
      },
      Thread::Priority::BelowNormal);
  EXPECT_FALSE(thread.Join(1ms));
  go.Set();
  ASSERT_TRUE(thread.Join());
  EXPECT_TRUE(::sigismember(&blocked, SIGINT) && ::sigismember(&blocked, SIGPIPE) && !::sigismember(&blocked, SIGSEGV));
  EXPECT_GE(niceness, std::min(::getpriority(PRIO_PROCESS, CurrentThreadId()) + 1, 19));
}

TEST(File, SharingConflictFailsBeforeAnythingIsTruncated) {
  fixtures::WriteFile("file", "precious");
  File first;
  ASSERT_FALSE(first.Open("file", Access::ReadWrite, Creation::OpenExisting, Sharing::Read));
  EXPECT_TRUE(File().Open("file", Access::ReadWrite, Creation::CreateAlways, Sharing::Read));
  EXPECT_EQ(ReadWholeFile("file"), "precious");

  first.Close();
  ASSERT_FALSE(first.Open("file", Access::Read, Creation::OpenExisting, Sharing::Read));
  EXPECT_FALSE(File().Open("file", Access::Read, Creation::OpenExisting, Sharing::Read));
  EXPECT_TRUE(File().Open("file", Access::Read, Creation::OpenExisting, Sharing::None));
}

// Whatever the open would do to a file, it does nothing through a link, and only the host's own files are followed.
TEST(File, NeverReachesAFileThroughALink) {
  fixtures::WriteFile("target", "precious");
  std::filesystem::permissions("target", std::filesystem::perms::owner_read);
  std::filesystem::create_symlink(std::filesystem::absolute("target"), "link");
  const auto unchanged = [] {
    return fixtures::ReadFile("target") == "precious" &&
           std::filesystem::status("target").permissions() == std::filesystem::perms::owner_read;
  };

  for (const Access access : {Access::Read, Access::ReadWrite, Access::Append}) {
    for (const Creation creation :
         {Creation::OpenExisting, Creation::OpenAlways, Creation::CreateAlways, Creation::CreateNew}) {
      File file;
      EXPECT_TRUE(file.Open("link", access, creation)) << int(access) << ' ' << int(creation);
      EXPECT_FALSE(file.IsOpen());
    }
  }
  EXPECT_EQ(AddOwnerWrite("link"), std::errc::too_many_symbolic_link_levels);
  uint64_t size = 0;
  EXPECT_EQ(SizeOf("link", size), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(SizeOf("target", size));
  EXPECT_EQ(size, 8);
  EXPECT_FALSE(ReadWholeFile("link"));
  EXPECT_TRUE(CopyFile("target", "link", Creation::CreateAlways));
  EXPECT_TRUE(CopyFile("link", "copy", Creation::CreateAlways));
  EXPECT_TRUE(unchanged());

  EXPECT_EQ(ReadWholeFile("link", Links::Follow), "precious");
  EXPECT_FALSE(CopyFile("link", "copy", Creation::CreateAlways, Links::Follow));
  EXPECT_EQ(fixtures::ReadFile("copy"), "precious");
  EXPECT_FALSE(AddOwnerWrite("target"));
  EXPECT_EQ(std::filesystem::status("target").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file that another user planted, or that anybody may change, is neither believed nor touched; what the library
// creates has its own mode whatever the umask, and what exists keeps the mode that it was given.
TEST(File, BelievesOnlyRegularFilesOfItsOwnAndCreatesThemPrivate) {
  namespace fs = std::filesystem;
  const mode_t umask = ::umask(0);
  File created;
  ASSERT_FALSE(created.Open("new", Access::ReadWrite, Creation::OpenAlways));
  ASSERT_FALSE(File().Open("readable", Access::ReadWrite, Creation::CreateAlways, Sharing::All, File::kReadableByAll));
  ASSERT_FALSE(CopyFile("new", "copy", Creation::CreateNew));
  ::umask(umask);
  EXPECT_EQ(fs::status("new").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status("readable").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status("copy").permissions(), fs::perms(0600));

  fixtures::WriteFile("groups", "kept");
  fs::permissions("groups", fs::perms(0664));
  EXPECT_FALSE(File().Open("groups", Access::ReadWrite, Creation::OpenAlways)) << "the administrator's choice";
  EXPECT_EQ(fs::status("groups").permissions(), fs::perms(0664));

  fixtures::WriteFile("foreign", "planted");
  ASSERT_EQ(::chown("foreign", 65534, 65534), 0);
  fixtures::WriteFile("foreign and open", "planted");
  ASSERT_EQ(::chown("foreign and open", 65534, 65534), 0);
  fs::permissions("foreign and open", fs::perms(0666));
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (const char* name : {"foreign", "foreign and open", "fifo"}) {
    for (const Access access : {Access::Read, Access::ReadWrite, Access::Append}) {
      File file;
      // Nobody reads a pipe that is opened only to write, and its open says so first.
      const std::error_code error = file.Open(name, access, Creation::CreateAlways);
      EXPECT_TRUE(error == std::errc::operation_not_permitted || (error == std::errc::no_such_device_or_address))
          << name << ' ' << int(access) << ' ' << error.message();
      EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_FALSE(ReadWholeFile(name)) << name;
  }
  EXPECT_EQ(fixtures::ReadFile("foreign"), "planted");
  EXPECT_EQ(fixtures::ReadFile("foreign and open"), "planted");

  // One of its own that everybody may write, as an open umask made them once, is not believed either; but where the
  // open may create the file, a fresh one takes the name, and whoever held the old one open writes only to that.
  for (const Creation creation : {Creation::OpenExisting, Creation::OpenAlways, Creation::CreateAlways}) {
    fixtures::WriteFile("everybodys", "planted");
    fs::permissions("everybodys", fs::perms(0666));
    std::ofstream held("everybodys", std::ios::app);
    File file;
    const std::error_code error = file.Open("everybodys", Access::ReadWrite, creation);
    if (creation == Creation::OpenExisting) {
      EXPECT_EQ(error, std::errc::operation_not_permitted);
      EXPECT_EQ(fixtures::ReadFile("everybodys"), "planted");
      continue;
    }
    ASSERT_FALSE(error) << int(creation);
    EXPECT_EQ(fs::status("everybodys").permissions(), fs::perms(0600));
    EXPECT_TRUE(held << "more" << std::flush);
    EXPECT_EQ(fixtures::ReadFile("everybodys"), "") << int(creation);
    fs::remove("everybodys");
  }
}

// However the fork meets the threads that open and close files, the child finds no file of theirs open: only inert
// descriptors in place of those that were.
TEST(File, ForkedChildKeepsNoneOpenWhileOthersOpenAndClose) {
  fixtures::WriteFile("kept", "");
  std::atomic<bool> stop = false;
  std::vector<Thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop] {
      while (!stop) File().Open("kept", Access::ReadWrite, Creation::OpenExisting, Sharing::None);
    });
  }
  int kept = 0;
  for (int fork = 0; fork < 300 && kept == 0; ++fork) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Only what is safe in the child of a process of several threads.
      std::array<char, 4096> target{};
      for (int descriptor = 3; descriptor < 1024; ++descriptor) {
        const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (length > 0 && std::string_view(target.data(), static_cast<size_t>(length)).ends_with("/kept")) _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    kept += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  stop = true;
  for (Thread& thread : threads) thread.Join();
  EXPECT_EQ(kept, 0);
}

// How a child forked while other threads open and close a file ended, or how its fork did: the exit of the process
// that hosts them.
enum class Forked : int { Whole, KeptTheFile, Broke, Hung, ChildHung, Refused };
constexpr std::array kForkedNames{"whole",       "a child kept the file", "a child broke",
                                  "a fork hung", "a child hung",          "refused"};

// A fork from a signal handler, or from another thread while one runs, takes far less: only a hang reaches it.
constexpr int kHangMilliseconds = 30'000;

// Set before the host's threads start; the handler reads them.
struct stat g_kept {};
int g_forkedChildren = -1;

// Ends the calling process at once, as _exit does, but through a call that the compiler does not know to end it: the
// address sanitizer prepares for such a call with memory of its own, which a child forked from a process of several
// threads may find held for good.
void End(Forked outcome) { ::syscall(SYS_exit_group, static_cast<int>(outcome)); }

[[noreturn]] void Leave(Forked outcome) {
  End(outcome);
  __builtin_unreachable();
}

// Ends a forked child with only what is safe in a signal handler: failed when any descriptor still reaches the file.
void EndUnlessFreeOfKept() {
  for (int descriptor = 3; descriptor < 1024; ++descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && status.st_dev == g_kept.st_dev && status.st_ino == g_kept.st_ino) {
      End(Forked::KeptTheFile);
    }
  }
  End(Forked::Whole);
}

void ForkFromHandler(int /*signal*/) {
  const int error = errno;
  const pid_t child = ::fork();
  if (child == 0) EndUnlessFreeOfKept();
  if (::write(g_forkedChildren, &child, sizeof child) != sizeof child) End(Forked::Refused);
  errno = error;
}

// Whether `descriptor` is readable within the bound.
bool ReadableInTime(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  return ::poll(&ready, 1, kHangMilliseconds) == 1;
}

// Ends `child`, killed when it does not end by itself within the bound.
Forked Reap(pid_t child) {
  if (child < 0) return Forked::Refused;
  const int ending = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const bool ended = ending >= 0 && ReadableInTime(ending);
  if (!ended) ::kill(child, SIGKILL);
  ::close(ending);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return Forked::ChildHung;
  return WIFEXITED(status) ? static_cast<Forked>(WEXITSTATUS(status)) : Forked::Broke;
}

// A host whose threads open and close the file while a signal whose handler forks reaches one after another of them,
// and another thread forks as well. It runs in a process of its own, whose exit tells how its forks ended: one that
// hangs ends it.
[[noreturn]] void HostForksFromHandlersOfThreadsThatOpenAndClose() {
  constexpr size_t kOpeners = 4;
  constexpr size_t kRounds = 2'000;
  const Path kept = "kept";
  std::array<int, 2> forked{};
  std::array<int, 2> finished{};
  if (::stat("kept", &g_kept) != 0 || ::pipe2(forked.data(), O_CLOEXEC) != 0 ||
      ::pipe2(finished.data(), O_CLOEXEC) != 0) {
    Leave(Forked::Refused);
  }
  g_forkedChildren = forked[1];
  struct sigaction action {};
  action.sa_handler = ForkFromHandler;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);

  std::atomic<bool> stop = false;
  std::atomic<Forked> forkerFound = Forked::Whole;
  const auto finish = [&] { (void)!::write(finished[1], "", 1); };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&] {
      while (!stop) File().Open(kept, Access::ReadWrite, Creation::OpenExisting);
      finish();
    });
  }
  threads.emplace_back([&] {
    while (!stop && forkerFound == Forked::Whole) {
      const pid_t child = ::fork();
      if (child == 0) EndUnlessFreeOfKept();
      forkerFound = Reap(child);
    }
    finish();
  });

  for (size_t round = 0; round < kRounds && forkerFound == Forked::Whole; ++round) {
    ::pthread_kill(threads[round % kOpeners].native_handle(), SIGUSR1);
    pid_t child = -1;
    if (!ReadableInTime(forked[0]) || ::read(forked[0], &child, sizeof child) != sizeof child) Leave(Forked::Hung);
    if (const Forked found = Reap(child); found != Forked::Whole) Leave(found);
  }
  stop = true;
  for (size_t ended = 0; ended < threads.size(); ++ended) {
    char byte = 0;
    if (!ReadableInTime(finished[0]) || ::read(finished[0], &byte, 1) != 1) Leave(Forked::Hung);
  }
  for (std::thread& thread : threads) thread.join();
  Leave(forkerFound);
}

// A host may fork from a signal handler, whatever its thread is doing in the library, also while another of its
// threads forks: no fork hangs, and each child finds only inert descriptors in place of the library's.
TEST(File, ForkFromASignalHandlerNeitherHangsNorLeavesTheChildAFile) {
  fixtures::WriteFile("kept", "");
  const pid_t host = ::fork();
  if (host == 0) HostForksFromHandlersOfThreadsThatOpenAndClose();
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(static_cast<Forked>(WEXITSTATUS(status)), Forked::Whole) << kForkedNames.at(WEXITSTATUS(status));
}

// Registered before the library's first descriptor registers its own handlers of a fork, it runs after them, while
// the library holds the fork: the host's signal then reaches the very thread that forks.
std::atomic<bool> g_signalOwnFork = false;
void SignalOwnFork() {
  if (g_signalOwnFork.exchange(false)) ::pthread_kill(::pthread_self(), SIGUSR1);
}

// A host whose handler forks on the thread that is forking already: that fork takes place once the first is over.
[[noreturn]] void HostForksFromAHandlerOfItsOwnFork() {
  std::array<int, 2> forked{};
  if (::pthread_atfork(SignalOwnFork, nullptr, nullptr) != 0 || ::stat("kept", &g_kept) != 0 ||
      ::pipe2(forked.data(), O_CLOEXEC) != 0 || File().Open("kept", Access::Read, Creation::OpenExisting)) {
    Leave(Forked::Refused);
  }
  g_forkedChildren = forked[1];
  struct sigaction action {};
  action.sa_handler = ForkFromHandler;
  ::sigaction(SIGUSR1, &action, nullptr);
  g_signalOwnFork = true;
  const pid_t first = ::fork();
  if (first == 0) EndUnlessFreeOfKept();
  pid_t second = -1;
  if (!ReadableInTime(forked[0]) || ::read(forked[0], &second, sizeof second) != sizeof second) Leave(Forked::Hung);
  const Forked found = Reap(first);
  Leave(found != Forked::Whole ? found : Reap(second));
}

TEST(File, ForkFromASignalHandlerDuringAForkOfTheSameThreadWaitsForItsEnd) {
  fixtures::WriteFile("kept", "");
  const pid_t host = ::fork();
  if (host == 0) HostForksFromAHandlerOfItsOwnFork();
  EXPECT_EQ(Reap(host), Forked::Whole);
}

// A second copy of the library in the same process is refused as another process would be.
TEST(NameLock, HasOneHolderAtATimeWithinAProcessToo) {
  NameLock first;
  NameLock second;
  std::string reason;
  ASSERT_FALSE(first.Claim("name", reason));
  EXPECT_EQ(second.Claim("name", reason), std::errc::operation_would_block);
  EXPECT_EQ(reason, (RuntimeFolderPath() / "name").native() + " is held by another handler of this user");
  first.Release();
  EXPECT_FALSE(second.Claim("name", reason));
}

// A lock file that others could have opened may be held in their processes: a fresh private one takes its place, and
// only one handler of this user at a time makes the change.
TEST(NameLock, LockFileThatOthersCouldOpenIsReplacedByAPrivateOne) {
  namespace fs = std::filesystem;
  RuntimeFolder folder;
  ASSERT_FALSE(folder.Open());
  const fs::path lock = RuntimeFolderPath() / "name";
  const fs::path spare = RuntimeFolderPath() / "name.new";
  const auto openAndHold = [](const fs::path& path) {
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    return held;
  };
  const std::pair<fs::perms, uid_t> cases[] = {
      {fs::perms(0644), ::geteuid()}, {fs::perms(0660), ::geteuid()}, {fs::perms(0600), 65534}};
  for (const auto& [mode, owner] : cases) {
    if (owner != ::geteuid() && ::geteuid() != 0) continue;
    fixtures::WriteFile(lock, "");
    fs::permissions(lock, mode);
    ASSERT_EQ(::chown(lock.c_str(), owner, owner), 0);
    const int other = openAndHold(lock);
    NameLock first;
    std::string reason;
    EXPECT_FALSE(first.Claim("name", reason)) << reason;
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    NameLock second;
    EXPECT_EQ(second.Claim("name", reason), std::errc::operation_would_block) << "the fresh file is held";
    ::close(other);
    fs::remove(lock);
  }

  for (const fs::path& file : {lock, spare}) fixtures::WriteFile(file, "");
  fs::permissions(lock, fs::perms(0644));
  fs::permissions(spare, fs::perms(0600));
  const int replacing = openAndHold(spare);
  NameLock late;
  std::string reason;
  EXPECT_EQ(late.Claim("name", reason), std::errc::operation_would_block) << "another is replacing it";
  EXPECT_EQ(reason, lock.native() + " is held by another handler of this user");
  ::close(replacing);
  EXPECT_FALSE(late.Claim("name", reason));
}

// Where a user other than root keeps its names: the first folder of its own that nobody else may write.
TEST(RuntimeFolder, IsAFolderThatOnlyItsUserCanChange) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  constexpr uid_t kUser = 65534;
  const fs::path own = fs::absolute("own");
  const fs::path shared = fs::absolute("shared");
  const fs::path users = "/run/user/65534";
  fs::permissions(".", fs::perms(0755));
  for (const fs::path& folder : {own, shared, fs::path("/run/user"), users}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  fs::permissions(own, fs::perms(0700));
  fs::permissions(shared, fs::perms(0777));
  fs::create_directory_symlink(own, "link");
  fs::create_directory("roots");
  const std::tuple<const char*, fs::perms, fs::path> cases[] = {
      {"own", fs::perms(0700), own / "zarq"},    {"shared", fs::perms(0700), users / "zarq"},
      {"link", fs::perms(0700), users / "zarq"}, {"roots", fs::perms(0700), users / "zarq"},
      {"", fs::perms(0700), users / "zarq"},     {"", fs::perms(0770), "/tmp/zarq-65534"},
  };
  for (const auto& [runtime, usersMode, expected] : cases) {
    ::setenv("XDG_RUNTIME_DIR", *runtime != 0 ? fs::absolute(runtime).c_str() : "relative", 1);
    fs::permissions(users, usersMode);
    // The system call, unlike the C library's function, changes this thread alone.
    const fs::path chosen = std::async(std::launch::async, [] {
                              return ::syscall(SYS_setresuid, -1, kUser, -1) == 0 ? RuntimeFolderPath() : fs::path();
                            }).get();
    EXPECT_EQ(chosen, expected) << runtime;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The folder for files of this user's own in a temporary folder that anybody may write: whatever another user left in
// its place first is not taken for it.
TEST(Process, PrivateTempFolderIsNoneThatAnotherUserCouldHavePlanted) {
  namespace fs = std::filesystem;
  fs::create_directory("shared");
  fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
  ::setenv("TMPDIR", fs::absolute("shared").c_str(), 1);
  const fs::path place = fs::absolute("shared") / ("zarq-" + std::to_string(::geteuid()));
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid() + 1;

  fs::create_directory("theirs");
  fs::create_symlink(fs::absolute("theirs"), place);
  EXPECT_FALSE(PrivateTempFolder()) << "a link";
  fs::remove(place);
  for (const fs::perms mode : {fs::perms::owner_all | fs::perms::group_write, fs::perms::all}) {
    fs::create_directory(place);
    fs::permissions(place, mode);
    EXPECT_FALSE(PrivateTempFolder()) << "writable by others";
    fs::remove(place);
  }
  if (::geteuid() == 0) {
    fs::create_directory(place);
    fs::permissions(place, fs::perms::owner_all);
    ASSERT_EQ(::chown(place.c_str(), other, other), 0);
    EXPECT_FALSE(PrivateTempFolder()) << "of another user";
    fs::remove(place);
  }

  EXPECT_EQ(PrivateTempFolder(), place);
  EXPECT_EQ(fs::status(place).permissions(), fs::perms::owner_all);
  ::unsetenv("TMPDIR");
}

// A folder of this user's own in one that anybody may write: whatever another user left in its place, or could still
// change, is neither taken for it nor changed, and the folder used instead is found again.
TEST(OwnFolder, IsNoneThatAnotherCouldChangeAndIsFoundAgain) {
  namespace fs = std::filesystem;
  fs::create_directory("shared");
  fs::permissions("shared", fs::perms::all);
  const fs::path place = "shared/downloads-" + std::to_string(::geteuid());
  const mode_t umask = ::umask(0);
  OwnFolder folder;
  std::string refusal;
  ASSERT_FALSE(folder.Open("shared", "downloads", refusal));
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(folder.GetPlace(), place);
  const Path path = folder.GetPath();
  fixtures::WriteFile(path / "name", "");
  ASSERT_FALSE(folder.Open("shared", "downloads", refusal));
  EXPECT_EQ(folder.GetPath(), path) << "kept";
  EXPECT_TRUE(fs::exists(place / "name"));
  EXPECT_EQ(fs::status(place).permissions(), fs::perms::owner_all);

  fs::create_directory("shared/downloads-0.theirs");
  ASSERT_EQ(::chown("shared/downloads-0.theirs", 65534, 65534), 0);
  const std::pair<std::function<void()>, std::string> takers[] = {
      {[&] { fs::create_directory_symlink(fs::absolute("shared"), place); }, "is a link"},
      {[&] { fs::create_directory(place), fs::permissions(place, fs::perms::all); }, "may be written by others"},
      {[&] { fs::create_directory(place), std::ignore = ::chown(place.c_str(), 65534, 65534); },
       "belongs to user 65534"},
  };
  Path instead;
  for (const auto& [take, reason] : takers) {
    fs::remove_all(place);
    take();
    const fs::file_status taken = fs::symlink_status(place);
    ASSERT_FALSE(folder.Open("shared", "downloads", refusal)) << reason;
    EXPECT_EQ(refusal, place.native() + ' ' + reason);
    EXPECT_THAT(folder.GetPlace().native(), testing::MatchesRegex("shared/downloads-0\\.[^.]{6}"));
    EXPECT_NE(folder.GetPlace(), "shared/downloads-0.theirs");
    EXPECT_EQ(instead.empty() ? folder.GetPlace() : instead, folder.GetPlace()) << "found again";
    instead = folder.GetPlace();
    EXPECT_EQ(fs::status(instead).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::symlink_status(place).permissions(), taken.permissions()) << "left as it was";
  }
  ::umask(umask);
  fs::remove_all(place);
  ASSERT_FALSE(folder.Open("shared", "downloads", refusal));
  EXPECT_EQ(folder.GetPlace(), place) << "the first choice, when it is free again";
}

TEST(Process, ClosedStandardOutputRaisesNoSignal) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  const int output = ::dup(STDOUT_FILENO);
  ::dup2(pipe[1], STDOUT_FILENO);
  ::close(pipe[0]);
  std::signal(SIGPIPE, SIG_DFL);
  WriteStandardOutput("nobody reads this");
  ::dup2(output, STDOUT_FILENO);
}

}  // namespace
}  // namespace corvane::platform
