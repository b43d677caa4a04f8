#include "exports/ZARQHdler.h"

#include <cstdlib>

#include "config/ConfigException.h"
#include "config/GlobalConfigStructReader.h"
#include "exports/Export.h"
#include "pattern/crc0ptn_load.h"
#include "platform/Process.h"
#include "platform/RuntimeFolder.h"
#include "platform/Thread.h"
#include "port/IOTZARQServer.h"
#include "service/CRCCache.h"
#include "service/EventCallback.h"
#include "service/HostCallbacks.h"
#include "service/MemPool.h"
#include "service/OpenSslLocking.h"
#include "service/QueryWorker.h"
#include "service/bucket.h"
#include "service/timer.h"
#include "support/Constants.h"
#include "support/FileSystemOp.h"
#include "support/QueryLog.h"
#include "support/QueryStatistics.h"
#include "update/Update.h"
#include "update/UpdateCmdQueue.h"

namespace corvane::zarq {
namespace {

using crccache::g_CrcCache;
using platform::Deadline;
using platform::Event;

constexpr std::string_view kStopEventName = "ZARQ_HDLER_STOP_EVENT";
constexpr Milliseconds kStopBudget(10'000);
constexpr Milliseconds kExitBudget(3000);
constexpr size_t kKeyBlockSizeWithoutPattern = 64;
constexpr uint64_t kMiB = uint64_t{1024} * 1024;

// One run of the handler. Its threads, and calls on the host's, own what they use, so that stop frees nothing under
// them.
class Handler {
 public:
  explicit Handler(CGlobalConfig& config) : config_(config) {}

  // Takes what can be refused. After a failure it is enough to destroy the object.
  ZarqResult Claim(const config::GlobalConfigReader& reader);
  // After a failure the handler must be stopped.
  ZarqResult Start(const config::GlobalConfigReader& reader, uint64_t reserveMiB);
  void Stop();

  void StopThreads(const Deadline& deadline);

 private:
  void StartCounters();
  void ApplyConfiguration(const config::GlobalConfigReader& reader);
  void LoadPattern();
  void LoadCache();
  void ReserveDiskSpace(uint64_t reserveMiB);
  void StartThreads();
  void SaveCacheAndDropPattern();

  CGlobalConfig& config_;
  const std::shared_ptr<Event> stopEvent_ = std::make_shared<Event>(Event::kManualReset);
  platform::NameLock stopEventName_;
  std::optional<CurlGlobal> curl_;
  std::optional<DiskSpaceReserve> reserve_;
  std::shared_ptr<CurlUpdateExecutor> executor_;
  std::vector<platform::Thread> threads_;
};

// Serialises start-up and stop.
NoDestructor<Mutex> g_LifecycleLock;
NoDestructor<std::optional<Handler>> g_Handler ZARQ_GUARDED_BY(*g_LifecycleLock);
// The process that runs the handler, 0 while none does. A forked child has the objects, but not the threads.
std::atomic<uint32_t> g_RunningIn = 0;
// How many threads are starting or stopping the handler, or waiting to. A child forked meanwhile may find the lifecycle
// lock held by a thread that it does not have, and the parent's part of what a start has made so far.
std::atomic<uint32_t> g_Changing = 0;

// Counts its thread in g_Changing from before it takes the lifecycle lock to after it lets it go.
class Changing {
 public:
  Changing() { ++g_Changing; }
  ~Changing() { --g_Changing; }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
};

// A host may exit without stopping the handler, and OpenSSL then cleans up under the transfers. This runs before it,
// having been registered after it. It takes no lock that a query takes: exit() may have interrupted one.
void StopThreadsAtExit() {
  if (g_RunningIn != platform::CurrentProcessId()) return;
  if (!g_LifecycleLock->try_lock()) return;
  const LockGuard lock(*g_LifecycleLock, kAdoptLock);
  std::optional<Handler>& handler = *g_Handler;
  if (!handler) return;
  HaltIOTZARQServer();
  handler->StopThreads(Deadline(kExitBudget));
}

ZarqResult Handler::Claim(const config::GlobalConfigReader& reader) {
  std::string reason;
  if (const std::error_code error =
          reader.KXMode() == 1 ? std::error_code() : stopEventName_.Claim(kStopEventName, reason)) {
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] CreateEvent g_hStopEvent failed. err = {0}", error.value());
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] {0}", reason);
    platform::SetLastError(error.value());
    return ZARQ_ERR_STOP_EVENT;
  }
  g_EventCallback.Store({});

  if (const CURLcode code = curl_.emplace().GetResult(); code != CURLE_OK) {
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] curl_global_init failed. err = {0}", code);
    platform::SetLastError(code);
    return ZARQ_ERR_CURL_INIT;
  }
  [[maybe_unused]] static const int registered = std::atexit(StopThreadsAtExit);

  if (!reader.IsDisableRegOpenSSLMtCallback() && !InstallOpenSslLocking()) return ZARQ_ERR_OPENSSL_LOCKS;
  ZARQ_LOG(Info, "[ZarqHandlerInitializeEx] Get rand status...");
  WarmUpRandomGenerator();
  return ZARQ_OK;
}

ZarqResult Handler::Start(const config::GlobalConfigReader& reader, uint64_t reserveMiB) {
  StartCounters();
  ApplyConfiguration(reader);
  LoadPattern();
  LoadCache();
  if (reserveMiB != 0) ReserveDiskSpace(reserveMiB);
  executor_ = std::make_shared<CurlUpdateExecutor>(config_, stopEvent_);
  g_UpdateExecutor->Store(executor_);
  if (!exception::Contain("ZarqHandlerInitialize", [this] { StartThreads(); })) return ZARQ_ERR_NOT_INITIALIZED;
  return reader.KXMode() == 1 ? ZARQ_OK : InitialIOTZARQServer(config_.LPCThreadCnt, CBucketImpl::kBucketCount);
}

void Handler::StartCounters() {
  CZarqPerfMonMgr::Instance().Initialize();
  if (CZarqPerfMonMgr::Instance().CreateInstance()) ResetPerfCounters();
  CQueryStatistics::Instance().Reset();
}

// The folders that the settings name stay in use whoever could change them, as the host chose them; the log says who
// could. One that another user made first, or made a link, in a folder that others share is that user's to empty or
// fill. In a pattern folder that others may write without a sticky bit, they can move any pattern aside, and an older
// one back into place.
void WarnOfFoldersThatOthersCouldChange(const CGlobalConfig& config) {
  const std::pair<const char*, Path> folders[] = {{"PtnPath", config.GetPtnPath()},
                                                  {"TmpPath", config.GetTmpPath()},
                                                  {"CachePath", config.GetCachePath()},
                                                  {"PqlLogPath", config.GetPqlLogPath()}};
  for (const auto& [name, folder] : folders) {
    if (folder.empty()) continue;
    if (const std::optional<uint32_t> owner = platform::ForeignOwnerOf(folder)) {
      ZARQ_LOG(Warn, "[ZarqHandlerInitialize] {0} {1} is made by user {2}, who can remove or replace what it holds",
               name, folder.native(), *owner);
    }
  }
  if (platform::OthersMayMoveEntries(config.GetPtnPath())) {
    ZARQ_LOG(Warn,
             "[ZarqHandlerInitialize] PtnPath {0} may be written by others and has no sticky bit: they can move an "
             "older pattern into its place",
             config.GetPtnPath().native());
  }
}

void Handler::ApplyConfiguration(const config::GlobalConfigReader& reader) {
  reader.Initialize(&config_);
  if (CGlobalConfig::IsEnablePqlLog()) CMMaplogHolder::Instance().Init(config_.GetPqlLogPath());
  config_.DumpGlobalConfig();
  WarnOfFoldersThatOthersCouldChange(config_);
  CMMaplogHolder::Instance().WriteRecord(PqlLogKey::ZarqHandler, kHandlerVersion);
}

void Handler::LoadPattern() {
  ZARQ_LOG(Info, "[ZarqHandlerInitialize] BAS mode = {0}", config_.BAS.Get());
  if (const uint32_t error = FolderError(config_.GetPtnPath()); error != 0) {
    ZARQ_LOG(Error, "[ZarqHandlerInitialize] PtnPath {0} is no folder, err = {1}: no pattern can be loaded or updated",
             config_.GetPtnPath().native(), error);
  }
  const BitsArrayKind kind{config_.BAS.Get()};
  // Queries may already be running, and a reader of a pattern that is still being swapped would hold the swap up.
  PatternHolder loaded;
  LoadCrc0Pattern(config_.GetPtnPath(), kind, loaded);
  const PatternPtr pattern = loaded.Exchange(nullptr);
  g_CurrentPattern->Store(pattern ? pattern : std::make_shared<Crc0Pattern>(kind));
  PublishPatternCounters(*g_CurrentPattern);

  if (pattern) {
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] Init MemPool, MaxQSTRLen = {0}", ZARQ_CRC_KEY_SIZE);
  } else {
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] Load BloomFilter {0} failed.", config_.GetPtnPath().native());
  }
  g_KeyPool->Store(std::make_shared<MemPool>(pattern ? ZARQ_CRC_KEY_SIZE : kKeyBlockSizeWithoutPattern));
}

void Handler::LoadCache() {
  const ZarqResult rc = CatchOutOfMemory([this] {
    const auto cache = std::make_shared<crccache::CCrcCache>(config_);
    const ZarqResult loaded = cache->Init(config_.GetCachePath());
    g_CrcCache->Store(cache);
    return loaded;
  });
  if (rc != ZARQ_OK) ZARQ_LOG(Warn, "[ZarqHandlerInitialize] CRC cache initialized failed.");
}

void Handler::ReserveDiskSpace(uint64_t reserveMiB) {
  DiskSpaceReserve reserve;
  if (reserveMiB > UINT32_MAX / kMiB || !reserve.Init(config_.GetTmpPath(), static_cast<uint32_t>(reserveMiB * kMiB))) {
    ZARQ_LOG(Warn, "[ZarqHandlerInitialize] Unable to reserve disk space({0} MB).", reserveMiB);
    return;
  }
  uint32_t reserved = 0;
  if (reserve.IsReady()) reserve.Reserve(reserved);
  ZARQ_LOG(Warn, "[ZarqHandlerInitialize] Reserved ({0}) bytes of disk space", reserved);
  reserve_ = reserve;
}

void Handler::StartThreads() {
  const auto queueUpdate = [](uint64_t version) { g_UpdateCmdQueue->Push(UpdateCmdType::UpdatePattern, version); };
  for (uint32_t i = 0; i < config_.ThreadCnt; ++i) {
    threads_.emplace_back(
        [&config = config_, stop = stopEvent_, queueUpdate] { ProcessCmdThread(config, *stop, queueUpdate); });
  }
  threads_.emplace_back([stop = stopEvent_] { ScheduledThread(*stop); });
  threads_.emplace_back([stop = stopEvent_] { EventCallBackThread(*stop); });
  threads_.emplace_back([&config = config_, stop = stopEvent_, executor = executor_,
                         reserve = reserve_] { UpdateThread(*executor, config, *stop, reserve); },
                        platform::Thread::Priority::BelowNormal);
}

void Handler::Stop() {
  // The port's workers may be waiting for answers too.
  g_Buckets->InterruptWaits();
  DeinitializeIOTZARQServer();

  const Deadline deadline(kStopBudget);
  g_UpdateExecutor->Store(nullptr);
  StopThreads(deadline);
  // An update on a host's thread has been aborted as well, and is about to let go of the pattern's files.
  if (executor_ && executor_->GetUpdateLock().try_lock_for(deadline.Left())) executor_->GetUpdateLock().unlock();
  g_CurlAbortFlag.Lower();
  RemoveOpenSslLocking();

  ZARQ_LOG(Debug, "[ZarqHandlerDeinitialize] ReleaseInstance");
  CZarqPerfMonMgr::Instance().ReleaseInstance();
  CZarqPerfMonMgr::Instance().UnInitialize();
  CZarqPerfMonMgr::CloseSingleton();

  SaveCacheAndDropPattern();
  g_KeyPool->Store(nullptr);
  CQueryStatistics::Instance().Reset();
  g_Buckets->AllowWaits();
}

void Handler::StopThreads(const Deadline& deadline) {
  stopEvent_->Set();
  if (executor_) executor_->Abort();
  g_CurlAbortFlag.Raise();

  for (platform::Thread& thread : threads_) {
    if (!thread.Join(deadline.Left())) ZARQ_LOG(Debug, "[ZarqHandlerDeinitialize] a thread can't be stopped on time");
  }
  for (platform::Thread& thread : threads_) {
    if (!thread.Join(Milliseconds::zero())) ZARQ_LOG(Warn, "[ZarqHandlerDeinitialize] FORCED terminated the thread");
  }
  threads_.clear();
}

// Queries hold either only for a moment. Waiting for them has the files written and closed when stop returns.
void Handler::SaveCacheAndDropPattern() {
  const auto cache = g_CrcCache->Exchange(nullptr);
  const PatternPtr pattern = g_CurrentPattern->Exchange(nullptr);
  if (cache && pattern) cache->SetPatternVersion(pattern->GetVersion());
  WaitUntilSoleOwner(pattern);
  WaitUntilSoleOwner(cache);
}

void StopLocked(CGlobalConfig& config) ZARQ_REQUIRES(*g_LifecycleLock) {
  if (std::optional<Handler>& handler = *g_Handler) handler->Stop();
  g_RunningIn = 0;
  g_Handler->reset();
  CMMaplogHolder::Instance().Stop();
  config.Prepared = false;
}

}  // namespace

// A child that the host forks has the library's objects and, of its threads, only the one that forked. A child forked
// while the handler or the query log's worker runs, while the handler starts or stops, or while a thread was inside
// a call of the library's, the settings or the query log, leaves the library to its parent, whose threads it does not
// have and whose locks they may have held; one forked while none runs may start its own. In every child, the locks that
// a thread of the parent holds for a moment, to make the settings or to register a callback, are free, and the log's
// file is left to the parent. Registered as the library loads, so that no fork can come first.
static void AfterForkInChild() {
  if (g_RunningIn.load(std::memory_order_relaxed) != 0 || g_Changing.load(std::memory_order_relaxed) != 0 ||
      g_CallsInFlight.AnyAtTheFork() || ConfigAccessor::SettingsWereBusyAtTheFork() ||
      !CMMaplogHolder::Instance().WasIdleAtTheFork()) {
    ConfigAccessor::LeaveToTheParent();
  }
  ConfigAccessor::ForgetUnfinishedCreation();
  FreeCallbackSlotsInForkedChild();
  log::g_LogFile->LeaveTheFileToTheParent();
}
[[maybe_unused]] static const bool g_ForkHandled = (platform::RunInForkedChild(AfterForkInChild), true);

ZarqResult StartHandler(CGlobalConfig& config, const ZARQ_GLOBAL_CONFIG_EX& host) {
  const Changing changing;
  const LockGuard lock(*g_LifecycleLock);
  if (g_Handler->has_value()) return ZARQ_ERR_ALREADY_INITIALIZED;
  if (!config.Prepared) {
    config.SetDefaultValues();
    config.LoadDefault();
  }

  std::shared_ptr<config::GlobalConfigReader> reader;
  try {
    reader = config::GlobalConfigReaderFactory::CreateInstance(&host);
  } catch (const config::NotSupportedVersionException& error) {
    return ZARQ_FAIL(ZARQ_ERR_GLOBAL_CONFIG_VERSION, Fatal,
                     "[ZarqHandlerInitialize] Not supported ZARQ_GLOBAL_CONFIG_EX version :{0}", error.GetVersion());
  }

  ZarqResult rc = ZARQ_OK;
  try {
    rc = g_Handler->emplace(config).Claim(*reader);
  } catch (...) {
    rc = ResultOfCurrentException();
  }
  if (rc != ZARQ_OK) {
    g_Handler->reset();
    return rc;
  }
  Handler& handler = **g_Handler;
  g_RunningIn = platform::CurrentProcessId();
  try {
    rc = handler.Start(*reader, host.DiskSizeToReserve);
  } catch (...) {
    rc = ResultOfCurrentException();
  }
  if (rc != ZARQ_OK) {
    StopLocked(config);
    return rc;
  }
  return config.IsDisableRegOpenSSLMtCallback ? ZARQ_OK_WITHOUT_OPENSSL_LOCKS : ZARQ_OK;
}

void StopHandler(CGlobalConfig& config) {
  // In a forked child, the port, the counters and the files are still the parent's.
  if (const uint32_t owner = g_RunningIn; owner != 0 && owner != platform::CurrentProcessId()) return;
  const Changing changing;
  const LockGuard lock(*g_LifecycleLock);
  StopLocked(config);
}

bool IsHandlerRunning() {
  const uint32_t owner = g_RunningIn;
  return owner != 0 && owner == platform::CurrentProcessId();
}

}  // namespace corvane::zarq
