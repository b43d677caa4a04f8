#include "service/EventCallback.h"

#include "service/HostCallbacks.h"
#include "support/Exception.h"
#include "support/Log.h"
#include "support/QueryLog.h"

namespace corvane::zarq {
namespace {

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
  exception::Contain("CEventQueue::Push", [&] { Append({type, static_cast<uint32_t>(code), std::move(text)}); });
}

void EventCallBackThread(platform::Event& stop) {
  ZARQ_LOG(Debug, "[EventCallBackThread] >>>");
  while (const std::optional<HandlerEvent> event = g_EventQueue->WaitAndPop(stop)) {
    exception::Contain("EventCallBackThread", [&event] { Deliver(*event); });
  }
  ZARQ_LOG(Debug, "[EventCallBackThread] <<<");
}

}  // namespace corvane::zarq
