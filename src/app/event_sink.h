// Where the application's events go. The shell implements EventSink and
// delivers to its windows; tests put a recorder in its place.
#pragma once

#include <string>
#include <string_view>

#include "app/command_table.h"
#include "base/json_record.h"

namespace vor::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text ("null" for none). Called from any thread;
  // the sink must neither block for long nor call back into the caller.
  virtual void deliver(std::string_view event, std::string_view payload, EventTarget target) = 0;
};

// Emits an event to the windows the event table names for it.
inline void emit(EventSink& sink, Event event, std::string_view payload_json) {
  const EventRule& rule = event_rule(event);
  sink.deliver(rule.name, payload_json, rule.target);
}

// The same with the payload written from a value (a record, a text, a list).
template <class T>
void emit_value(EventSink& sink, Event event, const T& payload) {
  emit(sink, event, json::to_text(payload));
}

}  // namespace vor::app
