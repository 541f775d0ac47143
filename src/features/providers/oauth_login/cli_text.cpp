// The text rules of the OAuth CLIs' output. Everything here is pure.
#include <locale.h>
#include <wctype.h>

#include "base/core/core.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "store/providers.h"

namespace tw::oauth_login {

namespace {

// The code point at s[i] and its length; an invalid byte counts as one byte of U+FFFD.
std::pair<char32_t, size_t> code_point(std::string_view s, size_t i) {
  size_t n = utf8_sequence_length(s, i);
  if (n == 0) return {U'\uFFFD', 1};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    case 3: return {char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    default: return {char32_t((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letters and digits of every script, by the C library's Unicode tables.
bool unicode_alnum(char32_t c) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!utf8) return true;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line, size_t) { out.push_back(store::trim_unicode(line)); });
  return out;
}

}  // namespace

store::CliKind oauth_cli_kind(std::string_view id) {
  if (id == "claude-oauth") return store::CliKind::kClaude;
  if (id == "codex-oauth") return store::CliKind::kCodex;
  if (id == "kimi-oauth") return store::CliKind::kKimi;
  if (id == "qoder-oauth") return store::CliKind::kQoder;
  throw AppError::invalid("非 OAuth 原生供应商: " + std::string(id));
}

std::string oauth_cli_display_name(std::string_view id) {
  if (id == "claude-oauth") return "Claude Code";
  if (id == "codex-oauth") return "Codex CLI";
  if (id == "kimi-oauth") return "Kimi Code";
  if (id == "qoder-oauth") return "Qoder CLI";
  return "CLI";
}

std::vector<std::string> split_cli_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = code_point(text, i);
    if (unicode_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string strip_ansi_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j;  // the final byte (or the end) is consumed with the sequence
    }
    // A lone ESC: dropped; the next byte is handled on the next turn.
  }
  return out;
}

std::optional<std::string> next_nonempty_line(std::string_view text) {
  for (auto& line : trimmed_lines(text)) {
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::optional<std::string> output_tail(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& line : trimmed_lines(strip_ansi_codes(text))) {
    if (!line.empty()) kept.push_back(std::move(line));
  }
  if (kept.empty()) return std::nullopt;
  size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

std::optional<std::string> extract_device_url(std::string_view raw) {
  const std::string line = store::trim_unicode(raw);
  size_t at = line.find("https://");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(at);
  size_t end = 0;
  while (end < rest.size()) {
    auto [c, n] = code_point(rest, end);
    if (unicode_space(c)) break;
    end += n;
  }
  std::string url(rest.substr(0, end));
  while (!url.empty()) {
    // Step back over the last code point.
    size_t k = url.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(url[k]) & 0xC0) == 0x80) --k;
    auto [c, n] = code_point(url, k);
    if (n != url.size() - k) c = U'\uFFFD';
    if (unicode_alnum(c) || c == '&' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?') break;
    url.erase(k);
  }
  if (!url.starts_with("https://") || url.size() < 21) return std::nullopt;
  return url;
}

}  // namespace tw::oauth_login
