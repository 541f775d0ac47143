// Small text and JSON helpers shared by the files of this room (not part of codex.h).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/text/text.h"
#include "drivers/agent_io/lenient_json.h"

namespace tw::codex::detail {

// Byte length of the white-space character at s[i]: ASCII, or one of Unicode's (U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); else 0.
inline size_t space_len(std::string_view s, size_t i) { return helpers::white_space_at(s, i); }

inline bool blank(std::string_view s) { return helpers::trim_ascii(s).empty(); }

inline std::string trimmed(std::string_view s) { return std::string(helpers::trim_ascii(s)); }

// A path without the "\\?\" of a Windows extended-length path, which the CLI may print
// and record.
inline std::string strip_extended_prefix(std::string_view s) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (s.substr(0, kPrefix.size()) == kPrefix) s.remove_prefix(kPrefix.size());
  return std::string(s);
}

// The whole file, or none when it cannot be read.
inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The member `key` of an object, or null (also for a value that is not an object).
using tw::agent_io::lenient::member;

}  // namespace tw::codex::detail
