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

  static CGlobalObjectAccessorTemplate* GetExisting() noexcept { return instance_.load(std::memory_order_acquire); }

  Config& GetConfig() { return config_; }
  bool IsDisableUrlConvert() const { return config_.DisableUrlConvert != 0; }

 private:
  ZarqResult Init() { return config_.LoadDefault(); }

  static CGlobalObjectAccessorTemplate* Create() noexcept {
    const LockGuard lock(creation_);
    if (GetExisting() != nullptr) return GetExisting();
    try {
      auto accessor = std::make_unique<CGlobalObjectAccessorTemplate>();
      if (accessor->Init() == ZARQ_OK) instance_.store(accessor.release(), std::memory_order_release);
      return GetExisting();
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Guards no member but the sequence of a creation: one thread creates, and those that come meanwhile wait for it.
  static inline constinit SpinLock creation_;
  static inline constinit std::atomic<CGlobalObjectAccessorTemplate*> instance_ = nullptr;

  const Defaults defaults_;
  Config config_{defaults_};
};

using ConfigAccessor = CGlobalObjectAccessorTemplate<CGlobalConfig, CDefaultSetting>;

}  // namespace corvane::zarq
