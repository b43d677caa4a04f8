#include "update/UpdateCmdQueue.h"

#include <algorithm>

namespace corvane::zarq {

NoDestructor<CUpdateCmdQueue> g_UpdateCmdQueue;

void CUpdateCmdQueue::Push(UpdateCmdType type, uint64_t version) {
  const UpdateCmd command{type, version};
  const std::lock_guard lock(lock_);
  if (std::find(items_.begin(), items_.end(), command) == items_.end()) {
    Append(command);
  } else {
    ZARQ_LOGF(Debug, "Cmd has existed in queue, drop it. (%u,%llu)", static_cast<uint32_t>(type), version);
  }
}

}  // namespace corvane::zarq
