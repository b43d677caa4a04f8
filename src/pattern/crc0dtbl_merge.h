#pragma once

// Merges of diffs (docs/formats.md#blocks) with one another. The result equals applying the sources in order; they stay
// as they are, and `out` changes only on success. A fold of more than kMaxDiffVersions steps is refused with
// ZARQ_ERR_INVALID_ARGUMENT, one of more than kMaxCategories categories with ZARQ_ERR_FILE_FORMAT.

#include "pattern/crc0dblk.h"
#include "pattern/crc0dtbl.h"
#include "platform/Event.h"

namespace corvane::zarq {

// Two consecutive tables in either order, of which one may be null.
ZarqResult MergeDiffTables(DiffTablePtr a, DiffTablePtr b, DiffTablePtr& out, const platform::Event* stop = nullptr);

// At least one table, oldest first.
ZarqResult MergeDiffTableList(std::span<const DiffTablePtr> tables, DiffTablePtr& out,
                              const platform::Event* stop = nullptr);

// At least one block, oldest first, from `file`, which is read in pieces of at most this size for each block.
ZarqResult MergeDiffBlockBatch(std::span<const DiffBlockRecord> batch, const StoragePtr& file, DiffTablePtr& out,
                               const platform::Event* stop = nullptr);
inline constexpr size_t kDiffPieceSize = size_t{64} * 1024;

// The same changes as a single step: all that a full merge needs, and it leaves room for another fold. Null stays null.
DiffTablePtr CollapseDiffVersions(const DiffTablePtr& table);

}  // namespace corvane::zarq
