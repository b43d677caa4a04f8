#pragma once

// This process and others: ids, liveness, the host's executable and its folder.

#include <optional>
#include <string>
#include <string_view>

#include "platform/File.h"

namespace corvane::platform {

uint32_t CurrentProcessId();
bool IsProcessAlive(uint32_t processId);

// Has `action` run in every child that this process forks from now on, as the fork returns there. It may do only what
// is safe in a signal handler: the child has none of the other threads, and the locks that they held stay held there.
void RunInForkedChild(void (*action)());

// For the whole process: what the library takes, the host lacks.
uint64_t MaxOpenHandles();

// The folder of the host's executable, with its closing separator. On failure LastError() tells why.
std::optional<Path> HostFolder();

// A folder below the system's temporary folder that only this user can write. Nothing when its name is taken by
// anything else.
std::optional<Path> PrivateTempFolder();

// Identifies the volume that the system runs from.
std::optional<uint32_t> SystemVolumeSerialNumber();

// A reader that has gone away is not the host's problem: it raises no signal.
void WriteStandardOutput(std::string_view text);

// For failures of the log itself. Silent unless this is a debug build.
void WriteDebugOutput(std::string_view line);

}  // namespace corvane::platform
