// Strict reader for the system's own JSON records (settings, stored configurations,
// command arguments). It refuses what a lenient reader would guess at: repeated keys,
// missing fields, wrong types and unknown enum names, each with one exact error text
// followed by " at line L column C" (the column of the last character read), so a
// stored value that fails can be diagnosed from the log line alone.
//
// Usage: parse once, then read the tree with typed readers.
//
//   struct Cfg { Model model; std::optional<std::string> provider_id; int64_t n = 0; };
//   constexpr std::string_view kModelNames[] = {"fable", "opus", "sonnet", "haiku"};
//
//   Cfg read_cfg(const tw::json::Node& v) {
//     Cfg c;
//     tw::json::Record("Cfg")
//         .required("model", [&](const auto& n) { c.model = Model(tw::json::as_variant(n, kModelNames)); })
//         .optional("provider_id", c.provider_id, tw::json::as_string)
//         .defaulted("n", c.n, tw::json::as_i64)
//         .read(v);  // an object, or an array of the fields in declaration order
//     return c;
//   }
//
//   Cfg c = tw::json::read_text(text, read_cfg);            // errors carry " at line L column C"
//   Cfg d = read_cfg(tw::json::from_value(nlohmann_value));  // errors carry no position
//
// Every reader throws tw::json::Error; nothing partial is ever returned to the caller.
// The lenient readers for what agents and servers send are the drivers' (agent_io::lenient).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>


namespace tw::json {

// A place in the source text. line 0 means "no place" (a value that did not come from
// text), and such errors print without the " at line" suffix.
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const Pos&) const = default;
};

class Error : public std::runtime_error {
 public:
  Error(std::string message, Pos pos);
  // The text without the position suffix.
  const std::string& message() const { return message_; }
  Pos pos() const { return pos_; }

 private:
  std::string message_;
  Pos pos_;
};

enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

struct Member;

// One parsed value with where it sat in the text. Non-negative integers are kUnsigned,
// negative ones kSigned; integers too large for 64 bits and numbers with a fraction or
// an exponent are kFloat. Objects keep every member in document order, repeats included,
// so that record readers can refuse a repeated key where it occurs.
struct Node {
  Kind kind = Kind::kNull;
  bool boolean = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<Node> items;
  std::vector<Member> members;
  Pos before;  // the last character read before the value began
  Pos start;   // the value's first character
  Pos end;     // the value's last character
};

struct Member {
  std::string key;
  Pos key_end;  // the closing quote of the key
  Pos colon;    // the last character read before the colon (white space after the key counts)
  Node value;
};

// Parses one whole JSON text; only white space may follow the value. Nesting deeper
// than 128 levels is refused.
Node parse(std::string_view text);
// The value at the start of `text` and, when something other than white space follows
// it, where that begins. Lets a record reader report its own failure before the
// trailing text, as a streaming reader would.
struct Parsed {
  Node root;
  std::optional<Pos> trailing;
};
Parsed parse_prefix(std::string_view text);

// Parses `text` and reads it with `read`; trailing text is refused after `read` succeeds.
template <class F>
auto read_text(std::string_view text, F read) -> decltype(read(std::declval<const Node&>())) {
  Parsed p = parse_prefix(text);
  if constexpr (std::is_void_v<decltype(read(p.root))>) {
    read(p.root);
    if (p.trailing) throw Error("trailing characters", *p.trailing);
  } else {
    auto out = read(p.root);
    if (p.trailing) throw Error("trailing characters", *p.trailing);
    return out;
  }
}

// Reads one whole JSON text from outside (a command frame) into nlohmann's tree. Nesting
// deeper than `max_depth` is refused as soon as the parser reaches it, so no deeper tree is
// ever built, copied or printed: "recursion limit exceeded". Other faults carry nlohmann's
// own text. Repeated keys keep the last value, as nlohmann's reader does.
nlohmann::json parse_bounded(std::string_view text, size_t max_depth);

// Converts an already parsed value (a command argument, for example). The result has no
// positions and repeated keys cannot occur in it.
Node from_value(const nlohmann::json& value);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map": how error texts describe a value that was found.
std::string describe(const Node& v);
// Shortest text that reads back as the same double, in the style the error texts use
// ("1.0", "1.5", "1e20", "1.5e-7").
std::string format_f64(double v);
// Appends `s` as a JSON string literal (quotes, backslash and control characters
// escaped; everything else, non-ASCII included, as it is). Bytes that are not valid UTF-8
// become U+FFFD, so the output always parses.
void write_string(std::string& out, std::string_view s);

// Error builders, for readers written outside this module.
[[noreturn]] void fail_invalid_type(const Node& v, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Node& v, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

// Typed readers. Each refuses every other JSON type with
// "invalid type: <found>, expected <what>".
std::string as_string(const Node& v);                 // expected "a string"
std::optional<std::string> as_opt_string(const Node& v);  // null gives none
bool as_bool(const Node& v);                          // expected "a boolean"
int64_t as_i64(const Node& v);                        // integers only; out of range is "invalid value"
uint64_t as_u64(const Node& v);
uint32_t as_u32(const Node& v);
double as_f64(const Node& v);                         // any number
// Enum by wire names: a string, or an object whose only member is a name with a null
// value. Returns the index of the name. An unknown name fails with
// "unknown variant `x`, expected one of `a`, `b`, ...".
size_t as_variant(const Node& v, std::span<const std::string_view> names);
// The same rule for a bare text (a stored column); the error has no position.
size_t variant_from_str(std::string_view s, std::span<const std::string_view> names);

// null gives none, anything else is read with `read`.
template <class F>
auto as_opt(const Node& v, F read) -> std::optional<decltype(read(v))> {
  if (v.kind == Kind::kNull) return std::nullopt;
  return read(v);
}

// A JSON array, each element read with `read`; expected "a sequence".
template <class F>
auto as_list(const Node& v, F read) -> std::vector<decltype(read(v))> {
  if (v.kind != Kind::kArray) fail_invalid_type(v, "a sequence");
  std::vector<decltype(read(v))> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(read(item));
  return out;
}

// A record read from an object (members in any order) or from an array of its fields in
// declaration order. Field readers run in document order, so the first failure in the
// text is the one reported; a repeated key fails before its value is read; missing
// required fields are reported after the whole object, first in declaration order.
class Record {
 public:
  using Reader = std::function<void(const Node&)>;

  // `name` appears in texts such as "invalid type: string \"x\", expected struct <name>".
  // With `deny_unknown`, a key no field knows fails with "unknown field `x`, expected ...";
  // without it such members are skipped.
  explicit Record(std::string name, bool deny_unknown = false);

  // Must be present: "missing field `key`" (in an array: "invalid length N, ...").
  Record& required(std::string_view key, Reader read);
  // May be missing from an object (the caller's value is left alone), but takes its place
  // in the array form and must be present there.
  Record& optional(std::string_view key, Reader read);
  // May be missing in both forms; the caller's value is left as the default.
  Record& defaulted(std::string_view key, Reader read);

  // Conveniences that assign the result of a typed reader.
  template <class T, class F>
  Record& required(std::string_view key, T& out, F read) {
    return required(key, [&out, read](const Node& v) { out = read(v); });
  }
  // `out` is a std::optional: null (or a missing key) gives none, else `read`.
  template <class T, class F>
  Record& optional(std::string_view key, std::optional<T>& out, F read) {
    return optional(key, [&out, read](const Node& v) {
      if (v.kind == Kind::kNull) out.reset(); else out = read(v);
    });
  }
  template <class T, class F>
  Record& defaulted(std::string_view key, T& out, F read) {
    return defaulted(key, [&out, read](const Node& v) { out = read(v); });
  }

  void read(const Node& v) const;

 private:
  enum class Missing { kError, kOptional, kDefault };
  struct Field {
    std::string key;
    Missing missing;
    Reader read;
  };
  void read_object(const Node& v) const;
  void read_array(const Node& v) const;

  std::string name_;
  bool deny_unknown_;
  std::vector<Field> fields_;
};

}  // namespace tw::json
