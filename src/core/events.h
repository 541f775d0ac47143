// The one way the backend pushes named events to the window(s). The shell implements
// it; stores and drivers receive a reference and never know about sockets.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tw {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers {"event": name, "payload": payload} to every connected page. Calls made one
  // after another are delivered in that order. Safe from any thread.
  virtual void emit(std::string_view name, nlohmann::json payload) = 0;
};

}  // namespace tw
