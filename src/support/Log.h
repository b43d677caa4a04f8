#pragma once

// The diagnostic log (docs/settings.md#logini). Use it through ZARQ_LOG, or ZARQ_LOGF inside a LoggerObj: while logging
// is off they cost one relaxed load and evaluate no argument. Formats are literals, so outside text can only ever be an
// argument.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/File.h"
#include "support/Locks.h"
#include "support/NoDestructor.h"

namespace corvane {
class IniFile;
}

namespace corvane::log {

enum class LogSeverity : int32_t { Fatal, Error, Warn, Info, Debug, Trace };

// Standard output gets every line while "LogEnableStdOutput" is set; the selector says whether the file does too.
enum class LogOutput : uint32_t { Default = 0, StandardOutput = 1, File = 2 };

// The back end: one line per message, appended to a file that is rotated by size. Any thread may write.
class LogFile {
 public:
  // Takes its settings from "log.ini" beside the host's executable.
  LogFile() noexcept;

  static bool IsEnabled() { return LogEnable.load(std::memory_order_relaxed); }

  // Reads the settings again and opens the file. True when it is open.
  bool Init();

  // For a child that the process forked, as the fork returns there: the file is the parent's, which the child can
  // neither write nor rotate, and a thread of the parent may have held its lock at the fork. The child's lines go to
  // the standard output alone, while they go there. Safe in a signal handler.
  void LeaveTheFileToTheParent() { fileLeft_.store(true, std::memory_order_relaxed); }

  // A line that cannot be built or written is dropped.
  template <class... Args>
  void Write(LogOutput output, LogSeverity level, std::string_view file, int line, fmt::format_string<Args...> format,
             Args&&... args) noexcept {
    WriteFormatted(output, level, file, line, format, fmt::make_format_args(args...));
  }

 private:
  void WriteFormatted(LogOutput output, LogSeverity level, std::string_view file, int line, fmt::string_view format,
                      fmt::format_args args) noexcept;
  static Path SettingsPath();
  // Takes the settings and opens the file. True when it is open.
  bool Configure(const IniFile& ini) ZARQ_REQUIRES(lock_);
  void Append(std::string_view line) ZARQ_EXCLUDES(lock_);
  // Moves each copy of the log, and the log itself, one number up; false when one of them could not be moved.
  bool Rotate() const ZARQ_REQUIRES(lock_);

  // What a log whose rotation is blocked may grow by at least, beyond the size at which it should have rotated.
  static constexpr uint64_t kBlockedRotationRoom = uint64_t{1} << 20;

  static inline constinit std::atomic<bool> LogEnable = false;
  std::atomic<bool> LogEnableStdOutput = false;
  std::atomic<bool> fileLeft_ = false;

  FlaggedCriticalSection lock_;
  std::string LogFilePath ZARQ_GUARDED_BY(lock_);
  uint32_t LogLevel ZARQ_GUARDED_BY(lock_) = 0;     // Kept, but it filters nothing.
  uint32_t LogFileSize ZARQ_GUARDED_BY(lock_) = 0;  // MiB
  int32_t LogFileRotateNum ZARQ_GUARDED_BY(lock_) = 0;
  platform::File file_ ZARQ_GUARDED_BY(lock_);
  bool rotationBlocked_ ZARQ_GUARDED_BY(lock_) = false;
};

extern NoDestructor<LogFile> g_LogFile;

// A printf format. Only a constant converts to one.
template <class Char>
struct BasicFormat {
  consteval BasicFormat(const Char* literal) : text(literal) {}  // NOLINT(google-explicit-constructor)
  const Char* text;
};
using Format = BasicFormat<char>;
using WideFormat = BasicFormat<char16_t>;

// The front end for printf-style messages. Arguments keep their types, so a wrong conversion cannot crash.
class Logger {
 public:
  virtual ~Logger() = default;

#define ZARQ_LOGGER_LEVEL(Level)                                                                         \
  void Level(const char* file, int line, Format format, const auto&... args) const noexcept {            \
    Log(LogSeverity::Level, file, line, format.text, fmt::make_printf_args(args...));                    \
  }                                                                                                      \
  void Level##W(const char16_t* file, int line, WideFormat format, const auto&... args) const noexcept { \
    LogWide(LogSeverity::Level, file, line, format.text, fmt::make_printf_args(args...));                \
  }
  ZARQ_LOGGER_LEVEL(Warn)
  ZARQ_LOGGER_LEVEL(Info)
  ZARQ_LOGGER_LEVEL(Debug)
  ZARQ_LOGGER_LEVEL(Error)
  ZARQ_LOGGER_LEVEL(Fatal)
#undef ZARQ_LOGGER_LEVEL

 private:
  virtual void Log(LogSeverity level, const char* file, int line, const char* format,
                   fmt::printf_args args) const noexcept = 0;
  void LogWide(LogSeverity level, const char16_t* file, int line, const char16_t* format,
               fmt::printf_args args) const noexcept;
};

// Writes to g_LogFile.
class CvcLogger final : public Logger {
  void Log(LogSeverity level, const char* file, int line, const char* format,
           fmt::printf_args args) const noexcept override;
};

// Base of the objects that log with ZARQ_LOGF.
class LoggerObj {
 public:
  virtual ~LoggerObj() = default;

 protected:
  const Logger& GetLogger() const { return logger_; }

 private:
  CvcLogger logger_;
};

}  // namespace corvane::log

// ZARQ_LOG(Warn, "[Function] {0} failed. err = {1}", name, error);
#define ZARQ_LOG(level, ...) ZARQ_LOG_AT(::corvane::log::LogSeverity::level, __VA_ARGS__)
#define ZARQ_LOG_AT(severity, ...)                                                                                    \
  (::corvane::log::LogFile::IsEnabled() ? ::corvane::log::g_LogFile->Write(::corvane::log::LogOutput::Default,        \
                                                                           severity, __FILE__, __LINE__, __VA_ARGS__) \
                                        : void())

// ZARQ_LOGF(Warn, "[Class::Function] %s failed. err = %d", name, error);
#define ZARQ_LOGF(level, ...) ZARQ_LOGF_TO(this->GetLogger(), level, __VA_ARGS__)
#define ZARQ_LOGF_TO(logger, level, ...) \
  (::corvane::log::LogFile::IsEnabled() ? (logger).level(__FILE__, __LINE__, __VA_ARGS__) : void())
