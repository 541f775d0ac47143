// Rules over user texts: slash-command tags, compaction notices, time stamps and the
// tokenizer that turns a typed text back into segments.
#include <sys/stat.h>

#include "base/text/text.h"
#include "session/line_json.h"
#include "session/segments.h"
#include "session/text_rules.h"

namespace tw::session {

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 character at s[i]; invalid bytes decode as themselves with length 1
// and code point 0xFFFD.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) { len = 1; return c; }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) { len = 2; return ((c & 0x1F) << 6) | bits(1); }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) { len = 3; return ((c & 0x0F) << 12) | (bits(1) << 6) | bits(2); }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  len = 1;
  return 0xFFFD;
}

// Letters and digits outside ASCII. Punctuation, symbol and space blocks are refused;
// everything else counts as a letter, which is enough for matching command names
// against the palette's own list.
bool unicode_alnum(char32_t cp) {
  if (cp < 0x80 || cp == 0xFFFD) return false;
  if (cp >= 0x80 && cp <= 0xBF) return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 ||
                                        cp == 0xB9 || cp == 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, arrows, symbols
  if (cp >= 0x3000 && cp <= 0x303F) return cp >= 0x3005 && cp <= 0x3007;  // CJK punctuation
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  if (cp >= 0xFF1A && cp <= 0xFF20) return false;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji
  return true;
}

bool is_valid_command_name(std::string_view n) {
  bool colon = false;
  for (size_t i = 0; i < n.size();) {
    size_t len;
    char32_t cp = decode_utf8(n, i, len);
    char c = n[i];
    if (cp < 0x80 && (ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_')) {
    } else if (cp == ':' && !colon) {
      colon = true;
    } else if (!unicode_alnum(cp)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool is_absolute_like(std::string_view p) {
  if (p.size() >= 3 && ascii_alpha(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) return true;
  if (starts_with(p, "/")) return true;
  return p.size() >= 2 && starts_with(p, "~/");
}

bool has_metadata(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0;
}

// Last path component and its lower-case extension, as a typed path shows them.
std::pair<std::string, std::string> name_and_ext(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {"", ""};
  std::string ext;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return {std::string(name), ext};
}

bool parse_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!ascii_digit(s[pos + k])) return false;
    out = out * 10 + (s[pos + k] - '0');
  }
  return true;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(a, b - a));
}

std::optional<std::string> command_text_from_tags(std::string_view text) {
  std::string_view t = helpers::trim_ascii(text);
  if (t.size() <= 16 || !starts_with(t, "<command-message>")) return std::nullopt;
  auto name_raw = text_between(t, "<command-name>", "</command-name>");
  if (!name_raw) return std::nullopt;
  std::string name(helpers::trim_ascii(*name_raw));
  if (name.empty()) return std::nullopt;
  auto args_raw = text_between(t, "<command-args>", "</command-args>");
  std::string args = args_raw ? std::string(helpers::trim_ascii(*args_raw)) : std::string();
  if (!starts_with(name, "/")) name = "/" + name;
  return args.empty() ? name : name + " " + args;
}

bool is_compact_notice(std::string_view text) {
  static constexpr std::string_view kOpen = "<local-command-stdout>";
  static constexpr std::string_view kClose = "</local-command-stdout>";
  std::string_view t = helpers::trim_ascii(text);
  if (t.size() < kOpen.size() + kClose.size() || !starts_with(t, kOpen) || !ends_with(t, kClose)) return false;
  std::string_view inner = t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
  std::string cleaned;
  for (size_t i = 0; i < inner.size();) {
    if (inner[i] == '\x1b' && i + 1 < inner.size() && inner[i + 1] == '[') {
      size_t j = i + 2;
      while (j < inner.size() && !(static_cast<unsigned char>(inner[j]) >= 0x40 &&
                                   static_cast<unsigned char>(inner[j]) <= 0x7E)) {
        ++j;
      }
      i = j < inner.size() ? j + 1 : inner.size();
      continue;
    }
    cleaned += inner[i++];
  }
  return starts_with(helpers::trim_ascii(cleaned), "Compacted");
}

std::optional<int64_t> parse_timestamp_ms(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!parse_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !parse_digits(s, 5, 2, mo) ||
      s[7] != '-' || !parse_digits(s, 8, 2, d) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !parse_digits(s, 11, 2, h) || s[13] != ':' || !parse_digits(s, 14, 2, mi) || s[16] != ':' ||
      !parse_digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || se > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && ascii_digit(s[i])) {
      if (digits < 3) ms = ms * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 3; ++k) ms *= 10;
  }
  int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!parse_digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !parse_digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset_min * 60;
  return secs * 1000 + ms;
}

std::vector<UserSegmentWire> tokenize_user_text(std::string_view text, const CommandNames& known) {
  std::vector<UserSegmentWire> out;
  std::string_view t = helpers::trim_ascii(text);
  if (starts_with(t, "<command-name>") || starts_with(t, "<command-message>")) {
    auto name = text_between(t, "<command-name>", "</command-name>");
    if (name && !helpers::trim_ascii(*name).empty()) {
      std::string_view n = helpers::trim_ascii(*name);
      if (starts_with(n, "/")) n.remove_prefix(1);
      out.emplace_back(seg::Cmd{std::string(n)});
      auto args = text_between(t, "<command-args>", "</command-args>");
      if (args && !helpers::trim_ascii(*args).empty()) out.emplace_back(seg::Text{" " + std::string(helpers::trim_ascii(*args))});
      return out;
    }
  }
  std::string pending;
  size_t i = 0;
  while (i < text.size()) {
    bool may_start = i == 0 || text[i - 1] == ' ';
    if (may_start && (text[i] == '@' || text[i] == '/')) {
      size_t end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view rest = text.substr(i + 1, end - i - 1);
      std::optional<UserSegmentWire> segment;
      if (!rest.empty() && text[i] == '@') {
        if (is_absolute_like(rest) && has_metadata(rest)) {
          auto [name, ext] = name_and_ext(rest);
          segment = seg::File{std::string(rest), std::move(name), std::move(ext)};
        }
      } else if (!rest.empty() && is_valid_command_name(rest) && !known.empty() &&
                 known.count(std::string(rest)) != 0) {
        segment = seg::Cmd{std::string(rest)};
      }
      if (segment) {
        if (!pending.empty()) out.emplace_back(seg::Text{std::exchange(pending, {})});
        out.push_back(std::move(*segment));
        i = end;
        if (i < text.size() && text[i] == ' ') ++i;
        continue;
      }
      pending.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    pending += text[i++];
  }
  if (!pending.empty()) out.emplace_back(seg::Text{std::move(pending)});
  return out;
}

}  // namespace tw::session
