#include "update/ResumeExternalConfig.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "support/Text.h"
#include "update/WorkFile.h"

namespace corvane::zarq {

template <class T>
ResumeExternalConfig<T>::ResumeExternalConfig(Path resumeFilePath, std::string_view suffix)
    : path_(std::move(resumeFilePath)) {
  if (path_.empty()) Fail("resumeFilePath can't be empty");
  path_ += suffix;
}

template <class T>
void ResumeExternalConfig<T>::Create() {
  Reset();
  if (const std::error_code error = CreateEmptyFile(path_)) {
    const std::string message = "[ResumeExternalConfig::Create] can't create file:" + path_.native();
    ZARQ_LOGF(Error, "%s, error:%d", message, error.value());
    BOOST_THROW_EXCEPTION(ResumeExternalConfigException(message, error));
  }
  Save();
}

template <class T>
void ResumeExternalConfig<T>::Save() const {
  std::error_code error;
  const SaveResult result = SaveText(path_, std::to_string(value_), &error);
  if (result == SaveResult::CannotOpen) {
    Fail("can't open resume external config file for writing:" + path_.native(), error);
  }
  if (result == SaveResult::CannotWrite) Fail("can't write resume external config file:" + path_.native(), error);
}

template <class T>
void ResumeExternalConfig<T>::Load() {
  std::error_code error;
  const std::optional<std::string> content = ReadSmallFile(path_, &error);
  if (!content) Fail("can't open resume external config file:" + path_.native(), error);
  const std::vector<std::string_view> tokens = Tokenize(*content);
  if (tokens.empty()) return;
  T value = 0;
  if (!boost::conversion::try_lexical_convert(tokens[0].data(), tokens[0].size(), value)) {
    Fail("can't convert content to ValueType:" + std::string(tokens[0]));
  }
  value_ = value;
}

template <class T>
bool ResumeExternalConfig<T>::Exists() const {
  return ExistsOrLog(path_, GetLogger(), "ResumeExternalConfig::Exists", "filesystem_error");
}

template <class T>
void ResumeExternalConfig<T>::Fail(const std::string& message, std::error_code error) const {
  ZARQ_LOGF(Error, "%s", message);
  BOOST_THROW_EXCEPTION(ResumeExternalConfigException(message, error));
}

template class ResumeExternalConfig<uint32_t>;
template class ResumeExternalConfig<uint64_t>;

}  // namespace corvane::zarq
