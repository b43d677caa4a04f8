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

  // Waiting, there is at most one command of a type, for the newest version asked for: a burst of responses makes one
  // update, and a version that a newer one has passed costs no run of its own.
  void Push(UpdateCmdType type, uint64_t version);
};

extern NoDestructor<CUpdateCmdQueue> g_UpdateCmdQueue;

}  // namespace corvane::zarq
