#include "update/DownloadCallbackData.h"

#include "service/cURL.h"
#include "service/curl_headerfunction.h"
#include "support/FileSystemOp.h"
#include "support/Text.h"

namespace corvane::zarq {
namespace {

// The first byte of "bytes <first>-<last>/<total>".
std::optional<uint64_t> RangeStart(std::string_view value) {
  const std::vector<std::string_view> words = Tokenize(value);
  if (words.size() < 2 || ToLower(words[0]) != "bytes") return std::nullopt;
  return ParseNumber<uint64_t>(words[1].substr(0, words[1].find('-')));
}

}  // namespace

bool DownloadCallbackData::OnHeaderLine(std::string_view line) {
  ZARQ_LOGF(Debug, "[HeaderHandle] H:%s", line);
  if (std::exchange(expectStatusLine_, false)) return OnStatusLine(line);
  if (!isFinal_) {
    // An interim answer, or a proxy's demand for credentials: another may follow.
    expectStatusLine_ = Trim(line).empty();
    if (expectStatusLine_) ZARQ_LOGF(Debug, "[HeaderHandle] Request is finished. Reset header cnt");
    return true;
  }
  // Trailers may not change what the headers have said.
  if (headersDone_) return true;
  if (Trim(line).empty()) return OnHeadersEnd();
  if (const auto length = HeaderValue(line, "Content-Length:")) return OnContentLength(Trim(*length));
  return !HeaderValue(line, "Content-Range:") || OnContentRange(line);
}

bool DownloadCallbackData::OnStatusLine(std::string_view line) {
  const std::vector<std::string_view> words = Tokenize(line);
  if (!line.starts_with("HTTP/") || words.size() < 2) {
    ZARQ_LOGF(Error, "[HeaderHandle] First line doesn't follow rule:%s", line);
    return false;
  }
  const std::optional<int> status = ParseNumber<int>(words[1]);
  if (!status) {
    ZARQ_LOGF(Error, "[HeaderHandle] Get res code failed:%s", line);
    return false;
  }
  status_ = *status;
  statusText_ = fmt::to_string(fmt::join(words.begin() + 2, words.end(), " "));
  ZARQ_LOGF(Info, "[HeaderHandle] respstr:%s", statusText_);

  isFinal_ = status_ == kHttpOk || status_ == kHttpPartialContent;
  if (isFinal_) ZARQ_LOGF(Info, "[HeaderHandle] is final resp:%s", line);
  droppedBytes_ = 0;
  const bool begun = resumeFile_->GetContentLength() != 0 || resumeFile_->GetTempFileSize() != 0;
  if (status_ == kHttpRangeNotSatisfiable && begun) {
    // No range of the server's package completes the file, which would otherwise be resumed until it expires.
    ZARQ_LOGF(Warn, "[HeaderHandle] Server can't complete the resume file. Delete all tmp files");
    resumeFile_->CloseTempFile();
  }
  if (status_ == kHttpNotFound && begun && !task_.IsSameTarget()) {
    // A version that the server does not have, as one that a peer on the path announced: resumed, it would stand in
    // for the version wanted at every try until it expires, and no try would count against it.
    ZARQ_LOGF(Warn, "[HeaderHandle] Server doesn't have the version of the resume file. Delete all tmp files");
    resumeFile_->CloseTempFile();
  }
  return status_ != kHttpOk || !begun || StartOver();
}

// A 200 brings the whole package, whatever was asked for.
bool DownloadCallbackData::StartOver() {
  ZARQ_LOGF(Info, "[HeaderHandle] Server doesn't support resume, now we create a new download task");
  resumeFile_->CloseTempFile();
  if (!task_.IsSameRange()) {
    ZARQ_LOGF(Warn,
              "[HeaderHandle] Server doesn't support resume and  requested pattern version is not newest. Cancel task");
    return false;
  }
  const ResumeFilePtr fresh = task_.GetNextFile({});
  if (!fresh) {
    ZARQ_LOGF(Error, "[HeaderHandle] Server doesn't support resume and downloadTask->GetNextFile failed");
    return FailOnDisk(task_.GetFailure());
  }
  resumeFile_ = fresh;
  const std::error_code error = resumeFile_->OpenTempFile(/*append=*/false);
  return !error || FailOnDisk(error);
}

bool DownloadCallbackData::OnContentLength(std::string_view value) {
  const std::optional<uint64_t> length = ParseNumber<uint64_t>(value);
  if (!length) {
    ZARQ_LOGF(Error, "[HeaderHandle] content-length casting failed:%s", value);
    return false;
  }
  ZARQ_LOGF(Info, "[HeaderHandle] Content length : %llu", *length);
  if (answerLength_.value_or(*length) != *length || *length > kMaxPackageSize) {
    // Of two lengths, either could be the one that the body keeps to.
    ZARQ_LOGF(Error, "[HeaderHandle] content length %llu is another than %llu, or above the most a package may have",
              *length, answerLength_.value_or(*length));
    return Discard();
  }
  answerLength_ = *length;
  if (status_ == kHttpOk) {
    if (!HasRoomFor(*length)) return FailOnDisk(std::make_error_code(std::errc::no_space_on_device));
    resumeFile_->SetContentLength(*length);
    return true;
  }

  const uint64_t present = resumeFile_->GetTempFileSize();
  const uint64_t expected = resumeFile_->GetContentLength();
  ZARQ_LOGF(Info, "[HeaderHandle] Session Content length : %llu, Resume File Size : %llu, content length in .len :%llu",
            *length, present, expected);
  // Neither number is to be trusted, and their sum could wrap around to the expected one.
  if (present <= expected && *length == expected - present) {
    return HasRoomFor(*length) || FailOnDisk(std::make_error_code(std::errc::no_space_on_device));
  }
  ZARQ_LOGF(Error,
            "session content len(%llu) + resume file size(%llu) (%llu) != expected content len(%llu), delete all tmp "
            "files",
            *length, present, present + *length, expected);
  return Discard();
}

bool DownloadCallbackData::OnContentRange(std::string_view line) {
  if (status_ == kHttpPartialContent) {
    const uint64_t present = resumeFile_->GetTempFileSize();
    if (RangeStart(*HeaderValue(line, "Content-Range:")) != present) {
      ZARQ_LOGF(
          Error,
          "[HeaderHandle] Content-Range from server does not start at resume file size(%llu). Stop connection. %s",
          present, Trim(line));
      return Discard();
    }
    rangeFits_ = true;
  }
  const std::vector<std::string_view> parts = Tokenize(line, "/");
  if (parts.size() != 2) {
    ZARQ_LOGF(Warn, "[HeaderHandle] value of Content-Range isn't a correct stringas we expected :%s", line);
    return true;
  }
  const std::optional<uint64_t> total = ParseNumber<uint64_t>(Trim(parts[1]));
  if (!total) {
    ZARQ_LOGF(Warn, "[HeaderHandle] value of Content-Range can't convert to number :%s", parts[1]);
    return true;
  }
  if (*total == resumeFile_->GetContentLength() && *total <= kMaxPackageSize) return true;
  ZARQ_LOGF(Error,
            "[HeaderHandle] Content-Length from server is not equal to local value. Stop connection. S(%llu)!=L(%llu)",
            *total, resumeFile_->GetContentLength());
  return Discard();
}

// A partial answer that does not say where it begins could be anywhere in the file.
bool DownloadCallbackData::OnHeadersEnd() {
  headersDone_ = true;
  if (status_ != kHttpPartialContent || rangeFits_) return true;
  ZARQ_LOGF(Error, "[HeaderHandle] Partial content without Content-Range. Stop connection.");
  return Discard();
}

// Bytes that would not belong where they go: the next run starts the download over.
bool DownloadCallbackData::Discard() {
  resumeFile_->CloseTempFile();
  return false;
}

// Stops the transfer, with the system's error when there is one. A download that the disk has no room for would keep it
// full, for the host too, until a later update: it is removed, and the next run starts it over.
bool DownloadCallbackData::FailOnDisk(std::error_code error) noexcept {
  if (!error) return false;
  fileError_ = error;
  if (platform::IsOutOfRoom(error))
    exception::Contain("ResumeFileHandler::CloseTempFile", [this] { resumeFile_->CloseTempFile(); });
  return false;
}

// Where the volume cannot tell, the writes will.
bool DownloadCallbackData::HasRoomFor(uint64_t length) const {
  const uint64_t room = FileSystem::FileSystemOp::Space(resumeFile_->GetTempFilePath().parent_path());
  if (room == FileSystem::FileSystemOp::kUnknownSize || length <= room) return true;
  ZARQ_LOGF(Error, "[HeaderHandle] content length %llu is more than the %llu bytes that the disk has left", length,
            room);
  return false;
}

bool DownloadCallbackData::OnBody(Bytes bytes) {
  if (!isFinal_) return Drop(bytes.size());
  if (!room_) room_ = GetRoom();
  if (bytes.size() > *room_) {
    ZARQ_LOGF(Error,
              "[CurlUpdateExecutor::WriteHandle] body goes beyond content len in .len(%llu), or beyond the most a "
              "package may have. Stop writing",
              resumeFile_->GetContentLength());
    return Discard();
  }
  const platform::Transfer stored = resumeFile_->GetTempFile().Write(bytes);
  *room_ -= stored.count;
  if (stored.count == bytes.size()) return true;
  ZARQ_LOGF(Error, "[CurlUpdateExecutor::WriteHandle] sizeProcessed:%u != nmemb*size:%u, error:%d. Stop writing",
            stored.count, bytes.size(), stored.error.value());
  return FailOnDisk(stored.error);
}

// What comes with a refusal or a redirect is of no use, but one without end would hold the transfer for as long as it
// comes fast enough for the low-speed limit.
bool DownloadCallbackData::Drop(size_t count) {
  droppedBytes_ += count;
  if (droppedBytes_ <= kMaxBodySize) return true;
  ZARQ_LOGF(Error, "[CurlUpdateExecutor::WriteHandle] body of the answer %d goes beyond %llu bytes. Stop reading",
            status_, uint64_t{kMaxBodySize});
  return false;
}

// A whole answer that gives no length may be as long as a package can be.
uint64_t DownloadCallbackData::GetRoom() const {
  const uint64_t length = resumeFile_->GetContentLength();
  if (status_ == kHttpOk && length == 0) return kMaxPackageSize;
  const uint64_t present = resumeFile_->GetTempFileSize();
  return length > present ? length - present : 0;
}

// Without a record there is nowhere to put the answer: the transfer stops.
size_t HeaderHandle(char* data, size_t size, size_t count, void* transfer) {
  auto* const record = static_cast<DownloadCallbackData*>(transfer);
  const bool goOn = record != nullptr && record->Guard("HeaderHandle", [&] {
    return record->OnHeaderLine({data, size * count});
  });
  return goOn ? size * count : 0;
}

size_t WriteHandle(char* data, size_t size, size_t count, void* transfer) {
  auto* const record = static_cast<DownloadCallbackData*>(transfer);
  const bool goOn = record != nullptr && record->Guard("CurlUpdateExecutor::WriteHandle", [&] {
    return record->OnBody(AsBytes({data, size * count}));
  });
  return goOn ? size * count : 0;
}

}  // namespace corvane::zarq
