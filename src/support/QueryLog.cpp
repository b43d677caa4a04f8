#include "support/QueryLog.h"

#include <fmt/chrono.h>
#include <fmt/printf.h>

#include <array>
#include <memory>

#include "platform/Process.h"
#include "support/FileSystemOp.h"
#include "support/NoDestructor.h"
#include "support/Text.h"

namespace corvane {
namespace {

using platform::Access;
using platform::Creation;
using platform::Sharing;

constexpr size_t kSlotSize = 256;
constexpr uint32_t kLastSlot = 4095;  // Slot 0 is the header.
constexpr size_t kFileSize = (kLastSlot + 1) * kSlotSize + 1;
constexpr size_t kTooLongText = kLastSlot * kSlotSize;
constexpr const char* kHeaderLabel = "#NEXTMESSAGENO:";
constexpr std::array kKeyTexts = {"KORAXVer",  "OtherPtnVer", "CSSAddr",  "BFVer",   "CrcQuery",
                                  "CrcResult", "ZarqHandler", "ScanMode", "ScanType"};

std::string TimeStamp(int64_t time) {
  const auto offset = platform::StandardUtcOffset().count();
  return fmt::format("{:%Y/%m/%d %H:%M:%S}{}{:02}{:02}", platform::ToLocalTime(time).value_or(std::tm{}),
                     offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
}

void FillSlot(MutableBytes ring, uint32_t number, std::string_view text) {
  const MutableBytes slot = ring.subspan(number * kSlotSize, kSlotSize);
  std::fill(std::copy(text.begin(), text.end(), slot.begin()), slot.end(), ' ');
}

// Made as the library loads: a child forked while a thread of its parent was making it at first use would wait for
// good for the end of that.
NoDestructor<CMMaplogHolder> g_QueryLogHolder;

}  // namespace

CMMaplog::~CMMaplog() {
  stopEvent_.Set();
  if (worker_) worker_->Join();
}

bool CMMaplog::Init(const Path& folder) {
  if (started_) return true;
  if (worker_) worker_->Join();

  if (!folder.empty() && !EnsureFolder(folder)) return false;
  const Path path = JoinWithinMaxPath(folder.empty() ? platform::HostFolder().value_or(Path()) : folder, "zarq.dat");
  RecoverReadOnlyToNormal(path);
  if (!ReadHeader(path) && !CreateFile(path)) return false;
  // The worker's lock keeps another handler from writing the same ring, and from truncating it under the worker.
  const auto file = std::make_shared<platform::File>();
  if (file->Open(path, Access::ReadWrite, Creation::OpenExisting, Sharing::Read)) return false;

  started_ = true;
  try {
    worker_.emplace([this, file] { Work(*file); });
    return true;
  } catch (const std::exception&) {
    started_ = false;
    return false;
  }
}

bool CMMaplog::ReadHeader(const Path& path) {
  platform::File file;
  std::array<uint8_t, kSlotSize> slot{};
  if (file.Open(path, Access::ReadWrite, Creation::OpenExisting) || file.Size() != kFileSize) return false;
  if (file.ReadAt(MutableBytes(slot).first(kSlotSize - 1), 0).error) return false;

  const auto labelAndRest = Split(AsText(slot).data(), ':');
  if (labelAndRest.size() != 2) return false;
  const auto numberAndRest = Split(labelAndRest[1], ',');
  if (numberAndRest.size() != 2) return false;
  nextRecord_ = ParseNumber<uint32_t>(numberAndRest[0]).value_or(0);
  return nextRecord_ >= 1 && nextRecord_ <= kLastSlot;
}

bool CMMaplog::CreateFile(const Path& path) {
  nextRecord_ = 1;
  std::array<uint8_t, kSlotSize> header{};
  FillSlot(header, 0, fmt::sprintf("%s%d%c\r\n", kHeaderLabel, nextRecord_, ',') + '\0');
  platform::File file;
  return !file.Open(path, Access::ReadWrite, Creation::CreateAlways, Sharing::None) && !file.Allocate(kFileSize) &&
         !file.WriteAt(header, 0).error;
}

bool CMMaplog::Write(PqlLogKey key, std::string_view text, int64_t time) {
  if (!started_ || text.size() >= kTooLongText) return false;
  try {
    std::string record =
        fmt::sprintf("%s%c%-11s%c%s%c", TimeStamp(time), ',', kKeyTexts.at(static_cast<size_t>(key)), ',', text, ',');
    const LockGuard lock(listLock_);
    if (pending_.size() >= kMaxPendingRecords) return false;
    pending_.push_back(std::move(record));
  } catch (const std::exception&) {
    return false;
  }
  recordEvent_.Set();
  return true;
}

// However the worker ends, the writers must stop queueing for it.
void CMMaplog::Work(platform::File& file) {
  try {
    Drain(file);
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
  started_ = false;
  TakePending();
}

void CMMaplog::Drain(platform::File& file) {
  if (file.Size() != kFileSize) return;
  // Blocks for the whole ring, so that a full disk costs no record.
  if (file.Allocate(kFileSize)) return;

  for (bool stopping = false; !stopping;) {
    stopping = platform::Event::WaitAny({&stopEvent_, &recordEvent_}) == &stopEvent_;
    const std::vector<std::string> records = TakePending();
    // A file that somebody has emptied is no ring any more.
    if (file.Size() != kFileSize) return;
    for (const std::string& record : records) Store(record, file);
  }
}

// The slots are written, not mapped: whoever else may write the file can cut it short at any moment, which would make
// a store into a mapping of it fatal to the host. A write past the end costs that record only.
void CMMaplog::Store(std::string_view record, platform::File& file) {
  const std::string text = fmt::sprintf("\r\n%04d,%s", nextRecord_, record);
  std::array<uint8_t, kSlotSize> slot{};
  for (size_t done = 0; done < text.size(); done += kSlotSize) {
    FillSlot(slot, 0, std::string_view(text).substr(done, kSlotSize));
    file.WriteAt(slot, uint64_t{nextRecord_} * kSlotSize);
    nextRecord_ = nextRecord_ % kLastSlot + 1;
    FillSlot(slot, 0, fmt::format("{}{},", kHeaderLabel, nextRecord_));
    file.WriteAt(slot, 0);
  }
}

std::vector<std::string> CMMaplog::TakePending() {
  const LockGuard lock(listLock_);
  return std::exchange(pending_, {});
}

CMMaplogHolder& CMMaplogHolder::Instance() { return *g_QueryLogHolder; }

bool CMMaplogHolder::Init(const Path& folder) {
  const LockGuard lock(lock_);
  if (!log_) log_.emplace();
  return log_->Init(folder);
}

void CMMaplogHolder::Stop() {
  enabled_ = false;
  const LockGuard lock(lock_);
  log_.reset();
}

bool CMMaplogHolder::WriteRecord(PqlLogKey key, std::string_view text) {
  if (!enabled_) return false;
  const LockGuard lock(lock_);
  return log_ && log_->Write(key, text, platform::UnixTime());
}

bool CMMaplogHolder::WasIdleAtTheFork() {
  if (!lock_.try_lock()) return false;
  const LockGuard lock(lock_, kAdoptLock);
  return !log_ || !log_->HasWorker();
}

bool CMMaplogHolder::WriteRecordW(PqlLogKey key, std::u16string_view text) {
  return enabled_ && WriteRecord(key, WideToString(text));
}

}  // namespace corvane
