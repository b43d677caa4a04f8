#pragma once

// The full merge: a main table and a diff table become one FULL block (docs/formats.md#blocks).

#include "pattern/crc0dtbl.h"
#include "pattern/crc0mtbl.h"
#include "platform/Event.h"

namespace corvane::zarq {

// The full merge: writes the main table with the diff applied as one FULL block at the output's position, category by
// category, and proves it against the diff's checksum. ZARQ_CRC0_COUNT_MISMATCH and ZARQ_ERR_CHECKSUM mean that the
// diff does not belong to this main table. A failed merge leaves a block that no reader accepts.
ZarqResult MergeMainAndDiff(const MainTablePtr& main, const DiffTablePtr& diff, const StoragePtr& output,
                            const platform::Event* stop = nullptr);

}  // namespace corvane::zarq
