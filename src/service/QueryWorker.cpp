#include "service/QueryWorker.h"

#include <unordered_map>

#include "pattern/crc0ptn_load.h"
#include "platform/Thread.h"
#include "service/CRCCache.h"
#include "service/CmdQueue.h"
#include "service/EventCallback.h"
#include "service/QueryText.h"
#include "support/PerfCounters.h"
#include "support/QueryStatistics.h"
#include "support/Text.h"

namespace corvane::zarq {

QueryWorker::QueryWorker(CGlobalConfig& config, NewerVersionHandler onNewerVersion, Milliseconds timeLimit)
    : config_(config),
      headerInfo_{config, std::move(onNewerVersion)},
      timeLimit_(timeLimit),
      threadId_(platform::CurrentThreadId()) {}

// Without memory for it, the event is dropped, as the queue drops one.
void QueryWorker::Report(HandlerEvent event) noexcept {
  exception::Contain("CEventQueue::Push", [&] { events_.push_back(std::move(event)); });
}

CurlLife& QueryWorker::Curl() {
  if (curl_) return *curl_;
  CurlLife& curl = curl_.emplace(config_);
  curl.Set(CURLOPT_HEADERFUNCTION, &HeaderFunction);
  curl.Set(CURLOPT_HEADERDATA, &headerInfo_);
  curl.LimitTime(timeLimit_);
  return curl;
}

namespace {

// Hands on the events of a batch and then signals every bucket of it when it goes, those without an answer as failed:
// a caller that has its answer finds the events of its request already queued, so the host sees the events in the
// order of its queries.
class BatchCompletion {
 public:
  BatchCompletion(std::span<const BucketId> batch, std::vector<HandlerEvent>& events)
      : batch_(batch), events_(events) {}
  BatchCompletion(const BatchCompletion&) = delete;
  BatchCompletion& operator=(const BatchCompletion&) = delete;
  ~BatchCompletion() {
    g_EventQueue->PushAll(events_);
    for (const BucketId id : batch_) {
      if (!g_Buckets->IsSuccess(id)) g_Buckets->SetResult(id, {}, false);
      g_Buckets->SignalAndRelease(id);
    }
  }

 private:
  std::span<const BucketId> batch_;
  std::vector<HandlerEvent>& events_;
};

}  // namespace

void QueryWorker::HandleBatch(std::span<const BucketId> batch) {
  ++batchCount_;
  startTick_ = platform::TickCount();
  ZARQ_LOG(Debug, "[ProcessCmdThread] SESSION ID: {0}-{1}", threadId_, batchCount_);
  ZARQ_LOG(Debug, "[ProcessCmdThread] Pop {0} command(s) from queue", batch.size());
  const BatchCompletion completion(batch, events_);
  exception::Contain("ProcessCmdThread", [&] { Ask(batch); });
  ZARQ_LOG(Debug, "[ProcessCmdThread] Trigger Complete Event :{0}", url_);
}

// Answers every bucket of the batch, or none.
void QueryWorker::Ask(std::span<const BucketId> batch) {
  const size_t distinct = BuildUrl(batch);
  CurlLife& curl = Curl();
  ByteVector body;
  // A body longer than its records can be is bad, and is not read any further: the workers together then hold no more
  // than the buckets' worth, whatever the server sends.
  curl.WriteBodyTo(&body, MaxResponseSize(distinct));
  if (!Transfer()) return;

  const auto status = curl.Get<long>(CURLINFO_RESPONSE_CODE);
  ZARQ_LOG(Debug, "[ProcessCmdThread] Got response :{0}", status);
  const auto records = status == kHttpOk && !curl.BodyOverran() ? SplitResponseRecords(body, distinct) : std::nullopt;
  if (!records) {
    Report({.type = ZARQ_EVENT_BAD_RESPONSE, .code = static_cast<uint32_t>(status)});
    AddToCounter(Counter::BadResponses);
    return;
  }

  size_t next = 0;
  for (const BucketId id : batch) {
    if (const BucketId carrier = g_Buckets->GetResBucketID(id); carrier != id) {
      g_Buckets->CopyResult(id, carrier);
    } else {
      Answer(id, records->at(next++));
    }
  }
}

size_t QueryWorker::BuildUrl(std::span<const BucketId> batch) {
  const uint64_t version = batch.size() == 1 ? g_Buckets->GetVer(batch[0]) : GetCurrentPatternVersion();
  url_ = config_.GetQueryUrl() + fmt::format("BF={0}&", version);

  std::unordered_map<std::string, BucketId> carriers;
  for (const BucketId id : batch) {
    ZARQ_LOG(Debug, "[ProcessCmdThread] BucketID: {0}", id);
    const auto [carrier, isNew] = carriers.try_emplace(g_Buckets->GetQuery(id), id);
    g_Buckets->SetResBucketID(id, carrier->second);
    if (isNew) url_.append(carrier->first).append("&");
  }
  ZARQ_LOG(Debug, "[ProcessCmdThread] URL: {0}", url_);
  return carriers.size();
}

bool QueryWorker::Transfer() {
  CurlLife& curl = *curl_;
  curl.UpdateHeaders();
  curl.UpdateUserAgent();
  cURL_SetProxyFromConfig(curl, config_);
  cURL_SetSSLOptionFromConfig(curl, config_, sslStamp_);

  // With the previous batch's URL still set, the request would fetch the answers to other keys.
  CURLcode result = curl.Set(CURLOPT_URL, url_.c_str());
  if (result == CURLE_OK) result = cURL_Perform(curl, &config_);
  TakeFinalResponse(headerInfo_, curl.Get<long>(CURLINFO_RESPONSE_CODE));
  if (result != CURLE_OK && !curl.BodyOverran()) {
    Report({.type = ZARQ_EVENT_REQUEST_FAILED, .code = result});
    AddToCounter(Counter::Requests);
    AddToCounter(Counter::FailedRequests);
    return false;
  }
  Report({.type = ZARQ_EVENT_QUERY_SENT,
          .code = static_cast<uint32_t>(url_.size()),
          .bytes = url_,
          .form = EventText::Narrow});
  RecordTraffic();
  if (config_.isEnableAkamaiCacheInfo) RecordCdnResult();
  return true;
}

void QueryWorker::RecordTraffic() {
  const CurlLife& curl = *curl_;
  const auto seconds = curl.Get<double>(CURLINFO_TOTAL_TIME);
  ZARQ_LOG(Debug, "[ProcessCmdThread] Query total time:{0} , URL:{1}", seconds, url_);

  CQueryStatistics& statistics = CQueryStatistics::Instance();
  statistics.AddSize({
      .sentHeaders = static_cast<uint64_t>(curl.Get<long>(CURLINFO_REQUEST_SIZE)),
      .sentBodies = static_cast<uint64_t>(curl.Get<curl_off_t>(CURLINFO_SIZE_UPLOAD_T)),
      .receivedHeaders = static_cast<uint64_t>(curl.Get<long>(CURLINFO_HEADER_SIZE)),
      .receivedBodies = static_cast<uint64_t>(curl.Get<curl_off_t>(CURLINFO_SIZE_DOWNLOAD_T)),
  });
  statistics.AddTime(seconds * 1000);
  AddToCounter(Counter::OsErrorSum, static_cast<uint64_t>(curl.Get<long>(CURLINFO_OS_ERRNO)));
  if (config_.Server.IsGlobalScanServer) statistics.AddGlobalServerRequest();
}

void QueryWorker::RecordCdnResult() const {
  const CdnResult result = ClassifyCdnResult(headerInfo_);
  ZARQ_LOG(Debug, "[ProcessCmdThread] Cache={0}, Remote_Cache={1}, CacheHitType: {2}, CacheKey={3}, TrueCacheKey={4}",
           headerInfo_.cacheClass, headerInfo_.remoteCacheClass, static_cast<int>(result), headerInfo_.cacheKey.data(),
           headerInfo_.trueCacheKey.data());
  if (result != CdnResult::Unknown)
    AddToCounter(result == CdnResult::ParentMiss ? Counter::CdnMisses : Counter::CdnHits);
}

void QueryWorker::Answer(BucketId id, Bytes record) {
  Report({.type = ZARQ_EVENT_QUERY_ANSWERED,
          .code = static_cast<uint32_t>(record.size() * 2),
          .bytes = std::string(AsText(record)),
          .form = EventText::Hex});
  ByteVector answer = XorScramble(record);
  ZARQ_LOG(Debug, "[ProcessCmdThread] BucketID:{0}, SetResult. dwSize:{1}", id, answer.size());
  g_Buckets->SetResult(id, answer, true);

  if (const auto cache = crccache::g_CrcCache->Load()) {
    const bool provisional = headerInfo_.announcedVersion < g_Buckets->GetVer(id);
    cache->Insert(g_Buckets->GetKey(id), std::move(answer), provisional ? crccache::kAsyncFlag : 0);
    if (provisional) AddToCounter(Counter::ProvisionalAnswers);
  }
  // An empty answer is a false positive of the pattern.
  if (record.empty()) AddToCounter(Counter::EmptyAnswers);
  ZARQ_LOG(Debug, "{0},SESSION ID, {1}-{2} , Elasped Time, {3}", record.empty() ? "FP" : "", threadId_, batchCount_,
           platform::TickCount() - startTick_);
}

void ProcessCmdThread(CGlobalConfig& config, platform::Event& stop, const NewerVersionHandler& onNewerVersion) {
  ZARQ_LOG(Debug, "[ProcessCmdThread] >>>");
  exception::Contain("ProcessCmdThread", [&] {
    QueryWorker worker(config, onNewerVersion, RequestTimeLimit(config));
    std::vector<BucketId> batch;
    while (platform::Event::WaitAny({&stop, &g_CmdQueue->GetEvent()}) != &stop) {
      g_CmdQueue->PopAll(batch);
      if (!batch.empty()) worker.HandleBatch(batch);
    }
  });
  ZARQ_LOG(Debug, "[ProcessCmdThread] <<<");
}

}  // namespace corvane::zarq
