#pragma once

// Merges the sorted entries of several diffs, the latest winning, for the merges of crc0dtbl_merge.h and
// crc0ptn_merge.h.

#include <concepts>
#include <queue>

#include "pattern/MergePoll.h"
#include "pattern/crc0dtbl.h"

namespace corvane::zarq {

// Walks entries in ascending order of their CRCs. After a failure it is at its end, with a status that tells why.
template <class T>
concept DiffEntryCursor = requires(T cursor) {
  { cursor.AtEnd() } -> std::same_as<bool>;
  { cursor.GetCrc() } -> std::same_as<uint32_t>;
  { cursor.GetIndex() } -> std::same_as<VersionIndex>;
  { cursor.GetStatus() } -> std::same_as<ZarqResult>;
  cursor.Next();
};

// Merges cursors, oldest first, into one entry per CRC: that of the newest cursor that has it.
template <DiffEntryCursor Cursor>
class DiffEntryMerger {
 public:
  explicit DiffEntryMerger(std::vector<Cursor> inputs) : inputs_(std::move(inputs)) {
    for (size_t input = 0; input < inputs_.size(); ++input) Enqueue(input);
    Next();
  }

  bool AtEnd() const { return atEnd_; }
  uint32_t GetCrc() const { return crc_; }
  VersionIndex GetIndex() const { return index_; }
  ZarqResult GetStatus() const { return status_; }

  void Next() {
    atEnd_ = pending_.empty() || status_ != ZARQ_OK;
    if (atEnd_) return;
    crc_ = pending_.top().first;
    while (!pending_.empty() && pending_.top().first == crc_) {
      const size_t input = pending_.top().second;
      pending_.pop();
      index_ = inputs_[input].GetIndex();
      inputs_[input].Next();
      Enqueue(input);
    }
  }

 private:
  using Pending = std::pair<uint32_t, size_t>;  // a CRC, and the input that stands on it

  void Enqueue(size_t input) {
    const Cursor& cursor = inputs_[input];
    if (cursor.AtEnd()) {
      if (status_ == ZARQ_OK) status_ = cursor.GetStatus();
    } else if (cursor.GetCrc() < crc_) {
      status_ = ZARQ_ERR_FILE_FORMAT;  // Look-ups rely on the order.
    } else {
      pending_.emplace(cursor.GetCrc(), input);
    }
  }

  std::vector<Cursor> inputs_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  uint32_t crc_ = 0;
  VersionIndex index_ = kRemovedIndex;
  bool atEnd_ = false;
  ZarqResult status_ = ZARQ_OK;
};

// Gives the category a new table of the merged entries. It grows with what is really there, whatever a count says.
template <DiffEntryCursor Cursor>
ZarqResult MergeEntries(std::vector<Cursor> inputs, bool hidesMainTable, MergePoll& poll,
                        DiffCategoryContext& category) {
  const boost::intrusive_ptr<Crc0WithVersionTable> table = new Crc0WithVersionTable(hidesMainTable);
  DiffEntryMerger<Cursor> merger(std::move(inputs));
  for (; !merger.AtEnd(); merger.Next()) {
    if (poll.ShouldStop()) return ZARQ_ERR_ABORTED;
    table->Add(merger.GetCrc(), merger.GetIndex());
  }
  category.table = table;
  return merger.GetStatus();
}

}  // namespace corvane::zarq
