#pragma once

// The side files of a download, ".len" and ".retry" (docs/formats.md#the-work-folder).

#include <string>
#include <string_view>

#include "platform/File.h"
#include "support/Exception.h"
#include "support/Log.h"

namespace corvane::zarq {

struct ResumeExternalConfigException : exception::Exception {
  using Exception::Exception;
};

// One number, kept in decimal in a file beside a download's temporary file. Failures are logged and throw
// ResumeExternalConfigException, with the system's error when the file could not be made or written.
template <class T>
class ResumeExternalConfig : public log::LoggerObj {
 public:
  // Touches no file.
  ResumeExternalConfig(Path resumeFilePath, std::string_view suffix);

  // A new file that holds 0.
  void Create();
  void Save() const;
  // An empty file leaves the value as it is.
  void Load();
  bool Exists() const;

  void SetValue(T value) { value_ = value; }
  T GetValue() const { return value_; }
  void Reset() { value_ = 0; }

  const Path& GetFilePath() const { return path_; }
  std::string GetFileName() const { return path_.filename(); }

 private:
  // The exception carries `error`, when there is one.
  [[noreturn]] void Fail(const std::string& message, std::error_code error = {}) const;

  Path path_;
  T value_ = 0;
};

// The length that the whole download must have.
struct ContentLenIntegrity : ResumeExternalConfig<uint64_t> {
  explicit ContentLenIntegrity(const Path& resumeFilePath) : ResumeExternalConfig(resumeFilePath, ".len") {}
};

// How often the download was taken up again although a newer version was wanted.
struct ResumeRetryPersistent : ResumeExternalConfig<uint32_t> {
  explicit ResumeRetryPersistent(const Path& resumeFilePath) : ResumeExternalConfig(resumeFilePath, ".retry") {}
};

}  // namespace corvane::zarq
