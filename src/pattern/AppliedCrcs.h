#pragma once

// The CRCs of a main category as a diff leaves them, walked once for a merge and for the reports of a purge.

#include "pattern/MergePoll.h"
#include "pattern/crc0ctbl.h"
#include "pattern/crc0dtbl.h"

namespace corvane::zarq {

// Hands `emit` the CRCs of a category with the diff's entries applied to the main table's, in ascending order: an entry
// of kRemovedIndex takes its CRC away, any other puts it in. Whether the main table's CRCs count at all is the caller's
// to decide. The first code other than ZARQ_OK that `emit` answers ends the walk, as do a failed read of the main
// table's values and, with ZARQ_ERR_ABORTED, `poll`.
template <class Emit>
ZarqResult ForEachAppliedCrc(CompressedTableCursor main, const Crc0WithVersionTable& diff, MergePoll& poll, Emit emit) {
  const std::span<const uint32_t> changed = diff.GetCrcs();
  for (size_t next = 0; !main.AtEnd() || next < changed.size();) {
    if (poll.ShouldStop()) return ZARQ_ERR_ABORTED;
    if (!main.AtEnd() && (next == changed.size() || main.GetCrc() < changed[next])) {
      ZARQ_TRY(emit(main.GetCrc()));
      main.Next();
      continue;
    }
    if (diff.GetIndexes()[next] != kRemovedIndex) ZARQ_TRY(emit(changed[next]));
    if (!main.AtEnd() && main.GetCrc() == changed[next]) main.Next();
    ++next;
  }
  return main.GetStatus();
}

}  // namespace corvane::zarq
