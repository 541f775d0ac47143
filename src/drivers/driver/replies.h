// The `interaction_resolved` events every family's answers end with, apart from the
// driver interface so that its users do not read the display events.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"

namespace tw::driver {

// Never fail, never emit.
session::DisplayEvent reply_with_value(std::string_view request_id, std::string_view behavior);
session::DisplayEvent reply_cancel(std::string_view request_id);
session::DisplayEvent reply_with_answers(std::string_view request_id, nlohmann::json answers);

}  // namespace tw::driver
