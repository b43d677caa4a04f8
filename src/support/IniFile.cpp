/*
 * Reads the whole file once at construction and answers every look-up from SimpleIni's parsed
 * copy, so later changes to the file go unseen.
 */
#include "support/IniFile.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>

namespace corvane {

struct IniFile::Parser : CSimpleIniA {
  Parser() : CSimpleIniA(/*a_bIsUtf8=*/true) {}
};

IniFile::IniFile(const Path& path) : parser_(std::make_unique<Parser>()) {
  try {
    // The host may keep its settings elsewhere, through a link.
    const std::optional<std::string> content = platform::ReadWholeFile(path, platform::Links::Follow);
    // No content becomes SI_FILE; the parser stays empty and look-ups give their fallbacks.
    loadResult_ = content ? parser_->LoadData(*content) : SI_FILE;
  } catch (const std::bad_alloc&) {
    loadResult_ = SI_NOMEM;
  }
}

// Defined here, where Parser is complete, as unique_ptr needs to delete it.
IniFile::~IniFile() = default;

int32_t IniFile::GetInteger(const char* section, const char* key, int32_t fallback) const {
  // Clamped before the cast, which would wrap: with a 64-bit long, 3000000000 gives 2147483647.
  return static_cast<int32_t>(std::clamp<long>(parser_->GetLongValue(section, key, fallback), INT32_MIN, INT32_MAX));
}

bool IniFile::GetBool(const char* section, const char* key) const { return parser_->GetBoolValue(section, key, false); }

std::string IniFile::GetText(const char* section, const char* key, const char* fallback) const {
  return parser_->GetValue(section, key, fallback);
}

}  // namespace corvane
