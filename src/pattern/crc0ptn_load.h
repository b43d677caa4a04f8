#pragma once

// The current pattern, and how it is loaded and replaced.
//
// At every moment one of the two pattern files holds a whole pattern on the disk: the new one is flushed before
// "crcz.ptn" is overwritten, and "crcz.ptn" before the new one is deleted. When the copy fails, the current pattern
// lives in "crcznew.ptn" until SettlePatternFile or the next load gets it through.
//
// Where another user holds "crcznew.ptn", as a file or a link in a folder that others may write, it is left as it is,
// and the new pattern is written to "crcznew.ptn" with an unforeseen suffix (UnforeseenSuffix) instead, which the load
// takes over in its place while that name is held.

#include "pattern/crc0ptn.h"
#include "support/NoDestructor.h"

namespace corvane::zarq {

using PatternHolder = AtomicShared<Crc0Pattern>;

// Keep a copy for one use only, and never across a wait: a swap gives up on readers that do not let go.
extern NoDestructor<PatternHolder> g_CurrentPattern;

// Publishes the newer of the folder's two pattern files. A file is cut or deleted only for damaged content. After
// ZARQ_CRC0_NO_PATTERN nothing is published; after another failure the pattern is, from either file.
ZarqResult LoadCrc0Pattern(const Path& folder, BitsArrayKind kind, PatternHolder& holder);

// Swaps `newer` in, unless it is older, and brings its content into the current pattern's file. Without `newer` it is
// read from `storage`, and stays null when that fails. After ZARQ_OK its file may be deleted. One thread at a time.
ZarqResult UpdateAndLoadPattern(PatternHolder& current, PatternPtr& newer, const NativeFilePtr& storage = nullptr);

// Creates, truncating one of this user's, the file of a new pattern in `folder`: "crcznew.ptn", or where another user
// holds that, a name beside it that nobody can foresee, once this user's earlier files of that kind are removed.
ZarqResult CreateNewPatternFile(const Path& folder, NativeFilePtr& file);

// Completes a swap that left the current pattern in the file of a new pattern, so that the file can go.
ZarqResult SettlePatternFile(const Path& folder, BitsArrayKind kind, PatternHolder& holder);

// Of the current pattern; 0 without one.
uint64_t GetCurrentPatternVersion();
// Of the pattern that `holder` holds.
void PublishPatternCounters(const PatternHolder& holder);
void WritePatternVersionRecord(const PatternHolder& holder);

}  // namespace corvane::zarq
