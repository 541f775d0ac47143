// Search words, excerpts, path keys and titles: the text rules of the import listing.
// Texts here are UTF-8; "character" means a Unicode scalar value.
#include <algorithm>

#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/search.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions {

using namespace detail;

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> out;
  for (std::string_view piece : split_unicode_ws(query)) out.push_back(helpers::lower(piece));
  return out;
}

bool session_matches_query(std::string_view title, std::optional<std::string_view> extra,
                           const std::vector<std::string>& words) {
  if (words.empty()) return true;
  // The line feed keeps a word from spanning the title and the text.
  std::string hay = helpers::lower(title);
  hay += '\n';
  if (extra) hay += helpers::lower(*extra);
  for (const auto& w : words) {
    if (hay.find(w) == std::string::npos) return false;
  }
  return true;
}

std::optional<size_t> find_ignore_case(std::string_view text, std::string_view word) {
  if (word.empty()) return text.empty() ? std::nullopt : std::optional<size_t>(0);
  // The text lower-cased character by character, with a mark where each character's
  // lower form begins (one bit a byte); a hit must begin at such a mark.
  std::string lowered;
  lowered.reserve(text.size());
  std::vector<bool> starts;
  starts.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = char_len(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t at = lowered.size();
    if (c < 0x80) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    else lowered += helpers::lower(text.substr(i, len));
    starts.resize(lowered.size(), false);
    if (lowered.size() > at) starts[at] = true;
    i += len;
  }
  for (size_t pos = lowered.find(word); pos != std::string::npos; pos = lowered.find(word, pos + 1)) {
    if (!starts[pos]) continue;
    // The hit's character is the one whose mark this is: count the marks before it.
    size_t chars = static_cast<size_t>(std::count(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(pos), true));
    return prefix_bytes(text, chars);
  }
  return std::nullopt;
}

std::optional<std::string> query_snippet(std::string_view text, const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::optional<size_t> hit;
  for (const auto& w : words) {
    auto at = find_ignore_case(text, w);
    if (at && (!hit || *at < *hit)) hit = at;
  }
  if (!hit) return std::nullopt;
  size_t start = *hit;
  for (size_t steps = 0; steps < kSnippetLead && start > 0; ++steps) start = prev_boundary(text, start);
  size_t end = *hit;
  for (size_t steps = 0; steps < kSnippetTrail && end < text.size(); ++steps) end += char_len(text, end);
  std::string body;
  for (std::string_view piece : split_unicode_ws(text.substr(start, end - start))) {
    if (!body.empty()) body += ' ';
    body.append(piece);
  }
  if (body.empty()) return std::nullopt;
  std::string out;
  if (start > 0) out += "…";
  out += body;
  if (end < text.size()) out += "…";
  return out;
}

std::string path_match_key(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return helpers::lower(s);
}

bool same_path(std::string_view a, std::string_view b) { return path_match_key(a) == path_match_key(b); }

std::string fallback_title(std::string_view session_id) {
  return "历史会话 " + std::string(session_id.substr(0, prefix_bytes(session_id, 8)));
}

std::string clean_title(std::string_view text) {
  std::string s(trim_unicode_ws(text));
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  size_t cut = prefix_bytes(s, 40);
  if (cut < s.size()) return s.substr(0, cut) + "…";
  return s;
}

}  // namespace tw::import_sessions
