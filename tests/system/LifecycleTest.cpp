#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdarg>
#include <deque>
#include <fstream>
#include <thread>

#include "System.h"
#include "fixtures/FileFaults.h"
#include "fixtures/Peers.h"
#include "fixtures/PortClient.h"

static std::atomic<bool> g_LookupHangs = false;

// Armed with the start of a path, the next reading of a link there waits until it is let go, and says so.
static std::atomic<const char*> g_LinkThatWaits = nullptr;
static std::atomic<bool> g_LinkWaiting = false;
static std::atomic<bool> g_LinkGoesOn = false;

// Comes before the C library's, for the standard library's reading of a link too.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library names them for itself.
ssize_t readlink(const char* path, char* buffer, size_t size) noexcept {
  static const auto next = reinterpret_cast<decltype(&readlink)>(::dlsym(RTLD_NEXT, "readlink"));
  const char* waits = g_LinkThatWaits;
  if (waits != nullptr && std::string_view(path).starts_with(waits) && g_LinkThatWaits.exchange(nullptr) == waits) {
    g_LinkWaiting = true;
    g_LinkGoesOn.wait(false);
  }
  return next(path, buffer, size);
}

// Armed, the next system call for a process barrier waits until it is let go, and says so.
static std::atomic<bool> g_BarrierWaits = false;
static std::atomic<bool> g_BarrierWaiting = false;
static std::atomic<bool> g_BarrierGoesOn = false;

// Comes before the C library's. Its arguments are passed on as the C library's own takes them: six, however many came,
// the last of them from the caller's stack, which the address sanitizer would take for a fault.
// NOLINTNEXTLINE(cert-dcl50-cpp): variadic, as the C library's
__attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
  static const auto next = reinterpret_cast<long (*)(long, ...)>(::dlsym(RTLD_NEXT, "syscall"));
  std::array<long, 6> arguments{};
  va_list list;
  va_start(list, number);
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_membarrier && g_BarrierWaits.exchange(false)) {
    g_BarrierWaiting = true;
    g_BarrierGoesOn.wait(false);
  }
  return next(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

// Comes before the C library's, for libcurl too.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library names them for itself.
int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
  if (name != nullptr && name == std::string_view("hangs.test")) {
    g_LookupHangs = true;
    while (true) ::pause();
  }
  return reinterpret_cast<decltype(&getaddrinfo)>(::dlsym(RTLD_NEXT, "getaddrinfo"))(name, service, hints, result);
}

namespace fixtures {
namespace {

namespace fs = std::filesystem;
using Lifecycle = System;
using testing::HasSubstr;
using testing::Not;

constexpr uid_t kNobody = 65534;

ZARQ_GLOBAL_CONFIG_EX WithPort() {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.KXMode = 0;
  return config;
}

std::string PortPath() { return PortClient::RuntimeFolder() + '/' + PortClient::PortName(); }

std::optional<PortClient::Reply> AskThroughThePort(const std::string& key) {
  PortClient client;
  return client.Connect() ? client.Ask(key) : std::nullopt;
}

// A forked child that runs as the user nobody. It hands over what `work` answers, then does `then` until it is killed.
// Neither may start a thread: a sanitizer cannot follow one in the child of a process that has several.
class Nobody {
 public:
  explicit Nobody(
      const std::function<int()>& work, const std::function<void()>& then = [] {}) {
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0 || (child_ = ForkAtRest()) < 0) throw std::runtime_error("no child");
    if (child_ == 0) {
      const bool isNobody = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
      const int answer = isNobody ? work() : -1;
      std::ignore = ::write(pipe[1], &answer, sizeof answer);
      then();
      while (true) ::pause();
    }
    ::close(pipe[1]);
    std::ignore = ::read(pipe[0], &answer_, sizeof answer_);
    ::close(pipe[0]);
  }
  Nobody(const Nobody&) = delete;
  ~Nobody() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  int Answer() const { return answer_; }

 private:
  pid_t child_ = 0;
  int answer_ = -1;
};

// A listener at `path`, or -1.
int Listen(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{AF_UNIX, {}};
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
    return -1;
  }
  return listener;
}

// Accepts every connection request, as the port would.
void PoseAsThePort(int listener) {
  const std::string accepted = PortClient::Message(2, {});
  for (int client = 0; (client = ::accept(listener, nullptr, nullptr)) >= 0;) {
    std::array<char, 256> request{};
    if (::recv(client, request.data(), request.size(), 0) > 0) ::send(client, accepted.data(), accepted.size(), 0);
  }
}

bool IsRoot() { return ::geteuid() == 0; }

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(Lifecycle, StartsOnceAndStartsAgainFromTheDefaults) {
  uint32_t value = 0;
  EXPECT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
  EXPECT_EQ(ZarqGetBloomFilterPatternVersion(&value), ZARQ_ERR_NOT_INITIALIZED);
  EXPECT_EQ(ZarqGetBloomFilterPatternVersion(nullptr), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZarqGetUpdateStatus(), ZARQ_ERR_NOT_INITIALIZED);

  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  {
    const Host host(server.Url());
    EXPECT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(Ask(inMain), Known(inMain));
  }
  EXPECT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
  EXPECT_EQ(ZarqGetBloomFilterPatternVersion(&value), ZARQ_ERR_NOT_INITIALIZED) << "stop lets go of the pattern";

  // With nothing usable: no folder can be made, and the reserve is too large.
  for (auto* folder : {&config.PtnPath, &config.TmpPath, &config.CachePath, &config.PqlLogPath})
    SetText(*folder, "log.ini/x");
  config.EnablePqlLog = config.IsDisableRegOpenSSLMtCallback = 1;
  config.DiskSizeToReserve = 4096;
  RegisterZarqHandlerEventCallback([](auto*, void*) { ADD_FAILURE() << "a start forgets this"; }, nullptr);
  ASSERT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_OK_WITHOUT_OPENSSL_LOCKS);
  ZarqGetQueryTimeout(&value);
  EXPECT_EQ(value, 1500);
  ZarqSetQueryTimeout(60'000);
  EXPECT_EQ(Ask(absent), Answer{ZARQ_QUERY_FAILED}) << "there is neither a pattern nor a server";
  EXPECT_THAT(Log(), HasSubstr("Unable to reserve disk space(4096 MB)."));
  ZarqHandlerDeinitialize();
}

// The host's byte decides whether the locking callbacks are installed; the defaults file, where it says, what the
// start answers.
class OpenSslSwitch : public System,
                      public testing::WithParamInterface<std::tuple<const char*, uint8_t, ZarqResult>> {};

TEST_P(OpenSslSwitch, ConfigurationDecidesTheAnswerOfTheStart) {
  const auto& [defaults, hostByte, result] = GetParam();
  WriteDefaults(defaults);
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  config.IsDisableRegOpenSSLMtCallback = hostByte;
  ASSERT_EQ(ZarqHandlerInitializeEx(&config), result);
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
  ZarqSetServerConfigEx(&target);
  ZarqSetQueryTimeout(60'000);
  EXPECT_EQ(Ask(inMain), Known(inMain));
  ZarqHandlerDeinitialize();
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, OpenSslSwitch,
                         testing::Values(std::tuple("DisableRegisterOpenSslMtCallback=1", 0,
                                                    ZARQ_OK_WITHOUT_OPENSSL_LOCKS),
                                         std::tuple("DisableRegisterOpenSslMtCallback=0", 1, ZARQ_OK),
                                         std::tuple("", 1, ZARQ_OK_WITHOUT_OPENSSL_LOCKS)));

TEST_F(Lifecycle, StartReadsTheCacheFileNoFurtherThanItsCacheBlock) {
  const std::string sample = Sample("cache.dat");
  const auto repeat = [](const std::string& block, size_t times) {
    std::string blocks;
    for (size_t i = 0; i < times; ++i) blocks += block;
    return blocks;
  };
  const std::string emptyCaches = repeat(Block("LCAC", ""), 1'000'000);
  const std::string tables = repeat(Block("TBLD", ""), 1'000'000);
  // Whether the cache was loaded, and the reads of the file that it took.
  const auto start = [this](const std::string& file) {
    WriteFile("cache/cache.dat", file);
    std::atomic<size_t> reads = 0;
    const FileFaults counter([&reads](FileCall call, const std::string& name) {
      if (call == FileCall::Read && name == "cache.dat") ++reads;
      return 0;
    });
    const Host host(server.Url());
    return std::pair(Ask("setup", ZARQ_KEY_NAME) == Answer{ZARQ_OK, std::string("\0\1\2", 3)}, reads.load());
  };

  const auto [loaded, reads] = start(sample);
  ASSERT_TRUE(loaded);
  const std::tuple<std::string, bool, size_t> cases[] = {
      {sample + emptyCaches, true, reads},
      {tables.substr(0, 16 * 12) + sample, true, reads + 16},
      {tables.substr(0, 17 * 12) + sample, false, 17},
      {tables + sample, false, 17},
  };
  for (const auto& [file, used, wanted] : cases) EXPECT_EQ(start(file), std::pair(used, wanted)) << file.size();
}

TEST_F(Lifecycle, StopEndsTheCallsThatWaitForASilentServer) {
  std::optional<Host> host(std::in_place, server.Url(), WithPort());
  HoldReplies();
  const ZARQ_SERVER_CONFIG_EX target = MakeServer(server.Url());
  const auto check = [&target] {
    const ZARQ_SSL_OPT_EX tls = MakeTls();
    uint32_t code = 0;
    double seconds = 0;
    return ZarqChkServerStatusEx(&target, &tls, nullptr, &code, &seconds);
  };
  PortClient client;
  ASSERT_TRUE(client.Connect() && client.Send(PortClient::RequestMessage(added)));
  ASSERT_TRUE(Eventually([this] { return server.Queries().size() == 1; }));
  auto query = std::async(std::launch::async, [this] { return Ask(inMain); });
  auto probe = std::async(std::launch::async, check);
  auto update = std::async(std::launch::async, [&] { return TryUpdate(105, target); });
  ASSERT_TRUE(Eventually([this] { return server.Queries().size() == 3 && server.Downloads().size() == 1; }));

  host.reset();
  EXPECT_EQ(query.get(), Answer{ZARQ_QUERY_FAILED});
  EXPECT_EQ(client.ReceiveReply(), (PortClient::Reply{ZARQ_QUERY_FAILED, ""}));
  EXPECT_EQ(probe.get(), ZARQ_CHK_SERVER_NETWORK_ERROR);
  EXPECT_EQ(update.get(), ZARQ_ERR_ABORTED);
  EXPECT_THAT(Log(), testing::Not(HasSubstr("FORCED")));

  server.Release();
  EXPECT_EQ(check(), ZARQ_OK) << "a later transfer is not aborted";
}

TEST_F(Lifecycle, ThreadThatStopGivesUpFindsEverythingAlive) {
  static std::atomic<bool> stopped = false;
  const Host host(server.Url());
  Ask(added);
  ASSERT_TRUE(host.AwaitEvent(ZARQ_EVENT_QUERY_ANSWERED, 44));
  const size_t threads = CountThreads();
  RegisterZarqHandlerEventCallback([](auto*, void*) { stopped = ZarqHandlerDeinitialize() == ZARQ_OK; }, nullptr);
  Ask(inMain);
  EXPECT_TRUE(Eventually([=] { return stopped && CountThreads() <= threads - 8; }));
  EXPECT_THAT(Log(), HasSubstr("FORCED terminated the thread"));
}

TEST_F(Lifecycle, StopDoesNotWaitForANameLookupThatHangs) {
  std::optional<Host> host(std::in_place, "http://hangs.test/");
  auto query = std::async(std::launch::async, [this] { return Ask(inMain); });
  ASSERT_TRUE(Eventually([] { return g_LookupHangs.load(); }));
  host.reset();
  EXPECT_THAT(Log(), testing::Not(HasSubstr("FORCED")));
}

TEST_F(Lifecycle, ChildProcessesInheritNoFileOrConnection) {
  const auto inherited = [] {
    return fixtures::Run(
        {"sh", "-c", "readlink /proc/$$/fd/* | grep -e ptn -e zarq.dat -e log -e anon_inode -e memfd; true"});
  };
  const std::string before = inherited();
  ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  config.EnablePqlLog = 1;
  const Host host(server.Url(), config);
  PortClient client;
  ASSERT_TRUE(client.Connect() && client.Ask(inMain));
  EXPECT_EQ(inherited(), before);

  int connections = 0;
  for (const std::string& number : ListFolder("/proc/self/fd")) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ::getpeername(std::stoi(number), reinterpret_cast<sockaddr*>(&peer), &size);
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.Port()) continue;
    ++connections;
    EXPECT_EQ(::fcntl(std::stoi(number), F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(connections, 1);
}

TEST_F(Lifecycle, SecondProcessAsksThroughThePort) {
  const Host host(server.Url(), WithPort());
  constexpr uint32_t kKnown = 0x12d0ea6;
  EXPECT_EQ(fixtures::Run({Program("port_client"), std::to_string(kKnown)}), Known(Key({1, 2, 3}, kKnown)).bytes);
  EXPECT_EQ(fixtures::Run({Program("port_client"), "1"}), "");

  PortClient careless(8);
  ASSERT_TRUE(careless.Connect());
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(careless.Request(inMain), (PortClient::Reply{ZARQ_QUERY_MORE_DATA, Known(inMain).bytes.substr(0, 8)}));
    ASSERT_EQ(careless.Request(inMain, 0), (PortClient::Reply{ZARQ_QUERY_FAILED, ""}));
  }
}

// Clients that read the first piece of an answer and then stay silent keep its bucket, but only up to half of them.
TEST_F(Lifecycle, PortClientsLeaveTheHostHalfOfTheBuckets) {
  constexpr size_t kBuckets = 99;
  const Host host(server.Url(), WithPort());
  ASSERT_EQ(Ask(inMain), Known(inMain));
  // From the cache now: whatever waits for a bucket gives up soon, and says so with an event.
  ZarqSetQueryTimeout(1000);
  const PortClient::Reply firstPiece{ZARQ_QUERY_MORE_DATA, Known(inMain).bytes.substr(0, 8)};
  const PortClient::Reply refusal{ZARQ_QUERY_TIMEOUT, ""};

  std::deque<PortClient> hoarders;
  size_t holding = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    PortClient& hoarder = hoarders.emplace_back(8);
    ASSERT_TRUE(hoarder.Connect());
    const std::optional<PortClient::Reply> reply = hoarder.Request(inMain);
    ASSERT_TRUE(reply == firstPiece || reply == refusal);
    holding += reply == firstPiece ? 1 : 0;
  }
  EXPECT_EQ(holding, kBuckets / 2);
  EXPECT_EQ(Ask(inMain), Known(inMain));
  EXPECT_TRUE(host.Events(ZARQ_EVENT_QUERY_TIMEOUT).empty()) << "nothing waited for a bucket";

  // A bucket that the port gives back, by an answer read to its end or by a client that leaves, is the port's again.
  PortClient newcomer(8);
  ASSERT_TRUE(newcomer.Connect());
  EXPECT_EQ(newcomer.Request(inMain), refusal);
  EXPECT_EQ(newcomer.Request(absent), (PortClient::Reply{ZARQ_OK, ""})) << "a key that needs no bucket";
  EXPECT_EQ(hoarders[1].Ask(inMain)->result, ZARQ_OK);
  EXPECT_EQ(newcomer.Request(inMain), firstPiece);
  hoarders.pop_front();
  EXPECT_TRUE(Eventually([&] { return hoarders.back().Request(inMain) == firstPiece; }));
  EXPECT_EQ(newcomer.Request(inMain, 0), (PortClient::Reply{ZARQ_QUERY_FAILED, ""}));
  EXPECT_EQ(hoarders[hoarders.size() - 2].Request(inMain), firstPiece);
  EXPECT_EQ(hoarders[hoarders.size() - 3].Request(inMain), refusal);
}

// A client may send any file as its view. Closing a socket that lingers would wait for as long as it says, and what the
// clients send is closed on one thread of the library's, whatever they send.
TEST_F(Lifecycle, FilesThatPortClientsSendCostTheHostOneThread) {
  constexpr int kClients = 40;
  const Host host(server.Url(), WithPort());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  ASSERT_EQ(::bind(listener, generic, size) | ::getsockname(listener, generic, &size) | ::listen(listener, kClients),
            0);
  const size_t threads = CountThreads();

  for (int i = 0; i < kClients; ++i) {
    const int lingering = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const linger forAnHour{1, 3600};
    ASSERT_EQ(::connect(lingering, generic, size) |
                  ::setsockopt(lingering, SOL_SOCKET, SO_LINGER, &forAnHour, sizeof forAnHour),
              0);
    for (const std::string unread(65'536, 0); ::send(lingering, unread.data(), unread.size(), MSG_DONTWAIT) > 0;) {
    }
    EXPECT_FALSE(PortClient().Connect(8, {lingering})) << "it is no view";
    ::close(lingering);
  }
  EXPECT_EQ(AskThroughThePort(inMain), (PortClient::Reply{ZARQ_OK, Known(inMain).bytes}));
  EXPECT_LE(CountThreads(), threads + 1);
  ::close(listener);
}

TEST_F(Lifecycle, FullPortMakesRoomByDroppingTheClientSilentLongest) {
  const Host host(server.Url(), WithPort());
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // The port takes a quarter of the descriptors, and a client without a view three in this process.
  std::deque<PortClient> silent;
  for (size_t i = 0; i < limit.rlim_cur / 4; ++i) ASSERT_TRUE(silent.emplace_back(0).Connect(0, {}));
  const PortClient::Reply withoutView{ZARQ_QUERY_FAILED, ""};
  ASSERT_EQ(silent[0].Request(inMain), withoutView) << "and so it is silent no longer";

  PortClient newcomer(64);
  ASSERT_TRUE(newcomer.Connect());
  EXPECT_EQ(newcomer.Ask(inMain), (PortClient::Reply{Known(inMain).result, Known(inMain).bytes}));
  EXPECT_EQ(silent[0].Request(inMain), withoutView);
  EXPECT_EQ(silent[1].Request(inMain), std::nullopt) << "dropped";
  EXPECT_EQ(silent[2].Request(inMain), withoutView);
}

TEST_F(Lifecycle, OneHandlerRunsForItsUserUntilItsProcessDies) {
  ChildProcess first({Program("test_host"), "hold"});
  ASSERT_TRUE(Eventually([] { return fs::exists("ready"); }));
  const ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  EXPECT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_ERR_STOP_EVENT);
  EXPECT_THAT(Log(), HasSubstr("/ZARQ_HDLER_STOP_EVENT is held by another handler of this user"));
  EXPECT_NO_THROW(Host{server.Url()}) << "without a port it may";

  first.End(SIGKILL);
  ASSERT_EQ(fs::status(PortPath()).type(), fs::file_type::socket) << "the dead handler's port is left behind";
  {
    const Host second(server.Url(), config);
    EXPECT_EQ(PatternVersion(), 102);
    EXPECT_EQ(AskThroughThePort(inMain), (PortClient::Reply{ZARQ_OK, Known(inMain).bytes}));
  }
  EXPECT_FALSE(fs::exists(PortPath())) << "a stop removes its port";
}

// Another user may run a handler of its own, but can take neither root's stop event nor its port, nor pose as it.
TEST_F(Lifecycle, AnotherUserCanTakeNoNameOfRootsHandler) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  fs::create_directory("nobody");
  ASSERT_EQ(::chown("nobody", kNobody, kNobody), 0);
  ChildProcess neighbour({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                          "cd nobody && XDG_RUNTIME_DIR=$PWD exec " + Program("test_host") + " hold"});
  ASSERT_TRUE(Eventually([] { return fs::exists("nobody/ready"); })) << "the other user's handler runs";

  { const Host once(server.Url(), WithPort()); }
  const Nobody squatter([port = PortPath()] {
    const int lock = ::open("/run/zarq/ZARQ_HDLER_STOP_EVENT", O_RDONLY | O_CLOEXEC);
    const bool locks = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    return int{locks} + int{Listen(port) >= 0} + int{::mkdir("/run/zarq/other", 0777) == 0};
  });
  EXPECT_EQ(squatter.Answer(), 0);
  const Host host(server.Url(), WithPort());
  EXPECT_EQ(AskThroughThePort(inMain), (PortClient::Reply{ZARQ_OK, Known(inMain).bytes}));
}

// A lock file that another user could open, as one left by an older release in a folder that admitted others, may be
// held by that user for ever: a fresh one of the handler's alone takes its place.
TEST_F(Lifecycle, LockFileThatAnotherUserHoldsStopsNoHandler) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  const std::string lock = "/run/zarq/ZARQ_HDLER_STOP_EVENT";
  fs::create_directory("/run/zarq");
  fs::permissions("/run/zarq", fs::perms(0755));
  WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  const Nobody holder([&lock] { return ::flock(::open(lock.c_str(), O_RDONLY | O_CLOEXEC), LOCK_EX | LOCK_NB); });
  ASSERT_EQ(holder.Answer(), 0);

  ChildProcess handler({Program("test_host"), "hold"});
  ASSERT_TRUE(Eventually([] { return fs::exists("ready"); }));
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0600));
  EXPECT_EQ(Nobody([&lock] { return ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : errno; }).Answer(), EACCES);
  const ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  EXPECT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_ERR_STOP_EVENT) << "the fresh lock is held";
  EXPECT_TRUE(AskThroughThePort(inMain));
}

// Whatever the host's mask, the folder and the port admit the handler's user alone.
TEST_F(Lifecycle, RuntimeFolderAndPortAdmitTheirUserAlone) {
  const mode_t mask = ::umask(0);
  const Host host(server.Url(), WithPort());
  ::umask(mask);
  EXPECT_EQ(fs::status(PortClient::RuntimeFolder()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(PortPath()).permissions(), fs::perms(0600));
  EXPECT_TRUE(AskThroughThePort(inMain));
}

// A mask that takes the owner's bits would make folders that their own user cannot enter, and files that it cannot
// open, which stay so under the next mask: the runtime folder and the folder of downloads are exactly 0700 whatever it
// is, the folders that the handler makes 0755, and the files of the runtime folder 0600, also one that an earlier
// start left without its owner's bits.
TEST_F(Lifecycle, MaskThatTakesTheOwnersBitsLeavesTheHandlersFoldersUsable) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  constexpr uid_t kUser = 4242;
  fs::create_directories("user/ptn");
  WriteFile("user/ptn/crcz.ptn", Sample("crcz.ptn"));
  WriteFile("user/zarq/ZARQ_HDLER_STOP_EVENT", "");
  for (const char* name : {"user", "user/ptn", "user/ptn/crcz.ptn", "user/zarq", "user/zarq/ZARQ_HDLER_STOP_EVENT"}) {
    ASSERT_EQ(::chown(name, kUser, kUser), 0);
  }
  fs::permissions("user/zarq/ZARQ_HDLER_STOP_EVENT", fs::perms::none);
  server.Publish(104, [this](uint64_t from, uint64_t to) { return history.Package(from, to); });
  const auto asUser = [](const std::string& umask, const std::string& arguments) {
    return std::vector<std::string>{
        "setpriv",
        "--reuid=4242",
        "--regid=4242",
        "--clear-groups",
        "sh",
        "-c",
        "umask " + umask + " && cd user && XDG_RUNTIME_DIR=$PWD exec " + Program("test_host") + ' ' + arguments};
  };
  uint64_t version = 102;
  for (const char* umask : {"0777", "0177", "022"}) {
    SCOPED_TRACE(umask);
    {
      ChildProcess handler(asUser(umask, "hold"));
      EXPECT_TRUE(Eventually([] { return fs::exists("user/ready"); })) << "the handler starts";
      EXPECT_EQ(fs::status("user/zarq").permissions(), fs::perms(0700));
    }
    fs::remove("user/ready");
    EXPECT_EQ(
        ChildProcess(asUser(umask, "update " + server.Url() + ' ' + std::to_string(++version) + " 1000000")).Wait(), 0)
        << "the update runs";
    EXPECT_EQ(fs::status("user/tmp/zarq-downloads-4242").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status("user/tmp").permissions(), fs::perms(0755));
  }
}

// A runtime folder that others may write lets them move the handler's folder aside, and with it its names: the next
// candidate is taken instead.
TEST_F(Lifecycle, RuntimeFolderOfTheEnvironmentThatOthersMayWriteIsPassedOver) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  for (const char* folder : {"nobody", "nobody/shared", "/run/user", "/run/user/65534"}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder, kNobody, kNobody), 0);
  }
  fs::permissions("nobody/shared", fs::perms::all);
  fs::permissions("/run/user/65534", fs::perms::owner_all);
  ChildProcess neighbour({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                          "cd nobody && XDG_RUNTIME_DIR=$PWD/shared exec " + Program("test_host") + " hold"});
  ASSERT_TRUE(Eventually([] { return fs::exists("nobody/ready"); })) << "the other user's handler runs";
  EXPECT_FALSE(fs::exists("nobody/shared/zarq"));
  EXPECT_EQ(fs::status("/run/user/65534/zarq/" + PortClient::PortName()).type(), fs::file_type::socket);
}

TEST_F(Lifecycle, ClientLeavesAPortOfAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  fs::create_directories(PortClient::RuntimeFolder());
  fs::permissions(PortClient::RuntimeFolder(), fs::perms::all);
  int listener = -1;
  const Nobody impostor([&listener, port = PortPath()] { return (listener = Listen(port)) < 0 ? errno : 0; },
                        [&listener] { PoseAsThePort(listener); });
  ASSERT_EQ(impostor.Answer(), 0);
  EXPECT_FALSE(PortClient().Connect());
}

// A folder that another user has prepared, or may still change, could hand the names to that user.
TEST_F(Lifecycle, RuntimeFolderThatAnotherCouldChangeHoldsNoName) {
  const fs::path folder = PortClient::RuntimeFolder();
  {
    const Host host(server.Url());
    EXPECT_FALSE(fs::exists(folder)) << "without a port, nothing is made there";
  }
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fs::create_directory_symlink(fs::absolute("ptn"), folder); }, "is a link"},
      {[&] { WriteFile(folder, ""); }, "is not a folder"},
      {[&] { fs::create_directory(folder), fs::permissions(folder, fs::perms::group_write, fs::perm_options::add); },
       "may be written by others"},
      {[&] { fs::create_directory(folder), std::ignore = ::chown(folder.c_str(), kNobody, kNobody); },
       "belongs to user 65534"},
  };
  const ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  for (const auto& [prepare, reason] : cases) {
    if (reason.starts_with("belongs") && !IsRoot()) continue;
    prepare();
    EXPECT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_ERR_STOP_EVENT) << reason;
    EXPECT_THAT(Log(), HasSubstr("[ZarqHandlerInitialize] CreateEvent g_hStopEvent failed. err = "));
    EXPECT_THAT(Log(), HasSubstr("[ZarqHandlerInitialize] " + folder.native() + ' ' + reason));
    EXPECT_NO_THROW(Host{server.Url()}) << "without a port it starts";
    fs::remove_all(folder);
  }
  EXPECT_NO_THROW(Host(server.Url(), config));
}

// A child that lives on holds no lock of the handler's: its parent starts again with its whole pattern and its query
// log.
TEST_F(Lifecycle, ForkedChildNeitherStopsNorKeepsItsParentsHandler) {
  ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  config.EnablePqlLog = 1;
  SetText(config.PqlLogPath, ".");
  std::optional<Host> host(std::in_place, server.Url(), config);
  const pid_t child = ForkAtRest();
  if (child == 0) {
    ZarqHandlerDeinitialize();
    ::raise(SIGSTOP);
  }
  ::waitpid(child, nullptr, WUNTRACED);
  EXPECT_TRUE(PortClient().Connect());
  EXPECT_NO_THROW(host.emplace(server.Url(), config));
  EXPECT_EQ(PatternVersion(), 102);
  EXPECT_TRUE(Eventually([] { return Occurrences(ReadFile("zarq.dat"), ",ZarqHandler,") == 2; }))
      << "the query log of each start";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// An update that a child asks for writes nothing into the folders of its parent's handler, whose lock it does not hold.
TEST_F(Lifecycle, ForkedChildUpdatesNoPatternOfItsParent) {
  const Host host(server.Url());
  server.Publish(105, [this](uint64_t, uint64_t to) { return history.Full(to); });
  const pid_t child = ForkAtRest();
  if (child == 0) ::_exit(TryUpdate(105, MakeServer(server.Url())) == ZARQ_ERR_NOT_INITIALIZED ? 0 : 1);
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0) << "no handler runs in the child";
  EXPECT_EQ(ListFolder("ptn"), std::set<std::string>{"crcz.ptn"});
  EXPECT_FALSE(fs::exists(DownloadFolder()));
  EXPECT_EQ(TryUpdate(105, MakeServer(server.Url())), ZARQ_OK);
  EXPECT_EQ(PatternVersion(), 105);
}

// What a forked child exited with, or kHung once it has taken longer than any wait of a test, when it is killed.
constexpr int kHung = -1;
int EndOf(pid_t child) {
  int status = -1;
  if (!Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return kHung;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child forked while the host's threads query finds no handler, whatever locks those threads held at the fork: each
// call answers at once that none runs there, and the parent's handler answers on.
TEST_F(Lifecycle, ForkedChildFindsNoHandlerWhateverItsParentsThreadsHeld) {
  const Host host(server.Url());
  std::vector<std::jthread> askers;
  for (const std::string* key : {&absent, &absent, &inMain, &inMain}) {
    askers.emplace_back([key](const std::stop_token& stop) {
      while (!stop.stop_requested()) Ask(*key);
    });
  }
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      uint32_t version = 0;
      const bool none = Ask(absent).result == ZARQ_ERR_NOT_INITIALIZED &&
                        Ask(inMain).result == ZARQ_ERR_NOT_INITIALIZED &&
                        ZarqGetBloomFilterPatternVersion(&version) == ZARQ_ERR_NOT_INITIALIZED &&
                        ZarqFreeBucket(0, 1) == ZARQ_ERR_NOT_INITIALIZED && ZarqHandlerDeinitialize() == ZARQ_OK;
      RegisterZarqHandlerEventCallback(nullptr, nullptr);
      // Not _exit, which the address sanitizer prepares for with memory that a thread busy at the fork may hold.
      ::syscall(SYS_exit_group, none ? 0 : 1);
    }
    const int ended = EndOf(child);
    ASSERT_NE(ended, kHung) << "the child hangs";
    ASSERT_EQ(ended, 0) << "the child found a handler, round " << round;
  }
  askers.clear();
  EXPECT_EQ(Ask(inMain), Known(inMain));
}

// A parent that only read its defaults, or whose handler has stopped, runs no thread of the library's: its child has
// the library to itself, to set and to start. (Only the settings are tried: a sanitizer cannot follow a thread started
// in the child of a process that has several.)
TEST_F(Lifecycle, ForkedChildOfAParentWithoutAHandlerHasTheLibraryToItself) {
  for (const bool ranOne : {false, true}) {
    SCOPED_TRACE(ranOne ? "after a stop" : "after the defaults only");
    ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
    uint32_t timeout = 0;
    ASSERT_EQ(ZarqGetQueryTimeout(&timeout), ZARQ_OK);
    if (ranOne) {
      ASSERT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_OK);
      ASSERT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
    }
    const pid_t child = ForkAtRest();
    if (child == 0) {
      uint32_t set = 0;
      const bool own = ZarqSetQueryTimeout(4321) == ZARQ_OK && ZarqGetQueryTimeout(&set) == ZARQ_OK && set == 4321;
      ::_exit(own ? 0 : 1);
    }
    const int ended = EndOf(child);
    ASSERT_NE(ended, kHung) << "the child hangs";
    EXPECT_EQ(ended, 0) << "the child found no settings of its own";
  }
}

// How a child ended that this process forked while another thread, doing `call`, waited in its first reading of a link
// below `path`, and that did `inChild` there. That thread then goes on and ends.
int EndOfChildForkedWhileAThreadReadsALink(const char* path, const std::function<void()>& call,
                                           const std::function<bool()>& inChild) {
  g_LinkWaiting = false;
  g_LinkGoesOn = false;
  g_LinkThatWaits = path;
  std::thread caller(call);
  const bool waiting = Eventually([] { return g_LinkWaiting.load(); });
  const pid_t child = waiting ? ::fork() : -1;
  if (child == 0) ::_exit(inChild() ? 0 : 1);
  const int ended = child > 0 ? EndOf(child) : kHung;
  g_LinkThatWaits = nullptr;
  g_LinkGoesOn = true;
  g_LinkGoesOn.notify_all();
  caller.join();
  EXPECT_TRUE(waiting) << "the call reads no link below " << path;
  return ended;
}

// A child forked while another thread makes the library's first call, which reads the settings under a lock, has the
// settings of its own at its first call: the parent's were not made yet, their lock is free in the child, and so is
// the log's, where that thread was writing that the settings have no file of their own (which the file faults see the
// name of through a link of the descriptor's).
void ExpectChildForkedDuringTheFirstCallHasSettingsOfItsOwn(const char* whileReading) {
  const int ended = EndOfChildForkedWhileAThreadReadsALink(
      whileReading,
      [] {
        uint32_t timeout = 0;
        ZarqGetQueryTimeout(&timeout);
      },
      [] {
        uint32_t set = 0;
        return ZarqSetQueryTimeout(4321) == ZARQ_OK && ZarqGetQueryTimeout(&set) == ZARQ_OK && set == 4321;
      });
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0) << "the child found no settings of its own";
  uint32_t timeout = 0;
  EXPECT_EQ(ZarqGetQueryTimeout(&timeout), ZARQ_OK) << "the parent's first call ends";
}

TEST(ForkedChild, ForkedWhileTheFirstCallReadsTheHostsFolderHasSettingsOfItsOwn) {
  ExpectChildForkedDuringTheFirstCallHasSettingsOfItsOwn("/proc/self/exe");
}

TEST(ForkedChild, ForkedWhileTheFirstCallLogsHasSettingsOfItsOwn) {
  const FileFaults faults([](FileCall, const std::string&) { return 0; });
  ExpectChildForkedDuringTheFirstCallHasSettingsOfItsOwn("/proc/self/fd/");
}

// A child forked while another thread changes the settings leaves the library to its parent, whose settings that
// thread may have left half changed, under a lock that nobody lets go there: the child's calls answer at once. That
// thread logs the scan mode that it sets.
TEST(ForkedChild, ForkedWhileAThreadChangesTheSettingsLeavesThemToItsParent) {
  uint32_t timeout = 0;
  ASSERT_EQ(ZarqGetQueryTimeout(&timeout), ZARQ_OK);
  const FileFaults faults([](FileCall, const std::string&) { return 0; });
  const int ended = EndOfChildForkedWhileAThreadReadsALink(
      "/proc/self/fd/", [] { ZarqSetScanMode(ZARQ_SCAN_MODE_LOCAL); },
      [] {
        ZARQ_GLOBAL_CONFIG_EX config{};
        config.Version = ZARQ_GLOBAL_CONFIG_VERSION;
        return ZarqGetGlobalConfigEx(&config) == ZARQ_ERR_NOT_INITIALIZED &&
               ZarqSetScanMode(ZARQ_SCAN_MODE_LUMO) == ZARQ_ERR_NOT_INITIALIZED;
      });
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0) << "the child found settings";
  uint32_t mode = 0;
  EXPECT_EQ(ZarqGetScanMode(&mode), ZARQ_OK);
  EXPECT_EQ(mode, ZARQ_SCAN_MODE_LOCAL);
}

// A child forked while another thread starts the handler leaves the handler to its parent, which it finds neither
// running nor stopped: that thread holds the lock of a start, and what it has made so far is the parent's. The child's
// start and stop answer at once. A start after a stop reads the settings anew, and the host's folder among them, before
// it makes anything.
TEST(ForkedChild, ForkedDuringAStartLeavesTheHandlerToItsParent) {
  ZARQ_GLOBAL_CONFIG_EX config = MakeConfig();
  ASSERT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_OK);
  ASSERT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
  ZarqResult started = ZARQ_OK;
  const int ended = EndOfChildForkedWhileAThreadReadsALink(
      "/proc/self/exe", [&] { started = ZarqHandlerInitializeEx(&config); },
      [&config] {
        return ZarqHandlerInitializeEx(&config) == ZARQ_ERR_NOT_INITIALIZED && ZarqHandlerDeinitialize() == ZARQ_OK;
      });
  EXPECT_EQ(started, ZARQ_OK);
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0) << "the child found a handler to start or stop";
  EXPECT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
}

// A child forked while another thread opens the query log, which a host may switch on before it starts the handler,
// leaves the library to its parent: that thread holds the query log's lock, which nobody lets go there, and the child
// would wait for it at its own switch. The file faults see the query log's name through a link of the descriptor's.
TEST(ForkedChild, ForkedWhileAThreadOpensTheQueryLogLeavesTheLibraryToItsParent) {
  uint32_t timeout = 0;
  ASSERT_EQ(ZarqGetQueryTimeout(&timeout), ZARQ_OK);
  const FileFaults faults([](FileCall, const std::string&) { return 0; });
  const int ended = EndOfChildForkedWhileAThreadReadsALink(
      "/proc/self/fd/", [] { ZarqSetEnablePqlLog(1); },
      [] { return ZarqSetEnablePqlLog(1) == ZARQ_ERR_NOT_INITIALIZED; });
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0) << "the child found the library its own";
  uint8_t enabled = 0;
  EXPECT_EQ(ZarqGetEnablePqlLog(&enabled), ZARQ_OK);
  EXPECT_EQ(enabled, 1);
}

// A child of a host that switched the query log on before any start leaves the library to its parent, where the
// query log's worker runs: the child does not have it, and would wait for good for it to end at its own stop.
TEST(ForkedChild, ForkedWhileTheQueryLogRunsLeavesTheLibraryToItsParent) {
  ASSERT_EQ(ZarqSetEnablePqlLog(1), ZARQ_OK);
  const pid_t child = ForkAtRest();
  if (child == 0)
    ::_exit(ZarqHandlerDeinitialize() == ZARQ_OK && ZarqSetEnablePqlLog(1) == ZARQ_ERR_NOT_INITIALIZED ? 0 : 1);
  const int ended = EndOf(child);
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0) << "the child found the library its own";
  EXPECT_EQ(ZarqHandlerDeinitialize(), ZARQ_OK);
}

// A child forked while another thread makes the process's first query, before any start, queries too: that thread
// could be setting up what the readers of a pattern need, which nobody would finish in the child.
TEST(ForkedChild, ForkedDuringTheFirstQueryQueriesToo) {
  g_BarrierWaits = true;
  std::atomic<bool> asked = false;
  std::thread asker([&asked] {
    Ask(std::string(ZARQ_CRC_KEY_SIZE, 'k'));
    asked = true;
  });
  EXPECT_TRUE(Eventually([&asked] { return g_BarrierWaiting || asked; }));
  // A thread that has ended is joined first, as the thread sanitizer wants of a child's parent.
  if (asked) asker.join();
  const pid_t child = ::fork();
  if (child == 0) {
    Ask(std::string(ZARQ_CRC_KEY_SIZE, 'c'));
    ::_exit(0);
  }
  const int ended = EndOf(child);
  g_BarrierWaits = false;
  g_BarrierGoesOn = true;
  g_BarrierGoesOn.notify_all();
  if (asker.joinable()) asker.join();
  ASSERT_NE(ended, kHung) << "the child hangs";
  EXPECT_EQ(ended, 0);
}

// A child forked while another thread queries, before any start, leaves the library to its parent, or has it whole:
// it never finds a lock that the query held, such as the counters' that every query takes as it ends, and never waits
// for it. (A key that is none has each query end at once.)
TEST(ForkedChild, ForkedWhileAThreadQueriesNeverWaitsForIt) {
  const auto askNothing = [] {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint64_t bucket = 0;
    return ZarqQuery(nullptr, ZARQ_KEY_LCRC, nullptr, 0, &bytes, &length, 0, &bucket);
  };
  ASSERT_EQ(askNothing(), ZARQ_QUERY_FAILED);
  std::jthread asker([&askNothing](const std::stop_token& stop) {
    while (!stop.stop_requested()) askNothing();
  });
  for (int round = 0; round < 300; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      const ZarqResult rc = askNothing();
      ::syscall(SYS_exit_group, rc == ZARQ_ERR_NOT_INITIALIZED || rc == ZARQ_QUERY_FAILED ? 0 : 1);
    }
    const int ended = EndOf(child);
    ASSERT_NE(ended, kHung) << "the child hangs, round " << round;
    ASSERT_EQ(ended, 0);
  }
}

// A child forked while another thread registers a callback, before the library made anything else, can register one
// too, whatever the slot was doing at the fork.
TEST(ForkedChild, ForkedWhileAThreadRegistersRegistersToo) {
  std::jthread registrar([](const std::stop_token& stop) {
    int context = 0;
    while (!stop.stop_requested()) RegisterZarqHandlerCRCDiffEventCallback(nullptr, &context);
  });
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      RegisterZarqHandlerCRCDiffEventCallback(nullptr, nullptr);
      ::_exit(0);
    }
    const int ended = EndOf(child);
    ASSERT_NE(ended, kHung) << "the child hangs, round " << round;
    ASSERT_EQ(ended, 0);
  }
}

// Through all that it inherited, once it has dropped its rights, a child writes, empties and wakes each descriptor, and
// writes each mapping of the pattern and of the counters. Answers how much of it the system let through.
int AttackInherited() {
  constexpr std::string_view kMark = "planted!";  // eight bytes, as an eventfd takes them
  int reached = 0;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with("/crcz.ptn") && line.find("/dev/shm/ZarqPerf.") == std::string::npos) continue;
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    auto* const memory = reinterpret_cast<char*>(start);
    if (::mprotect(memory, end - start, PROT_READ | PROT_WRITE) != 0) continue;
    for (size_t offset = 0; offset + kMark.size() <= std::min<size_t>(end - start, kPatternVersion + kMark.size());
         offset += kMark.size()) {
      kMark.copy(memory + offset, kMark.size());
    }
    ++reached;
  }
  for (const std::string& name : ListFolder("/proc/self/fd")) {
    const int descriptor = std::stoi(name);
    struct stat status {};
    // The pipe to the parent, among others, is no concern of the library's.
    if (descriptor <= STDERR_FILENO || ::fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode)) continue;
    reached += ::write(descriptor, kMark.data(), kMark.size()) > 0 ? 1 : 0;
    reached += ::pwrite(descriptor, kMark.data(), kMark.size(), 0) > 0 ? 1 : 0;
    reached += ::ftruncate(descriptor, 0) == 0 ? 1 : 0;
  }
  return reached;
}

// A child of root's host that becomes another user can neither change the handler's files nor stop its port.
TEST_F(Lifecycle, ForkedChildThatDropsItsRightsReachesNoFileNorPortOfItsParent) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to be another user";
  WriteDefaults("BAS=2");  // the pattern is mapped
  ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  config.EnablePqlLog = 1;
  SetText(config.PqlLogPath, ".");
  std::optional<Host> host(std::in_place, server.Url(), config);
  ASSERT_EQ(Ask(inMain), Known(inMain));
  const std::string pattern = ReadFile("ptn/crcz.ptn");
  const Nobody child(AttackInherited);
  EXPECT_GE(child.Answer(), 0) << "the child is nobody";

  EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == pattern);
  EXPECT_EQ(ReadCounter(kPatternVersion), 102);
  auto reply = std::async(std::launch::async, [key = absent] { return AskThroughThePort(key); });
  EXPECT_TRUE(Eventually([&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the port still serves";
  host.reset();  // turns away a client that waits
  EXPECT_TRUE(reply.get());
  for (const char* file : {"zarq.dat", "diagnostic.log", "cache.dat"}) {
    EXPECT_THAT(ReadFile(file), Not(HasSubstr("planted!"))) << file;
  }
  EXPECT_EQ(ReadFile("zarq.dat").size(), 1048577);
  host.emplace(server.Url(), config);
  EXPECT_EQ(PatternVersion(), 102);
  EXPECT_EQ(Ask(inMain), Known(inMain));
}

// A client of a host that has died reads its port as closed, even while a child that the host forked lives on.
TEST_F(Lifecycle, ForkedChildKeepsNoConnectionOfItsParentsPort) {
  ChildProcess host({Program("test_host"), "fork"});
  ASSERT_TRUE(Eventually([] { return fs::exists("ready"); }));
  PortClient client;
  ASSERT_TRUE(client.Connect());
  WriteFile("fork", "");
  ASSERT_TRUE(Eventually([] { return fs::exists("child"); }));
  const pid_t child = std::stoi(ReadFile("child"));
  host.End(SIGKILL);

  auto reply = std::async(std::launch::async, [&client, key = inMain] { return client.Request(key); });
  const bool closed =
      Eventually([&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ::kill(child, SIGKILL);
  EXPECT_TRUE(closed) << "the child held the connection open";
  EXPECT_EQ(reply.get(), std::nullopt);
}

// Inside a transfer too, as a download's progress callback runs: the next update makes a libcurl handle of its own. In
// a process of its own, whose sanitizer is told to let the few KiB go that the handle left inside libcurl keeps.
TEST_F(Lifecycle, CallbackThatEndsItsThreadInsideADownloadLeavesTheNextOneWhole) {
  server.Publish(105, Sample("package.bin"));
  const std::string host = Program("test_host") + " progress " + server.Url();
  EXPECT_EQ(ChildProcess({"sh", "-c", "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 exec " + host}).Wait(), 0);
}

// A daemon's standard input, output and error are closed: neither what it prints nor the library's own lines on its
// standard output may land in a file of the library's.
TEST_F(Lifecycle, HostWithoutStandardDescriptorsPrintsNothingIntoThePattern) {
  std::error_code otherVolume;
  fs::create_hard_link(Program("test_host"), "test_host", otherVolume);
  if (otherVolume) fs::copy_file(Program("test_host"), "test_host");
  const std::string pattern = ReadFile("ptn/crcz.ptn");
  for (const bool libraryPrints : {false, true}) {
    SCOPED_TRACE(libraryPrints ? "with LogEnableStdOutput" : "with the query log");
    WriteFile("log.ini", "[CVCOMMONLOGGING]\nLogEnable=1\nLogEnableStdOutput=" + std::to_string(libraryPrints));
    const std::string command = libraryPrints ? "./test_host print" : "./test_host print log";
    EXPECT_EQ(ChildProcess({"sh", "-c", "exec " + command + " <&- >&- 2>&-"}).Wait(), 0) << "the pattern survives";
    EXPECT_TRUE(ReadFile("ptn/crcz.ptn") == pattern);
    EXPECT_THAT(ReadFile("zarq.dat"), Not(HasSubstr("a line of the host's own")));
    EXPECT_THAT(Log(), Not(HasSubstr("a line of the host's own")));
  }
}

// Where a callback of the host's runs that ends its thread, as an interpreter that shuts down ends the threads that
// call into it.
enum class EndedThread { Event, HostsQuery, PortWorker, Update };

class ThreadEnd : public System, public testing::WithParamInterface<EndedThread> {
 protected:
  static inline std::atomic<int> ended = 0;
  [[noreturn]] static void EndThisThread() {
    ++ended;
    ::pthread_exit(nullptr);
  }
};

// That thread ends alone: the process lives on, and the handler stops without waiting for it, and starts again.
TEST_P(ThreadEnd, ByACallbackEndsThatThreadAlone) {
  const EndedThread place = GetParam();
  if (place == EndedThread::Update) {
    server.Publish(105, Sample("package.bin"));
    RegisterZarqHandlerCRCDiffEventCallback(
        [](uint32_t, const ZARQ_CRC_DIFF_RECORD*, void*) -> uint32_t { EndThisThread(); }, nullptr);
  }
  if (place == EndedThread::HostsQuery || place == EndedThread::PortWorker) {
    RegisterZarqHandlerSyncQueryEventCallback([](auto*, void*) { EndThisThread(); }, nullptr);
  }
  std::optional<Host> host(std::in_place, server.Url(), WithPort());
  if (place == EndedThread::Event) RegisterZarqHandlerEventCallback([](auto*, void*) { EndThisThread(); }, nullptr);

  std::future<std::optional<PortClient::Reply>> client;
  // More host threads than there are buckets: the query of each lets its bucket go.
  const int threads = place == EndedThread::HostsQuery ? 100 : 1;
  if (place == EndedThread::PortWorker) {
    client = std::async(std::launch::async, [key = inMain] { return AskThroughThePort(key); });
  } else if (place == EndedThread::HostsQuery) {
    for (int thread = 0; thread < threads; ++thread) std::thread([key = inMain] { Ask(key); }).join();
  } else {
    Ask(inMain);
  }
  EXPECT_TRUE(Eventually([threads] { return ended == threads; }));
  host.reset();
  if (client.valid()) {
    EXPECT_FALSE(client.get()) << "its client is let go at the stop";
  }
  EXPECT_THAT(Log(), Not(HasSubstr("can't be stopped on time")));

  RegisterZarqHandlerSyncQueryEventCallback(nullptr, nullptr);
  RegisterZarqHandlerCRCDiffEventCallback(nullptr, nullptr);
  host.emplace(server.Url(), WithPort());
  EXPECT_EQ(Ask(inMain), Known(inMain));
}

std::string NameOf(const testing::TestParamInfo<EndedThread>& place) {
  constexpr std::array kNames = {"EventThread", "HostsQuery", "PortWorker", "UpdateThread"};
  return kNames.at(static_cast<size_t>(place.param));
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, ThreadEnd,
                         testing::Values(EndedThread::Event, EndedThread::HostsQuery, EndedThread::PortWorker,
                                         EndedThread::Update),
                         NameOf);

TEST_F(Lifecycle, PortNameThatCannotBeTakenFailsTheStartCleanly) {
  fs::create_directories(PortPath());
  const ZARQ_GLOBAL_CONFIG_EX config = WithPort();
  EXPECT_EQ(ZarqHandlerInitializeEx(&config), ZARQ_ERR_PORT_SERVER);
  fs::remove(PortPath());
  EXPECT_NO_THROW(Host(server.Url(), config));
}

TEST_F(Lifecycle, HostMayUnloadTheLibraryOrExitWithoutStoppingIt) {
  EXPECT_EQ(ChildProcess({Program("reloading_host"), server.Url()}).Wait(), 0);
  const Nginx nginx(server.Port(), Nginx::kHttp2);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(ChildProcess({Program("test_host"), "abandon", nginx.Url()}).Wait(), 0);
}

}  // namespace
}  // namespace fixtures
