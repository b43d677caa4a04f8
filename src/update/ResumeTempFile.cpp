#include "update/ResumeTempFile.h"

#include <array>

#include "platform/Clock.h"
#include "support/FileSystemOp.h"
#include "support/Text.h"
#include "update/WorkFile.h"

namespace corvane::zarq {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "temp";
constexpr std::array<std::string_view, 3> kTypeTexts = {"bf", "bd", "cd"};
constexpr std::string_view kStatusError = "tbasic_filesystem_error";

enum Field { kPrefixField, kTypeField, kFromField, kToField, kTimeField, kFieldCount };

void Expect(bool rule, const std::string& complaint) {
  if (!rule) BOOST_THROW_EXCEPTION(ResumeTempFileException(complaint));
}

// Of the entry itself: a link is never taken for a download, since writing through it would change what it points to.
fs::file_status StatusOf(const Path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  Expect(fs::status_known(status), DescribeFailure(kStatusError, path, error.message()));
  return status;
}

bool IsDigits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

template <class T>
T ToNumber(std::string_view field) {
  const std::optional<T> number = ParseNumber<T>(field);
  Expect(number && IsDigits(field), "bad_lexical_cast when field casting");
  return number.value_or(0);
}

}  // namespace

FILE_TYPE FileTypeFromString(std::string_view text) {
  return static_cast<FILE_TYPE>(std::find(kTypeTexts.begin(), kTypeTexts.end(), text) - kTypeTexts.begin());
}

std::string_view FileTypeToString(FILE_TYPE type) {
  return type < FILE_TYPE::Unknown ? kTypeTexts[static_cast<size_t>(type)] : "";
}

std::string ResumeTempFile::MakeFileName(FILE_TYPE type, uint64_t from, uint64_t to) {
  return fmt::sprintf("%s_%s_%llu_%llu_%lld", kPrefix, FileTypeToString(type), from, to, platform::UnixTime());
}

Path ResumeTempFile::MakeFilePath(FILE_TYPE type, uint64_t from, uint64_t to, const Path& folder) {
  return folder / MakeFileName(type, from, to);
}

ResumeTempFile::Fields ResumeTempFile::Parse(const Path& path) {
  const std::string name = path.filename();
  Expect(!name.empty(), "file name is empty:" + path.native());
  const std::vector<std::string_view> fields = Split(name, '_');
  Expect(fields.size() == kFieldCount, "field size is not follow the rule:" + path.native());
  return {fields.begin(), fields.end()};
}

void ResumeTempFile::ValidateFileNameFormat(const Path& path, const Fields& fields) {
  const std::string& where = path.native();
  Expect(!path.empty(), "file path is empty:" + where);
  Expect(fs::is_regular_file(StatusOf(path)), "file is not a regular file:" + where);
  Expect(fields.size() == kFieldCount, "field count of file name doesn't follow the rule:" + where);
  Expect(fields[kPrefixField] == kPrefix,
         fmt::format("Prefix of file name doesn't follow the rule:{0}, PREFIX:{1}", where, kPrefix));
  Expect(FileTypeFromString(fields[kTypeField]) != FILE_TYPE::Unknown, "file type in file name is unknown:" + where);
  Expect(IsDigits(fields[kFromField]), "\"from\" pattern version in file name doesn't follow the rule:" + where);
  Expect(IsDigits(fields[kToField]), "\"to\" pattern version in file name doesn't follow the rule:" + where);
  Expect(IsDigits(fields[kTimeField]), "timestamp in file name doesn't follow the rule:" + where);
}

ResumeFileInfo ResumeTempFile::GetValues(const Fields& fields) {
  Expect(fields.size() >= kFieldCount, "field count of file name doesn't follow the rule");
  const FILE_TYPE type = FileTypeFromString(fields[kTypeField]);
  Expect(type != FILE_TYPE::Unknown, "file type in file name is unknown");
  return {type, ToNumber<uint64_t>(fields[kFromField]), ToNumber<uint64_t>(fields[kToField]),
          ToNumber<int64_t>(fields[kTimeField])};
}

bool ResumeTempFile::Validate(const Path& path) {
  return !path.empty() && fs::exists(StatusOf(path)) && IsValidFileName(path);
}

bool ResumeTempFile::IsValidFileName(const Path& path) {
  try {
    ValidateFileNameFormat(path, Parse(path));
    return true;
  } catch (const ResumeTempFileException&) {
    return false;
  }
}

void ResumeTempFile::SetParams() {
  try {
    const Fields fields = Parse(path_);
    ValidateFileNameFormat(path_, fields);
    info_ = GetValues(fields);
  } catch (const ResumeTempFileException& error) {
    ZARQ_LOGF(Error, "[ResumeTempFile::SetParams] %s", error.what());
    Reset();
    throw;
  }
}

void ResumeTempFile::Reset() {
  path_.clear();
  info_ = {};
  Close();
}

bool ResumeTempFile::Exists() const { return ExistsOrLog(path_, GetLogger(), "ResumeTempFile::Exists", kStatusError); }

void ResumeTempFile::Create() const {
  if (const std::error_code error = CreateEmptyFile(path_)) {
    const std::string message = "can't create the file:" + path_.native();
    ZARQ_LOGF(Error, "[ResumeTempFile::Init] %s, error: %d", message, error.value());
    BOOST_THROW_EXCEPTION(ResumeTempFileException(message, error));
  }
}

void ResumeTempFile::Open(bool append) {
  RecoverReadOnlyToNormal(path_);
  const platform::Creation creation = append ? platform::Creation::OpenAlways : platform::Creation::CreateAlways;
  if (const std::error_code error = OpenOwnFile(stream_, path_, platform::Access::Append, creation)) {
    const std::string message = "open file failed:" + path_.native();
    ZARQ_LOGF(Error, "[ResumeTempFile::Open] %s,error code:%d", message, error.value());
    BOOST_THROW_EXCEPTION(ResumeTempFileException(message, error));
  }
}

platform::Transfer ResumeTempFile::Write(Bytes bytes) {
  if (!stream_.IsOpen()) Open(/*append=*/true);
  return stream_.Append(bytes);
}

}  // namespace corvane::zarq
