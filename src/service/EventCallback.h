#pragma once

#include <string>

#include "service/SignalledQueue.h"
#include "support/NoDestructor.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

struct HandlerEvent {
  ZarqHandlerEventType type;
  uint32_t code;
  std::u16string text;
};

// The events on their way to the host.
class CEventQueue : public SignalledQueue<HandlerEvent> {
 public:
  CEventQueue() : SignalledQueue(Counter::EventQueueLength) {}

  // Without memory for it, the event is dropped.
  void Push(ZarqHandlerEventType type, uint64_t code, std::u16string text = {}) noexcept;
};

extern NoDestructor<CEventQueue> g_EventQueue;

// Delivers the events one at a time, with no lock held, until `stop` is set.
void EventCallBackThread(platform::Event& stop);

}  // namespace corvane::zarq
