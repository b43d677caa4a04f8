#pragma once

// Fills a host structure of a given version with the defaults, as the ZarqLoadDefault*Ex exports do.

#include <cstdint>

namespace corvane::zarq::config {

// Fills one version of a host's structure with the library's defaults.
template <class Structure>
class DefaultLoader {
 public:
  virtual ~DefaultLoader() = default;

  // False, with nothing written, unless the structure names this loader's version.
  bool Load(Structure* structure) const {
    if (!Check(structure)) return false;
    Fill(*structure);
    return true;
  }

  virtual uint32_t Version() const = 0;
  bool Check(const Structure* structure) const { return structure != nullptr && structure->Version == Version(); }

 protected:
  virtual void Fill(Structure& structure) const = 0;
};

}  // namespace corvane::zarq::config
