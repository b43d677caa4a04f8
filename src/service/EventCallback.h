#pragma once

// The events for the host's event callback, queued for the event thread.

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

inline size_t QueuedSize(const HandlerEvent& event) { return sizeof event + event.text.size() * sizeof(char16_t); }

// What the events waiting for the host may hold, texts included: some 16 answers of the longest kind, or a million
// events without text. A host whose callback stops returning would otherwise let them fill its memory.
inline constexpr size_t kMaxQueuedEventBytes = size_t{64} << 20;

// The events on their way to the host.
class CEventQueue : public SignalledQueue<HandlerEvent> {
 public:
  CEventQueue() : SignalledQueue(Counter::EventQueueLength, kMaxQueuedEventBytes) {}

  // Without memory or room for it, the event is dropped.
  void Push(ZarqHandlerEventType type, uint64_t code, std::u16string text = {}) noexcept;
};

extern NoDestructor<CEventQueue> g_EventQueue;

// Delivers the events one at a time, with no lock held, until `stop` is set.
void EventCallBackThread(platform::Event& stop);

}  // namespace corvane::zarq
