#pragma once

#include <cstdlib>

#include "fixtures/PatternBuilder.h"
#include "pattern/crc0ptn_bas.h"

namespace corvane::zarq {

// With right checksums, or hardly any input would get as far as the decoders.
inline StoragePtr AsBlockFile(const uint8_t* data, size_t size) {
  const std::string file = fixtures::RepairChecksums({data, data + size});
  return new BAS_ByVector({file.begin(), file.end()});
}

inline void Require(bool invariant) {
  if (!invariant) std::abort();
}

}  // namespace corvane::zarq
