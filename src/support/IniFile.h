#pragma once

// Reads an .ini file (docs/settings.md), in UTF-8.

#include <memory>
#include <string>

#include "platform/File.h"

namespace corvane {

// An .ini file in UTF-8, with or without a byte-order mark. Sections and keys are matched without regard to case.
class IniFile {
 public:
  // A file that cannot be loaded has no keys, and one of another user, as OpenProvided tells, cannot be loaded:
  // settings that another could have planted beside the executable would name the server, the proxy or the log's file.
  explicit IniFile(const Path& path);
  ~IniFile();

  // 0, or SimpleIni's negative error code.
  int GetLoadResult() const { return loadResult_; }

  // Decimal, or hexadecimal after "0x". Numbers beyond 32 bits saturate; any other text gives the fallback.
  int32_t GetInteger(const char* section, const char* key, int32_t fallback) const;
  bool GetBool(const char* section, const char* key) const;
  std::string GetText(const char* section, const char* key, const char* fallback = "") const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  int loadResult_;
};

}  // namespace corvane
