// TOML 1.0 syntax into the concrete syntax tree of toml_cst.h. Nothing is normalised
// away: white space, comments, quoting and number spelling stay in raw fields.
#include <charconv>
#include <cstring>
#include <limits>

#include "base/config_files/toml_cst.h"
#include "base/core/core.h"
#include "base/core/utf8.h"

namespace tw::config_files::cst {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Control characters TOML refuses in comments and strings (tab is allowed everywhere).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t invalid_utf8_at(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Parsed document() {
    check_utf8();
    Parsed out;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      out.bom = true;
      p_ = 3;
    }
    while (!eof()) out.statements.push_back(statement());
    return out;
  }

  Value lone_value() {
    check_utf8();
    Value v = value();
    if (!eof()) fail("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) { fail_at(what, p_); }
  [[noreturn]] void fail_at(const std::string& what, size_t at) {
    throw ParseError("TOML parse error at " + position_text(s_, at) + ": " + what);
  }

  void check_utf8() {
    size_t bad = invalid_utf8_at(s_);
    if (bad != std::string_view::npos) fail_at("invalid UTF-8", bad);
  }

  bool eof() const { return p_ >= s_.size(); }
  char peek(size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  bool starts(std::string_view what) const { return s_.substr(p_, what.size()) == what; }

  std::string describe_here() const {
    if (eof()) return "end of file";
    if (at_newline()) return "line end";
    char c = peek();
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character";
    size_t len = 1;
    while (p_ + len < s_.size() && (static_cast<unsigned char>(s_[p_ + len]) & 0xc0) == 0x80) ++len;
    return "'" + std::string(s_.substr(p_, len)) + "'";
  }
  [[noreturn]] void unexpected(const std::string& wanted) {
    fail("expected " + wanted + ", found " + describe_here());
  }

  std::string take_spaces() {
    size_t start = p_;
    while (peek() == ' ' || peek() == '\t') ++p_;
    return std::string(s_.substr(start, p_ - start));
  }

  std::string take_newline() {
    if (peek() == '\r') {
      p_ += 2;
      return "\r\n";
    }
    ++p_;
    return "\n";
  }

  std::string take_comment() {
    size_t start = p_;
    ++p_;  // '#'
    while (!eof() && !at_newline()) {
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) fail("control character in a comment");
      ++p_;
    }
    return std::string(s_.substr(start, p_ - start));
  }

  // Inside arrays: spaces, line ends and comments may sit between values.
  std::string take_array_space() {
    std::string out;
    for (;;) {
      if (peek() == ' ' || peek() == '\t') {
        out += take_spaces();
      } else if (at_newline()) {
        out += take_newline();
      } else if (peek() == '#') {
        out += take_comment();
      } else {
        return out;
      }
    }
  }

  Statement statement() {
    Statement st;
    st.indent = take_spaces();
    if (eof()) return st;
    if (peek() == '#') {
      st.trailing = take_comment();
    } else if (at_newline()) {
      // blank line
    } else if (peek() == '[') {
      header(st);
    } else {
      st.kind = Statement::Kind::kKeyValue;
      st.key = key();
      st.before_eq = take_spaces();
      if (peek() != '=') unexpected("'=' after the key");
      ++p_;
      st.after_eq = take_spaces();
      st.value = value_under(st.key);
    }
    if (st.kind != Statement::Kind::kTrivia) {
      st.trailing = take_spaces();
      if (peek() == '#') st.trailing += take_comment();
    }
    if (eof()) return st;
    if (!at_newline()) unexpected("a line end");
    st.newline = take_newline();
    return st;
  }

  void header(Statement& st) {
    ++p_;
    bool array = peek() == '[';
    if (array) ++p_;
    st.kind = array ? Statement::Kind::kArrayTable : Statement::Kind::kTable;
    st.open_ws = take_spaces();
    st.key = key();
    st.close_ws = take_spaces();
    if (peek() != ']') unexpected("']' to close the table header");
    ++p_;
    if (array) {
      if (peek() != ']') unexpected("']]' to close the array-of-tables header");
      ++p_;
    }
  }

  Key key() {
    Key k;
    size_t start = p_;
    k.names.push_back(key_part());
    for (;;) {
      size_t save = p_;
      take_spaces();
      if (peek() != '.') {
        p_ = save;
        break;
      }
      ++p_;
      take_spaces();
      k.names.push_back(key_part());
    }
    k.raw = std::string(s_.substr(start, p_ - start));
    // Each dotted part is a table level too (and every table keeps the names above it).
    if (size_t(depth_) + k.names.size() > size_t(kMaxTomlNesting)) {
      fail_at("keys and values nested deeper than " + std::to_string(kMaxTomlNesting) + " levels", start);
    }
    return k;
  }

  // The value of `key = value`, nested as deep as the key's dotted parts reach.
  Value value_under(const Key& k) {
    const int parts = static_cast<int>(k.names.size()) - 1;
    depth_ += parts;
    struct Restore {
      int& depth;
      int parts;
      ~Restore() { depth -= parts; }
    } restore{depth_, parts};
    return value();
  }

  std::string key_part() {
    if (peek() == '"') {
      if (starts("\"\"\"")) fail("a multi-line string cannot be a key");
      return basic_string().str;
    }
    if (peek() == '\'') {
      if (starts("'''")) fail("a multi-line string cannot be a key");
      return literal_string().str;
    }
    size_t start = p_;
    while (is_bare_key_char(peek())) ++p_;
    if (p_ == start) unexpected("a key");
    return std::string(s_.substr(start, p_ - start));
  }

  Value value() {
    // Arrays and inline tables nest by recursion here and in every walk of the tree
    // after it: a file of nothing but "[" must be refused, not run the stack out.
    if (depth_ >= kMaxTomlNesting) fail("keys and values nested deeper than " + std::to_string(kMaxTomlNesting) + " levels");
    struct Nest {
      int& depth;
      explicit Nest(int& d) : depth(++d) {}
      ~Nest() { --depth; }
    } nest(depth_);
    char c = peek();
    if (c == '"') return starts("\"\"\"") ? multi_basic_string() : basic_string();
    if (c == '\'') return starts("'''") ? multi_literal_string() : literal_string();
    if (c == '[') return array();
    if (c == '{') return inline_table();
    if (is_bare_key_char(c) || c == '+' || c == '.') return scalar();
    unexpected("a value");
  }

  void escape(std::string& out) {
    size_t at = p_;
    ++p_;  // backslash
    char c = peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        size_t digits = c == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t i = 0; i < digits; ++i) {
          char h = peek();
          if (!is_hex(h)) fail_at("malformed unicode escape", at);
          cp = cp * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++p_;
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
          fail_at("unicode escape is not a scalar value", at);
        }
        append_utf8(out, cp);
        return;
      }
      default: fail_at("unknown escape sequence", at);
    }
  }

  Value basic_string() {
    Value v;
    v.type = Value::Type::kString;
    v.style = StringStyle::kBasic;
    size_t start = p_++;
    for (;;) {
      if (eof() || at_newline() || peek() == '\r') fail_at("unterminated string", start);
      char c = peek();
      if (c == '"') break;
      if (c == '\\') {
        escape(v.str);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) fail("control character in a string");
      v.str += c;
      ++p_;
    }
    ++p_;
    v.raw = std::string(s_.substr(start, p_ - start));
    return v;
  }

  Value literal_string() {
    Value v;
    v.type = Value::Type::kString;
    v.style = StringStyle::kLiteral;
    size_t start = p_++;
    while (peek() != '\'') {
      if (eof() || at_newline() || peek() == '\r') fail_at("unterminated string", start);
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) fail("control character in a string");
      v.str += peek();
      ++p_;
    }
    ++p_;
    v.raw = std::string(s_.substr(start, p_ - start));
    return v;
  }

  // Closing delimiter of a multi-line string: up to two quotes of the run belong to the
  // content. Returns true (and consumes) when the run closes the string.
  bool close_multi(char q, std::string& out) {
    size_t n = 0;
    while (peek(n) == q) ++n;
    if (n < 3) return false;
    if (n > 5) fail("too many quotes at the end of a multi-line string");
    out.append(n - 3, q);
    p_ += n;
    return true;
  }

  Value multi_string(bool basic) {
    Value v;
    v.type = Value::Type::kString;
    v.style = basic ? StringStyle::kMultiBasic : StringStyle::kMultiLiteral;
    char q = basic ? '"' : '\'';
    size_t start = p_;
    p_ += 3;
    if (at_newline()) take_newline();  // a line end right after the opening is not content
    for (;;) {
      if (eof()) fail_at("unterminated multi-line string", start);
      char c = peek();
      if (c == q && close_multi(q, v.str)) break;
      if (c == q) {
        v.str += c;
        ++p_;
      } else if (at_newline()) {
        take_newline();
        v.str += '\n';
      } else if (basic && c == '\\') {
        size_t look = p_ + 1;
        while (look < s_.size() && (s_[look] == ' ' || s_[look] == '\t')) ++look;
        bool line_end = look < s_.size() &&
                        (s_[look] == '\n' || (s_[look] == '\r' && look + 1 < s_.size() && s_[look + 1] == '\n'));
        if (!line_end) {
          escape(v.str);
          continue;
        }
        p_ = look;  // a line-ending backslash eats all white space up to the next content
        while (peek() == ' ' || peek() == '\t' || at_newline()) {
          if (at_newline()) {
            take_newline();
          } else {
            ++p_;
          }
        }
      } else {
        if (is_forbidden_control(static_cast<unsigned char>(c))) fail("control character in a string");
        v.str += c;
        ++p_;
      }
    }
    v.raw = std::string(s_.substr(start, p_ - start));
    return v;
  }
  Value multi_basic_string() { return multi_string(true); }
  Value multi_literal_string() { return multi_string(false); }

  Value array() {
    Value v;
    v.type = Value::Type::kArray;
    ++p_;
    for (;;) {
      std::string before = take_array_space();
      if (peek() == ']') {
        v.trailing_comma = !v.items.empty();
        v.close_ws = std::move(before);
        ++p_;
        return v;
      }
      ArrayItem item;
      item.before = std::move(before);
      item.value = value();
      item.after = take_array_space();
      v.items.push_back(std::move(item));
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return v;
      }
      unexpected("',' or ']' in the array");
    }
  }

  Value inline_table() {
    Value v;
    v.type = Value::Type::kInlineTable;
    ++p_;
    std::string before = take_spaces();
    if (peek() == '}') {
      v.close_ws = std::move(before);
      ++p_;
      return v;
    }
    for (;;) {
      InlineEntry e;
      e.before = std::move(before);
      if (at_newline()) fail("line ends are not allowed inside an inline table");
      e.key = key();
      e.before_eq = take_spaces();
      if (peek() != '=') unexpected("'=' after the key");
      ++p_;
      e.after_eq = take_spaces();
      e.value = value_under(e.key);
      e.after = take_spaces();
      v.entries.push_back(std::move(e));
      if (peek() == '}') {
        ++p_;
        return v;
      }
      if (peek() != ',') unexpected("',' or '}' in the inline table");
      ++p_;
      before = take_spaces();
      if (peek() == '}') fail("trailing comma in an inline table");
    }
  }

  // Numbers, booleans and dates share a bare token; a date followed by a space and a
  // time is one value.
  Value scalar() {
    size_t start = p_;
    auto token_char = [](char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; };
    while (token_char(peek())) ++p_;
    std::string_view tok = s_.substr(start, p_ - start);
    if (tok.size() == 10 && tok[4] == '-' && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++p_;
      while (token_char(peek())) ++p_;
      tok = s_.substr(start, p_ - start);
    }
    Value v;
    v.raw = std::string(tok);
    if (tok == "true" || tok == "false") {
      v.type = Value::Type::kBoolean;
      v.boolean = tok == "true";
      return v;
    }
    if (tok.size() >= 5 && is_digit(tok[0]) && is_digit(tok[1]) && is_digit(tok[2]) && is_digit(tok[3]) &&
        tok[4] == '-') {
      check_datetime(tok, start);
      v.type = Value::Type::kDateTime;
      v.str = v.raw;
      return v;
    }
    if (tok.size() >= 3 && is_digit(tok[0]) && is_digit(tok[1]) && tok[2] == ':') {
      check_time(tok, start);
      v.type = Value::Type::kDateTime;
      v.str = v.raw;
      return v;
    }
    number(tok, start, v);
    return v;
  }

  // Digits with single underscores between them; `allowed` says which digits count.
  bool digit_run(std::string_view s, bool (*allowed)(char)) {
    if (s.empty() || !allowed(s.front()) || !allowed(s.back())) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!allowed(s[i + 1]) || !allowed(s[i - 1])) return false;
      } else if (!allowed(s[i])) {
        return false;
      }
    }
    return true;
  }

  void number(std::string_view tok, size_t at, Value& v) {
    auto bad = [&]() { fail_at("invalid number '" + std::string(tok) + "'", at); };
    std::string_view body = tok;
    bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
    bool negative = sign && body[0] == '-';
    if (sign) body.remove_prefix(1);
    if (body == "inf" || body == "nan") {
      v.type = Value::Type::kFloat;
      v.floating = body == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
      if (negative) v.floating = -v.floating;
      return;
    }
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (sign) bad();
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      auto ok = base == 16 ? +[](char c) { return is_hex(c); }
                : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                            : +[](char c) { return c == '0' || c == '1'; };
      std::string_view digits = body.substr(2);
      if (!digit_run(digits, ok)) bad();
      std::string clean;
      for (char c : digits) {
        if (c != '_') clean += c;
      }
      uint64_t u = 0;
      auto r = std::from_chars(clean.data(), clean.data() + clean.size(), u, base);
      if (r.ec != std::errc() || u > static_cast<uint64_t>(INT64_MAX)) fail_at("integer out of range", at);
      v.type = Value::Type::kInteger;
      v.integer = static_cast<int64_t>(u);
      return;
    }
    // Decimal integer or float: int part, optional fraction, optional exponent.
    size_t int_end = 0;
    while (int_end < body.size() && (is_digit(body[int_end]) || body[int_end] == '_')) ++int_end;
    std::string_view int_part = body.substr(0, int_end);
    if (!digit_run(int_part, is_digit)) bad();
    if (int_part.size() > 1 && int_part[0] == '0') bad();  // no leading zeros
    std::string_view rest = body.substr(int_end);
    std::string clean(tok.substr(0, sign ? 1 : 0));
    for (char c : int_part) {
      if (c != '_') clean += c;
    }
    if (rest.empty()) {
      int64_t i = 0;
      auto r = std::from_chars(clean.data() + (clean[0] == '+' ? 1 : 0), clean.data() + clean.size(), i);
      if (r.ec != std::errc()) fail_at("integer out of range", at);
      v.type = Value::Type::kInteger;
      v.integer = i;
      return;
    }
    if (rest[0] == '.') {
      size_t e = 1;
      while (e < rest.size() && rest[e] != 'e' && rest[e] != 'E') ++e;
      std::string_view frac = rest.substr(1, e - 1);
      if (!digit_run(frac, is_digit)) bad();
      clean += '.';
      for (char c : frac) {
        if (c != '_') clean += c;
      }
      rest.remove_prefix(e);
    }
    if (!rest.empty()) {
      if (rest[0] != 'e' && rest[0] != 'E') bad();
      rest.remove_prefix(1);
      clean += 'e';
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        clean += rest[0];
        rest.remove_prefix(1);
      }
      if (!digit_run(rest, is_digit)) bad();
      for (char c : rest) {
        if (c != '_') clean += c;
      }
    }
    double d = 0;
    const char* first = clean.data() + (clean[0] == '+' ? 1 : 0);
    auto r = std::from_chars(first, clean.data() + clean.size(), d);
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) fail_at("float out of range", at);
    v.type = Value::Type::kFloat;
    v.floating = d;
  }

  static int two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }
  static bool digits_at(std::string_view s, size_t i, size_t n) {
    if (i + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return false;
    }
    return true;
  }

  // HH:MM:SS[.frac] at the start of `s`; returns the length consumed.
  size_t time_part(std::string_view s, size_t at) {
    if (!digits_at(s, 0, 2) || s.size() < 8 || s[2] != ':' || !digits_at(s, 3, 2) || s[5] != ':' ||
        !digits_at(s, 6, 2)) {
      fail_at("invalid time '" + std::string(s) + "'", at);
    }
    if (two(s, 0) > 23 || two(s, 3) > 59 || two(s, 6) > 59) fail_at("time out of range", at);
    size_t n = 8;
    if (n < s.size() && s[n] == '.') {
      ++n;
      size_t digits = 0;
      while (n < s.size() && is_digit(s[n])) {
        ++n;
        ++digits;
      }
      if (digits == 0) fail_at("invalid fractional seconds", at);
    }
    return n;
  }

  void check_time(std::string_view tok, size_t at) {
    if (time_part(tok, at) != tok.size()) fail_at("invalid time '" + std::string(tok) + "'", at);
  }

  void check_datetime(std::string_view tok, size_t at) {
    if (tok.size() < 10 || !digits_at(tok, 0, 4) || tok[4] != '-' || !digits_at(tok, 5, 2) || tok[7] != '-' ||
        !digits_at(tok, 8, 2)) {
      fail_at("invalid date '" + std::string(tok) + "'", at);
    }
    int year = (tok[0] - '0') * 1000 + (tok[1] - '0') * 100 + two(tok, 2);
    int month = two(tok, 5);
    int day = two(tok, 8);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
      fail_at("date out of range", at);
    }
    if (tok.size() == 10) return;
    if (tok[10] != 'T' && tok[10] != 't' && tok[10] != ' ') fail_at("invalid date-time", at);
    std::string_view rest = tok.substr(11);
    rest.remove_prefix(time_part(rest, at));
    if (rest.empty() || rest == "Z" || rest == "z") return;
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits_at(rest, 1, 2) && rest[3] == ':' &&
        digits_at(rest, 4, 2) && two(rest, 1) <= 23 && two(rest, 4) <= 59) {
      return;
    }
    fail_at("invalid time offset", at);
  }

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return invalid_utf8_at(text) == std::string_view::npos; }

Parsed parse_document(std::string_view text) { return Parser(text).document(); }

Value parse_value_text(std::string_view text) { return Parser(text).lone_value(); }

std::string position_text(std::string_view text, size_t pos) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

void print_value(const Value& v, std::string& out) {
  switch (v.type) {
    case Value::Type::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        const ArrayItem& it = v.items[i];
        out += it.before;
        print_value(it.value, out);
        out += it.after;
        if (i + 1 < v.items.size() || v.trailing_comma) out += ',';
      }
      out += v.close_ws;
      out += ']';
      return;
    case Value::Type::kInlineTable:
      out += '{';
      for (size_t i = 0; i < v.entries.size(); ++i) {
        const InlineEntry& e = v.entries[i];
        out += e.before;
        out += e.key.raw;
        out += e.before_eq;
        out += '=';
        out += e.after_eq;
        print_value(e.value, out);
        out += e.after;
        if (i + 1 < v.entries.size()) out += ',';
      }
      out += v.close_ws;
      out += '}';
      return;
    default:
      out += v.raw;
  }
}

void print_statement(const Statement& s, std::string& out) {
  out += s.indent;
  switch (s.kind) {
    case Statement::Kind::kTrivia: break;
    case Statement::Kind::kKeyValue:
      out += s.key.raw;
      out += s.before_eq;
      out += '=';
      out += s.after_eq;
      print_value(s.value, out);
      break;
    case Statement::Kind::kTable:
    case Statement::Kind::kArrayTable: {
      bool array = s.kind == Statement::Kind::kArrayTable;
      out += array ? "[[" : "[";
      out += s.open_ws;
      out += s.key.raw;
      out += s.close_ws;
      out += array ? "]]" : "]";
      break;
    }
  }
  out += s.trailing;
  out += s.newline;
}

}  // namespace tw::config_files::cst
