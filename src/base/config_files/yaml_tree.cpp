#include "base/config_files/yaml_tree.h"

#include "base/core/core.h"

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tw::config_files {

namespace {

using Kind = YamlValue::Kind;

// PyYAML's implicit resolvers (yaml/resolver.py), the reader Hermes uses.
const RE2& bool11() {
  static const RE2 re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
const RE2& int11() {
  static const RE2 re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
const RE2& float11() {
  static const RE2 re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}
const RE2& timestamp11() {
  static const RE2 re(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
      "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  return re;
}
// YAML 1.2 core schema: what other readers of the same file take for a non-string.
const RE2& core12() {
  static const RE2 re(
      "null|Null|NULL|~|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}

// The code point starting at `at` of valid UTF-8, and its length in bytes.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t at) {
  auto b = static_cast<unsigned char>(s[at]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < n && at + i < s.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, n};
}

// What PyYAML's reader accepts anywhere in a stream (yaml/reader.py NON_PRINTABLE).
bool pyyaml_printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The noncharacters, which yaml-cpp's writer replaces by U+FFFD even when escaping.
bool noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Refuses a text with a character PyYAML refuses (Hermes could not read the file at all,
// so there is no value to keep) or one that could never be written back unchanged.
void check_characters(std::string_view text) {
  size_t line = 1, column = 1;
  for (size_t at = 0; at < text.size();) {
    auto [c, n] = code_point_at(text, at);
    if (!pyyaml_printable(c) || noncharacter(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
      throw std::runtime_error(std::string("config text holds the character ") + hex +
                               (pyyaml_printable(c) ? ", which cannot be written back" : ", which YAML does not allow") +
                               " at line " + std::to_string(line) + ", column " + std::to_string(column));
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    at += n;
  }
}

// A string holding a character that must reach the file as an escape: DEL and the C1
// controls (PyYAML refuses them raw), and the characters YAML 1.1 takes for line breaks,
// CR among them (written raw, it would end the line on the next read).
bool needs_escapes(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    auto [c, n] = code_point_at(s, at);
    if (c == '\r' || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    at += n;
  }
  return false;
}

// yaml-cpp writes such a string plain, and at the start of a line it then reads as a
// document marker: "--- 2" came back as the number 2.
bool starts_with_document_marker(std::string_view s) {
  return (s.starts_with("---") || s.starts_with("...")) &&
         (s.size() == 3 || s[3] == ' ' || s[3] == '\t' || s[3] == '\n' || s[3] == '\r');
}

// A key that may pass YAML's 1024-character limit on a simple key once written (escapes
// grow a character to at most 6, a tag adds its own text): yaml-cpp marks only long
// untagged keys with "? " by itself.
bool long_key(const YamlValue& k) { return 6 * k.text().size() + 2 * k.tag().size() > 900; }

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A string that must be quoted so that no YAML reader takes it for something else.
bool needs_quotes(std::string_view s) {
  if (resolve_plain_scalar(s) != Kind::kString) return true;
  if (RE2::FullMatch(s, timestamp11()) || RE2::FullMatch(s, core12())) return true;
  // The YAML 1.1 one-letter booleans, the merge key and PyYAML's `=` (which safe_load
  // cannot construct).
  static const std::unordered_set<std::string_view> odd = {"y", "Y", "n", "N", "<<", "="};
  return odd.contains(s);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

std::string canonical_key(const YamlValue& k) {
  const YamlValue& v = k.untagged();
  switch (v.own_kind()) {
    case Kind::kSeq:
    case Kind::kMap:
      return {};
    case Kind::kBool:
      return *v.as_bool() ? "btrue" : "bfalse";
    case Kind::kInt:
      if (auto i = v.as_int()) return "i" + std::to_string(*i);
      return "I" + v.text();
    default:
      return std::string(1, char('0' + int(v.own_kind()))) + v.text();
  }
}

size_t value_depth(const YamlValue& v) {
  size_t d = 0;
  for (const auto& i : v.untagged().items()) d = std::max(d, value_depth(i));
  for (const auto& e : v.untagged().entries()) d = std::max({d, value_depth(e.key), value_depth(e.value)});
  return v.untagged().own_kind() == YamlValue::Kind::kSeq || v.untagged().own_kind() == YamlValue::Kind::kMap ? d + 1 : d;
}

size_t node_count(const YamlValue& v) {
  size_t n = 1;
  for (const auto& i : v.untagged().items()) n += node_count(i);
  for (const auto& e : v.untagged().entries()) n += node_count(e.key) + node_count(e.value);
  return n;
}

// Builds the tree from yaml-cpp's parse events. Aliases are expanded into copies, so the
// tree (and the text written from it) can grow: the total is capped.
class Builder : public YAML::EventHandler {
 public:
  static constexpr size_t kMaxNodes = 250'000;

  std::optional<YamlValue> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, YamlValue::null(), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail(mark, "alias refers to an anchor that is not complete (recursive alias)");
    // A copy sits as deep as its alias plus its own depth: chained aliases must not
    // build a tree deeper than a parsed one may be.
    if (stack_.size() + it->second.depth > size_t(kMaxYamlDepth)) {
      fail(mark, "nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    count(mark, it->second.nodes);
    add(mark, it->second.value, 0, false);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check_tag(mark, tag);
    add(mark, scalar(tag, utf8_escapes(value)), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_tag(mark, tag);
    open(mark, YamlValue::sequence(), tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_tag(mark, tag);
    open(mark, YamlValue::mapping(), tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlValue value;
    std::string tag;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::optional<YamlValue> key;
    std::unordered_set<std::string> keys;
  };

  // yaml-cpp turns the escapes "\N" and "\_" into the single bytes 0x85 and 0xA0, not into
  // UTF-8: they are mended here (the text was checked to be UTF-8, so no other stray
  // byte can reach a scalar).
  static std::string utf8_escapes(const std::string& value) {
    if (is_valid_utf8(value)) return value;
    std::string out;
    for (size_t i = 0; i < value.size();) {
      size_t len = utf8_sequence_length(value, i);
      if (len == 0) {
        out += '\xC2';
        out += value[i];
        ++i;
      } else {
        out.append(value, i, len);
        i += len;
      }
    }
    return out;
  }

  [[noreturn]] static void fail(const YAML::Mark& mark, const std::string& what) {
    throw std::runtime_error(what + " at line " + std::to_string(mark.line + 1) + ", column " +
                             std::to_string(mark.column + 1));
  }

  // yaml-cpp reads a lone "!" at the very end of the text as the core handle with no
  // name; no writer can spell that tag again.
  void check_tag(const YAML::Mark& mark, const std::string& tag) {
    if (tag == "tag:yaml.org,2002:") fail(mark, "tag without a name");
  }

  static bool untagged(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

  static YamlValue scalar(const std::string& tag, const std::string& text) {
    if (tag == "?") {
      Kind k = resolve_plain_scalar(text);
      return YamlValue::scalar(k, k == Kind::kNull ? "" : text, true);
    }
    if (tag == "!" || tag.empty()) return YamlValue::scalar(Kind::kString, text, false);
    static const std::map<std::string, Kind, std::less<>> core = {
        {"tag:yaml.org,2002:str", Kind::kString}, {"tag:yaml.org,2002:int", Kind::kInt},
        {"tag:yaml.org,2002:float", Kind::kFloat}, {"tag:yaml.org,2002:bool", Kind::kBool},
        {"tag:yaml.org,2002:null", Kind::kNull}};
    auto it = core.find(tag);
    Kind k = it != core.end() ? it->second : resolve_plain_scalar(text);
    return YamlValue::tagged(tag, YamlValue::scalar(k, k == Kind::kNull ? "" : text, false));
  }

  void count(const YAML::Mark& mark, size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) fail(mark, "document expands to more than " + std::to_string(kMaxNodes) + " nodes");
  }

  void open(const YAML::Mark& mark, YamlValue v, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() >= size_t(kMaxYamlDepth)) fail(mark, "nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    count(mark, 1);
    stack_.push_back(Frame{std::move(v), tag, anchor, mark, std::nullopt, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.key) fail(f.mark, "mapping key without value");
    YamlValue v = untagged(f.tag) ? std::move(f.value) : YamlValue::tagged(f.tag, std::move(f.value));
    add(f.mark, std::move(v), f.anchor, false);
  }

  void add(const YAML::Mark& mark, YamlValue v, YAML::anchor_t anchor, bool counted_new = true) {
    if (counted_new) count(mark, 1);
    if (anchor != 0) anchors_[anchor] = Anchored{v, node_count(v), value_depth(v)};
    if (stack_.empty()) {
      if (root) fail(mark, "more than one document");
      root = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.own_kind() == Kind::kSeq) {
      f.value.items().push_back(std::move(v));
      return;
    }
    if (!f.key) {
      f.key = std::move(v);
      return;
    }
    std::string canon = canonical_key(*f.key);
    if (!canon.empty() && !f.keys.insert(canon).second) {
      fail(mark, "duplicate key \"" + f.key->text() + "\"");
    }
    f.value.entries().push_back(YamlEntry{std::move(*f.key), std::move(v)});
    f.key.reset();
  }

  std::vector<Frame> stack_;
  struct Anchored {
    YamlValue value;
    size_t nodes = 0;
    size_t depth = 0;
  };
  std::map<YAML::anchor_t, Anchored> anchors_;
  size_t nodes_ = 0;
};

// Shortest text of a float that PyYAML still reads as a float: it wants a "." in the
// mantissa and a sign in the exponent.
std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  size_t e = s.find_first_of("eE");
  std::string mant = s.substr(0, e), exp = e == std::string::npos ? "" : s.substr(e);
  if (mant.find('.') == std::string::npos) mant += ".0";
  if (!exp.empty() && exp[1] != '+' && exp[1] != '-') exp.insert(1, "+");
  return mant + exp;
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  static constexpr std::string_view core = "tag:yaml.org,2002:";
  if (tag.starts_with(core)) {
    out << YAML::SecondaryTag(tag.substr(core.size()));
  } else if (tag.starts_with("!") && tag.find('!', 1) == std::string::npos) {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

void emit(YAML::Emitter& out, const YamlValue& v) {
  switch (v.own_kind()) {
    case Kind::kTagged:
      emit_tag(out, v.tag());
      emit(out, v.untagged());
      return;
    case Kind::kNull:
      out << YAML::Null;
      return;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
      out << v.text();
      return;
    case Kind::kString:
      if (needs_escapes(v.text())) {
        out << YAML::DoubleQuoted << YAML::EscapeNonAscii;
      } else if (starts_with_document_marker(v.text()) || (!v.plain() && needs_quotes(v.text()))) {
        out << YAML::DoubleQuoted;
      }
      out << v.text();
      return;
    case Kind::kSeq:
      out << YAML::BeginSeq;
      for (const auto& i : v.items()) emit(out, i);
      out << YAML::EndSeq;
      return;
    case Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& e : v.entries()) {
        out << YAML::Key;
        // yaml-cpp marks a collection key with "? " only when the collection comes first;
        // after a tag it leaves the mark out and the text no longer parses.
        if (e.key.is_seq() || e.key.is_map() || long_key(e.key)) out << YAML::LongKey;
        emit(out, e.key);
        out << YAML::Value;
        emit(out, e.value);
      }
      out << YAML::EndMap;
      return;
  }
}

std::optional<int64_t> parse_int(std::string_view text) {
  std::string s = without_underscores(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  __int128 v = 0;
  auto push = [&](int base, int digit) {
    v = v * base + digit;
    return v <= (__int128(1) << 64);
  };
  if (s.find(':') != std::string::npos) {
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      int64_t part = 0;
      auto r = std::from_chars(s.data() + start, s.data() + end, part);
      if (r.ec != std::errc() || r.ptr != s.data() + end) return std::nullopt;
      v = v * 60 + part;
      if (v > (__int128(1) << 64)) return std::nullopt;
      start = end + 1;
    }
  } else {
    int base = 10;
    size_t i = 0;
    if (s.starts_with("0b")) base = 2, i = 2;
    else if (s.starts_with("0x")) base = 16, i = 2;
    else if (s.size() > 1 && s[0] == '0') base = 8, i = 1;
    if (i >= s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base || !push(base, d)) return std::nullopt;
    }
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return int64_t(v);
}

std::optional<double> parse_float(std::string_view text) {
  std::string s = without_underscores(text);
  std::string lower;
  for (char c : s) lower += char(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!lower.empty() && (lower[0] == '-' || lower[0] == '+')) {
    sign = lower[0] == '-' ? -1 : 1;
    lower.erase(0, 1);
  }
  if (lower == ".inf") return sign * HUGE_VAL;
  if (lower == ".nan") return std::nan("");
  if (lower.find(':') != std::string::npos) {
    double v = 0;
    size_t start = 0;
    while (true) {
      size_t end = lower.find(':', start);
      std::string part = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) {
        auto f = parse_float(part);
        if (!f) return std::nullopt;
        return sign * (v * 60 + *f);
      }
      auto i = parse_int(part.empty() ? "x" : part);
      if (!i) return std::nullopt;
      v = v * 60 + double(*i);
      start = end + 1;
    }
  }
  // from_chars wants a digit after the ".", and no locale can change its decimal point.
  size_t dot = lower.find('.');
  if (dot != std::string::npos && (dot + 1 == lower.size() || !std::isdigit(static_cast<unsigned char>(lower[dot + 1])))) {
    lower.insert(dot + 1, "0");
  }
  if (!lower.empty() && lower[0] == '.') lower.insert(0, "0");
  double d = 0;
  auto r = std::from_chars(lower.data(), lower.data() + lower.size(), d);
  if (r.ec != std::errc() || r.ptr != lower.data() + lower.size()) return std::nullopt;
  return sign * d;
}

}  // namespace

Kind resolve_plain_scalar(std::string_view text) {
  if (is_null_text(text)) return Kind::kNull;
  if (RE2::FullMatch(text, bool11())) return Kind::kBool;
  if (RE2::FullMatch(text, int11())) return Kind::kInt;
  if (RE2::FullMatch(text, float11())) return Kind::kFloat;
  return Kind::kString;
}

YamlValue YamlValue::boolean(bool b) { return scalar(Kind::kBool, b ? "true" : "false", true); }
YamlValue YamlValue::integer(int64_t v) { return scalar(Kind::kInt, std::to_string(v), true); }
YamlValue YamlValue::string(std::string s) { return scalar(Kind::kString, std::move(s), false); }
YamlValue YamlValue::null() { return {}; }
YamlValue YamlValue::sequence() { return sequence(std::vector<YamlValue>{}); }
YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = Kind::kSeq;
  v.items_ = std::move(items);
  return v;
}
YamlValue YamlValue::mapping() {
  YamlValue v;
  v.kind_ = Kind::kMap;
  return v;
}
YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
  YamlValue v;
  v.kind_ = Kind::kTagged;
  v.tag_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}
YamlValue YamlValue::scalar(Kind kind, std::string text, bool plain) {
  YamlValue v;
  v.kind_ = kind;
  v.text_ = std::move(text);
  v.plain_ = plain;
  return v;
}

const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->kind_ == Kind::kTagged && !v->items_.empty()) v = &v->items_[0];
  return *v;
}
YamlValue& YamlValue::untagged() {
  return const_cast<YamlValue&>(static_cast<const YamlValue*>(this)->untagged());
}

const YamlValue* YamlValue::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& e : entries()) {
    if (e.key.is_string() && e.key.text() == key) return &e.value;
  }
  return nullptr;
}
YamlValue* YamlValue::find(std::string_view key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

void YamlValue::insert(std::string_view key, YamlValue value) {
  if (YamlValue* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  entries().push_back(YamlEntry{YamlValue::string(std::string(key)), std::move(value)});
}

bool YamlValue::swap_remove(std::string_view key) {
  auto& es = entries();
  for (size_t i = 0; i < es.size(); ++i) {
    if (es[i].key.is_string() && es[i].key.text() == key) {
      if (i + 1 != es.size()) es[i] = std::move(es.back());
      es.pop_back();
      return true;
    }
  }
  return false;
}

std::optional<int64_t> YamlValue::as_int() const {
  if (kind() != Kind::kInt) return std::nullopt;
  return parse_int(text());
}
std::optional<double> YamlValue::as_float() const {
  if (kind() == Kind::kInt) {
    if (auto i = as_int()) return double(*i);
  }
  if (kind() != Kind::kFloat && kind() != Kind::kInt) return std::nullopt;
  return parse_float(text());
}
std::optional<bool> YamlValue::as_bool() const {
  if (kind() != Kind::kBool) return std::nullopt;
  char c = text().empty() ? 'f' : char(std::tolower(static_cast<unsigned char>(text()[0])));
  if (c == 'o') return text().size() == 2;  // on / off
  return c == 'y' || c == 't';
}

std::optional<nlohmann::json> YamlValue::to_json() const {
  const YamlValue& v = untagged();
  switch (v.kind_) {
    case Kind::kNull:
    case Kind::kTagged:
      return nlohmann::json();
    case Kind::kBool:
      return nlohmann::json(*v.as_bool());
    case Kind::kInt:
      if (auto i = v.as_int()) return nlohmann::json(*i);
      [[fallthrough]];
    case Kind::kFloat: {
      auto d = v.as_float();
      if (!d || !std::isfinite(*d)) return nlohmann::json();
      return nlohmann::json(*d);
    }
    case Kind::kString:
      return nlohmann::json(v.text_);
    case Kind::kSeq: {
      auto out = nlohmann::json::array();
      for (const auto& i : v.items_) {
        auto j = i.to_json();
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Kind::kMap: {
      auto out = nlohmann::json::object();
      for (const auto& e : v.entries_) {
        const YamlValue& k = e.key.untagged();
        std::string name;
        switch (k.kind_) {
          case Kind::kString:
          case Kind::kInt:
          case Kind::kFloat:
            name = k.text_;
            break;
          case Kind::kBool:
            name = *k.as_bool() ? "true" : "false";
            break;
          default:
            return std::nullopt;
        }
        auto j = e.value.to_json();
        if (!j) return std::nullopt;
        out[name] = std::move(*j);
      }
      return out;
    }
  }
  return std::nullopt;
}

bool YamlValue::operator==(const YamlValue& o) const {
  return kind_ == o.kind_ && text_ == o.text_ && tag_ == o.tag_ && items_ == o.items_ && entries_ == o.entries_;
}

YamlValue yaml_from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return YamlValue::boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return YamlValue::integer(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return YamlValue::scalar(YamlValue::Kind::kInt, std::to_string(value.get<uint64_t>()), true);
    case nlohmann::json::value_t::number_float:
      return YamlValue::scalar(YamlValue::Kind::kFloat, float_text(value.get<double>()), true);
    case nlohmann::json::value_t::string:
      return YamlValue::string(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<YamlValue> items;
      for (const auto& i : value) items.push_back(yaml_from_json(i));
      return YamlValue::sequence(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      YamlValue m = YamlValue::mapping();
      for (const auto& [k, v] : value.items()) m.entries().push_back({YamlValue::string(k), yaml_from_json(v)});
      return m;
    }
    default:
      return YamlValue::null();
  }
}

std::optional<YamlValue> parse_yaml(std::string_view text) {
  // Hermes decodes the file as UTF-8 before PyYAML sees it, so a stray byte anywhere makes
  // the file unreadable to it; taken in, such a byte could never be written back either.
  if (!is_valid_utf8(text)) throw std::runtime_error("config text is not valid UTF-8");
  check_characters(text);
  // A lone CR ends a line for PyYAML as CRLF does; yaml-cpp keeps it inside a plain
  // scalar, which then reads as another value (and writes back as one). Line ends are
  // made LF first, as YAML itself normalises them.
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lf += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      lf += '\n';
    }
  }
  std::istringstream in{std::move(lf)};
  Builder b;
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(b)) {
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  return std::move(b.root);
}

std::string emit_yaml(const YamlValue& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, value);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  std::string text = std::string(out.c_str(), out.size()) + "\n";
  // What is written must read back as what was meant; a text that would change a value
  // on its next read is refused instead of being saved.
  std::optional<YamlValue> back;
  try {
    back = parse_yaml(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("emitted text does not parse: ") + e.what());
  }
  if (!back || !(*back == value)) throw std::runtime_error("emitted text does not read back as the same value");
  return text;
}

}  // namespace tw::config_files
