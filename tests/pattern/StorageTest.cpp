/*
 * Checks the storage layer under the patterns: files, mapped files and bytes in memory must keep
 * the same rules for positions and short reads. Further tests cover how files grow, the layer that
 * sums what is written through it, and the counts that stand before bits arrays.
 */
#include "fixtures/PatternChecks.h"
#include "support/Constants.h"

namespace corvane::zarq {
namespace {

using Outcome = std::pair<ZarqResult, size_t>;

Outcome Of(IoResult transfer) { return {transfer.rc, transfer.count}; }

TEST(Storage, EveryKindReadsAndSeeksWithinItsSize) {
  fixtures::WriteFile("file", "0123456789");
  NativeFilePtr file;
  StoragePtr mapped;
  ASSERT_EQ(ZARQNativeFile::Create("file", kAccessRead, file), ZARQ_OK);
  ASSERT_EQ(ZARQMemoryMappedFile::Create(file, mapped), ZARQ_OK);

  for (const StoragePtr& storage : {StoragePtr(file), mapped, InMemory("0123456789")}) {
    ByteVector buffer(4);
    EXPECT_EQ(Of(storage->ReadAt(buffer, 8)), Outcome(ZARQ_ERR_END_OF_FILE, 2));
    EXPECT_EQ(storage->GetPosition(), 10);
    EXPECT_EQ(Of(storage->ReadAt({}, 10)), Outcome(ZARQ_OK, 0));
    EXPECT_EQ(Of(storage->ReadAt(buffer, 11)), Outcome(ZARQ_ERR_INVALID_ARGUMENT, 0));
    EXPECT_EQ(storage->Seek(1, SeekOrigin::End), ZARQ_CRC0_OUT_OF_RANGE);
    EXPECT_EQ(storage->Seek(-1, SeekOrigin::Start), ZARQ_CRC0_OUT_OF_RANGE);
    // The read at 8 got 2 of 4 bytes and left the position at 10, where the refused calls since
    // have kept it. Seven back is 3, and neither the clone's read nor Peek moves it, so the next
    // read gives "3456".
    EXPECT_EQ(storage->Seek(-7, SeekOrigin::Current), ZARQ_OK);

    StoragePtr clone;
    ASSERT_EQ(storage->Clone(clone), ZARQ_OK);
    clone->ReadAt(buffer, 5);
    storage->Peek(buffer, 0);
    EXPECT_EQ(Of(storage->Read(buffer)), Outcome(ZARQ_OK, 4));
    EXPECT_EQ(AsText(buffer), "3456");
  }
  EXPECT_EQ(file->Write(AsBytes("x")).rc, ZARQ_CRC0_NOT_WRITABLE);
  EXPECT_EQ(file->Resize(1), ZARQ_CRC0_NOT_WRITABLE);
  EXPECT_EQ(mapped->Write(AsBytes("x")).rc, ZARQ_ERR_NOT_SUPPORTED);
}

TEST(Storage, FileGrowsOnlyAtItsEndAndACopyTellsHowFarItGot) {
  NativeFilePtr file;
  StoragePtr mapped;
  EXPECT_EQ(ZARQNativeFile::Create("file", 4, file), ZARQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZARQNativeFile::Create("file", kAccessReadWrite, file), ZARQ_ERR_SYSTEM);
  ASSERT_EQ(ZARQNativeFile::Create("file", kAccessCreate, file), ZARQ_OK);
  EXPECT_EQ(ZARQMemoryMappedFile::Create(file, mapped), ZARQ_ERR_SYSTEM);
  EXPECT_EQ(file->WriteAt(AsBytes("x"), 1).rc, ZARQ_ERR_INVALID_ARGUMENT);

  const StoragePtr source = InMemory(std::string(kCopyPieceSize + 5, 'x'));
  // The source is one byte short of the range. The first piece is copied whole; the second finds 5
  // of its 6 bytes and is not written, so the count and the file's size stay at one piece.
  EXPECT_EQ(Of(CopyStorageRange(source, 0, kCopyPieceSize + 6, file, 0)),
            Outcome(ZARQ_ERR_END_OF_FILE, kCopyPieceSize));
  EXPECT_EQ(file->GetSize(), kCopyPieceSize);
}

TEST(Storage, ChecksumLayerSumsPlainBytesWhileTheyComeInSequence) {
  const StoragePtr lower = InMemory();
  const auto layer = StorageChecksumHelper::Create(lower);
  layer->Start();
  layer->Write(AsBytes("a"));
  layer->Write({});
  layer->Write(AsBytes("bc"));
  EXPECT_EQ(layer->GetChecksum(), 0xCA6598D0);
  EXPECT_EQ(lower->GetView().bytes[2], 'c' ^ kByteMask);

  // Going back breaks the sequence, even to write the same byte again, and the checksum becomes 0.
  // The empty write above did not break it.
  layer->SeekTo(1);
  layer->Write(AsBytes("b"));
  EXPECT_EQ(layer->GetChecksum(), 0);
}

TEST(Storage, BitsArrayCountIsCheckedBeforeItSizesAnything) {
  // 300 is 2 * 128 + 44: the low seven bits come first, as 44 with the continuation bit, 0xAC, and
  // then 2.
  EXPECT_EQ(AsText(Leb128(300).GetBytes()), "\xAC\x02");
  for (const BitsArrayKind kind : kEveryKind) {
    // The five bytes encode 2^32 - 1, but only three bytes follow.
    EXPECT_EQ(BAS_Factory(kind)->Load(*InMemory("\xFF\xFF\xFF\xFF\x0F...")), ZARQ_ERR_END_OF_FILE);
    EXPECT_EQ(BAS_Factory(kind)->Load(*InMemory("\x80\x80\x80\x80\x80\x01")), kInvalidLeb128);
  }
}

}  // namespace
}  // namespace corvane::zarq
