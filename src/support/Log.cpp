/*
 * Turns a message into one text line with time, process id, severity and source position, then
 * sends it to the standard output, the log file or both. WriteFormatted builds the line without
 * the lock and hands it to Append, which takes the lock, checks the size and, when the file is
 * full, has Rotate rename the copies before Configure reads the settings again and reopens the
 * log. The printf-style loggers end in the same path. Exceptions go to the debug output, since the
 * callers are noexcept.
 */
#include "support/Log.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "support/FileSystemOp.h"
#include "support/IniFile.h"
#include "support/Text.h"

namespace corvane::log {
namespace {

constexpr const char* kSection = "CVCOMMONLOGGING";
constexpr size_t kMaxPathLength = 1023;
constexpr size_t kMaxMessageLength = 49151;
constexpr uint64_t kMiB = uint64_t{1024} * 1024;

const char* NameOf(LogSeverity level) {
  constexpr std::array kNames = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  const auto index = static_cast<size_t>(level);
  // The names follow the order of LogSeverity. A negative level turns into a huge index and so
  // also gives "UNKNOWN".
  return index < kNames.size() ? kNames[index] : "UNKNOWN";
}

std::string CurrentTime() {
  const std::optional<std::tm> now = platform::ToLocalTime(platform::UnixTime());
  std::array<char, 45> text{};
  // Without a local time the length is 0 and the string is empty.
  return {text.data(), now ? std::strftime(text.data(), text.size(), "%Y/%m/%d %H:%M:%S %z", &*now) : 0};
}

}  // namespace

// LogEnable is false from constant initialization, so a ZARQ_LOG that runs before this constructor
// is skipped and does not touch an unbuilt object.
NoDestructor<LogFile> g_LogFile;

LogFile::LogFile() noexcept {
  try {
    Init();
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
}

bool LogFile::Init() {
  const IniFile ini(SettingsPath());
  const LockGuard lock(lock_);
  return Configure(ini);
}

Path LogFile::SettingsPath() {
  const std::optional<Path> folder = platform::HostFolder();
  if (!folder) platform::WriteDebugOutput("GetModuleFileName failed");
  return folder.value_or(Path()) / "log.ini";
}

bool LogFile::Configure(const IniFile& ini) {
  // Each new configuration gives the rotation another try.
  rotationBlocked_ = false;
  LogEnable = ini.GetBool(kSection, "LogEnable");
  LogEnableStdOutput = ini.GetBool(kSection, "LogEnableStdOutput");
  LogLevel = static_cast<uint32_t>(ini.GetInteger(kSection, "LogLevel", 0));
  LogFileSize = static_cast<uint32_t>(ini.GetInteger(kSection, "LogFileSize", 20));
  LogFileRotateNum = ini.GetInteger(kSection, "LogFileRotateNum", 5);
  LogFilePath = ini.GetText(kSection, "LogFilePath", "diagnostic.log").substr(0, kMaxPathLength);

  file_.Close();
  // Runs under lock_, which Append takes itself, so a log line from here must not come back to
  // this object.
  RecoverReadOnlyToNormal(LogFilePath, /*useLog=*/false);
  if (const auto error = file_.Open(LogFilePath, platform::Access::Append, platform::Creation::OpenAlways)) {
    platform::WriteDebugOutput(
        fmt::sprintf("Nodrel is unable to open the file %s for error code = %d", LogFilePath, error.value()));
  }
  return file_.IsOpen();
}

void LogFile::WriteFormatted(LogOutput output, LogSeverity level, std::string_view file, int line,
                             fmt::string_view format, fmt::format_args args) noexcept {
  try {
    std::string message = fmt::vformat(format, args);
    // Counts bytes of the message alone; the prefix comes on top.
    if (message.size() > kMaxMessageLength) message.resize(kMaxMessageLength);
    // The time is taken once, so both outputs show the same one.
    const auto formatLine = [&, time = CurrentTime()](const char* lineFormat) {
      return fmt::sprintf(lineFormat, time, platform::CurrentProcessId(), NameOf(level),
                          file.substr(file.rfind('/') + 1), line, message);
    };
    if (LogEnableStdOutput) platform::WriteStandardOutput(formatLine("%s [%05d] [%5s] [%-25s(%03d)]\t%s\n"));
    if (output == LogOutput::Default || output == LogOutput::File) {
      Append(boost::replace_all_copy(formatLine("%s [%05d] [%5s] [%-25s(%3d)]\t%s\n"), "\n", "\r\n"));
    }
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
}

void LogFile::Append(std::string_view line) {
  if (fileLeft_.load(std::memory_order_relaxed)) return;
  const LockGuard lock(lock_);
  if (!file_.IsOpen()) return;
  const uint64_t limit = uint64_t{LogFileSize} * kMiB;
  // The size is checked before the write, so the last line may pass the limit. With LogFileSize 20
  // the limit is 20971520 bytes. If the size cannot be read, the line is appended without
  // rotation.
  if (const std::optional<uint64_t> size = file_.Size(); size && *size >= limit) {
    // A copy that cannot be moved, such as another user's, blocks the rotation until the log is configured anew. The
    // log then keeps what it holds, rather than being emptied at each turn, and takes lines until it has grown by as
    // much again as it may hold, and by kBlockedRotationRoom at least.
    if (rotationBlocked_) {
      // A limit of 20 MiB stops at 40 MiB, a limit of 0 at 1 MiB.
      if (*size >= limit + std::max(limit, kBlockedRotationRoom)) return;
    } else {
      file_.Close();
      const bool rotated = Rotate();
      // Needed when LogFileRotateNum is 0 or less: Rotate then moves nothing and returns true, and
      // this empties the log.
      if (rotated) platform::File().Open(LogFilePath, platform::Access::Append, platform::Creation::CreateAlways);
      if (!Configure(IniFile(SettingsPath()))) return;
      // Must follow Configure, which clears the flag.
      rotationBlocked_ = !rotated;
    }
  }
  file_.Append(AsBytes(line));
}

namespace {

// The numbers below `limit` of the existing copies of `path`, highest first. They are found by one look at the folder:
// a mistyped limit may lie far beyond what could be tried name by name.
template <class Numbered>
std::vector<int32_t> FindCopies(const std::string& path, const std::string& prefix, const std::string& suffix,
                                int32_t limit, const Numbered& numbered) {
  const Path folder = Path(path).parent_path();
  std::vector<Path> entries;
  FileSystem::FileSystemOp::ListDirectory(folder.empty() ? Path(".") : folder, false, &entries);
  std::vector<int32_t> copies;
  for (const Path& entry : entries) {
    const std::string file = entry.filename();
    // The length check leaves at least one character for the number: "diagnostic_3.log" has 16, of
    // which prefix and suffix take 11 and 4.
    if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix)) continue;
    const std::optional<int32_t> number =
        ParseNumber<int32_t>(std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    // Rebuilding the name rejects other spellings of a number, such as "_03". With a limit of 5,
    // copies 1 to 4 are listed and 4 takes the name of 5.
    if (number && *number > 0 && *number < limit && Path(numbered(*number)).filename() == file) {
      copies.push_back(*number);
    }
  }
  std::sort(copies.rbegin(), copies.rend());  // the highest moves first, so that none is overwritten
  return copies;
}

}  // namespace

bool LogFile::Rotate() const {
  // A copy: the analysis cannot follow the lock into FindCopies, which names the copies through `numbered`.
  std::string path = LogFilePath;
  const size_t name = path.rfind('/') + 1;
  const size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: "/var/log.d/trace" becomes "/var/log.d/trace_1".
  const size_t extension = dot != std::string::npos && dot >= name ? dot : path.size();
  const auto numbered = [&](int32_t number) {
    if (number == 0) return path;
    return fmt::sprintf("%s_%d%s", path.substr(0, extension), number, path.substr(extension));
  };

  std::vector<int32_t> copies =
      FindCopies(path, path.substr(name, extension - name) + '_', path.substr(extension), LogFileRotateNum, numbered);
  // The log itself counts as number 0 and moves last, once the name of copy 1 has been vacated.
  if (LogFileRotateNum > 0) copies.push_back(0);
  for (const int32_t number : copies) {
    if (!FileSystem::FileSystemOp::Exists(numbered(number))) continue;
    FileSystem::Error error;
    FileSystem::FileSystemOp::Rename(numbered(number), numbered(number + 1), &error);
    // Stops at once: if 3 cannot become 4, moving 2 would hit the name that 3 still holds.
    if (error.code != 0) return false;
  }
  return true;
}

void Logger::LogWide(LogSeverity level, const char16_t* file, int line, const char16_t* format,
                     fmt::printf_args args) const noexcept {
  try {
    Log(level, ToAnsiString(file).c_str(), line, ToAnsiString(format).c_str(), args);
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
}

void CvcLogger::Log(LogSeverity level, const char* file, int line, const char* format,
                    fmt::printf_args args) const noexcept {
  if (!LogFile::IsEnabled()) return;
  try {
    // The finished text is passed as an argument, so braces in it are not read as a format.
    g_LogFile->Write(LogOutput::Default, level, file, line, "{0}", fmt::vsprintf(fmt::string_view(format), args));
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
}

}  // namespace corvane::log
