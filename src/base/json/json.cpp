#include "base/json/json.h"

#include "base/core/core.h"
#include "base/core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tw::json {

namespace {

std::string with_pos(const std::string& message, Pos pos) {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

constexpr int kMaxDepth = 128;

// Roughly log10 of a well-formed JSON number's magnitude: positive means large. Only used
// to tell overflow from underflow when a number does not fit a double.
long decimal_magnitude(std::string_view text) {
  size_t k = text[0] == '-' ? 1 : 0;
  long int_digits = 0;
  bool leading = true;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    if (leading && text[k] == '0') continue;
    leading = false;
    ++int_digits;
  }
  long mag = int_digits;
  if (k < text.size() && text[k] == '.') {
    ++k;
    long zeros = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
      if (int_digits == 0 && leading && text[k] == '0') ++zeros; else leading = false;
    }
    if (int_digits == 0) mag = -zeros;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    std::string_view e = text.substr(k + 1);
    bool neg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    long ev = 0;
    for (char c : e) ev = ev > 100000000 ? ev : ev * 10 + (c - '0');
    mag += neg ? -ev : ev;
  }
  return mag;
}

// Recursive descent over the text. `i_` counts the bytes consumed; a position is that
// count expressed as line and column, so "the last character read" is pos_of(i_) and
// "the character about to be read" is pos_of(i_ + 1).
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Parsed document() {
    skip_ws();
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    Parsed p;
    p.root = value(0);
    skip_ws();
    if (i_ < s_.size()) p.trailing = peek_pos();
    return p;
  }

 private:
  Pos pos() const { return {line_, static_cast<uint32_t>(i_ - line_start_)}; }
  // Position of the next, not yet consumed, character. The next character is never a
  // line feed where this is used, so it shares the current line.
  Pos peek_pos() const {
    if (i_ >= s_.size()) return pos();
    return {line_, static_cast<uint32_t>(i_ + 1 - line_start_)};
  }
  [[noreturn]] void fail_here(const char* msg) const { throw Error(msg, pos()); }
  [[noreturn]] void fail_peek(const char* msg) const { throw Error(msg, peek_pos()); }

  void eat() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      eat();
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Node value(int depth) {
    Node v;
    v.before = pos();
    v.start = peek_pos();
    switch (peek()) {
      case 'n': literal("null"); v.kind = Kind::kNull; break;
      case 't': literal("true"); v.kind = Kind::kBool; v.boolean = true; break;
      case 'f': literal("false"); v.kind = Kind::kBool; v.boolean = false; break;
      case '"':
        eat();
        v.kind = Kind::kString;
        v.str = string_body();
        break;
      case '[':
        if (depth >= kMaxDepth) fail_peek("recursion limit exceeded");
        eat();
        v.kind = Kind::kArray;
        array_body(v, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) fail_peek("recursion limit exceeded");
        eat();
        v.kind = Kind::kObject;
        object_body(v, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(v);
        } else {
          fail_peek("expected value");
        }
    }
    v.end = pos();
    return v;
  }

  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() != c) fail_peek("expected ident");
      eat();
    }
  }

  void number(Node& v) {
    size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      eat();
    }
    if (at_end()) fail_here("EOF while parsing a value");
    if (peek() == '0') {
      eat();
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    } else {
      fail_peek("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      eat();
      if (at_end()) fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      eat();
      if (!at_end() && (peek() == '+' || peek() == '-')) eat();
      if (at_end()) fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    if (negative && !is_float && text == "-0") {
      // "-0" reads as the float negative zero, not as an integer.
      v.kind = Kind::kFloat;
      v.f = -0.0;
      return;
    }
    if (!is_float) {
      if (negative) {
        int64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc()) {
          v.kind = Kind::kSigned;
          v.i = n;
          return;
        }
      } else {
        uint64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc()) {
          v.kind = Kind::kUnsigned;
          v.u = n;
          return;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused rather than turned into infinity.
      if (decimal_magnitude(text) > 0) fail_here("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      fail_here("number out of range");
    }
    v.kind = Kind::kFloat;
    v.f = d;
  }

  unsigned hex4() {
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail_peek("invalid escape");
      eat();
      n = n * 16 + d;
    }
    return n;
  }

  // Consumes one UTF-8 sequence starting at a byte >= 0x80, refusing malformed ones.
  void utf8_sequence(std::string& out) {
    auto b0 = static_cast<unsigned char>(peek());
    int len;
    unsigned cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else fail_peek("invalid unicode code point");
    if (i_ + len > s_.size()) fail_here("EOF while parsing a string");
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) fail_peek("invalid unicode code point");
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      fail_peek("invalid unicode code point");
    }
    out.append(s_.substr(i_, len));
    for (int k = 0; k < len; ++k) eat();
  }

  std::string string_body() {
    std::string out;
    while (true) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        eat();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        utf8_sequence(out);
        continue;
      }
      if (c != '\\') {
        out += c;
        eat();
        continue;
      }
      eat();
      if (at_end()) fail_here("EOF while parsing a string");
      char e = peek();
      eat();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              fail_here("unexpected end of hex escape");
            }
            eat();
            eat();
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail_here("invalid escape");
      }
    }
  }

  void array_body(Node& v, int depth) {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a list");
    if (peek() == ']') {
      eat();
      return;
    }
    while (true) {
      v.items.push_back(value(depth));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      if (peek() == ']') {
        eat();
        return;
      }
      if (peek() != ',') fail_peek("expected `,` or `]`");
      eat();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() == ']') fail_peek("trailing comma");
    }
  }

  void object_body(Node& v, int depth) {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') {
      eat();
      return;
    }
    while (true) {
      if (peek() != '"') fail_peek("key must be a string");
      eat();
      Member m;
      m.key = string_body();
      m.key_end = pos();
      skip_ws();
      m.colon = pos();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      eat();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      m.value = value(depth);
      v.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() == '}') {
        eat();
        return;
      }
      if (peek() != ',') fail_peek("expected `,` or `}`");
      eat();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() == '}') fail_peek("trailing comma");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

// Where a type mismatch is reported: after a scalar, or just before a container (the
// reader decides on the opening bracket without consuming it).
Pos mismatch_pos(const Node& v) {
  return v.kind == Kind::kArray || v.kind == Kind::kObject ? v.before : v.end;
}

// How a found text is quoted inside "string \"...\"": escapes as a debug print does.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

Error::Error(std::string message, Pos pos)
    : std::runtime_error(with_pos(message, pos)), message_(std::move(message)), pos_(pos) {}

Parsed parse_prefix(std::string_view text) { return Parser(text).document(); }

Node parse(std::string_view text) {
  Parsed p = parse_prefix(text);
  if (p.trailing) throw Error("trailing characters", *p.trailing);
  return std::move(p.root);
}

Node from_value(const nlohmann::json& value) {
  Node v;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      v.kind = Kind::kNull;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Kind::kBool;
      v.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::kUnsigned;
      v.u = value.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      v.i = value.get<int64_t>();
      v.kind = v.i < 0 ? Kind::kSigned : Kind::kUnsigned;
      if (v.i >= 0) v.u = static_cast<uint64_t>(v.i);
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Kind::kFloat;
      v.f = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Kind::kString;
      v.str = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Kind::kArray;
      v.items.reserve(value.size());
      for (const auto& item : value) v.items.push_back(from_value(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Kind::kObject;
      v.members.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        Member m;
        m.key = key;
        m.value = from_value(item);
        v.members.push_back(std::move(m));
      }
      break;
    case nlohmann::json::value_t::binary:
      // Byte payloads never reach a record reader; treat them as a sequence of numbers.
      v.kind = Kind::kArray;
      for (auto b : value.get_binary()) {
        Node n;
        n.kind = Kind::kUnsigned;
        n.u = b;
        v.items.push_back(n);
      }
      break;
  }
  return v;
}

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out the way the error texts print floats:
  // plain decimal for magnitudes 1e-5 .. 1e16, scientific outside.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  size_t p = 0;
  if (sci[0] == '-') {
    out += '-';
    p = 1;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = p; k < epos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = std::stoi(sci.substr(epos + 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  int k = kk - length;
  if (digits == "0") return out + "0.0";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Node& v) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned: return "integer `" + std::to_string(v.u) + "`";
    case Kind::kSigned: return "integer `" + std::to_string(v.i) + "`";
    case Kind::kFloat: return "floating point `" + format_f64(v.f) + "`";
    case Kind::kString: return "string " + debug_quote(v.str);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return {};
}

namespace {

// True when one of the 8 bytes may need escaping or UTF-8 checking: below 0x20, '"',
// '\\' or non-ASCII. False positives are possible, false negatives are not.
inline bool needs_attention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto has_byte = [&](uint64_t c) {
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
  };
  uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | has_byte('"') | has_byte('\\') | (w & kHighs)) != 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    // Long runs of plain ASCII are copied eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (needs_attention(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(s, i);
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush(i);
  out += '"';
}

void fail_invalid_type(const Node& v, std::string_view expected) {
  throw Error("invalid type: " + describe(v) + ", expected " + std::string(expected),
              mismatch_pos(v));
}

void fail_invalid_value(const Node& v, std::string_view expected) {
  throw Error("invalid value: " + describe(v) + ", expected " + std::string(expected),
              mismatch_pos(v));
}

std::string expected_one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return "expected " + tick(names[0]);
    case 2: return "expected " + tick(names[0]) + " or " + tick(names[1]);
    default: {
      std::string out = "expected one of ";
      for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += tick(names[k]);
      }
      return out;
    }
  }
}

std::string as_string(const Node& v) {
  if (v.kind != Kind::kString) fail_invalid_type(v, "a string");
  return v.str;
}

std::optional<std::string> as_opt_string(const Node& v) { return as_opt(v, as_string); }

bool as_bool(const Node& v) {
  if (v.kind != Kind::kBool) fail_invalid_type(v, "a boolean");
  return v.boolean;
}

int64_t as_i64(const Node& v) {
  if (v.kind == Kind::kSigned) return v.i;
  if (v.kind == Kind::kUnsigned) {
    if (v.u > static_cast<uint64_t>(INT64_MAX)) fail_invalid_value(v, "i64");
    return static_cast<int64_t>(v.u);
  }
  fail_invalid_type(v, "i64");
}

uint64_t as_u64(const Node& v) {
  if (v.kind == Kind::kUnsigned) return v.u;
  if (v.kind == Kind::kSigned) fail_invalid_value(v, "u64");
  fail_invalid_type(v, "u64");
}

uint32_t as_u32(const Node& v) {
  if (v.kind == Kind::kUnsigned) {
    if (v.u > UINT32_MAX) fail_invalid_value(v, "u32");
    return static_cast<uint32_t>(v.u);
  }
  if (v.kind == Kind::kSigned) fail_invalid_value(v, "u32");
  fail_invalid_type(v, "u32");
}

double as_f64(const Node& v) {
  switch (v.kind) {
    case Kind::kFloat: return v.f;
    case Kind::kUnsigned: return static_cast<double>(v.u);
    case Kind::kSigned: return static_cast<double>(v.i);
    default: fail_invalid_type(v, "f64");
  }
}

namespace {

size_t find_variant(std::string_view s, std::span<const std::string_view> names, Pos pos) {
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == s) return k;
  }
  throw Error("unknown variant `" + std::string(s) + "`, " + expected_one_of(names), pos);
}

}  // namespace

size_t variant_from_str(std::string_view s, std::span<const std::string_view> names) {
  return find_variant(s, names, Pos{});
}

size_t as_variant(const Node& v, std::span<const std::string_view> names) {
  const bool from_text = v.end.line != 0;
  if (v.kind == Kind::kString) return find_variant(v.str, names, v.end);
  if (v.kind == Kind::kObject) {
    if (from_text) {
      // A text reader takes the variant's name, its unit value, then wants the brace.
      if (v.members.empty()) throw Error("expected value", v.end);
      const Member& m = v.members[0];
      size_t k = find_variant(m.key, names, m.key_end);
      if (m.value.kind != Kind::kNull) fail_invalid_type(m.value, "unit");
      if (v.members.size() > 1) throw Error("expected value", m.value.end);
      return k;
    }
    if (v.members.size() != 1) fail_invalid_value(v, "map with a single key");
    size_t k = find_variant(v.members[0].key, names, Pos{});
    if (v.members[0].value.kind != Kind::kNull) fail_invalid_type(v.members[0].value, "unit");
    return k;
  }
  if (from_text) throw Error("expected value", v.start);
  fail_invalid_type(v, "string or map");
}

// ---- Record ----

Record::Record(std::string name, bool deny_unknown)
    : name_(std::move(name)), deny_unknown_(deny_unknown) {}

Record& Record::required(std::string_view key, Reader read) {
  fields_.push_back({std::string(key), Missing::kError, std::move(read)});
  return *this;
}

Record& Record::optional(std::string_view key, Reader read) {
  fields_.push_back({std::string(key), Missing::kOptional, std::move(read)});
  return *this;
}

Record& Record::defaulted(std::string_view key, Reader read) {
  fields_.push_back({std::string(key), Missing::kDefault, std::move(read)});
  return *this;
}

void Record::read(const Node& v) const {
  if (v.kind == Kind::kObject) return read_object(v);
  if (v.kind == Kind::kArray) return read_array(v);
  fail_invalid_type(v, "struct " + name_);
}

void Record::read_object(const Node& v) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v.members) {
    size_t k = 0;
    while (k < fields_.size() && fields_[k].key != m.key) ++k;
    if (k == fields_.size()) {
      if (deny_unknown_) {
        std::vector<std::string_view> names;
        for (const auto& f : fields_) names.push_back(f.key);
        std::string expected =
            names.empty() ? std::string("there are no fields") : expected_one_of(names);
        throw Error("unknown field `" + m.key + "`, " + expected, m.key_end);
      }
      continue;
    }
    if (seen[k]) throw Error("duplicate field `" + m.key + "`", m.colon);
    seen[k] = true;
    fields_[k].read(m.value);
  }
  for (size_t k = 0; k < fields_.size(); ++k) {
    if (!seen[k] && fields_[k].missing == Missing::kError) {
      throw Error("missing field `" + fields_[k].key + "`", v.end);
    }
  }
}

void Record::read_array(const Node& v) const {
  const bool from_text = v.end.line != 0;
  const std::string expected =
      "struct " + name_ + " with " + std::to_string(fields_.size()) + " element" +
      (fields_.size() == 1 ? "" : "s");
  for (size_t k = 0; k < fields_.size(); ++k) {
    if (k < v.items.size()) {
      fields_[k].read(v.items[k]);
    } else if (fields_[k].missing != Missing::kDefault) {
      throw Error("invalid length " + std::to_string(k) + ", expected " + expected, v.end);
    }
  }
  if (v.items.size() > fields_.size()) {
    if (from_text) throw Error("trailing characters", v.items[fields_.size()].start);
    throw Error("invalid length " + std::to_string(v.items.size()) +
                    ", expected fewer elements in array",
                Pos{});
  }
}

}  // namespace tw::json
