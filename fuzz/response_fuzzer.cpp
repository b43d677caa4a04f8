// Any bytes as the answer to a query and to a download: header lines, then a zero byte and the body.

#include "FuzzInput.h"
#include "fixtures/Files.h"
#include "service/QueryText.h"
#include "service/curl_headerfunction.h"
#include "support/Text.h"
#include "update/DownloadCallbackData.h"

using namespace corvane;
using namespace corvane::zarq;

namespace {

// As libcurl passes them: not terminated, and with nothing readable behind them.
using Lines = std::vector<std::vector<char>>;

void AnswerQuery(Lines lines, Bytes body) {
  static const CDefaultSetting defaults;
  static CGlobalConfig config(defaults);
  config.SetEnableAkamaiCacheInfo(true);
  QueryHeaderInfo info{config, [](uint64_t version) { Require(version != 0); }};
  for (std::vector<char>& line : lines) Require(HeaderFunction(line.data(), 1, line.size(), &info) == line.size());
  TakeFinalResponse(info, 200);
  Require(info.cacheKey.back() == 0 && info.trueCacheKey.back() == 0);

  // A limit that the inputs can reach.
  constexpr size_t kMaxRecord = 64;
  for (size_t count = 1; count <= 3; ++count) {
    const auto records = SplitResponseRecords(body, count, kMaxRecord);
    if (!records) continue;
    size_t covered = 0;
    for (const Bytes record : *records) {
      Require(record.size() <= kMaxRecord);
      covered += sizeof(uint32_t) + XorScramble(record).size();
    }
    Require(covered == body.size());
  }
}

void AnswerDownload(Lines lines, Bytes body) {
  static const fixtures::TemporaryFolder folder;
  const auto cleaner = std::make_shared<UpdateTmpFolderClean>(folder.Path(), FileNames());
  SingleFileDownloadTask task(1, 3, folder.Path(), {.startNew = true}, cleaner);
  const ResumeFilePtr file = task.GetNextFile({});
  file->GetTempFile().Write(AsBytes("1234"));
  file->SetContentLength(10);

  DownloadCallbackData transfer(task, file);
  for (std::vector<char>& line : lines) {
    if (HeaderHandle(line.data(), 1, line.size(), &transfer) != line.size()) return;
  }
  // A body is stored whole and within the length, once that is known, or the download is gone.
  const bool stored = transfer.OnBody(body);
  const ResumeFileHandler& now = transfer.GetResumeFile();
  std::error_code gone;
  const uintmax_t size = std::filesystem::file_size(now.GetTempFilePath(), gone);
  Require(stored ? !gone && (now.GetContentLength() == 0 || size <= now.GetContentLength()) : bool{gone});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = AsText({data, size});
  const std::string_view headers = input.substr(0, input.find('\0'));
  const Bytes body = AsBytes(input.substr(std::min(headers.size() + 1, size)));
  Lines lines;
  for (const std::string_view line : Tokenize(headers, "\n")) lines.emplace_back(line.begin(), line.end());
  AnswerQuery(lines, body);
  AnswerDownload(lines, body);
  return 0;
}
