// Search words, excerpts, path keys and titles: the text rules of the import listing.
// Texts here are UTF-8; "character" means a Unicode scalar value.
#include <sys/stat.h>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/claude.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/utf8.h"
#include "session/session.h"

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
  // The text lower-cased character by character, with where each character's lower
  // form begins; a hit must begin at such a place.
  std::string lowered;
  lowered.reserve(text.size());
  std::vector<std::pair<size_t, size_t>> starts;  // (offset in lowered, offset in text)
  starts.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = char_len(text, i);
    starts.emplace_back(lowered.size(), i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    else lowered += helpers::lower(text.substr(i, len));
    i += len;
  }
  if (word.empty()) return text.empty() ? std::nullopt : std::optional<size_t>(0);
  size_t k = 0;
  for (size_t pos = lowered.find(word); pos != std::string::npos; pos = lowered.find(word, pos + 1)) {
    while (k < starts.size() && starts[k].first < pos) ++k;
    if (k == starts.size()) break;
    if (starts[k].first == pos) return starts[k].second;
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
  for (int steps = 0; steps < 60 && start > 0; ++steps) start = prev_boundary(text, start);
  size_t end = *hit;
  for (int steps = 0; steps < 140 && end < text.size(); ++steps) end += char_len(text, end);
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

std::optional<int64_t> modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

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

std::optional<std::string> last_ai_title(std::string_view transcript) {
  std::vector<std::string_view> lines;
  session_lines(transcript, lines);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    Json v = tw::json::parse_limited<Json>(*it, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto type = v.find("type");
    auto title = v.find("aiTitle");
    if (type == v.end() || *type != "ai-title" || title == v.end() || !title->is_string()) continue;
    std::string_view t = trim_unicode_ws(title->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

namespace {

// The title source a user line gives, or none when the line is passed over.
std::optional<std::string> user_line_title(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (auto sc = v.find("isSidechain"); sc != v.end() && *sc == true) return std::nullopt;
  if (auto origin = v.find("origin"); origin != v.end() && origin->is_object()) {
    auto kind = origin->find("kind");
    if (kind != origin->end() && *kind == "task-notification") return std::nullopt;
  }
  auto type = v.find("type");
  if (type == v.end() || *type != "user") return std::nullopt;
  auto msg = v.find("message");
  if (msg == v.end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    if (session::is_interrupt_marker(*content)) return std::nullopt;
    text = session::user_content_text(*content);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  if (!trim_unicode_ws(text).starts_with("<command-message>")) return text;
  if (auto args = session::text_between(text, "<command-args>", "</command-args>")) {
    std::string_view a = trim_unicode_ws(*args);
    if (!a.empty()) return std::string(a);
  }
  if (auto name = session::text_between(text, "<command-name>", "</command-name>")) {
    std::string_view n = trim_unicode_ws(*name);
    if (!n.empty()) return n.starts_with("/") ? std::string(n) : "/" + std::string(n);
  }
  return std::nullopt;
}

}  // namespace

std::string transcript_title(std::string_view transcript) {
  if (auto ai = last_ai_title(transcript)) return clean_title(*ai);
  std::vector<std::string_view> lines;
  session_lines(transcript, lines);
  for (std::string_view line : lines) {
    Json v = tw::json::parse_limited<Json>(line, false);
    if (v.is_discarded()) continue;
    if (auto source = user_line_title(v)) return clean_title(*source);
  }
  return {};
}

}  // namespace tw::import_sessions
