/*
 * Downloads an update package with libcurl into a resume file, and picks up a partial file where
 * it ends. Init clears the last run's state, sets up the curl handle and creates the task;
 * DownloadFile needs that task, picks a file from it, sends the request and judges the outcome. In
 * between, libcurl calls back into the transfer record, which checks the headers and writes the
 * body. That record stays in transfer_ after the download, so that the path and version can be
 * asked for and PostDo can clean up.
 */
#include "update/CurlUpdateExecutor.h"

#include "support/PerfCounters.h"
#include "support/Result.h"

namespace corvane::zarq {
namespace {

// The count runs on across transfers: the calls 400, 800 and so on write a line.
constexpr uint32_t kProgressCallsPerLogLine = 400;

}  // namespace

CurlUpdateExecutor::CurlUpdateExecutor(const CGlobalConfig& config, std::shared_ptr<const platform::Event> stop)
    : HttpUpdateExecutor(config, std::move(stop)), curl_(config), patternFolder_(config.GetPtnPath()) {}

// Empty until DownloadFile has picked a file, and again after Init.
Path CurlUpdateExecutor::GetDownloadedFilePath() const {
  return transfer_ ? transfer_->GetResumeFile().GetTempFilePath() : Path();
}

uint64_t CurlUpdateExecutor::GetDownloadedFileVersion() const {
  return transfer_ ? transfer_->GetResumeFile().GetVersions().to : 0;
}

// The caller gets the general system code, while error_ keeps curl's own number. FailOnTheSystem
// puts system error numbers into the same field.
template <class T>
ZarqResult CurlUpdateExecutor::SetOption(CURLoption option, T value) {
  const CURLcode code = curl_.Set(option, value);
  if (code == CURLE_OK) return ZARQ_OK;
  ZARQ_LOGF(Warn, "Curl failed: %s", curl_easy_strerror(code));
  error_ = code;
  return ZARQ_ERR_SYSTEM;
}

ZarqResult CurlUpdateExecutor::Init() {
  ZARQ_LOGF(Debug, "[CurlUpdateExecutor::Init] >");
  // Cleared before anything can fail, so that a run that breaks off in Init does not report the
  // sizes or the file of the one before.
  headerSize_ = bodySize_ = 0;
  transfer_.reset();
  ZARQ_TRY(HttpUpdateExecutor::Init());

  // Nothing of an earlier run may linger, least of all its having gone without verification.
  curl_.Reset();
  // The reset has dropped the callbacks too, so they are set for each run. Their data pointers
  // follow in PrepareRequest, since the transfer record does not exist yet.
  ZARQ_TRY(SetOption(CURLOPT_WRITEFUNCTION, &WriteHandle));
  ZARQ_TRY(SetOption(CURLOPT_HEADERFUNCTION, &HeaderHandle));
  // One deadline for all the tries that a proxy's demands for credentials call for.
  if (timeoutMs_ != kNoTimeout && timeoutMs_ != 0) curl_.LimitTime(Milliseconds{timeoutMs_});
  ZARQ_TRY(SetOption(CURLOPT_XFERINFOFUNCTION, &ProgressCallBack));
  ZARQ_TRY(SetOption(CURLOPT_XFERINFODATA, this));
  // OnProxyAuth writes this mask, so a method reported during an earlier transfer can take effect
  // here.
  cURL_SetProxy(curl_, server_.Snapshot(), server_.ProxyAuthMask);
  // With stamp 0 the options serve for the cipher list alone.
  if (const Stamped<ZARQ_SSL_OPT_EX> options = ssl_.Snapshot(); options.stamp != 0) {
    cURL_SetSSLOption(curl_, options.value, patternFolder_);
  } else {
    cURL_SetCipherList(curl_, options.value);
  }

  ZARQ_LOGF(Debug, "Create download task");
  task_ = std::make_shared<SingleFileDownloadTask>(from_, to_, workFolder_, options_.resume, cleaner_);
  return ZARQ_OK;
}

// Returns ZARQ_OK when the package is complete as far as can be told, whether it was fetched now
// or lay there already. Failures to pick, open or close the file come back as ZARQ_ERR_SYSTEM with
// the cause in error_.
ZarqResult CurlUpdateExecutor::DownloadFile() {
  ZARQ_LOGF(Debug, "[CurlUpdateExecutor::DownloadFile] >");
  if (!task_) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] download task is NULL");
    return ZARQ_ERR_SYSTEM;
  }
  ResumeFilePtr file = task_->GetNextFile(constraint_);
  // When patching to this version has failed too often, the file at hand is dropped before the
  // task is asked again, now for a full package.
  if (file && HasFailedTooOften(file->GetVersions().to)) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] Force to do full download");
    file->CloseTempFile();
    task_->ForceFullDownload();
    file = task_->GetNextFile(constraint_);
  }
  if (!file) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] resume file handler is NULL");
    return FailOnTheSystem(task_->GetFailure());
  }

  // This destroys the record of an earlier transfer. The new one lives in the member because
  // libcurl and the getters use it beyond this call.
  DownloadCallbackData& transfer = transfer_.emplace(*task_, file);
  const uint64_t present = file->GetTempFileSize();
  // A fresh file has size 0 and recorded length 0, which are equal too; without the first test it
  // would pass for complete.
  if (present != 0 && present == file->GetContentLength()) {
    ZARQ_LOGF(
        Info,
        "[CurlUpdateExecutor::DownloadFile] File size == content len and server ptn:%llu, current target ptn:%llu,"
        "  doesn't need to download it. Enter patch process",
        to_, file->GetVersions().to);
    // No request is made, so the sizes stay at the zeros from Init.
    return ZARQ_OK;
  }

  ZarqResult rc = PrepareRequest(transfer, present);
  if (rc == ZARQ_OK) rc = Transfer(transfer);
  // The file is closed whatever came before, but a close error counts only if nothing else failed,
  // so the first cause is the one reported. It is asked of the transfer and not of the local
  // pointer, since a 200 in answer to a resume makes the record change to a fresh file.
  if (const std::error_code error = transfer.GetResumeFile().GetTempFile().Close(); error && rc == ZARQ_OK) {
    ZARQ_LOGF(Error, "[CurlUpdateExecutor::DownloadFile] file close failed.");
    transfer.GetResumeFile().CloseTempFile();  // Its size would pass it off as complete.
    return FailOnTheSystem(error);
  }
  return rc == ZARQ_OK ? CheckComplete(transfer.GetResumeFile()) : rc;
}

// An answer without a length ends where the connection does, which need not be where the package does. The file stays,
// to be resumed.
ZarqResult CurlUpdateExecutor::CheckComplete(const ResumeFileHandler& file) const {
  const uint64_t length = file.GetContentLength();
  const uint64_t present = file.GetTempFileSize();
  // A length of 0 means that none is known, which leaves nothing to compare. With 1000 recorded
  // and 700 present the run fails, and resuming that file asks for "700-".
  if (length == 0 || present == length) return ZARQ_OK;
  ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] the answer ended at %llu bytes of the %llu in .len", present,
            length);
  return ZARQ_CHK_SERVER_NETWORK_ERROR;
}

// A host is to tell a full disk from a network that fails. Without an error the detail stays 0.
ZarqResult CurlUpdateExecutor::FailOnTheSystem(std::error_code error) {
  error_ = static_cast<uint32_t>(error.value());
  return ZARQ_ERR_SYSTEM;
}

// Without a failure record the answer is no. A record for another version says nothing about this
// one: its count starts again for the new version, and the answer is no as well.
bool CurlUpdateExecutor::HasFailedTooOften(uint64_t version) {
  if (!patchFailures_) return false;
  bool tooOften = false;
  if (patchFailures_->PtnVer == version) {
    tooOften = patchFailures_->IsExcessMaxFailCount();
  } else {
    ZARQ_LOGF(Info,
              "[CurlUpdateExecutor::DownloadFile] patchFailHdler ptn ver:%u, tmp file ptn ver:%u. Vers are differnt. "
              "Reset patchFailHdler",
              patchFailures_->PtnVer, version);
    patchFailures_->StartCounting(version);
  }
  patchFailures_->Save();
  return tooOften;
}

// Asks for the versions in the file's name, which need not be the run's.
ZarqResult CurlUpdateExecutor::PrepareRequest(DownloadCallbackData& transfer, uint64_t present) {
  ResumeFileHandler& file = transfer.GetResumeFile();
  // The range is open-ended: with 700 bytes present it is "700-", since the first byte has number
  // 0. libcurl copies the string, so the temporary may go.
  if (present != 0) ZARQ_TRY(SetOption(CURLOPT_RANGE, fmt::format("{0}-", present).c_str()));
  // Append and the range hang on the same condition. If they differed, the answer would not land
  // right behind the bytes already stored.
  if (const std::error_code error = file.OpenTempFile(/*append=*/present != 0)) {
    ZARQ_LOGF(Error, "[CurlUpdateExecutor::DownloadFile] file open failed.");
    return FailOnTheSystem(error);
  }
  // libcurl keeps these bare pointers, so the record must stay in place until the transfer is
  // over.
  ZARQ_TRY(SetOption(CURLOPT_HEADERDATA, &transfer));
  ZARQ_TRY(SetOption(CURLOPT_WRITEDATA, &transfer));
  ZARQ_TRY(PrepareUrl(file.GetVersions().from, file.GetVersions().to));
  return SetOption(CURLOPT_URL, GetUrl().c_str());
}

ZarqResult CurlUpdateExecutor::Transfer(DownloadCallbackData& transfer) {
  // A stop that came before the transfer ends the run here, and no attempt is counted.
  if (aborted_) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] abort the update");
    return ZARQ_ERR_ABORTED;
  }
  AddToCounter(Counter::DownloadAttempts);
  const CURLcode performed = cURL_Perform(curl_, this);
  // Wrong proxy credentials say nothing about the download, and must not use up its retries.
  constraint_ = [refusedByProxy = cURL_IsProxyAuthenticationError(curl_)] { return !refusedByProxy; };

  const ZarqResult rc = Judge(performed, transfer);
  // The body size is what this transfer brought, not the size of the file: a resume from 700 to
  // 1000 counts 300. After a failure both fields keep their values, which are 0 after Init.
  if (rc == ZARQ_OK) {
    bodySize_ = static_cast<uint64_t>(curl_.Get<curl_off_t>(CURLINFO_SIZE_DOWNLOAD_T));
    headerSize_ = static_cast<uint64_t>(curl_.Get<long>(CURLINFO_HEADER_SIZE));
  }
  // Runs for failed transfers as well, so Downloads counts each one that was performed.
  UpdateCounters([this](PerfCounterBlock& block) {
    ++block[Counter::Downloads];
    block[Counter::DownloadBodyBytes] += GetDownloadSize();
    block[Counter::DownloadHeaderBytes] += GetHeaderSize();
  });
  return rc;
}

// The causes are tested from the particular to the general: a stop by callback, then the disk,
// then any other curl error, and last the HTTP status. A disk error tested later would be reported
// as a network failure.
ZarqResult CurlUpdateExecutor::Judge(CURLcode performed, const DownloadCallbackData& transfer) {
  long status = 0;
  if (const CURLcode code = curl_.Get(CURLINFO_RESPONSE_CODE, status); code != CURLE_OK) {
    ZARQ_LOGF(Warn, "[CurlSingleFileDownloadTask::DownloadNext] get resp code err= %d", int{code});
  }
  // When curl has no status to give, the one from the last status line that the header callback
  // parsed stands in.
  if (status == 0) status = transfer.GetStatus();
  ZARQ_LOGF(Info, "[CurlUpdateExecutor::DownloadFile] Res code:%d %s", transfer.GetStatus(), transfer.GetStatusText());

  if (performed == CURLE_ABORTED_BY_CALLBACK) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] Abort by callback");
    return ZARQ_ERR_ABORTED;
  }
  // The check of a header may stop the transfer on the disk's account too: libcurl then reports a write error.
  if (performed == CURLE_WRITE_ERROR && transfer.GetFileError()) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] the download could not be stored, error:%d",
              transfer.GetFileError().value());
    return FailOnTheSystem(transfer.GetFileError());
  }
  // This also takes in answers that the record itself refused, such as a Content-Range with the
  // wrong start: the callback returns 0, and libcurl sees a write error without a file error
  // behind it.
  if (performed != CURLE_OK) {
    ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] Network Error : %s", curl_easy_strerror(performed));
    return ZARQ_CHK_SERVER_NETWORK_ERROR;
  }
  // A transfer can succeed for curl and still bring a 404, so the status has the last word.
  if (status == kHttpOk || status == kHttpPartialContent) return ZARQ_OK;
  ZARQ_LOGF(Warn, "[CurlUpdateExecutor::DownloadFile] Http response code is not 200 or 206");
  return ZARQ_CHK_SERVER_SERVER_ERROR;
}

// The temporary file has served its purpose once the update has succeeded, and the failure record
// goes with it, so old failures do not count against a later update.
ZarqResult CurlUpdateExecutor::PostDo() {
  ZARQ_LOGF(Info, "[CurlUpdateExecutor::PostDo] update success. delete tmp files.");
  if (transfer_) transfer_->GetResumeFile().CloseTempFile();
  if (patchFailures_) patchFailures_->Delete();
  return ZARQ_OK;
}

int CurlUpdateExecutor::ProgressCallBack(void* self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  // The answer starts as "stop". If OnProgress throws, the exception is held back from libcurl's C
  // code, the assignment never happens and the transfer ends.
  int answer = 1;
  exception::Contain("CurlUpdateExecutor::ProgressCallBack", [&] {
    answer =
        static_cast<CurlUpdateExecutor*>(self)->OnProgress(static_cast<double>(total), static_cast<double>(received));
  });
  // libcurl gives one number a meaning of its own, and the host must not be able to hit it.
  return answer != 0 ? 1 : 0;
}

// Any answer but 0 stops the transfer. The host's callback comes last, so it is not called once a
// stop is requested or the transfer is too slow; without a callback the transfer goes on.
int CurlUpdateExecutor::OnProgress(double total, double received) {
  if (++progressCalls_ % kProgressCallsPerLogLine == 0) {
    ZARQ_LOG(Debug, "[CurlUpdateExecutor::ProgressCallBack] Dwning... {0:G},{1:G}", total, received);
  }
  if (aborted_ || curl_.IsAborted()) {
    return ZARQ_FAIL(1, Warn, "[CurlUpdateExecutor::ProgressCallBack] Stop signal got. Now stop downloading.");
  }
  if (!curl_.KeepsPace(static_cast<curl_off_t>(received))) return 1;
  return progress_ ? progress_(total, received) : 0;
}

}  // namespace corvane::zarq
