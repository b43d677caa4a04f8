#include "service/EventCallback.h"

#include <atomic>
#include <bit>

#include "service/HostCallbacks.h"
#include "support/Exception.h"
#include "support/Log.h"
#include "support/QueryLog.h"

namespace corvane::zarq {
namespace {

// Since the library was loaded. Only the 1st, 2nd, 4th, 8th... drop is logged, so that a host that has stopped taking
// events cannot fill the log instead.
constinit std::atomic<uint64_t> g_DroppedEvents = 0;

void NoteDropped() {
  const uint64_t dropped = g_DroppedEvents.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(dropped)) {
    ZARQ_LOG(Warn, "[CEventQueue::Push] The event queue holds {0} bytes. Events dropped so far: {1}",
             kMaxQueuedEventBytes, dropped);
  }
}

void Deliver(const HandlerEvent& event) {
  CMMaplogHolder& queryLog = CMMaplogHolder::Instance();
  if (event.type == ZARQ_EVENT_QUERY_SENT) queryLog.WriteRecordW(PqlLogKey::CrcQuery, event.text);
  if (event.type == ZARQ_EVENT_QUERY_ANSWERED) queryLog.WriteRecordW(PqlLogKey::CrcResult, event.text);

  const ZARQ_HANDLER_EVENT record{.Type = event.type, .Code = event.code, .Text = event.text.c_str(), .Reserved = 1};
  if (const auto callback = g_EventCallback.Load()) callback(&record);
}

}  // namespace

NoDestructor<CEventQueue> g_EventQueue;

void CEventQueue::Push(ZarqHandlerEventType type, uint64_t code, std::u16string text) noexcept {
  exception::Contain("CEventQueue::Push", [&] {
    if (!Append({type, static_cast<uint32_t>(code), std::move(text)})) NoteDropped();
  });
}

void EventCallBackThread(platform::Event& stop) {
  ZARQ_LOG(Debug, "[EventCallBackThread] >>>");
  while (const std::optional<HandlerEvent> event = g_EventQueue->WaitAndPop(stop)) {
    exception::Contain("EventCallBackThread", [&event] { Deliver(*event); });
  }
  ZARQ_LOG(Debug, "[EventCallBackThread] <<<");
}

}  // namespace corvane::zarq
