#pragma once

// The record of failures to apply a package, "patchretry.dat" (docs/formats.md#the-work-folder).

#include <string_view>

#include "platform/File.h"
#include "support/Exception.h"
#include "support/Log.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

inline constexpr std::string_view kPatchRetryFileName = "patchretry.dat";

struct PatchFailHandlerException : exception::Exception {
  using Exception::Exception;
};

// Counts, across restarts, how often the package for one version has failed to apply. The fields lead and the file
// follows. Failures of the file are logged and answer ZARQ_ERR_SYSTEM.
class PatchFailHandler : public log::LoggerObj {
 public:
  // Throws PatchFailHandlerException for an empty folder.
  PatchFailHandler(uint32_t maxFailCount, const Path& folder);

  const Path& GetFilePath() const { return path_; }
  bool Exists() const;
  // A field that cannot be parsed keeps its value.
  ZarqResult Load();
  ZarqResult Save() const;
  // Creates the folder too.
  ZarqResult Create() const;
  void Delete() const;

  // After true the count starts over.
  bool IsExcessMaxFailCount();
  void StartCounting(uint64_t version);

  uint32_t MaxFailCount;  // 0 for no limit
  uint32_t FailCount = 0;
  uint64_t PtnVer = 0;

 private:
  Path path_;
};

// Whether a failure to apply a package may lie in the package, and so counts towards fetching the whole pattern. A disk
// that is full or fails, memory of the pattern that cannot be written, a stop, or readers that keep the old pattern say
// nothing of the package: counting them would fetch the whole pattern when the disk has room again.
bool MayBeFaultOfThePackage(ZarqResult rc);

}  // namespace corvane::zarq
