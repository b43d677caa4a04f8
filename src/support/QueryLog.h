#pragma once

// The query log "zarq.dat" (docs/formats.md#the-query-log): the handler's last few thousand notable events in a ring of
// fixed size, which other tools may read while the host runs.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Thread.h"
#include "support/Locks.h"

namespace corvane {

enum class PqlLogKey : uint32_t {
  KORAXVer,
  OtherPtnVer,
  CSSAddr,
  BFVer,
  CrcQuery,
  CrcResult,
  ZarqHandler,
  ScanMode,
  ScanType,
};

// The most records that wait for the worker, as when the disk under it hangs, or in a child that the host forked,
// where no worker runs. Beyond it a record is dropped: the ring holds fewer anyway.
inline constexpr size_t kMaxPendingRecords = 4096;

// Writers only format and queue; one worker owns the file.
class CMMaplog {
 public:
  // Writes what is still queued.
  ~CMMaplog();

  // Continues a sound file in the folder (the executable's when empty) or starts a new one. True when the worker runs.
  bool Init(const Path& folder);
  bool IsStarted() const { return started_; }
  // Whether a worker was made, which the destructor and the next Init wait for.
  bool HasWorker() const { return worker_.has_value(); }

  // Any thread. False when the record is dropped, also when kMaxPendingRecords wait already.
  bool Write(PqlLogKey key, std::string_view text, int64_t time);

 private:
  bool ReadHeader(const Path& path);
  bool CreateFile(const Path& path);
  void Work(platform::File& file);
  void Drain(platform::File& file);
  void Store(std::string_view record, platform::File& file);
  std::vector<std::string> TakePending() ZARQ_EXCLUDES(listLock_);

  uint32_t nextRecord_ = 1;
  std::atomic<bool> started_ = false;
  FlaggedCriticalSection listLock_;
  std::vector<std::string> pending_ ZARQ_GUARDED_BY(listLock_);
  platform::Event recordEvent_{platform::Event::kAutoReset};
  platform::Event stopEvent_{platform::Event::kAutoReset};
  std::optional<platform::Thread> worker_;
};

// The process's query log and its switch. Any thread.
class CMMaplogHolder {
 public:
  static CMMaplogHolder& Instance();

  bool Init(const Path& folder);
  // Switches the log off and closes it.
  void Stop();

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }

  // False when the record is dropped, as it is while the switch is off.
  bool WriteRecord(PqlLogKey key, std::string_view text);
  bool WriteRecordW(PqlLogKey key, std::u16string_view text);

  // For a child that the process forked, as the fork returns there: false when a thread of the parent held the lock
  // at the fork, which nobody can let go there, or the log had a worker, which the child does not have and would wait
  // for at its own start or stop. Safe in a signal handler.
  bool WasIdleAtTheFork();

 private:
  std::atomic<bool> enabled_ = false;
  FlaggedCriticalSection lock_;
  std::optional<CMMaplog> log_ ZARQ_GUARDED_BY(lock_);
};

}  // namespace corvane
