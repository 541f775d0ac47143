// UTF-8 stepping and Unicode white space, private to this room. Inputs are expected to
// be valid UTF-8; a stray byte counts as one character so that no loop can stall.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/core/core.h"

namespace tw::import_sessions::detail {

inline size_t char_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  size_t k = 1;
  while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

inline size_t prev_boundary(std::string_view s, size_t i) {
  if (i == 0) return 0;
  size_t j = i - 1;
  size_t back = 0;
  while (j > 0 && back < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) {
    --j;
    ++back;
  }
  return j;
}

inline char32_t code_point(std::string_view s, size_t i, size_t len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

inline bool is_unicode_ws(char32_t c) { return is_unicode_white_space(c); }

inline std::vector<std::string_view> split_unicode_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t piece = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = char_len(s, i);
    bool ws = is_unicode_ws(code_point(s, i, len));
    if (ws && piece != std::string_view::npos) {
      out.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!ws && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

inline std::string_view trim_unicode_ws(std::string_view s) {
  auto pieces = split_unicode_ws(s);
  if (pieces.empty()) return s.substr(0, 0);
  const char* b = pieces.front().data();
  const char* e = pieces.back().data() + pieces.back().size();
  return std::string_view(b, static_cast<size_t>(e - b));
}

// Bytes taken by the first `n` characters of `s` (all of it when shorter).
inline size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += char_len(s, i);
  return i;
}

// Lines split at line feeds with a carriage return before the feed dropped; no empty
// last line after a final feed.
inline void session_lines(std::string_view text, std::vector<std::string_view>& out) {
  for_each_line(text, [&](std::string_view line, size_t) { out.push_back(line); });
}

}  // namespace tw::import_sessions::detail
