// Small text checks the palette's scanners share. Private to the palette room.
#pragma once

#include <string_view>

#include "base/text/text.h"

namespace tw::palette {

// C0 controls, DEL and C1 controls (U+0080..U+009F, written C2 80..C2 9F in UTF-8).
inline bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

inline bool is_ascii_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

using helpers::trim_ascii;

}  // namespace tw::palette
