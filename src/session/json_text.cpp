#include "session/json_text.h"
#include "base/json/limited.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tw::session::detail {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += nlohmann::json(value).dump();
}

nlohmann::json value_of(const std::string& text) { return tw::json::parse_limited<nlohmann::json>(text); }

}  // namespace tw::session::detail
