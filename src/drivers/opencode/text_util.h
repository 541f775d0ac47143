// Small text helpers shared by the OpenCode mapping files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/text/text.h"
#include "drivers/agent_io/lenient_json.h"

namespace tw::opencode::detail {

// Bytes of the Unicode White_Space character at s[i], or 0.
inline size_t white_space_len(std::string_view s, size_t i) { return helpers::white_space_at(s, i); }
using helpers::trim_start_unicode;
using helpers::trim_unicode;
// Lines split at "\n", a "\r" before it dropped; a final "\n" opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Lenient member readers (base/json's) under this room's names: a member counts only with
// the expected JSON type.
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  return agent_io::lenient::field(v, key);
}
inline std::string string_or_empty(const nlohmann::json& v, std::string_view key) {
  return agent_io::lenient::text_of(&v, key);
}
inline const std::string* string_member(const nlohmann::json& v, std::string_view key) {
  return agent_io::lenient::str_ptr(agent_io::lenient::field(v, key));
}
inline nlohmann::json value_or_null(const nlohmann::json& v, std::string_view key) {
  return agent_io::lenient::member(v, key);
}
using agent_io::lenient::count_of;

}  // namespace tw::opencode::detail
