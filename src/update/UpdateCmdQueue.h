#pragma once

// The update queue: versions that a response announced, for the update thread.

#include "service/SignalledQueue.h"
#include "support/Log.h"

namespace corvane::zarq {

enum class UpdateCmdType : uint32_t { UpdatePattern = 0 };

struct UpdateCmd {
  bool operator==(const UpdateCmd&) const = default;

  UpdateCmdType type;
  uint64_t value;  // the version to reach
};

// The updates that the query side has asked for.
class CUpdateCmdQueue : public SignalledQueue<UpdateCmd>, public log::LoggerObj {
 public:
  CUpdateCmdQueue() : SignalledQueue(Counter::UpdateQueueLength) {}

  // Drops a command that is already waiting: a burst of responses makes one update.
  void Push(UpdateCmdType type, uint64_t version);
};

extern NoDestructor<CUpdateCmdQueue> g_UpdateCmdQueue;

}  // namespace corvane::zarq
