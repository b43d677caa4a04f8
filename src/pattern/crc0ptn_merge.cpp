/*
 * Writes a main table with a diff applied as one FULL block and checks the result against the
 * diff's checksum. MergeMainAndDiff drives a helper through a fixed order: Start reserves the
 * headers, MergeTables walks both category lists in step, and Finish fills the headers in. The
 * payload passes through a masking storage into a write-behind, so the file itself is current only
 * after a Drain. Each category written also leaves one checksum in a shared list, which yields
 * both the merged checksum and the category count.
 */
#include "pattern/crc0ptn_merge.h"

#include "pattern/AppliedCrcs.h"
#include "pattern/Crc0CategoryWriter.h"
#include "pattern/zarqfile.h"

namespace corvane::zarq {
namespace {

// The words are hashed as they lie in memory: on a little-endian machine the word 1 enters as the
// bytes 01 00 00 00.
uint32_t Crc32OfWords(uint32_t running, std::span<const uint32_t> words) {
  return Crc32Update(running, {reinterpret_cast<const uint8_t*>(words.data()), words.size_bytes()});
}

std::string Describe(const CategoryKey& key) { return fmt::format("{0:04x}", fmt::join(key.words, " ")); }

// The CRC-32 of a category's key and CRCs, fed to zlib in runs long enough for its fast path.
class CategoryChecksum {
 public:
  // The key goes in first, so the sum also depends on the category that the CRCs belong to.
  explicit CategoryChecksum(const CategoryKey& key) : running_(Crc32Update(0, BytesOf(key))) {}

  void Add(uint32_t crc) {
    // The exchange hands over the full run and resets count_ at once: the 1025th CRC first sends
    // the 1,024 before it to zlib, then lands at index 0.
    if (count_ == run_.size()) running_ = Crc32OfWords(running_, std::span(run_).first(std::exchange(count_, 0)));
    run_[count_++] = crc;
  }

  uint32_t Get() const { return Crc32OfWords(running_, std::span(run_).first(count_)); }

 private:
  uint32_t running_;
  std::array<uint32_t, 1024> run_;
  size_t count_ = 0;
};

// One FULL block in the making. Its headers are written last, when length, count and checksum are known. The payload
// goes out in large pieces, and a main table whose values lie in a file is read from it in large pieces.
class FullMergeChecksumHelper {
 public:
  // The block begins where `file` stands at construction, so the output must be in position by
  // then.
  FullMergeChecksumHelper(const StoragePtr& file, const platform::Event* stop)
      : file_(*file),
        gathered_(new FileWriteBehind(file)),
        output_(gathered_),
        headerOffset_(file->GetPosition()),
        poll_(stop) {}

  ZarqResult Start(uint64_t version);
  ZarqResult MergeTables(const Crc0MainTable& main, const Crc0DiffTable& diff);
  // Writes out what the payload still holds back.
  ZarqResult Drain() { return gathered_->Drain(); }
  // Independent of the order of the categories.
  uint32_t GetCrc0Checksum();
  ZarqResult Finish(const PatternContentHeader& content);

 private:
  ZarqResult WriteContentHeader(const PatternContentHeader& content);
  // The category, its values read through the read-ahead of their file.
  CategoryContext ReadAhead(const CategoryContext& main);
  ZarqResult CopyCategory(const CategoryKey& key, const CategoryContext& kept);
  ZarqResult AddCategory(const CategoryKey& key, const Crc0WithVersionTable& diff);
  ZarqResult MergeCategory(const CategoryKey& key, const CategoryContext& held, const DiffCategoryContext& diff);

  template <class Emit>
  ZarqResult ForEachCrc(CompressedTableCursor main, const Crc0WithVersionTable& diff, Emit emit) {
    return ForEachAppliedCrc(std::move(main), diff, poll_, emit);
  }

  ZARQStorage& file_;
  // Declared before output_, which is initialised from it.
  const boost::intrusive_ptr<FileWriteBehind> gathered_;
  XorStorage output_;
  StoragePtr valueFile_;
  StoragePtr readAhead_;
  const uint64_t headerOffset_;
  MergePoll poll_;
  // One entry for each category written and none for one left out, because its size is stored as
  // the block's category count.
  std::vector<uint32_t> categoryChecksums_;
};

// Puts placeholders for both headers and a count of 0 in front, so that the categories land at
// their final offsets.
ZarqResult FullMergeChecksumHelper::Start(uint64_t version) {
  ZARQ_TRY(file_.WriteValue(PatternBlockHeader{PatternBlockTag::Full}));
  return WriteContentHeader({0, 0, version});
}

// The count follows at the position where WriteAt ends. Called again by Finish, this overwrites
// the 0 from Start and leaves the position near the front of the block.
ZarqResult FullMergeChecksumHelper::WriteContentHeader(const PatternContentHeader& content) {
  ZARQ_TRY(output_.WriteAt(BytesOf(content), headerOffset_ + sizeof(PatternBlockHeader)));
  return output_.WriteValue(static_cast<uint32_t>(categoryChecksums_.size()));
}

ZarqResult FullMergeChecksumHelper::MergeTables(const Crc0MainTable& main, const Crc0DiffTable& diff) {
  auto kept = main.GetCategories();
  auto changed = diff.GetCategories();
  // Both lists must ascend by key. With A and C in the main table and B and C in the diff, A is
  // copied, B added and C merged; equal keys set both flags, so both lists advance.
  while (!kept.empty() || !changed.empty()) {
    const bool inMain = changed.empty() || (!kept.empty() && kept[0].key <= changed[0].key);
    const bool inDiff = kept.empty() || (!changed.empty() && changed[0].key <= kept[0].key);
    if (!inDiff) {
      ZARQ_TRY(CopyCategory(kept[0].key, kept[0].context));
    } else if (!inMain) {
      ZARQ_TRY(AddCategory(changed[0].key, *changed[0].context.table));
    } else if (changed[0].context.table->IsRemoveAll()) {
      // Dropped, as any category that nothing is left of.
    } else {
      ZARQ_TRY(MergeCategory(kept[0].key, kept[0].context, changed[0].context));
    }
    kept = kept.subspan(inMain ? 1 : 0);
    changed = changed.subspan(inDiff ? 1 : 0);
  }
  return ZARQ_OK;
}

CategoryContext FullMergeChecksumHelper::ReadAhead(const CategoryContext& main) {
  const StoragePtr file = main.table ? main.table->GetValueFile() : nullptr;
  if (!file) return main;
  // Files are compared, not storage objects, so that successive categories from one file share a
  // single read-ahead.
  if (!valueFile_ || valueFile_->GetFileExtent().file != file->GetFileExtent().file) {
    valueFile_ = file;
    readAhead_ = FileReadAhead::Over(file);
  }
  return {std::make_shared<Crc0CompressedTable>(main.table->ReadingThrough(readAhead_)), main.netCount};
}

ZarqResult FullMergeChecksumHelper::CopyCategory(const CategoryKey& key, const CategoryContext& kept) {
  if (kept.IsEmpty()) return ZARQ_OK;
  const CategoryContext main = ReadAhead(kept);
  ZARQ_TRY_LOG(output_.WriteValue(key), Error, "write category failed, rc={0}");
  ZARQ_TRY_LOG(main.Write(output_), Error, "write context (from main table) failed, rc={0}");

  // The values are walked a second time, for the checksum alone; the empty diff lets them through
  // unchanged.
  CompressedTableCursor cursor(*main.table);
  ZARQ_TRY_LOG(cursor.GetStatus(), Error, "prepare context enumerator failed, rc={0}");
  CategoryChecksum checksum(key);
  const auto sum = [&checksum](uint32_t crc) {
    checksum.Add(crc);
    return ZARQ_OK;
  };
  ZARQ_TRY_LOG(ForEachCrc(std::move(cursor), Crc0WithVersionTable(false), sum), Error, "enum crc0 failed, rc={0}");
  categoryChecksums_.push_back(checksum.Get());
  return ZARQ_OK;
}

// A category to which the main table contributes nothing.
ZarqResult FullMergeChecksumHelper::AddCategory(const CategoryKey& key, const Crc0WithVersionTable& diff) {
  if (diff.IsRemoveAll()) ZARQ_LOG(Info, "A remove all crc0 operator, ignore category: {0}", Describe(key));
  if (diff.GetCount() == 0) return ZARQ_OK;

  // The diff's entry count is only an upper limit for sizing, as entries that remove a CRC find
  // nothing here to remove. netCount counts what is really appended.
  CategoryContext added{
      std::make_shared<Crc0CompressedTable>(ChooseBucketBits(static_cast<uint32_t>(diff.GetCount())))};
  CategoryChecksum checksum(key);
  const auto append = [&](uint32_t crc) {
    checksum.Add(crc);
    ++added.netCount;
    return added.table->Append(crc);
  };
  const Crc0CompressedTable nothing;
  ZARQ_TRY_LOG(ForEachCrc(CompressedTableCursor(nothing), diff, append), Error, "enum crc0 failed, rc={0}");
  // The key is written only after this test, since a diff of nothing but removals leaves no
  // category.
  if (added.IsEmpty()) return ZARQ_OK;

  ZARQ_TRY_LOG(output_.WriteValue(key), Error, "write category:{0} failed, rc={1}", Describe(key));
  ZARQ_TRY_LOG(added.Write(output_), Error, "copy context failed, rc={0}");
  categoryChecksums_.push_back(checksum.Get());
  return ZARQ_OK;
}

ZarqResult FullMergeChecksumHelper::MergeCategory(const CategoryKey& key, const CategoryContext& held,
                                                  const DiffCategoryContext& diff) {
  const Crc0CompressedTable nothing;
  const CategoryContext main = ReadAhead(held);
  const Crc0CompressedTable& counted = main.table ? *main.table : nothing;
  // A net loss works as a 32-bit wrapping subtraction: 100 CRCs held and a net count of -30 give
  // 70. If the diff hides those 100 and brings 20, its net count is -80 and 20 are expected.
  const uint32_t expected = static_cast<uint32_t>(counted.GetCount()) + diff.netCount;
  if (expected == 0) return ZARQ_OK;
  // Removed whole and refilled: the main table's CRCs are gone, but the net count still starts from their number.
  const Crc0CompressedTable& kept = diff.table->HidesMainTable() ? nothing : counted;

  // The net count is the file's word. One that the entries cannot make true sizes no writer: they are only counted.
  std::optional<Crc0CategoryWriter> writer;
  if (expected <= kept.GetCount() + diff.table->GetCount()) {
    writer.emplace(output_, expected);
    ZARQ_TRY_LOG(writer->WriteKey(key), Error, "write category:{0} failed, rc={1}", Describe(key));
    ZARQ_TRY_LOG(writer->Begin(), Error, "start writer failed, rc={0}");
  }
  CategoryChecksum checksum(key);
  uint64_t emitted = 0;
  ZARQ_TRY(ForEachCrc(CompressedTableCursor(kept), *diff.table, [&](uint32_t crc) {
    ++emitted;
    checksum.Add(crc);
    return writer ? writer->PushValue(crc) : ZARQ_OK;
  }));
  if (!writer || emitted != expected) {
    return ZARQ_FAIL(ZARQ_CRC0_COUNT_MISMATCH, Error, "Crc0 count {0} is not expected value {1}", emitted, expected);
  }
  categoryChecksums_.push_back(checksum.Get());
  return writer->Finish();
}

uint32_t FullMergeChecksumHelper::GetCrc0Checksum() {
  // Sorting in place is harmless to Finish, which needs only the list's size.
  std::sort(categoryChecksums_.begin(), categoryChecksums_.end());
  return Crc32OfWords(0, categoryChecksums_);
}

ZarqResult FullMergeChecksumHelper::Finish(const PatternContentHeader& content) {
  const uint64_t payloadOffset = headerOffset_ + sizeof(PatternBlockHeader);
  ZARQ_TRY(Drain());
  // Taken before the content header is rewritten, which moves the position back to the front.
  const uint64_t end = file_.GetPosition();
  // Crc0PatternReader refuses a block that ends past this offset. The limit also keeps the length
  // below within 32 bits.
  if (end > INT32_MAX) return ZARQ_CRC0_OUT_OF_RANGE;
  ZARQ_TRY(WriteContentHeader(content));
  ZARQ_TRY(Drain());

  readAhead_ = nullptr;  // The main table is read no more: its piece makes room for that of the read-back.
  PatternBlockHeader header{PatternBlockTag::Full, static_cast<uint32_t>(end - payloadOffset)};
  StorageChecksumHelper readBack(FileReadAhead::Over(&file_), /*masked=*/true);
  ZARQ_TRY(readBack.SeekTo(payloadOffset));
  // The checksum covers the header with its length set and its checksum field still 0, then the
  // payload as read back from the file.
  readBack.Start(BytesOf(header));
  ZARQ_TRY(ReadStorage(readBack, header.length));
  header.checksum = readBack.GetChecksum();
  // Written last, so that the placeholder header stays in place until everything before has
  // succeeded.
  ZARQ_TRY(file_.WriteAt(BytesOf(header), headerOffset_));
  // Leaves the output behind the block, where a next one can follow.
  return file_.SeekTo(end);
}

}  // namespace

ZarqResult MergeMainAndDiff(const MainTablePtr& main, const DiffTablePtr& diff, const StoragePtr& output,
                            const platform::Event* stop) {
  ZARQ_LOG(Info, "Try merge main(0x{0}) and diff(0x{1}) table", FormatPointer(main.get()), FormatPointer(diff.get()));
  if (!main || !diff || !output) {
    return ZARQ_FAIL(ZARQ_ERR_INVALID_ARGUMENT, Warn, "One of the argument is null, main={0}, diff={1}, storage={2}",
                     FormatPointer(main.get()), FormatPointer(diff.get()), FormatPointer(output.get()));
  }
  FullMergeChecksumHelper merge(output, stop);
  ZARQ_TRY_LOG(merge.Start(diff->GetVersion()), Error, "FullMergeChecksumHelper start failed, rc={0}");
  ZARQ_TRY(merge.MergeTables(*main, *diff));
  ZARQ_TRY(merge.Drain());
  // Compared before Finish, so a mismatch never gets a completed header.
  if (const uint32_t merged = merge.GetCrc0Checksum(); merged != diff->GetChecksum()) {
    return ZARQ_FAIL(ZARQ_ERR_CHECKSUM, Error, "crc0 checksum is not matched, merged=0x{0:04x}, diff=0x{1:04x}", merged,
                     diff->GetChecksum());
  }
  return merge.Finish({diff->GetChecksum(), 0, diff->GetVersion()});
}

}  // namespace corvane::zarq
