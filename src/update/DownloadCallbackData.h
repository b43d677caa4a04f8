#pragma once

// What a download's libcurl callbacks share: the file being written and the headers being read.

#include <optional>
#include <string>
#include <string_view>

#include "update/SingleFileDownloadTask.h"

namespace corvane::zarq {

// Takes in the answer to one download request: checks its headers against what is known of the file, and stores the
// body of a 200 or 206. The operations answer false to stop the transfer. Whatever the answer says, the file never
// grows beyond its ".len" size once that is known, nor beyond kMaxPackageSize, and a partial answer must begin where
// the file ends; an answer that breaks any of these rules removes the download's files, so that the next run starts it
// over, as does a 416 to a range, or a 404 to a download for another version than the task's, or a disk without room
// for the rest of the package: a length that the disk cannot hold is refused before anything is written, and a write
// that finds the disk full removes what was written. The body of any other answer is dropped, and stops the transfer
// past kMaxBodySize.
class DownloadCallbackData : public log::LoggerObj {
 public:
  // `task` must outlive the object, and has given it `resumeFile`.
  DownloadCallbackData(DownloadTask& task, ResumeFilePtr resumeFile)
      : task_(task), resumeFile_(std::move(resumeFile)) {}

  bool OnHeaderLine(std::string_view line);
  bool OnBody(Bytes bytes);

  // Not the one it began with, when the server made the download start over.
  ResumeFileHandler& GetResumeFile() const { return *resumeFile_; }
  // Of the last status line; 0 before the first.
  int GetStatus() const { return status_; }
  const std::string& GetStatusText() const { return statusText_; }
  // The system's error that stopped the transfer because a file of the download could not be opened, measured or
  // written, or the disk has no room for the answer; none otherwise.
  std::error_code GetFileError() const { return fileError_; }

  // Runs one call of a callback, which `step` answers. An exception stops the transfer: it is logged, and the system's
  // error that it carries is taken for the file's.
  template <class Step>
  bool Guard(const char* where, Step step) noexcept {
    try {
      return step();
    } catch (...) {
      exception::LogCurrent(where);
      return FailOnDisk(exception::CurrentSystemError());
    }
  }

 private:
  bool OnStatusLine(std::string_view line);
  bool StartOver();
  bool OnContentLength(std::string_view value);
  bool OnContentRange(std::string_view line);
  bool OnHeadersEnd();
  bool Discard();
  bool FailOnDisk(std::error_code error) noexcept;
  bool HasRoomFor(uint64_t length) const;
  bool Drop(size_t count);
  uint64_t GetRoom() const;

  DownloadTask& task_;
  ResumeFilePtr resumeFile_;
  bool expectStatusLine_ = true;
  bool isFinal_ = false;
  bool headersDone_ = false;  // of the final answer: what comes after its body are trailers
  bool rangeFits_ = false;
  std::optional<uint64_t> room_;          // what the file may still take, from the first block of the body on
  std::optional<uint64_t> answerLength_;  // the final answer's Content-Length
  uint64_t droppedBytes_ = 0;             // of the body of an answer that is not final
  std::error_code fileError_;
  int status_ = 0;
  std::string statusText_;
};

// libcurl's callbacks, with a DownloadCallbackData as their data. An exception is logged and stops the transfer.
size_t HeaderHandle(char* data, size_t size, size_t count, void* transfer);
size_t WriteHandle(char* data, size_t size, size_t count, void* transfer);

}  // namespace corvane::zarq
