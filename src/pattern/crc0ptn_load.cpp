#include "pattern/crc0ptn_load.h"

#include <algorithm>
#include <vector>

#include "support/FileSystemOp.h"
#include "support/PerfCounters.h"
#include "support/QueryLog.h"

namespace corvane::zarq {
namespace {

using FileSystem::FileSystemOp;

// Diffs alone would make every other key absent, whichever of the two files they are found in.
constexpr uint32_t kWholePattern = kReadClientMode | kReadRequireMainTable;

struct OpenedPattern {
  PatternPtr pattern;     // null when the file gave none
  bool precious = false;  // the file may hold more than could be read now, and must be left as it is
};

// Deletes a file that has proved to hold no pattern.
OpenedPattern OpenPatternFile(const Path& path, BitsArrayKind kind, uint32_t flags) {
  RecoverReadOnlyToNormal(path);
  const auto pattern = std::make_shared<Crc0Pattern>(kind);
  if (CatchOutOfMemory([&] { return pattern->Open(path, flags); }) == ZARQ_OK) {
    return {pattern, pattern->WasReadInterrupted()};
  }
  if (pattern->GetPatternFile() && !pattern->WasReadInterrupted()) RemoveFile(path);
  FileSystem::Error unknown;
  return {nullptr, FileSystemOp::Exists(path, &unknown) || unknown.code != 0};
}

ZarqResult RestoreFromNewFile(const Path& newPath, const Path& path, BitsArrayKind kind, PatternHolder& loaded) {
  FileSystem::Error error;
  FileSystemOp::CopyFile(newPath, path, &error);
  if (error.code != 0) {
    return ZARQ_FAIL(ZARQ_ERR_SYSTEM, Error, "[LoadCrc0Pattern] Error on copy file : {0}", error.message);
  }
  const auto copy = std::make_shared<Crc0Pattern>(kind);
  ZARQ_TRY(copy->Open(path, kReadClientMode));
  ZARQ_TRY(copy->GetPatternFile()->Flush());
  loaded.Store(copy);
  return ZARQ_OK;
}

bool IsNewPatternFileName(std::string_view name) {
  return name == kNewPatternFileName || HasUnforeseenSuffix(name, kNewPatternFileName);
}

// The files of this user's that new patterns were written to while another user held "crcznew.ptn", the newest last.
std::vector<Path> OwnSideFiles(const Path& folder) {
  std::vector<Path> entries;
  FileSystemOp::ListDirectory(folder, false, &entries);
  std::vector<std::pair<std::filesystem::file_time_type, Path>> own;
  for (Path& entry : entries) {
    if (!HasUnforeseenSuffix(entry.filename().native(), kNewPatternFileName) || platform::ForeignOwnerOf(entry))
      continue;
    std::error_code unknown;
    own.emplace_back(std::filesystem::last_write_time(entry, unknown), std::move(entry));
  }
  std::ranges::sort(own);
  std::vector<Path> sorted;
  sorted.reserve(own.size());
  for (auto& [time, path] : own) sorted.push_back(std::move(path));
  return sorted;
}

// Where another user holds `newPath`, makes it the newest of this user's side files, when there is one, and removes the
// others.
bool TakeOverSideFile(const Path& folder, Path& newPath) {
  if (!platform::ForeignOwnerOf(newPath)) return false;
  std::vector<Path> own = OwnSideFiles(folder);
  if (own.empty()) return false;
  newPath = std::move(own.back());
  own.pop_back();
  for (const Path& older : own) RemoveFile(older);
  ZARQ_LOG(Warn, "[LoadCrc0Pattern] {0} is held by another user: the new pattern is taken from {1}",
           JoinWithinMaxPath(folder, kNewPatternFileName).native(), newPath.native());
  return true;
}

// The second half of a swap: `newer` is current, and `home`, which nobody holds, is to take its place.
ZarqResult MoveHome(PatternHolder& current, PatternPtr& newer, PatternPtr home) {
  ZARQ_TRY(home->CopyFrom(*newer));
  PatternPtr replaced = current.Replace(*newer, std::move(home));
  if (!replaced) return ZARQ_ERR_ABORTED;
  newer = std::move(replaced);
  return WaitUntilSoleOwner(newer) ? ZARQ_OK : ZARQ_CRC0_PATTERN_IN_USE;
}

}  // namespace

NoDestructor<PatternHolder> g_CurrentPattern;

ZarqResult LoadCrc0Pattern(const Path& folder, BitsArrayKind kind, PatternHolder& holder) {
  const Path path = JoinWithinMaxPath(folder, kPatternFileName);
  Path newPath = JoinWithinMaxPath(folder, kNewPatternFileName);

  OpenedPattern newer = OpenPatternFile(newPath, kind, kWholePattern);
  const bool mayMerge = !newer.pattern && !newer.precious;
  if (!newer.pattern && newer.precious && TakeOverSideFile(folder, newPath)) {
    newer = OpenPatternFile(newPath, kind, kWholePattern);
  }
  OpenedPattern main = OpenPatternFile(path, kind, kWholePattern | (mayMerge ? kReadMerge : 0));
  if (mayMerge && main.pattern) newer = OpenPatternFile(newPath, kind, kWholePattern);
  if (!main.pattern && !newer.pattern) return ZARQ_CRC0_NO_PATTERN;

  const ZarqResult rc = CatchOutOfMemory([&] {
    const bool hasMain = main.pattern != nullptr;
    if (main.precious && newer.pattern) {
      holder.Store(hasMain && main.pattern->GetVersion() >= newer.pattern->GetVersion() ? main.pattern : newer.pattern);
      return ZARQ_ERR_SYSTEM;
    }
    holder.Store(hasMain ? std::move(main.pattern) : newer.pattern);
    if (!newer.pattern) return ZARQ_OK;
    return hasMain ? UpdateAndLoadPattern(holder, newer.pattern) : RestoreFromNewFile(newPath, path, kind, holder);
  });
  if (rc == ZARQ_OK && !newer.precious) RemoveFile(newPath);
  WritePatternVersionRecord(holder);
  return rc;
}

ZarqResult UpdateAndLoadPattern(PatternHolder& current, PatternPtr& newer, const NativeFilePtr& storage) {
  PatternPtr old = current.Load();
  if (!old || (!newer && !storage)) return ZARQ_ERR_INVALID_ARGUMENT;
  if (!newer) {
    const auto read = std::make_shared<Crc0Pattern>(BitsArrayKind::InFile);
    // A read that the disk or the memory cut short, however far it got, is no sign of damage: only damage leaves
    // `newer` null. The new file always begins with its main table, so one without is damaged.
    const ZarqResult rc = read->ReadClientMode(storage, kWholePattern);
    if (rc == ZARQ_ERR_SYSTEM || read->WasReadInterrupted()) return ZARQ_ERR_SYSTEM;
    if (rc != ZARQ_OK) return ZARQ_FAIL(ZARQ_OK, Error, "Read pattern failed, but ignore here, rc:{0}", rc);
    newer = read;
  }
  if (old->GetVersion() > newer->GetVersion()) return ZARQ_OK;
  ZARQ_TRY(newer->GetPatternFile()->Flush());

  // Replace() fails when the handler has been stopped meanwhile, which must not bring a pattern back.
  old = current.Replace(*old, newer);
  if (!old) return ZARQ_ERR_ABORTED;
  if (!WaitUntilSoleOwner(old)) {
    current.Replace(*newer, old);
    return ZARQ_CRC0_PATTERN_IN_USE;
  }
  return MoveHome(current, newer, std::move(old));
}

ZarqResult CreateNewPatternFile(const Path& folder, NativeFilePtr& file) {
  const Path path = JoinWithinMaxPath(folder, kNewPatternFileName);
  const ZarqResult rc = ZARQNativeFile::Create(path, kAccessCreate | kShareRead, file);
  if (rc == ZARQ_OK || !platform::ForeignOwnerOf(path)) return rc;
  // The current pattern lives in none of them: the update settles it first.
  for (const Path& older : OwnSideFiles(folder)) RemoveFile(older);
  const Path side = JoinWithinMaxPath(folder, std::string(kNewPatternFileName) + UnforeseenSuffix());
  ZARQ_LOG(Warn, "{0} is held by another user: the new pattern is written to {1}", path.native(), side.native());
  return ZARQNativeFile::Create(side, kAccessCreate | kCreateNewOnly | kShareRead, file);
}

ZarqResult SettlePatternFile(const Path& folder, BitsArrayKind kind, PatternHolder& holder) {
  PatternPtr stray = holder.Load();
  if (!stray || !stray->GetPatternFile()) return ZARQ_OK;
  const Path strayPath = stray->GetPatternFile()->GetFileName();
  if (!IsNewPatternFileName(strayPath.filename().native())) return ZARQ_OK;

  auto home = std::make_shared<Crc0Pattern>(kind);
  ZARQ_TRY(stray->GetPatternFile()->Flush());
  ZARQ_TRY(home->CreatePatternFile(JoinWithinMaxPath(folder, kPatternFileName)));
  ZARQ_TRY(MoveHome(holder, stray, std::move(home)));
  RemoveFile(strayPath);
  return ZARQ_OK;
}

uint64_t GetCurrentPatternVersion() {
  const PatternPtr pattern = g_CurrentPattern->Load();
  return pattern ? pattern->GetVersion() : 0;
}

void PublishPatternCounters(const PatternHolder& holder) {
  const PatternPtr pattern = holder.Load();
  if (!pattern) return;
  const MainTablePtr main = pattern->GetMainTable();
  const DiffTablePtr diff = pattern->GetDiffTable();
  SetPatternVersionCounter(pattern->GetVersion());
  SetMainVersionCounter(main ? main->GetVersion() : 0);
  SetDiffCountCounter(diff ? diff->GetDiffVersionCount() : 0);
  SetDiffCrcCountCounter(diff ? diff->GetCrcCount() : 0);
}

void WritePatternVersionRecord(const PatternHolder& holder) {
  if (!CMMaplogHolder::Instance().IsEnabled()) return;
  const PatternPtr pattern = holder.Load();
  CMMaplogHolder::Instance().WriteRecord(PqlLogKey::BFVer, std::to_string(pattern ? pattern->GetVersion() : 0));
}

}  // namespace corvane::zarq
