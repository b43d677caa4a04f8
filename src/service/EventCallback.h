#pragma once

// The events for the host's event callback, queued for the event thread.

#include <string>
#include <vector>

#include "service/SignalledQueue.h"
#include "support/NoDestructor.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// What an event's text is queued as. A worker queues what it has, and the event thread makes the wide text only for a
// callback or a query log that reads it.
enum class EventText : uint8_t {
  Wide,
  Narrow,  // in the system code page
  Hex,     // bytes, which read as upper-case hexadecimal
};

struct HandlerEvent {
  // As the host sees it.
  std::u16string GetText() const;
  // The characters of the wide text: for a narrow one, at most.
  size_t GetTextLength() const;

  ZarqHandlerEventType type;
  uint32_t code;
  std::u16string text = {};  // when Wide
  std::string bytes = {};    // otherwise
  EventText form = EventText::Wide;
};

// As the wide text is counted, whatever form it waits in.
inline size_t QueuedSize(const HandlerEvent& event) { return sizeof event + event.GetTextLength() * sizeof(char16_t); }

// What the events waiting for the host may hold, texts included: some 16 answers of the longest kind, or a million
// events without text. A host whose callback stops returning would otherwise let them fill its memory.
inline constexpr size_t kMaxQueuedEventBytes = size_t{64} << 20;

// The events on their way to the host.
class CEventQueue : public SignalledQueue<HandlerEvent> {
 public:
  CEventQueue() : SignalledQueue(Counter::EventQueueLength, kMaxQueuedEventBytes) {}

  // Without memory or room for it, the event is dropped.
  void Push(ZarqHandlerEventType type, uint64_t code, std::u16string text = {}) noexcept;
  void Push(ZarqHandlerEventType type, uint64_t code, EventText form, std::string_view bytes) noexcept;
  // All of them, in order and with one wake-up of the event thread; the vector is left empty.
  void PushAll(std::vector<HandlerEvent>& events) noexcept;
};

extern NoDestructor<CEventQueue> g_EventQueue;

// Delivers the events one at a time, with no lock held, until `stop` is set.
void EventCallBackThread(platform::Event& stop);

}  // namespace corvane::zarq
