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
#include "base/core/utf8.h"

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
        append_utf8(out, u);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
}

// True when a byte of the word is a control character, a quote or a backslash (the bit
// tricks are exact for "any byte": a false bit only ever stands above a true one).
bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// A text as the JSON writer writes it (no ASCII escaping): quotes, backslashes and control
// characters escaped, everything else as it is. The text is valid UTF-8.
void put_escaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Long texts hold few bytes to escape: pass over them eight at a time.
    for (uint64_t w; s.size() - i >= 8; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (word_needs_escape(w)) break;
    }
    if (i >= s.size()) break;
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
    if (non_empty(ch.reasoning)) reasoning_delta(ch.reasoning.str.raw, ch.reasoning.str.escaped, out);
    if (non_empty(ch.content)) text_delta(ch.content.str.raw, ch.content.str.escaped, out);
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

  // A chunk whose one act was a text or a reasoning fragment is the frame for the next.
  frame_kind_ = 0;
  if (n_choices == 1 && choices[0].delta_object && !choices[0].has_tool_calls) {
    const ChoiceScan& ch = choices[0];
    const Slot* only = nullptr;
    if (non_empty(ch.content) && ch.reasoning.kind == Slot::kAbsent) only = &ch.content, frame_kind_ = 1;
    if (non_empty(ch.reasoning) && ch.content.kind == Slot::kAbsent) only = &ch.reasoning, frame_kind_ = 2;
    if (only) {
      const char* from = only->str.raw.data();
      const char* to = from + only->str.raw.size();
      frame_head_.assign(payload.data(), size_t(from - payload.data()));
      frame_tail_.assign(to, size_t(payload.data() + payload.size() - to));
    }
  }
  return true;
}

// The bytes outside the string are those of a chunk the scanner read in this same state,
// and the scan is a pass from left to right: it reads them as it read them then, and
// only the string (checked here as the scanner checks it) can differ.
bool ChatStreamWriter::reuse_frame(std::string_view payload, std::string& out) {
  const size_t h = frame_head_.size(), t = frame_tail_.size();
  if (frame_kind_ == 0 || payload.size() < h + t) return false;
  if (std::memcmp(payload.data(), frame_head_.data(), h) != 0 ||
      std::memcmp(payload.data() + payload.size() - t, frame_tail_.data(), t) != 0)
    return false;
  Cursor c{payload.data() + h - 1, payload.data() + payload.size() - t + 1};
  Str str;
  if (!scan_string(c, str) || c.p != c.end) return false;
  if (!str.raw.empty()) {
    if (frame_kind_ == 1) text_delta(str.raw, str.escaped, out);
    else reasoning_delta(str.raw, str.escaped, out);
  }
  ++scanned_;
  ++framed_;
  return true;
}

size_t ChatStreamWriter::frame_lines(std::string_view bytes, size_t max_line, std::string& out) {
  if (frame_kind_ == 0) return 0;
  const size_t h = frame_head_.size(), t = frame_tail_.size();
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* at = begin;
  for (;;) {
    // The reader's line is "data:", what the payload's trim takes off, and the payload.
    // Only the lead every provider writes, none or one space, is read here; the frame's
    // head starts where a trim stops, so any other lead fails to match it.
    if (end - at < 5 || std::memcmp(at, "data:", 5) != 0) break;
    const char* p = at + 5;
    if (p < end && *p == ' ') ++p;
    if (size_t(end - p) < h + t || std::memcmp(p, frame_head_.data(), h) != 0) break;
    // The string ends at its first unescaped quote, or at the line's end, where a raw
    // control character refuses it: the scan never leaves the line.
    Cursor c{p + h - 1, end};
    Str str;
    if (!scan_string(c, str)) break;
    const char* tail = c.p - 1;
    if (size_t(end - tail) < t + 1 || std::memcmp(tail, frame_tail_.data(), t) != 0 || tail[t] != '\n') break;
    const char* feed = tail + t;
    if (size_t(feed - at) > max_line) break;
    if (!str.raw.empty()) {
      if (frame_kind_ == 1) text_delta(str.raw, str.escaped, out);
      else reasoning_delta(str.raw, str.escaped, out);
    }
    ++scanned_;
    ++framed_;
    at = feed + 1;
    while (at < end && *at == '\n') ++at;
  }
  return size_t(at - begin);
}

namespace {

// Events up to this size are put together on the stack and appended at once: a long
// answer's deltas are all of this kind, and one append costs less than five.
constexpr size_t kEventOnStack = 512;

}  // namespace

// The number's digits, from those of the number before when it is the next one (a carry
// through the nines at most), else written anew.
std::string_view ChatStreamWriter::SequenceText::of(uint64_t n) {
  if (n == value + 1 && size > 0) {
    size_t i = size;
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i > 0) {
      ++digits[i - 1];
    } else {
      std::memmove(digits + 1, digits, size);
      digits[0] = '1';
      ++size;
    }
  } else {
    size = size_t(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  }
  value = n;
  return {digits, size};
}

namespace {

// `n` bytes (at most 128) copied in blocks of fixed size, the last one overlapping the one
// before: a fragment of a few bytes and an item's members of a few dozen cost a call of
// memcpy each otherwise, as much as the rest of the event.
inline void copy_short(char* to, const char* from, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// One delta event: its fixed head, the fragment, the open item's members up to the sequence
// number, the number and the fixed end. A fragment that held no escape has no byte the writer
// would escape (the scanner refuses raw control characters), so it goes as it came.
template <size_t kHeadSize, size_t kEndSize>
void put_delta(std::string& out, const char (&head)[kHeadSize], std::string_view fragment, bool escaped,
               std::string_view mid, std::string_view sequence, const char (&end)[kEndSize]) {
  constexpr size_t kFixed = kHeadSize - 1 + kEndSize - 1;
  const char* const number = sequence.data();
  const size_t digits = sequence.size();
  const size_t n = kFixed + fragment.size() + mid.size() + digits;
  if (!escaped && n <= kEventOnStack && fragment.size() <= 128 && mid.size() <= 128) {
    char event[kEventOnStack];
    char* p = event;
    std::memcpy(p, head, kHeadSize - 1), p += kHeadSize - 1;
    copy_short(p, fragment.data(), fragment.size()), p += fragment.size();
    copy_short(p, mid.data(), mid.size()), p += mid.size();
    copy_short(p, number, digits), p += digits;
    std::memcpy(p, end, kEndSize - 1);
    out.append(event, n);
    return;
  }
  out.append(head, kHeadSize - 1);
  if (escaped) put_escaped(out, fragment);
  else out += fragment;
  out += mid;
  out.append(number, digits);
  out.append(end, kEndSize - 1);
}

}  // namespace

void ChatStreamWriter::text_delta(std::string_view t, bool escaped, std::string& out) {
  if (escaped) decode(t, text_), t = text_;
  s_.message_text += t;
  if (text_mid_.empty()) {
    text_mid_ = "\",\"item_id\":\"";
    put_escaped(text_mid_, s_.message_item_id);
    text_mid_ += "\",\"logprobs\":[],\"output_index\":";
    put_number(text_mid_, int64_t(s_.reasoning_seen ? 1 : 0));
    text_mid_ += ",\"sequence_number\":";
  }
  static constexpr char kHead[] = "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"";
  static constexpr char kEnd[] = ",\"type\":\"response.output_text.delta\"}\n\n";
  put_delta(out, kHead, t, escaped, text_mid_, sequence_text_.of(++s_.sequence_counter), kEnd);
}

void ChatStreamWriter::reasoning_delta(std::string_view r, bool escaped, std::string& out) {
  if (escaped) decode(r, text_), r = text_;
  s_.reasoning_text += r;
  if (reasoning_mid_.empty()) {
    reasoning_mid_ = "\",\"item_id\":\"";
    put_escaped(reasoning_mid_, s_.reasoning_item_id);
    reasoning_mid_ += "\",\"output_index\":0,\"sequence_number\":";
  }
  static constexpr char kHead[] = "event: response.reasoning_summary_text.delta\ndata: {\"delta\":\"";
  static constexpr char kEnd[] =
      ",\"summary_index\":0,\"type\":\"response.reasoning_summary_text.delta\"}\n\n";
  put_delta(out, kHead, r, escaped, reasoning_mid_, sequence_text_.of(++s_.sequence_counter), kEnd);
}

void ChatStreamWriter::forget_frame() {
  frame_kind_ = 0;
  text_mid_.clear();
  reasoning_mid_.clear();
}

namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The texts of a stream that never change once it runs: the request and the tool names.
bool fixed_texts_hold(const ChatStreamState& s, std::string_view part) {
  for (const auto& [name, tool] : s.tool_map.custom_tools) {
    if (has(name, part) || has(tool.codex_tool_name, part)) return true;
  }
  for (const auto& [name, origin] : s.tool_map.namespaced_functions) {
    if (has(name, part) || has(origin.ns, part) || has(origin.name, part)) return true;
  }
  return has(s.request_body.dump(-1, ' ', false, Json::error_handler_t::replace), part);
}

// The texts a chunk can change, but those a marker stands for.
bool texts_hold(const ChatStreamState& s, std::string_view part, bool message_marked, bool reasoning_marked) {
  if ((!message_marked && has(s.message_text, part)) || (!reasoning_marked && has(s.reasoning_text, part)))
    return true;
  if (has(s.response_id, part) || has(s.message_item_id, part) || has(s.reasoning_item_id, part)) return true;
  for (const auto& [k, c] : s.tool_calls) {
    if (has(c.call_id, part) || has(c.name, part) || has(c.arguments, part)) return true;
  }
  return false;
}

// The saved text back in place of its marker, with what the tree added after the marker;
// a text the tree started anew keeps its new value.
void put_back(std::string& now, std::string& saved, const std::string& marker) {
  if (!now.starts_with(marker)) return;
  saved.append(now, marker.size(), std::string::npos);
  now = std::move(saved);
}

}  // namespace

// The closing events repeat a text four times; a long one is written once by the escaper
// here and set into the tree's output where a marker stood for it. The marker is random
// and refused when any other text of the stream holds it, so the bytes are the tree's.
// A chunk the tree reads can also add to a marked text (a last fragment together with the
// finish reason): the tree writes the marker and then the fragment, escaped on its own,
// which is what escaping the whole text gives.
template <class F>
void ChatStreamWriter::around_long_texts(bool reasoning_too, std::string_view payload, F&& convert,
                                         std::string& out) {
  constexpr size_t kLongText = 64 * 1024;
  const bool message = s_.message_text.size() >= kLongText;
  const bool reasoning = reasoning_too && s_.reasoning_text.size() >= kLongText;
  std::vector<std::string> events;
  if ((message || reasoning) && marker_hex_.empty()) {
    std::random_device rd;
    char hex[33];
    for (int i = 0; i < 4; ++i) std::snprintf(hex + 8 * i, 9, "%08x", unsigned(rd()));
    // The random part is never escaped: no other text may hold it in any form.
    marker_hex_ = fixed_texts_hold(s_, std::string("tw") + hex) ? "-" : hex;
  }
  const std::string part = "tw" + marker_hex_;
  if ((!message && !reasoning) || marker_hex_ == "-" || has(payload, part) ||
      texts_hold(s_, part, message, reasoning)) {
    convert(events);
    for (const std::string& e : events) out += e;
    return;
  }
  const std::string message_marker = "\x01" + part + "m\x01", reasoning_marker = "\x01" + part + "r\x01";
  std::string message_text, reasoning_text, reasoning_written;
  if (message) {
    if (escaped_upto_ > s_.message_text.size()) escaped_message_.clear(), escaped_upto_ = 0;
    put_escaped(escaped_message_, std::string_view(s_.message_text).substr(escaped_upto_));
    escaped_upto_ = s_.message_text.size();
    message_text = std::move(s_.message_text);
    s_.message_text = message_marker;
  }
  const std::string& message_written = escaped_message_;
  if (reasoning) {
    put_escaped(reasoning_written, s_.reasoning_text);
    reasoning_text = std::move(s_.reasoning_text);
    s_.reasoning_text = reasoning_marker;
  }
  try {
    convert(events);
  } catch (...) {
    if (message) put_back(s_.message_text, message_text, message_marker);
    if (reasoning) put_back(s_.reasoning_text, reasoning_text, reasoning_marker);
    escaped_message_.clear(), escaped_upto_ = 0;
    throw;
  }
  // A text the tree started anew is escaped afresh next time.
  if (message && !s_.message_text.starts_with(message_marker)) escaped_upto_ = s_.message_text.size() + 1;
  if (message) put_back(s_.message_text, message_text, message_marker);
  if (reasoning) put_back(s_.reasoning_text, reasoning_text, reasoning_marker);
  const std::string written = "\\u0001" + part;
  for (const std::string& e : events) {
    size_t from = 0;
    for (size_t at; (at = e.find(written, from)) != std::string::npos;) {
      const size_t after = at + written.size();
      const std::string_view rest = std::string_view(e).substr(after);
      const std::string* text = nullptr;
      if (message && rest.starts_with("m\\u0001")) text = &message_written;
      if (reasoning && rest.starts_with("r\\u0001")) text = &reasoning_written;
      if (!text) {
        out.append(e, from, after - from);
        from = after;
        continue;
      }
      out.append(e, from, at - from);
      out += *text;
      from = after + 7;
    }
    out.append(e, from, std::string::npos);
  }
}

void ChatStreamWriter::chunk(std::string_view payload, std::string& out) {
  if (reuse_frame(payload, out) || scan_chunk(payload, out)) return;
  // Only the tree opens and closes items, which is what the frame and the middles of the
  // events depend on.
  forget_frame();
  around_long_texts(
      true, payload,
      [&](std::vector<std::string>& events) { events = chat_chunk_to_responses_events(s_, payload); }, out);
}

void ChatStreamWriter::finish(std::string& out) {
  forget_frame();
  // The usage counts the reasoning's bytes: only the message's text is marked here.
  around_long_texts(
      false, {}, [&](std::vector<std::string>& events) { events = finish_responses_stream(s_); }, out);
}

}  // namespace tw::codex::relay
