/*
 * Reads and writes a whole pattern as a FULL block and keeps the main table's probes in step with
 * its categories. A read drops the old probes, fills the categories and then makes new ones by
 * position. A write goes over the categories twice, first into a storage that just measures,
 * because the block header needs the payload's length before the payload is written; the table
 * must not change in between.
 */
#include "pattern/crc0mtbl.h"

namespace corvane::zarq {

ZarqResult CategoryContext::Read(ZARQStorage& storage, BitsArrayKind kind) {
  uint8_t blockCount = 0;
  ZARQ_TRY_LOG(storage.ReadValue(netCount), Error, "Read net count failed, rc={0}");
  ZARQ_TRY_LOG(storage.ReadValue(blockCount), Error, "Read block count failed, rc={0}");
  if (blockCount != 1) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "block count in compressed table should be always 1, cnt={0}",
                     blockCount);
  }
  table = std::make_shared<Crc0CompressedTable>();
  ZarqResult rc = table->Load(storage, kind);
  // A main table lists the CRCs that are there, so a block with another operator is refused as a
  // format error.
  if (rc == ZARQ_OK && table->GetOperator() != Crc0Operator::Add) rc = ZARQ_ERR_FILE_FORMAT;
  ZARQ_TRY_LOG(rc, Error, "Read crc0 block failed, rc={0}");
  return ZARQ_OK;
}

ZarqResult CategoryContext::Write(ZARQStorage& storage) const {
  ZARQ_TRY_LOG(storage.WriteValue(netCount), Error, "Write net count failed, rc={0}");
  ZARQ_TRY_LOG(storage.WriteValue(uint8_t{1}), Error, "Write block count failed, rc={0}");
  ZARQ_TRY_LOG(table->Save(storage), Error, "Write compressed table failed, rc={0}");
  return ZARQ_OK;
}

const TableProbe Crc0MainTable::kAskingTable{};

ZarqResult Crc0MainTable::AddCrc(const CrcKey& key) {
  // A table appended to has no probe.
  CategoryContext& category = FindOrInsertCategory(key.category);
  // A category that was just inserted without a table ends here. So does a repeated CRC, which
  // must not raise the net count twice.
  if (!category.table || category.table->Contains(key.crc)) return ZARQ_OK;
  ZARQ_TRY(category.table->Append(key.crc));
  ++category.netCount;
  return ZARQ_OK;
}

ZarqResult Crc0MainTable::Read(ZARQStorage& storage, BitsArrayKind kind) {
  // ReadPayload inserts through the base class, which knows nothing of the probes, so they have to
  // be dropped here.
  DropProbes();
  ZARQ_TRY(ReadPayload(storage, [&](CategoryContext& context) { return context.Read(storage, kind); }));
  MakeProbes();
  return ZARQ_OK;
}

void Crc0MainTable::MakeProbes() {
  const std::span<const Category> categories = GetCategories();
  std::vector<TableProbe> probes(categories.size());
  bool any = false;
  for (size_t i = 0; i < categories.size(); ++i) {
    if (!categories[i].context.table) continue;
    probes[i] = categories[i].context.table->MakeProbe();
    any = any || !probes[i].AsksTable();
  }
  if (!any) return;
  ownProbes_ = std::move(probes);
  probes_ = ownProbes_.data();
  // Lookup masks the category's index with this: with all bits set, index 5 finds probe 5; with 0
  // it finds the one shared probe, which asks the table.
  probeIndexMask_ = ~uint32_t{0};
}

void Crc0MainTable::DropProbes() {
  if (probeIndexMask_ == 0) return;
  probes_ = &kAskingTable;
  probeIndexMask_ = 0;
  ownProbes_ = std::vector<TableProbe>();
}

ZarqResult Crc0MainTable::Write(ZARQStorage& storage, const MergePoll& poll) const {
  const auto hasCrcs = [](const Category& category) { return !category.context.IsEmpty(); };
  const std::span<const Category> categories = GetCategories();
  // Counted by the same test that the loop applies, as a reader takes exactly this many
  // categories.
  ZARQ_TRY(storage.WriteValue(static_cast<uint32_t>(std::count_if(categories.begin(), categories.end(), hasCrcs))));
  for (const Category& category : categories) {
    if (!hasCrcs(category)) continue;
    if (poll.IsStopSet()) return ZARQ_ERR_ABORTED;
    ZARQ_TRY(storage.WriteValue(category.key));
    ZARQ_TRY(category.context.Write(storage));
  }
  return ZARQ_OK;
}

// The block is verified after its payload went into `table`, so on a failure the table may be
// filled already and must be thrown away.
ZarqResult ReadFullPattern(Crc0MainTable& table, const StoragePtr& source, BitsArrayKind kind) {
  BlockReader block(source);
  ZARQ_TRY_LOG(block.ReadHeader(), Error, "Read pattern header failed, rc={0}");
  ZARQ_TRY_LOG(table.Read(block.Payload(), kind), Error, "Read pattern content failed, rc={0}");
  return block.Verify(log::LogSeverity::Error);
}

ZarqResult WriteFullPattern(const Crc0MainTable& table, const StoragePtr& output, const platform::Event* stop) {
  const MergePoll poll(stop);
  DummyStorage measure;
  ZARQ_TRY_LOG(table.Write(measure, poll), Error, "Calculate main pattern length failed, rc={0}");

  BlockWriter block(output);
  ZARQ_TRY_LOG(block.WriteHeader(PatternBlockTag::Full, sizeof(PatternContentHeader) + measure.GetSize()), Error,
               "Write pattern header failed, rc={0}");
  ZARQ_TRY_LOG(block.Payload().WriteValue(PatternContentHeader{table.GetChecksum(), 0, table.GetVersion()}), Error,
               "Write full pattern content header failed, rc={0}");
  ZARQ_TRY_LOG(table.Write(block.Payload(), poll), Error, "Write categories failed, rc={0}");
  ZARQ_TRY_LOG(block.Finish(), Error, "Write file checksum failed, rc={0}");
  return ZARQ_OK;
}

}  // namespace corvane::zarq
