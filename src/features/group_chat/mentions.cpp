// Reading "@Name" and "@所有人" out of a reply.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "features/group_chat/runtime.h"

namespace tw::group_chat {

namespace {

constexpr std::string_view kEveryone = "所有人";

// A mention must end where a word ends: "@Bob你好" and "@Bob2" name nobody.
bool word_char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return false;
  if (c == '-' || c == '_' || c == 0x00B7) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool fits(std::string_view text, size_t at, std::string_view name) {
  return !name.empty() && text.substr(at, name.size()) == name && !word_char_at(text, at + name.size());
}

}  // namespace

MentionSet parse_mentions(std::string_view text, const RosterPairs& roster) {
  RosterPairs by_length = roster;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  MentionSet out;
  size_t pos = 0;
  while ((pos = text.find('@', pos)) != std::string_view::npos) {
    size_t after = pos + 1;
    if (fits(text, after, kEveryone)) {
      out.all = true;
      pos = after + kEveryone.size();
      continue;
    }
    pos = after;
    for (const auto& [id, name] : by_length) {
      if (!fits(text, after, name)) continue;
      if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
      pos = after + name.size();
      break;
    }
  }
  return out;
}

}  // namespace tw::group_chat
