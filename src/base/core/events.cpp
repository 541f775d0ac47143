#include "base/core/events.h"

#include <nlohmann/json.hpp>

namespace tw {

void EventSink::emit_text(std::string_view name, std::string payload_json) {
  emit(name, nlohmann::json::parse(payload_json));
}

void EventSink::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  emit_text(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tw
