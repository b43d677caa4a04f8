#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <future>

#include "fixtures/Files.h"
#include "fixtures/PortClient.h"
#include "port/LpcServer.h"

namespace corvane::zarq {
namespace {

using namespace fixtures;
using Reply = PortClient::Reply;

const Reply kRefusal{ZARQ_QUERY_FAILED, ""};
constexpr uint32_t kBucketLimit = 1000;
constexpr uint32_t kWorkers = 3;  // of each test's server

// Stands in for the handler. A key is a number, and its answer that many letters; "error" fails holding a bucket;
// "stuck" and "greedy" break the contract, with more to read but nothing delivered, or more delivered than asked.
struct FakeHandler {
  static std::string Letters(size_t count) {
    std::string letters(count, 0);
    for (size_t i = 0; i < count; ++i) letters[i] = static_cast<char>('a' + i % 26);
    return letters;
  }

  static ZarqResult Query(ZARQ_QUERY_CONTEXT*, uint32_t, const uint8_t* key, uint32_t keyLength, uint8_t** buffer,
                          uint32_t* length, uint64_t, uint64_t* bucket) {
    const std::string text(key, key + keyLength);
    const bool isNumber = text.find_first_not_of("0123456789") == std::string::npos;
    const std::lock_guard lock(mutex);
    if (*bucket == 0) buckets[*bucket = ++lastBucket] = Letters(isNumber ? std::stoul(text) : 0);
    if (text == "error") return ZARQ_QUERY_TIMEOUT;
    if (text == "stuck") return *length = 0, ZARQ_QUERY_MORE_DATA;
    if (text == "greedy") return ++*length, ZARQ_QUERY_MORE_DATA;
    std::string& rest = buckets.at(*bucket);
    *length = static_cast<uint32_t>(rest.copy(reinterpret_cast<char*>(*buffer), *length));
    return rest.erase(0, *length).empty() ? ZARQ_OK : ZARQ_QUERY_MORE_DATA;
  }

  static ZarqResult Free(uint64_t, uint64_t bucket) {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(buckets.erase(bucket), 1);
    return ZARQ_OK;
  }

  static int Get(void*, ZarqHandlerTable* table) {
    *table = {.query = Query, .free = Free};
    ++tables;
    return 0;
  }

  static int Put(void*, ZarqHandlerTable*) { return --tables, 0; }

  static size_t HeldBuckets() {
    const std::lock_guard lock(mutex);
    return buckets.size();
  }

  static inline std::mutex mutex;
  static inline std::map<uint64_t, std::string> buckets;
  static inline uint64_t lastBucket = 0;
  static inline std::atomic<int> tables = 0;
};

class Port : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZARQ_InitializeServer(server, {nullptr, FakeHandler::Get, FakeHandler::Put}, kWorkers, kBucketLimit), 0);
    ASSERT_EQ(ZARQ_StartServer(server), 0);
    descriptors = CountDescriptors();
  }

  // Every test's clients are gone by now, and must have left nothing.
  void TearDown() override {
    EXPECT_TRUE(Eventually([this] {
      return CountDescriptors() <= descriptors && FakeHandler::tables == 0 && FakeHandler::HeldBuckets() == 0;
    }));
    ZARQ_StopServer(server);
    ZARQ_UninitializeServer(server);
  }

  static bool Serves() {
    PortClient client;
    return client.Connect() && client.Ask("3") == Reply{ZARQ_OK, "abc"};
  }

  LpcServerPtr server;
  size_t descriptors = 0;
};

TEST_F(Port, AnswerComesInWholeUnitsUnderTheRequestsOwnHeader) {
  PortClient client(130);
  ASSERT_TRUE(client.Connect());
  const std::string letters = FakeHandler::Letters(300);
  EXPECT_EQ(client.Request("300", 64), (Reply{ZARQ_QUERY_MORE_DATA, letters.substr(0, 128)}));
  EXPECT_EQ(client.Request("300", 1), (Reply{ZARQ_QUERY_MORE_DATA, letters.substr(128, 130)}));
  EXPECT_EQ(client.Request("300", 1), (Reply{ZARQ_OK, letters.substr(258)}));
  EXPECT_EQ(FakeHandler::HeldBuckets(), 0);

  client.Send(PortClient::RequestMessage("2").replace(8, 32, "client-id-of-16bMSID....VIEW...."));
  EXPECT_EQ(client.Receive(), Raw(std::array<uint16_t, 4>{212, 252, 1, 0}) + "client-id-of-16bMSID" + Raw(0) + "VIEW" +
                                  Raw(std::array{0, 1, 0, 2}) + std::string(200, 0));

  PortClient large(1 << 20);
  ASSERT_TRUE(large.Connect());
  EXPECT_TRUE(large.Request("200000") == (Reply{ZARQ_OK, FakeHandler::Letters(200'000)}));
}

TEST_F(Port, RequestThatCannotBeServedFreesTheBucket) {
  const std::string good = PortClient::RequestMessage("99");
  const std::pair<std::string, uint32_t> cases[] = {
      {PortClient::RequestMessage("99", 0), ZARQ_QUERY_FAILED},
      {PortClient::RequestMessage("99", 9), ZARQ_QUERY_FAILED},
      {std::string(good).replace(0, 2, Raw(uint16_t{11})), ZARQ_QUERY_FAILED},
      {std::string(good).replace(0, 2, Raw(uint16_t{15})), ZARQ_QUERY_FAILED},
      {std::string(good).replace(48, 4, Raw(3)), ZARQ_QUERY_FAILED},
      {good.substr(0, 40), ZARQ_QUERY_FAILED},
      {PortClient::RequestMessage("error"), ZARQ_QUERY_TIMEOUT},
      {PortClient::RequestMessage("stuck"), ZARQ_QUERY_FAILED},
      {PortClient::RequestMessage("greedy"), ZARQ_QUERY_FAILED},
  };
  PortClient client(8);
  ASSERT_TRUE(client.Connect());
  for (const auto& [message, result] : cases) {
    ASSERT_EQ(client.Request("99"), (Reply{ZARQ_QUERY_MORE_DATA, "abcdefgh"}));
    client.Send(message);
    EXPECT_EQ(client.ReceiveReply(), (Reply{result, ""}));
    EXPECT_EQ(FakeHandler::HeldBuckets(), 0);
  }
}

TEST_F(Port, MalformedPacketDropsTheClientAndAnUnknownOneIsIgnored) {
  for (const std::string& packet :
       {std::string(39, 0), PortClient::RequestMessage(std::string(205, '0')), PortClient::Message(5, "")}) {
    PortClient client(8);
    ASSERT_TRUE(client.Connect() && client.Request("99"));
    client.Send(PortClient::Message(77, ""));
    client.Send(PortClient::RequestMessage("1").replace(6, 1, "\1"));
    EXPECT_EQ(client.Request("99"), (Reply{ZARQ_QUERY_MORE_DATA, "ijklmnop"}));
    client.Send(packet);
    EXPECT_EQ(client.Receive(), "");
  }
  EXPECT_FALSE(PortClient().Request("1")) << "without a connection request";
}

TEST_F(Port, OnlyWritableMemoryOfTheClaimedSizeIsAView) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  PortClient sealed;
  const int readOnly = ::open(("/proc/self/fd/" + std::to_string(sealed.View())).c_str(), O_RDONLY);
  EXPECT_FALSE(PortClient().Connect(8, {pipe[1]}));
  EXPECT_FALSE(PortClient().Connect(8, {readOnly}));
  EXPECT_FALSE(PortClient().Connect(4097, {sealed.View()}));
  ::fcntl(sealed.View(), F_ADD_SEALS, F_SEAL_WRITE);
  EXPECT_FALSE(sealed.Connect());

  PortClient withoutView;
  ASSERT_TRUE(withoutView.Connect(0, {}));
  EXPECT_EQ(withoutView.Request("3"), kRefusal);

  PortClient shrinking;
  ASSERT_TRUE(shrinking.Connect(4096, {shrinking.View(), pipe[0], pipe[1], readOnly}));
  ASSERT_EQ(::ftruncate(shrinking.View(), 0), 0);
  ::fcntl(shrinking.View(), F_ADD_SEALS, F_SEAL_GROW);
  shrinking.Send(PortClient::RequestMessage("9999"), {pipe[0], pipe[1]});
  EXPECT_EQ(shrinking.ReceiveReply(), kRefusal);

  // The client shares the description of the file it sent, and makes every write through it an append.
  PortClient appending(8);
  ASSERT_TRUE(appending.Connect());
  ::fcntl(appending.View(), F_SETFL, O_APPEND);
  EXPECT_EQ(appending.Request("3"), (Reply{ZARQ_OK, "abc"}));
  EXPECT_EQ(::lseek(appending.View(), 0, SEEK_END), 8);
  for (const int descriptor : {pipe[0], pipe[1], readOnly}) ::close(descriptor);
}

TEST_F(Port, MessagesOfOneClientAreServedInTheirOrder) {
  PortClient client(1);
  ASSERT_TRUE(client.Connect());
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 10; ++i) client.Send(PortClient::RequestMessage("10"));
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(client.ReceiveReply().value_or(kRefusal).result, i < 9 ? ZARQ_QUERY_MORE_DATA : ZARQ_OK);

    PortClient dying(1);
    ASSERT_TRUE(dying.Connect());
    dying.Send(PortClient::RequestMessage("10"));
  }
}

TEST_F(Port, NoClientHoldsUpTheOthersOrTheStop) {
  const std::array<PortClient, 8> silent;
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_FALSE(PortClient().Connect(0, {}, 1 + i % 2)) << "a stop request, or no known kind";

  PortClient neverReads(1);
  ASSERT_TRUE(neverReads.Connect());
  while (neverReads.Send(PortClient::RequestMessage("50"))) {
  }

  PortClient busy(1);
  ASSERT_TRUE(busy.Connect());
  const auto flood = std::async(std::launch::async, [&busy] {
    while (busy.Request("50")) {
    }
  });
  EXPECT_TRUE(Serves());
  EXPECT_EQ(ZARQ_StopServer(server), 0);
  EXPECT_EQ(silent[0].Receive(), "");
  EXPECT_FALSE(Serves());
}

TEST_F(Port, SilentClientsGiveWayBeforeTheHostRunsOutOfDescriptors) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 400;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::array<PortClient, 100> silent;
  EXPECT_TRUE(Serves());
  EXPECT_EQ(silent[0].Receive(), "");
}

TEST_F(Port, SocketThatLingersWhenClosedHoldsUpNoWorker) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t size = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  ASSERT_EQ(::bind(listener, generic, size) | ::getsockname(listener, generic, &size) | ::listen(listener, 16), 0);

  // The server is held still, so that its copies are the last ones.
  std::unique_lock stillness(FakeHandler::mutex);
  std::array<PortClient, 3> blockers;
  for (PortClient& blocker : blockers) ASSERT_TRUE(blocker.Connect() && blocker.Send(PortClient::RequestMessage("1")));
  std::array<PortClient, 8> senders;
  for (size_t i = 0; i < senders.size(); ++i) {
    const int lingering = ::socket(AF_INET, SOCK_STREAM, 0);
    const linger forAnHour{1, 3600};
    ASSERT_EQ(::connect(lingering, generic, size) |
                  ::setsockopt(lingering, SOL_SOCKET, SO_LINGER, &forAnHour, sizeof forAnHour),
              0);
    for (const std::string unread(65'536, 0); ::send(lingering, unread.data(), unread.size(), MSG_DONTWAIT) > 0;) {
    }
    // Either the server takes it out of a packet, or it is still in one when the client is dropped.
    if (i % 2 == 0) senders[i].Send("too short");
    senders[i].Send(i % 4 == 0 ? "" : PortClient::Message(77, ""), {lingering});
    ::close(lingering);
  }
  const size_t threads = CountThreads();
  stillness.unlock();
  EXPECT_TRUE(Serves());
  EXPECT_EQ(ZARQ_StopServer(server), 0);
  EXPECT_LE(CountThreads(), threads + 1) << "one closer for them all";
  ::close(listener);
}

// Only an answer with more to read keeps its bucket from one request to the next, and only that counts against the
// quota.
TEST_F(Port, QuotaBindsOnlyTheBucketsThatAreKept) {
  ZARQ_StopServer(server);
  LpcServerPtr small;
  ASSERT_EQ(ZARQ_InitializeServer(small, {nullptr, FakeHandler::Get, FakeHandler::Put}, 3, 1), 0);
  ASSERT_EQ(ZARQ_StartServer(small), 0);
  PortClient holder(8);
  PortClient other(8);
  ASSERT_TRUE(holder.Connect() && other.Connect());
  ASSERT_EQ(holder.Request("99"), (Reply{ZARQ_QUERY_MORE_DATA, "abcdefgh"}));

  EXPECT_EQ(other.Request("3"), (Reply{ZARQ_OK, "abc"})) << "read to its end at once";
  EXPECT_EQ(other.Request("0"), (Reply{ZARQ_OK, ""}));
  EXPECT_EQ(other.Request("99"), (Reply{ZARQ_QUERY_TIMEOUT, ""}));
  EXPECT_EQ(FakeHandler::HeldBuckets(), 1) << "the refused one is given back";
  EXPECT_EQ(holder.Request("99"), (Reply{ZARQ_QUERY_MORE_DATA, "ijklmnop"})) << "its own bucket, read on";
  EXPECT_EQ(holder.Ask("99")->result, ZARQ_OK);
  EXPECT_EQ(other.Request("99"), (Reply{ZARQ_QUERY_MORE_DATA, "abcdefgh"}));
  EXPECT_EQ(ZARQ_StopServer(small), 0);
  EXPECT_EQ(ZARQ_UninitializeServer(small), 0);
}

TEST_F(Port, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  // The peer is known by its effective user. The file system's user stays root, so that the client reaches root's
  // socket as it could wherever a host let others reach it, and it is the server that must refuse.
  const std::string folder = PortClient::RuntimeFolder();
  // Whether the client reached the server, and whether it was then served.
  const auto connectAs = [&folder](uid_t user) {
    if (::syscall(SYS_setresuid, -1, user, -1) != 0) return std::pair(false, false);
    ::syscall(SYS_setfsuid, 0);
    if (::syscall(SYS_setfsuid, -1) != 0) return std::pair(false, false);
    PortClient client(4096, folder);
    return std::pair(client.Reached(), client.Connect() && client.Ask("3") == Reply{ZARQ_OK, "abc"});
  };
  // The system calls, unlike the C library's functions, change the credentials of this thread alone.
  const auto connectsAs = [&](uid_t user) { return std::async(std::launch::async, connectAs, user).get(); };
  EXPECT_EQ(connectsAs(0), std::pair(true, true));
  EXPECT_EQ(connectsAs(65534), std::pair(true, false)) << "reached, and refused";
}

TEST_F(Port, TakesAtMostFiftyWorkers) {
  const size_t threads = CountThreads() - kWorkers;
  ZARQ_StopServer(server);
  // A thread that has been joined may still be listed for a moment, while the system lets go of it.
  ASSERT_TRUE(Eventually([threads] { return CountThreads() == threads; }));
  LpcServerPtr large;
  ASSERT_EQ(ZARQ_InitializeServer(large, {nullptr, FakeHandler::Get, FakeHandler::Put}, 80, kBucketLimit), 0);
  ASSERT_EQ(ZARQ_StartServer(large), 0);
  EXPECT_EQ(CountThreads(), threads + 50);
  EXPECT_TRUE(Serves());
  EXPECT_EQ(ZARQ_StopServer(large), 0);
  EXPECT_EQ(ZARQ_UninitializeServer(large), 0);
  EXPECT_TRUE(Eventually([threads] { return CountThreads() == threads; }));
}

TEST_F(Port, FailuresOfTheEngineSetTheirErrorNumbers) {
  const auto errorOf = [](int answer) { return answer == -1 ? errno : 0; };
  LpcServerPtr second;
  EXPECT_EQ(errorOf(ZARQ_InitializeServer(second, {}, 0, kBucketLimit)), 61483);
  ASSERT_EQ(ZARQ_InitializeServer(second, {}, 1, kBucketLimit), 0);
  const std::filesystem::path folder = PortClient::RuntimeFolder();
  std::filesystem::permissions(folder, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_EQ(errorOf(ZARQ_StartServer(second)), 61718) << "a folder that others may write holds no port";
  std::filesystem::permissions(folder, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
  EXPECT_EQ(ZARQ_StopServer(second), 0);
  EXPECT_TRUE(Serves());
}

}  // namespace
}  // namespace corvane::zarq
