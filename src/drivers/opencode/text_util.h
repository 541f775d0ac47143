// Small text helpers shared by the OpenCode mapping files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::opencode::detail {

// Bytes of the Unicode White_Space character at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i);
std::string_view trim_start_unicode(std::string_view s);
std::string_view trim_unicode(std::string_view s);
// Lines split at "\n", a "\r" before it dropped; a final "\n" opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Lenient member readers: a member counts only with the expected JSON type.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);
std::string string_or_empty(const nlohmann::json& v, std::string_view key);
const std::string* string_member(const nlohmann::json& v, std::string_view key);
nlohmann::json value_or_null(const nlohmann::json& v, std::string_view key);

}  // namespace tw::opencode::detail
