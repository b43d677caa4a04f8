#include "update/UpdateCmdQueue.h"

#include <algorithm>

namespace corvane::zarq {

NoDestructor<CUpdateCmdQueue> g_UpdateCmdQueue;

void CUpdateCmdQueue::Push(UpdateCmdType type, uint64_t version) {
  const LockGuard lock(lock_);
  const auto queued =
      std::find_if(items_.begin(), items_.end(), [type](const UpdateCmd& command) { return command.type == type; });
  if (queued == items_.end()) {
    AppendLocked({type, version});
  } else if (queued->value < version) {
    queued->value = version;  // The update to this version covers the older one.
  } else {
    ZARQ_LOGF(Debug, "Cmd has existed in queue, drop it. (%u,%llu)", static_cast<uint32_t>(type), version);
  }
}

}  // namespace corvane::zarq
