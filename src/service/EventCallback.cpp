#include "service/EventCallback.h"

#include <atomic>
#include <bit>

#include "service/HostCallbacks.h"
#include "service/QueryText.h"
#include "support/Exception.h"
#include "support/Log.h"
#include "support/QueryLog.h"
#include "support/Text.h"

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

std::optional<PqlLogKey> QueryLogKeyOf(ZarqHandlerEventType type) {
  if (type == ZARQ_EVENT_QUERY_SENT) return PqlLogKey::CrcQuery;
  if (type == ZARQ_EVENT_QUERY_ANSWERED) return PqlLogKey::CrcResult;
  return std::nullopt;
}

// The callback is the one registered by now; the text is made only when it or the query log reads it.
void Deliver(const HandlerEvent& event) {
  CMMaplogHolder& queryLog = CMMaplogHolder::Instance();
  const std::optional<PqlLogKey> logKey = QueryLogKeyOf(event.type);
  const auto callback = g_EventCallback.Load();
  if (!callback && !(logKey && queryLog.IsEnabled())) return;

  const std::u16string text = event.GetText();
  if (logKey) queryLog.WriteRecordW(*logKey, text);
  const ZARQ_HANDLER_EVENT record{.Type = event.type, .Code = event.code, .Text = text.c_str(), .Reserved = 1};
  if (callback) callback(&record);
}

}  // namespace

std::u16string HandlerEvent::GetText() const {
  switch (form) {
    case EventText::Wide: return text;
    case EventText::Narrow: return MultiByteToWString(bytes);
    case EventText::Hex: return BytesToHexW(AsBytes(bytes));
  }
  return {};
}

size_t HandlerEvent::GetTextLength() const {
  switch (form) {
    case EventText::Wide: return text.size();
    case EventText::Narrow: return bytes.size();  // no character takes fewer bytes than wide units
    case EventText::Hex: return bytes.size() * 2;
  }
  return 0;
}

NoDestructor<CEventQueue> g_EventQueue;

void CEventQueue::Push(ZarqHandlerEventType type, uint64_t code, std::u16string text) noexcept {
  exception::Contain("CEventQueue::Push", [&] {
    if (!Append({.type = type, .code = static_cast<uint32_t>(code), .text = std::move(text), .bytes = {}}))
      NoteDropped();
  });
}

void CEventQueue::Push(ZarqHandlerEventType type, uint64_t code, EventText form, std::string_view bytes) noexcept {
  exception::Contain("CEventQueue::Push", [&] {
    if (!Append(
            {.type = type, .code = static_cast<uint32_t>(code), .text = {}, .bytes = std::string(bytes), .form = form}))
      NoteDropped();
  });
}

void CEventQueue::PushAll(std::vector<HandlerEvent>& events) noexcept {
  exception::Contain("CEventQueue::Push", [&] {
    for (size_t dropped = AppendAll(events); dropped != 0; --dropped) NoteDropped();
  });
  events.clear();
}

void EventCallBackThread(platform::Event& stop) {
  ZARQ_LOG(Debug, "[EventCallBackThread] >>>");
  while (const std::optional<HandlerEvent> event = g_EventQueue->WaitAndPop(stop)) {
    exception::Contain("EventCallBackThread", [&event] { Deliver(*event); });
  }
  ZARQ_LOG(Debug, "[EventCallBackThread] <<<");
}

}  // namespace corvane::zarq
