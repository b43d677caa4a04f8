#include "service/CacheFile.h"

#include "pattern/crc0ptn_bas.h"
#include "pattern/crc0ptn_reader.h"
#include "pattern/zarqfile.h"
#include "support/FileSystemOp.h"

namespace corvane::zarq::crccache {
namespace {

constexpr ZarqResult kNoMemoryForItem = 0xFFFFFFFF;

// Blocks that may stand before the cache's own, each skipped by its header. This handler writes none.
constexpr size_t kMaxBlocksBeforeCache = 16;

// Beside the file, what is to take its place once it is whole on the disk.
constexpr std::string_view kSideSuffix = ".new";

// Reads the field's length, and the field unless it is longer than `room`: `fits` then turns false.
template <class Length>
ZarqResult ReadSized(ZARQStorage& payload, size_t room, ByteVector& bytes, bool& fits) {
  Length length = 0;
  ZARQ_TRY(payload.ReadValue(length));
  if (length > payload.GetRemaining()) return ZARQ_ERR_END_OF_FILE;
  fits = length <= room;
  if (!fits) return ZARQ_OK;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc& error) {
    return ZARQ_FAIL(kNoMemoryForItem, Warn, "[CCrcCache::ReadCacheItem] Exception {0}", error.what());
  }
  return payload.Read(bytes);
}

// An item that would take more than `room` is read no further than the length that shows it.
ZarqResult ReadCacheItem(ZARQStorage& payload, size_t room, CacheItem& item, bool& fits) {
  ZARQ_TRY(ReadSized<uint16_t>(payload, room, item.key, fits));
  if (!fits) return ZARQ_OK;
  ZARQ_TRY(payload.ReadValue(item.flags));
  ZARQ_TRY(ReadSized<uint32_t>(payload, room - item.key.size(), item.result, fits));
  if (item.result.empty()) item.flags |= kAsyncFlag;
  return ZARQ_OK;
}

// With more items than the table takes, by count or by bytes, the rest stays unread and the checksum fails.
ZarqResult ReadItems(ZARQStorage& payload, LruTable& table) {
  uint32_t count = 0;
  ZARQ_TRY(payload.ReadValue(count));
  bool fits = true;
  for (size_t left = std::min<size_t>(count, table.GetCapacity()); left > 0 && fits; --left) {
    CacheItem item;
    ZARQ_TRY(ReadCacheItem(payload, table.GetRoom(), item, fits));
    if (fits) table.PutLast(std::move(item));
  }
  return ZARQ_OK;
}

// Walks the chain no further than its first LCAC block, keeping nothing of the blocks before it.
ZarqResult SeekToCacheBlock(const StoragePtr& file) {
  for (size_t before = 0; before <= kMaxBlocksBeforeCache && file->GetRemaining() != 0; ++before) {
    PatternBlockEntry entry;
    entry.offset = static_cast<uint32_t>(file->GetPosition());
    ZARQ_TRY_LOG(file->ReadValue(static_cast<PatternBlockHeader&>(entry)), Warn,
                 "[CCrcCache::ReadCache] parse failed. err = {0}");
    if (entry.GetEnd() > INT32_MAX || entry.GetEnd() > file->GetSize()) {
      return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn, "[CCrcCache::ReadCache] parse failed. err = {0}",
                       ZARQ_ERR_FILE_FORMAT);
    }
    ZARQ_TRY(file->SeekTo(entry.tag == PatternBlockTag::Cache ? entry.offset : entry.GetEnd()));
    if (entry.tag == PatternBlockTag::Cache) return ZARQ_OK;
  }
  return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn, "[CCrcCache::ReadCache] not cache type in file");
}

bool IsWorthWriting(const CacheItem& item) { return !item.key.empty() && !item.result.empty(); }

ZarqResult WriteCacheItem(const CacheItem& item, ZARQStorage& payload) {
  const auto write = [&payload](Bytes field, const char* name) {
    const ZarqResult rc = payload.Write(field);
    if (rc != ZARQ_OK) ZARQ_LOG(Warn, "[CCrcCache::WriteCacheItem] Write {0} failed.", name);
    return rc;
  };
  ZARQ_TRY(write(BytesOf(static_cast<uint16_t>(item.key.size())), "KeyLen"));
  ZARQ_TRY(write(item.key, "Key"));
  ZARQ_TRY(write(BytesOf(item.flags), "Flags"));
  ZARQ_TRY(write(BytesOf(static_cast<uint32_t>(item.result.size())), "ResultLen"));
  return write(item.result, "Result");
}

ZarqResult WritePayload(const LruTable& table, const CacheVersions& versions, ZARQStorage& payload) {
  const LruTable::UseList& items = table.GetEntries();
  ZARQ_TRY(payload.WriteValue(versions));
  ZARQ_TRY(payload.WriteValue(static_cast<uint32_t>(std::count_if(items.begin(), items.end(), IsWorthWriting))));
  for (const CacheItem& item : items) {
    if (IsWorthWriting(item)) ZARQ_TRY(WriteCacheItem(item, payload));
  }
  return ZARQ_OK;
}

// The whole block, header and checksum included, as it is to lie in the file.
ZarqResult BuildImage(const LruTable& table, const CacheVersions& versions, StoragePtr& image) {
  DummyStorage measure;
  ZARQ_TRY_LOG(WritePayload(table, versions, measure), Warn,
               "[CCrcCache::WriteCache] Cannot get cache length! err = {0}");
  const StoragePtr built = new BAS_ByVector;
  ZARQ_TRY(CatchOutOfMemory([&] {
    built->Reserve(sizeof(PatternBlockHeader) + measure.GetSize());
    return ZARQ_OK;
  }));
  BlockWriter block(built);
  ZARQ_TRY(block.WriteHeader(PatternBlockTag::Cache, measure.GetSize()));
  ZARQ_TRY(WritePayload(table, versions, block.Payload()));
  ZARQ_TRY(block.Finish());
  image = built;
  return ZARQ_OK;
}

// Makes the new file under a name that this stop alone made: the usual one, where a leftover of this user's, as a
// killed stop leaves, is first removed; where another user holds that, as a file or a link in a folder that others may
// write, a name that nobody can foresee. What another user holds is left as it is.
ZarqResult CreateSideFile(const Path& path, Path& side, NativeFilePtr& file) {
  side = path;
  side += kSideSuffix;
  RemoveFile(side);
  // It tells which files were scanned: nobody else may read it.
  const auto create = [&] {
    return ZARQNativeFile::Create(side, kAccessCreate | kCreateNewOnly | kShareRead, file,
                                  platform::File::kDefaultPermissions);
  };
  if (create() == ZARQ_OK) return ZARQ_OK;
  side += UnforeseenSuffix();
  ZARQ_TRY_LOG(create(), Warn, "[CCrcCache::WriteCache] open {0} failed. err = {1}", side.native());
  return ZARQ_OK;
}

// Writes and flushes the new file.
ZarqResult WriteSideFile(const NativeFilePtr& file, Bytes image) {
  ZARQ_TRY(file->Write(image));
  return file->Flush();
}

// Moves the flushed new file onto the old one's name, and the name to the disk.
ZarqResult ReplaceWith(const Path& side, const Path& path) {
  FileSystem::Error error;
  FileSystem::FileSystemOp::Rename(side, path, &error);
  if (error.code == 0) error.code = static_cast<uint32_t>(platform::FlushName(path).value());
  if (error.code == 0) return ZARQ_OK;
  return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Warn, "[CCrcCache::WriteCache] rename to {0} failed. err = {1}", path.native(),
                   error.code);
}

}  // namespace

ZarqResult ReadCacheFile(const StoragePtr& file, std::optional<uint64_t> loadedPattern, LruTable& table,
                         CacheVersions& versions) {
  ZARQ_TRY(SeekToCacheBlock(file));
  BlockReader block(file);
  ZARQ_TRY_LOG(block.ReadHeader(), Warn, "[CCrcCache::ReadCache] read header error: {0}");

  CacheVersions stored;
  ZarqResult rc = block.Payload().ReadValue(stored);
  if (rc == ZARQ_OK && (!loadedPattern || *loadedPattern > stored.pattern)) {
    return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Warn,
                     "[CCrcCache::ReadCache] pattern version is old.ptn version = {0} this = {1}",
                     loadedPattern.value_or(0), stored.pattern);
  }
  if (rc == ZARQ_OK) rc = ReadItems(block.Payload(), table);
  ZARQ_TRY_LOG(rc, Warn, "[CCrcCache::ReadCache] read failed. cache.dat corrupted. err={0}");

  if (block.GetChecksum() != block.GetHeader().checksum) {
    return ZARQ_FAIL(
        ZARQ_ERR_CHECKSUM, Warn,
        "[CCrcCache::ReadCache] invalid checksum. cache.dat corrupted.this checksum = {0}, file checksum = {1}",
        block.GetChecksum(), block.GetHeader().checksum);
  }
  versions = stored;
  return ZARQ_OK;
}

// Until the new file is whole on the disk, the old one keeps its name: a full disk, a failed flush or a power cut
// leaves the cache of the stop before, never a torn file. The image goes to the disk in one write.
ZarqResult WriteCacheFile(const Path& path, const LruTable& table, const CacheVersions& versions) {
  StoragePtr image;
  ZARQ_TRY(BuildImage(table, versions, image));
  Path side;
  NativeFilePtr file;
  ZARQ_TRY(CreateSideFile(path, side, file));
  ZarqResult rc = WriteSideFile(file, image->GetView().bytes);
  if (rc == ZARQ_OK) rc = ReplaceWith(side, path);
  if (rc != ZARQ_OK) RemoveFile(side);
  return rc;
}

}  // namespace corvane::zarq::crccache
