// The scanner reads a chunk only as far as it can prove what the JSON tree would make of
// it: anything it does not follow exactly (a number with a fraction, an escaped key, a
// repeated member, deep nesting, a lone surrogate) sends the chunk to the tree instead, so
// the scanner can only ever be slower, never different.
#include "drivers/codex/relay/convert/stream_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/core/core.h"

namespace tw::codex::relay {

namespace {

constexpr int kMaxDepth = 32;

// A string value as it stands in the payload, quotes left out.
struct Str {
  std::string_view raw;
  bool escaped = false;
};

// What a member held: absent, a string, or anything else (null, a number, …).
struct Slot {
  enum Kind { kAbsent, kString, kOther } kind = kAbsent;
  Str str;
  bool empty_string() const { return kind == kString && str.raw.empty(); }
};

struct Cursor {
  const char* p;
  const char* end;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    ws();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p < end && *p == c;
  }
};

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[size_t(b)] = b != '"' && b != '\\';
  return t;
}();

// Bytes the JSON writer leaves as they are.
constexpr auto kAsIs = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x100; ++b) t[size_t(b)] = b != '"' && b != '\\';
  return t;
}();

// A string at the cursor (on its opening quote). Escapes are checked as the parser checks
// them, surrogate pairs included; a raw control character refuses the chunk.
bool scan_string(Cursor& c, Str& out) {
  c.ws();
  if (c.p >= c.end || *c.p != '"') return false;
  const char* start = ++c.p;
  bool escaped = false;
  uint64_t high = 0;
  while (c.p < c.end) {
    // Plain bytes (not a quote, a backslash, a control character or above ASCII) are
    // passed over through a table; the rest are looked at one by one.
    while (c.p < c.end && kPlain[static_cast<unsigned char>(*c.p)]) ++c.p;
    if (c.p >= c.end) break;
    unsigned char ch = static_cast<unsigned char>(*c.p);
    high |= ch;
    if (ch == '"') {
      out.raw = std::string_view(start, size_t(c.p - start));
      out.escaped = escaped;
      ++c.p;
      return (high & 0x8080808080808080ull) == 0 || is_valid_utf8(out.raw);
    }
    if (ch < 0x20) return false;
    if (ch != '\\') {
      ++c.p;
      continue;
    }
    escaped = true;
    if (c.end - c.p < 2) return false;
    char e = c.p[1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      c.p += 2;
      continue;
    }
    if (e != 'u' || c.end - c.p < 6) return false;
    int u = hex4(c.p + 2);
    if (u < 0) return false;
    c.p += 6;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (c.end - c.p < 6 || c.p[0] != '\\' || c.p[1] != 'u') return false;
      int lo = hex4(c.p + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      c.p += 6;
    }
  }
  return false;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The text of a string the scanner accepted (its escapes are known to be well formed).
void decode(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t u = uint32_t(hex4(raw.data() + i + 1));
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t lo = uint32_t(hex4(raw.data() + i + 3));
          i += 6;
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, u);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
}

// A text as the JSON writer writes it (no ASCII escaping): quotes, backslashes and control
// characters escaped, everything else as it is. The text is valid UTF-8.
void put_escaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (kAsIs[ch]) continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
}

void put_number(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void put_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

// An integer without fraction or exponent and of at most 18 digits, so it is read as the
// tree reads it; anything else is left to the tree.
bool scan_integer(Cursor& c, int64_t* value) {
  c.ws();
  const char* s = c.p;
  bool neg = false;
  if (c.p < c.end && *c.p == '-') neg = true, ++c.p;
  const char* digits = c.p;
  while (c.p < c.end && *c.p >= '0' && *c.p <= '9') ++c.p;
  size_t n = size_t(c.p - digits);
  if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
  if (c.p < c.end && (*c.p == '.' || *c.p == 'e' || *c.p == 'E')) return false;
  if (value) {
    int64_t v = 0;
    std::from_chars(digits, c.p, v);
    *value = neg ? -v : v;
  }
  (void)s;
  return true;
}

bool scan_literal(Cursor& c, std::string_view word) {
  if (size_t(c.end - c.p) < word.size() || std::string_view(c.p, word.size()) != word) return false;
  c.p += word.size();
  return true;
}

bool skip_value(Cursor& c, int depth);

bool skip_object(Cursor& c, int depth) {
  if (depth > kMaxDepth || !c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    Str key;
    if (!scan_string(c, key) || !c.eat(':') || !skip_value(c, depth + 1)) return false;
    if (c.eat(',')) continue;
    return c.eat('}');
  }
}

bool skip_array(Cursor& c, int depth) {
  if (depth > kMaxDepth || !c.eat('[')) return false;
  if (c.eat(']')) return true;
  for (;;) {
    if (!skip_value(c, depth + 1)) return false;
    if (c.eat(',')) continue;
    return c.eat(']');
  }
}

bool skip_value(Cursor& c, int depth) {
  c.ws();
  if (c.p >= c.end) return false;
  switch (*c.p) {
    case '{': return skip_object(c, depth);
    case '[': return skip_array(c, depth);
    case '"': {
      Str s;
      return scan_string(c, s);
    }
    case 't': return scan_literal(c, "true");
    case 'f': return scan_literal(c, "false");
    case 'n': return scan_literal(c, "null");
    default: return scan_integer(c, nullptr);
  }
}

// A member's value into a slot: a string kept, anything else only checked.
bool scan_slot(Cursor& c, Slot& slot, int depth) {
  if (slot.kind != Slot::kAbsent) return false;  // repeated: the tree keeps the last one
  if (c.peek('"')) {
    slot.kind = Slot::kString;
    return scan_string(c, slot.str);
  }
  slot.kind = Slot::kOther;
  return skip_value(c, depth);
}

// Walks an object's members: `on_member(key, cursor)` reads the value of a member it
// knows and returns 1, 0 to have it skipped, -1 to give up.
template <class F>
bool scan_members(Cursor& c, int depth, F&& on_member) {
  if (depth > kMaxDepth || !c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    Str key;
    if (!scan_string(c, key) || key.escaped || !c.eat(':')) return false;
    int r = on_member(key.raw);
    if (r < 0) return false;
    if (r == 0 && !skip_value(c, depth + 1)) return false;
    if (c.eat(',')) continue;
    return c.eat('}');
  }
}

// One tool-call fragment that can only extend the arguments of a call already announced.
struct ToolFragment {
  bool present = false;
  bool has_index = false;
  int64_t index = 0;
  Slot id;
  bool has_function = false;
  bool function_object = false;
  Slot name;
  Slot arguments;
};

struct ChoiceScan {
  bool has_delta = false;
  bool delta_object = false;
  Slot content;
  Slot reasoning;
  bool has_tool_calls = false;
  int tool_count = 0;
  ToolFragment tool;
  Slot finish;
};

constexpr int kMaxChoices = 4;

bool scan_tool_element(Cursor& c, ToolFragment& t, int depth) {
  if (!c.peek('{')) return false;
  t.present = true;
  return scan_members(c, depth, [&](std::string_view key) -> int {
    if (key == "index") {
      if (t.has_index) return -1;
      t.has_index = true;
      c.ws();
      if (c.p < c.end && (*c.p == '-' || (*c.p >= '0' && *c.p <= '9')))
        return scan_integer(c, &t.index) ? 1 : -1;
      return 0;  // not a number: index 0
    }
    if (key == "id") return scan_slot(c, t.id, depth + 1) ? 1 : -1;
    if (key == "function") {
      if (t.has_function) return -1;
      t.has_function = true;
      if (!c.peek('{')) return 0;
      t.function_object = true;
      return scan_members(c, depth + 1, [&](std::string_view fk) -> int {
               if (fk == "name") return scan_slot(c, t.name, depth + 2) ? 1 : -1;
               if (fk == "arguments") return scan_slot(c, t.arguments, depth + 2) ? 1 : -1;
               return 0;
             })
                 ? 1
                 : -1;
    }
    return 0;
  });
}

bool scan_delta(Cursor& c, ChoiceScan& ch, int depth) {
  return scan_members(c, depth, [&](std::string_view key) -> int {
    if (key == "content") return scan_slot(c, ch.content, depth + 1) ? 1 : -1;
    if (key == "reasoning_content") return scan_slot(c, ch.reasoning, depth + 1) ? 1 : -1;
    if (key == "tool_calls") {
      if (ch.has_tool_calls) return -1;
      ch.has_tool_calls = true;
      if (!c.peek('[')) return 0;  // not an array: not read
      c.eat('[');
      if (c.eat(']')) return 1;
      for (;;) {
        if (++ch.tool_count > 1 || !scan_tool_element(c, ch.tool, depth + 2)) return -1;
        if (c.eat(',')) continue;
        return c.eat(']') ? 1 : -1;
      }
    }
    return 0;
  });
}

bool scan_choice(Cursor& c, ChoiceScan& ch, int depth) {
  if (!c.peek('{')) return skip_value(c, depth);  // not an object: nothing read
  return scan_members(c, depth, [&](std::string_view key) -> int {
    if (key == "delta") {
      if (ch.has_delta) return -1;
      ch.has_delta = true;
      if (!c.peek('{')) return 0;
      ch.delta_object = true;
      return scan_delta(c, ch, depth + 1) ? 1 : -1;
    }
    if (key == "finish_reason") return scan_slot(c, ch.finish, depth + 1) ? 1 : -1;
    return 0;
  });
}

bool non_empty(const Slot& s) {
  return s.kind == Slot::kString && !s.str.raw.empty();
}

}  // namespace

bool ChatStreamWriter::scan_chunk(std::string_view payload, std::string& out) {
  // Bytes above ASCII can only stand inside strings, where scan_string checks them.
  if (!s_.started) return false;
  Cursor c{payload.data(), payload.data() + payload.size()};
  ChoiceScan choices[kMaxChoices];
  int n_choices = 0;
  bool has_choices = false, has_usage = false;
  bool ok = scan_members(c, 0, [&](std::string_view key) -> int {
    if (key == "choices") {
      if (has_choices || !c.peek('[')) return -1;
      has_choices = true;
      c.eat('[');
      if (c.eat(']')) return 1;
      for (;;) {
        if (n_choices == kMaxChoices || !scan_choice(c, choices[n_choices++], 2)) return -1;
        if (c.eat(',')) continue;
        return c.eat(']') ? 1 : -1;
      }
    }
    if (key == "usage") {
      // Only a null usage changes nothing; a real one is merged by the tree.
      if (has_usage) return -1;
      has_usage = true;
      c.ws();
      return scan_literal(c, "null") ? 1 : -1;
    }
    return 0;
  });
  c.ws();
  if (!ok || c.p != c.end || !has_choices) return false;

  // Every step must only extend an open item: no item opens or closes in this chunk.
  for (int i = 0; i < n_choices; ++i) {
    const ChoiceScan& ch = choices[i];
    if (!ch.has_delta) continue;
    if (ch.delta_object) {
      if (non_empty(ch.reasoning) && !s_.reasoning_open) return false;
      if (non_empty(ch.content) && (s_.reasoning_open || !s_.message_open)) return false;
      if (ch.tool_count == 1) {
        const ToolFragment& t = ch.tool;
        if (s_.reasoning_open || s_.message_open) return false;
        if (non_empty(t.id) || non_empty(t.name)) return false;
        if ((t.id.kind == Slot::kString && t.id.str.escaped) ||
            (t.name.kind == Slot::kString && t.name.str.escaped))
          return false;
        auto it = s_.tool_calls.find(t.has_index ? t.index : 0);
        if (it == s_.tool_calls.end()) return false;
        const StreamToolCall& call = it->second;
        bool announces = !call.announced && !call.call_id.empty() && !call.name.empty() &&
                         (s_.tool_map.has_custom_tools || s_.tool_map.has_namespaced_functions);
        if (announces) return false;
      }
    }
    if (ch.finish.kind == Slot::kString && !ch.finish.str.raw.empty() &&
        (ch.finish.str.escaped || ch.finish.str.raw != "null"))
      return false;
  }

  for (int i = 0; i < n_choices; ++i) {
    const ChoiceScan& ch = choices[i];
    if (!ch.has_delta || !ch.delta_object) continue;
    if (non_empty(ch.reasoning)) {
      std::string_view r = ch.reasoning.str.raw;
      if (ch.reasoning.str.escaped) decode(r, text_), r = text_;
      s_.reasoning_text += r;
      out += "event: response.reasoning_summary_text.delta\ndata: {\"delta\":\"";
      put_escaped(out, r);
      out += "\",\"item_id\":\"";
      put_escaped(out, s_.reasoning_item_id);
      out += "\",\"output_index\":0,\"sequence_number\":";
      put_number(out, ++s_.sequence_counter);
      out += ",\"summary_index\":0,\"type\":\"response.reasoning_summary_text.delta\"}\n\n";
    }
    if (non_empty(ch.content)) {
      std::string_view t = ch.content.str.raw;
      if (ch.content.str.escaped) decode(t, text_), t = text_;
      s_.message_text += t;
      out += "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"";
      put_escaped(out, t);
      out += "\",\"item_id\":\"";
      put_escaped(out, s_.message_item_id);
      out += "\",\"logprobs\":[],\"output_index\":";
      put_number(out, int64_t(s_.reasoning_seen ? 1 : 0));
      out += ",\"sequence_number\":";
      put_number(out, ++s_.sequence_counter);
      out += ",\"type\":\"response.output_text.delta\"}\n\n";
    }
    if (ch.tool_count == 1 && ch.tool.function_object && non_empty(ch.tool.arguments)) {
      int64_t k = ch.tool.has_index ? ch.tool.index : 0;
      StreamToolCall& call = s_.tool_calls[k];
      std::string_view a = ch.tool.arguments.str.raw;
      if (ch.tool.arguments.str.escaped) decode(a, text_), a = text_;
      bool custom = s_.tool_map.custom_tools.count(call.name) != 0;
      call.arguments += a;
      if (!custom) {
        int64_t t = k + (s_.message_item_id.empty() ? 0 : 1) + (s_.reasoning_seen ? 1 : 0);
        out += "event: response.function_call_arguments.delta\ndata: {\"delta\":\"";
        put_escaped(out, a);
        out += "\",\"item_id\":\"fc_";
        put_escaped(out, call.call_id);
        out += "\",\"output_index\":";
        put_number(out, t);
        out += ",\"sequence_number\":";
        put_number(out, ++s_.sequence_counter);
        out += ",\"type\":\"response.function_call_arguments.delta\"}\n\n";
      }
    }
  }
  ++scanned_;
  return true;
}

void ChatStreamWriter::chunk(std::string_view payload, std::string& out) {
  if (scan_chunk(payload, out)) return;
  for (const std::string& e : chat_chunk_to_responses_events(s_, payload)) out += e;
}

namespace {

bool holds(const ChatStreamState& s, std::string_view marker) {
  auto in = [&](std::string_view t) { return t.find(marker) != std::string_view::npos; };
  if (in(s.reasoning_text) || in(s.response_id) || in(s.message_item_id) || in(s.reasoning_item_id)) return true;
  for (const auto& [k, c] : s.tool_calls) {
    if (in(c.call_id) || in(c.name) || in(c.arguments)) return true;
  }
  for (const auto& [name, tool] : s.tool_map.custom_tools) {
    if (in(name) || in(tool.codex_tool_name)) return true;
  }
  for (const auto& [name, origin] : s.tool_map.namespaced_functions) {
    if (in(name) || in(origin.ns) || in(origin.name)) return true;
  }
  return in(s.request_body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void ChatStreamWriter::finish(std::string& out) {
  // The closing events repeat the whole answer four times; a long one is written once
  // by the escaper here and set into the tree's output where a marker stood for it. The
  // marker is random and refused when any other text of the stream holds it, so the bytes
  // are the tree's.
  constexpr size_t kLongText = 64 * 1024;
  if (s_.message_text.size() < kLongText) {
    for (const std::string& e : finish_responses_stream(s_)) out += e;
    return;
  }
  std::random_device rd;
  char hex[33];
  for (int i = 0; i < 4; ++i) std::snprintf(hex + 8 * i, 9, "%08x", unsigned(rd()));
  const std::string marker = std::string("\x01tw") + hex + "\x01";
  const std::string written = std::string("\\u0001tw") + hex + "\\u0001";
  // The random part is never escaped: no other text may hold it in any form.
  if (holds(s_, std::string("tw") + hex)) {
    for (const std::string& e : finish_responses_stream(s_)) out += e;
    return;
  }
  std::string text = std::move(s_.message_text);
  s_.message_text = marker;
  std::vector<std::string> events = finish_responses_stream(s_);
  s_.message_text = std::move(text);
  text_.clear();
  put_escaped(text_, s_.message_text);
  for (const std::string& e : events) {
    size_t from = 0;
    for (size_t at; (at = e.find(written, from)) != std::string::npos; from = at + written.size()) {
      out.append(e, from, at - from);
      out += text_;
    }
    out.append(e, from, std::string::npos);
  }
}

}  // namespace tw::codex::relay
