/*
 * Runs a job on a schedule from a thread of its own. ScheduledThread wakes every ten seconds and
 * passes the Unix time to Tick, which calls the job's DoWork when it is due. Initial has to choose
 * the schedule before the first Tick, which fixes a daily job's first run.
 */
#include "service/timer.h"

#include "service/CRCCache.h"
#include "support/Log.h"

namespace corvane::zarq {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::chrono::seconds kTick(10);

}  // namespace

CTimer::CTimer() { ZARQ_LOG(Debug, "[CTimer::CTimer] >>>"); }

CTimer::~CTimer() { ZARQ_LOG(Debug, "[CTimer::~CTimer] >>>"); }

void CTimer::RunEvery(std::chrono::seconds interval) {
  mode_ = Mode::Interval;
  interval_ = interval.count();
  lastRun_ = 0;
}

void CTimer::RunDailyAt(std::chrono::seconds timeOfDay) {
  mode_ = Mode::Daily;
  timeOfDay_ = timeOfDay.count();
}

void CTimer::SetUp(int64_t now) {
  ZARQ_LOG(Debug, "[CTimer::Initial] >>>");
  initialised_ = true;
  if (mode_ != Mode::Daily) return;
  const std::tm local = platform::ToLocalTime(now).value_or(std::tm{});
  // Local midnight plus the time of day. At 14:00 with 03:00 chosen, that is 11 hours back, so a
  // day is added and the run comes 13 hours on.
  nextRun_ = now - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) + timeOfDay_;
  if (now > nextRun_) nextRun_ += kSecondsPerDay;
}

void CTimer::Tick(int64_t now) {
  if (!initialised_) SetUp(now);
  if (mode_ == Mode::Interval) {
    if (interval_ == 0 || now - lastRun_ < interval_) return;
    lastRun_ = now;
  } else {
    if (now < nextRun_) return;
    // Counted from the planned time, not from `now`, so late ticks do not make the runs drift.
    nextRun_ += kSecondsPerDay;
  }
  DoWork();
}

int CTimerCacheHitInfo::Initial() {
  ZARQ_LOG(Debug, "[CTimerCacheHitInfo::Initial] >>>");
  RunEvery(std::chrono::minutes(1));
  return 0;
}

void CTimerCacheHitInfo::DoWork() {
  const auto cache = crccache::g_CrcCache->Load();
  const crccache::HitInfo info = cache ? cache->GetHitInfo() : crccache::HitInfo{};
  ZARQ_LOG(Debug, "[CTimerCacheHitInfo::DoWork] TotalQuery: {0}, HitQuery: {1}, HitRate: {2}%%", info.queries,
           info.hits, info.GetRate());
}

void ScheduledThread(platform::Event& stop) {
  ZARQ_LOG(Debug, "[ScheduledThread] >>>");
  {
    CTimerCacheHitInfo job;
    const bool scheduled = job.Initial() == 0;
    // The wait comes first, so the job's first tick is one kTick after the start.
    while (!stop.Wait(kTick)) {
      if (scheduled) job.Tick(platform::UnixTime());
    }
  }
  ZARQ_LOG(Debug, "[ScheduledThread] <<<");
}

}  // namespace corvane::zarq
