#pragma once

// The process-wide accessor of the configuration and the defaults: created at the first call, never destroyed.

#include <atomic>
#include <memory>

#include "config/GlobalConfig.h"
#include "support/Locks.h"

namespace corvane::zarq {

// Owns the process's defaults and configuration, from their first use to the end of the process.
template <class Config, class Defaults>
class CGlobalObjectAccessorTemplate {
 public:
  // Null when they could not be created; the next call tries again.
  static CGlobalObjectAccessorTemplate* GetInstance() noexcept {
    CGlobalObjectAccessorTemplate* existing = GetExisting();
    return existing != nullptr ? existing : Create();
  }

  // Null also in a child that the process forked while a handler ran (LeaveToTheParent): the handler's threads are not
  // there, and the locks that they held stay held, so no call finds one there.
  static CGlobalObjectAccessorTemplate* GetExisting() noexcept { return instance_.load(std::memory_order_acquire); }

  // Whether this is such a child.
  static bool IsForkedChild() noexcept { return forked_.load(std::memory_order_relaxed); }
  // Makes this process such a child: for a child that the process forked while a handler ran, as the fork returns
  // there.
  static void LeaveToTheParent() noexcept {
    forked_.store(true, std::memory_order_relaxed);
    instance_.store(nullptr, std::memory_order_relaxed);
  }

  // For every child that the process forks, as the fork returns there: a thread of the parent that was creating the
  // accessor is not there to end it, nor to free the creation's lock. Its accessor was not published, so the child
  // creates one of its own at its first call. Safe in a signal handler.
  static void ForgetUnfinishedCreation() noexcept { creation_.FreeInForkedChild(); }

  // For a child that the process forked, as the fork returns there: whether a thread of the parent was inside the
  // settings at the fork. It holds their lock there for good, and may have left them half changed. Safe in a signal
  // handler.
  static bool SettingsWereBusyAtTheFork() noexcept {
    const CGlobalObjectAccessorTemplate* accessor = GetExisting();
    return accessor != nullptr && !accessor->config_.WereIdleAtTheFork();
  }

  Config& GetConfig() { return config_; }
  bool IsDisableUrlConvert() const { return config_.DisableUrlConvert != 0; }

 private:
  ZarqResult Init() { return config_.LoadDefault(); }

  static CGlobalObjectAccessorTemplate* Create() noexcept {
    if (forked_.load(std::memory_order_relaxed)) return nullptr;
    const LockGuard lock(creation_);
    if (GetExisting() != nullptr) return GetExisting();
    try {
      auto accessor = std::make_unique<CGlobalObjectAccessorTemplate>();
      if (accessor->Init() != ZARQ_OK) return nullptr;
      instance_.store(accessor.release(), std::memory_order_release);
      return GetExisting();
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Guards no member but the sequence of a creation: one thread creates, and those that come meanwhile wait for it. The
  // accessor is published only once whole.
  static inline constinit SpinLock creation_;
  static inline constinit std::atomic<CGlobalObjectAccessorTemplate*> instance_ = nullptr;
  // In a child forked while a handler ran, whose copy of the instance is left alone.
  static inline constinit std::atomic<bool> forked_ = false;

  const Defaults defaults_;
  Config config_{defaults_};
};

using ConfigAccessor = CGlobalObjectAccessorTemplate<CGlobalConfig, CDefaultSetting>;

}  // namespace corvane::zarq
