#pragma once

// The scheduler: the timers that run every 10 seconds on their own thread.

#include <chrono>
#include <cstdint>

#include "platform/Event.h"

namespace corvane::zarq {

// A job of the scheduler. Times are seconds since 1970.
class CTimer {
 public:
  CTimer();
  virtual ~CTimer();

  // Chooses the schedule. A job that answers anything but 0 is not scheduled.
  virtual int Initial() = 0;
  // One tick: does the work if it is due.
  void Tick(int64_t now);

 protected:
  // First at the next tick. An interval of 0 never comes.
  void RunEvery(std::chrono::seconds interval);
  // By the local clock.
  void RunDailyAt(std::chrono::seconds timeOfDay);

 private:
  enum class Mode { Interval, Daily };

  virtual void DoWork() = 0;
  void SetUp(int64_t now);

  Mode mode_ = Mode::Interval;
  int64_t lastRun_ = 0;
  int64_t interval_ = 0;
  int64_t timeOfDay_ = 0;
  bool initialised_ = false;
  int64_t nextRun_ = 0;
};

// Logs the cache's hit rate once a minute.
class CTimerCacheHitInfo final : public CTimer {
 public:
  int Initial() override;

 private:
  void DoWork() override;
};

// Ticks every 10 seconds until `stop` is set.
void ScheduledThread(platform::Event& stop);

}  // namespace corvane::zarq
