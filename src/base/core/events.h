// The one way the backend pushes named events to the window(s). The shell implements
// it; stores and drivers receive a reference and never know about sockets.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers {"event": name, "payload": payload} to every connected page. Calls made one
  // after another are delivered in that order. Safe from any thread.
  virtual void emit(std::string_view name, nlohmann::json payload) = 0;

  // The same with a payload already written as JSON text, for payloads whose key order is
  // part of the contract (nlohmann::json sorts keys). Sinks that only inspect payloads
  // may keep this default, which parses the text.
  virtual void emit_text(std::string_view name, std::string payload_json);

  void emit_ordered(std::string_view name, const nlohmann::ordered_json& payload);
};

}  // namespace tw
