#pragma once

// The query workers: they send what the command queue holds in one request (docs/formats.md#the-scan-server) and fill
// the buckets.

#include "service/EventCallback.h"
#include "service/bucket.h"
#include "service/cURL.h"
#include "service/curl_headerfunction.h"

namespace corvane::zarq {

// Asks the scan server about batches of buckets, over a connection that it keeps.
class QueryWorker {
 public:
  // No request of the worker takes longer than `timeLimit`.
  QueryWorker(CGlobalConfig& config, NewerVersionHandler onNewerVersion, Milliseconds timeLimit = kRequestTimeLimit);

  // One request for all of them. Whatever happens, each is then signalled and loses the worker's reference, also when a
  // callback of the host's ends the thread.
  void HandleBatch(std::span<const BucketId> batch);

 private:
  // The events of the batch go to the event thread together, once it is answered: one wake-up for them all.
  void Report(HandlerEvent event) noexcept;
  // Made at the first batch, so that a worker that never sends holds no handle.
  CurlLife& Curl();
  void Ask(std::span<const BucketId> batch);
  // Returns the number of distinct queries in it.
  size_t BuildUrl(std::span<const BucketId> batch);
  // Whether a response came, over the handle that Curl() made. One cut off because its body overran counts: it is a bad
  // one.
  bool Transfer();
  void RecordTraffic();
  void RecordCdnResult() const;
  void Answer(BucketId id, Bytes record);

  CGlobalConfig& config_;
  QueryHeaderInfo headerInfo_;
  const Milliseconds timeLimit_;
  std::optional<CurlLife> curl_;
  std::vector<HandlerEvent> events_;  // of the batch at hand
  ChangeStamp sslStamp_ = 0;
  const uint32_t threadId_;
  uint64_t batchCount_ = 0;

  // Of the batch at hand.
  uint32_t startTick_ = 0;
  std::string url_;
};

// Serves the command queue until `stop` is set.
void ProcessCmdThread(CGlobalConfig& config, platform::Event& stop, const NewerVersionHandler& onNewerVersion);

}  // namespace corvane::zarq
