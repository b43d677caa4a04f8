#pragma once

// Applies an update package (docs/formats.md#blocks) to the current pattern, in one of three forms.

#include "config/GlobalConfig.h"
#include "pattern/crc0ptn_load.h"
#include "pattern/zarqstorage.h"
#include "platform/Event.h"
#include "service/CRCCache.h"
#include "service/HostCallbacks.h"

namespace corvane::zarq {

// What an update works on, resolved once where it starts: the handler's configuration and stop event, the current
// pattern, which the update replaces, and the cache, which loses what the update changes.
struct UpdateEnvironment {
  const CGlobalConfig& config;
  const platform::Event& stop;
  PatternHolder& pattern;
  const AtomicShared<crccache::CCrcCache>& cache;
};

// Applies the blocks of a package that are newer than the current pattern, while queries go on, and purges from the
// cache what they change. One update at a time. It takes one of three forms:
//  - append: DIFF blocks go to the end of the pattern file and into its diff table;
//  - full package: the package's FULL block and its DIFF blocks become a new file, which is swapped in;
//  - full merge: the same with the diffs merged into the main table, when a mark or their size calls for it.
// After a failure the current pattern is whole, old or new; the purges are not undone. A package with a block beyond
// `target`, the version that was asked for, is refused whole with ZARQ_ERR_VERSION_SEQUENCE.
// Every update writes the pattern file, or one beside it that then takes its place: a pattern that was loaded read-only
// fails it with ZARQ_ERR_SYSTEM before anything changes, or is fetched.
ZarqResult CheckPatternWritable(const Crc0Pattern& pattern);

ZarqResult UpdateCrc0Pattern(const StoragePtr& package, uint64_t target, CrcDiffCallback callback,
                             const UpdateEnvironment& environment);

}  // namespace corvane::zarq
