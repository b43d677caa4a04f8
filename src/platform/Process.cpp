#include "platform/Process.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>

#include "platform/Posix.h"

namespace corvane::platform {
namespace {

// A signal may interrupt a long line part of the way through: the rest follows.
void Print(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written =
        RetryInterrupted([&] { return WithoutSigpipe([&] { return ::write(descriptor, text.data(), text.size()); }); });
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

void RunInForkedChild(void (*action)()) { ::pthread_atfork(nullptr, nullptr, action); }

bool IsProcessAlive(uint32_t processId) { return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH; }

uint64_t MaxOpenHandles() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : UINT64_MAX;
}

std::optional<Path> HostFolder() {
  std::error_code error;
  Path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return executable.remove_filename();
  SetLastError(error.value());
  return std::nullopt;
}

std::optional<Path> PrivateTempFolder() {
  std::error_code error;
  const Path folder = std::filesystem::temp_directory_path(error) / ("zarq-" + std::to_string(::geteuid()));
  if (error) return std::nullopt;
  MakeFolder(folder, S_IRWXU);
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return folder;
}

std::optional<uint32_t> SystemVolumeSerialNumber() {
  struct statvfs volume {};
  if (::statvfs("/", &volume) != 0) return std::nullopt;
  return static_cast<uint32_t>(volume.f_fsid);
}

void WriteStandardOutput(std::string_view text) { Print(STDOUT_FILENO, text); }

void WriteDebugOutput([[maybe_unused]] std::string_view line) {
#ifndef NDEBUG
  Print(STDERR_FILENO, line);
  Print(STDERR_FILENO, "\n");
#endif
}

}  // namespace corvane::platform
