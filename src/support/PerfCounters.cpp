#include "support/PerfCounters.h"

#include "platform/Mapping.h"
#include "platform/Process.h"
#include "support/CounterCombiner.h"
#include "support/Log.h"
#include "support/Text.h"

namespace corvane {
namespace {

constexpr std::string_view kNamePrefix = "/ZarqPerf.";
constexpr uint32_t kHandlerCategory = 2;

// A plain pointer: the block must stay mapped for threads that still count while the process exits.
CZarqPerfMonMgr* g_Manager = nullptr;

// One that carries this process's own number was left by an earlier owner of that number. The number means nothing to a
// process of another pid namespace that shares the folder, so a block whose lock is held is live wherever its process
// runs, and stays.
void RemoveAbandonedBlocks() {
  for (const std::string& name : platform::SharedMemory::ListNames()) {
    if (!name.starts_with(kNamePrefix)) continue;
    const auto owner = ParseNumber<uint32_t>(std::string_view(name).substr(kNamePrefix.size()));
    if (owner && (*owner == platform::CurrentProcessId() || !platform::IsProcessAlive(*owner)) &&
        !platform::SharedMemory::IsInUse(name)) {
      platform::SharedMemory::Remove(name);
    }
  }
}

}  // namespace

detail::GuardedCounters detail::g_Counters;

CZarqPerfMonMgr& CZarqPerfMonMgr::Instance() {
  if (g_Manager == nullptr) g_Manager = new CZarqPerfMonMgr;
  return *g_Manager;
}

void CZarqPerfMonMgr::CloseSingleton() { delete std::exchange(g_Manager, nullptr); }

void CZarqPerfMonMgr::Initialize() {
  if (memory_) return;
  RemoveAbandonedBlocks();
  memory_ = std::make_unique<platform::SharedMemory>();
  const std::string name = std::string(kNamePrefix) + std::to_string(platform::CurrentProcessId());
  if (const std::error_code error = memory_->Create(name, sizeof(PerfCounterBlock))) {
    ZARQ_LOG(Warn, "[CZarqPerfMonMgr::Initialize] {0} cannot be made: {1}; no counters are published", name,
             error.message());
    memory_.reset();
  }
}

void CZarqPerfMonMgr::UnInitialize() {
  ReleaseInstance();
  memory_.reset();
}

bool CZarqPerfMonMgr::CreateInstance() {
  if (!memory_) return false;
  const LockGuard lock(detail::g_Counters.lock);
  detail::g_Counters.block =
      new (memory_->GetBytes().data()) PerfCounterBlock{.category = kHandlerCategory, .referenceCount = 1};
  for (detail::LeftOccurrences* left = detail::g_Counters.leftOccurrences; left != nullptr; left = left->Next()) {
    left->Drop();
  }
  return true;
}

void CZarqPerfMonMgr::ReleaseInstance() {
  const LockGuard lock(detail::g_Counters.lock);
  if (detail::g_Counters.block == nullptr) return;
  PerfCounterBlock& block = *std::exchange(detail::g_Counters.block, nullptr);
  block.referenceCount = block.category = block.instance = 0;
}

void AddToCounter(Counter counter, uint64_t amount) {
  UpdateCounters([=](PerfCounterBlock& block) { block[counter] += amount; });
}

void SetCounter(Counter counter, uint64_t value) {
  UpdateCounters([=](PerfCounterBlock& block) { block[counter] = value; });
}

void ResetPerfCounters() {
  UpdateCounters([](PerfCounterBlock& block) { block.values.fill(0); });
}

}  // namespace corvane
