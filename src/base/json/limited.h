// The depth-limited form of nlohmann's parse, for everything read from outside the
// program. A concept header of the json room (json.h keeps the room's own reader).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace tw::json {

// nlohmann's parse for everything read from outside the program (agent output, session
// files, CLI configuration, server replies), with a depth limit: copying or printing a tree
// recurses once per level, so a value nested tens of thousands deep would end the process.
// The answer and the faults are nlohmann's own (parse_error, or a discarded value when
// `allow_exceptions` is false); a text nested past kOutsideDepth fails the same way, with
// "recursion limit exceeded".
inline constexpr size_t kOutsideDepth = 512;
template <class J = nlohmann::json>
J parse_limited(std::string_view text, bool allow_exceptions = true);
extern template nlohmann::json parse_limited<nlohmann::json>(std::string_view, bool);
extern template nlohmann::ordered_json parse_limited<nlohmann::ordered_json>(std::string_view, bool);

}  // namespace tw::json
