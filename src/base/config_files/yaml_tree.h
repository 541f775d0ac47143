// The value tree Hermes's config.yaml is held in while it is edited: mappings keep their
// entry order, scalars keep the text they were written with, tags wrap the value they tag.
// Hermes reads the file with PyYAML (YAML 1.1), so plain scalars are typed as PyYAML types
// them, and whatever this tree writes reads back in PyYAML as the same values and types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::config_files {

struct YamlEntry;

class YamlValue {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kSeq, kMap, kTagged };

  YamlValue() = default;  // null
  static YamlValue null();
  static YamlValue boolean(bool b);
  static YamlValue integer(int64_t v);
  static YamlValue string(std::string s);
  // Defined out of the class (no default argument either): clang needs YamlEntry
  // complete wherever a YamlValue is made or destroyed.
  static YamlValue sequence();
  static YamlValue sequence(std::vector<YamlValue> items);
  static YamlValue mapping();
  static YamlValue tagged(std::string tag, YamlValue inner);
  // A scalar as a document spelled it: `plain` is true for an unquoted, untagged scalar,
  // whose text is written back unquoted so it keeps its meaning for every reader.
  static YamlValue scalar(Kind kind, std::string text, bool plain);

  // The kind of this node itself (kTagged for a tagged value).
  Kind own_kind() const { return kind_; }
  // The kind once tags are looked through: a tagged value counts as the value it wraps.
  Kind kind() const { return untagged().kind_; }
  const YamlValue& untagged() const;
  YamlValue& untagged();
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_seq() const { return kind() == Kind::kSeq; }
  bool is_string() const { return kind() == Kind::kString; }

  // Scalars: the text as written (the string itself for strings; empty for null).
  const std::string& text() const { return untagged().text_; }
  bool plain() const { return plain_; }
  // Tagged values: the tag as resolved by the parser ("!env", "tag:yaml.org,2002:str").
  const std::string& tag() const { return tag_; }

  // Sequences (and, for a tagged value, the one wrapped value).
  std::vector<YamlValue>& items() { return untagged().items_; }
  const std::vector<YamlValue>& items() const { return untagged().items_; }

  // Mappings. Keys are looked up as YAML strings: only a key of string kind matches.
  std::vector<YamlEntry>& entries() { return untagged().entries_; }
  const std::vector<YamlEntry>& entries() const { return untagged().entries_; }
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);
  // An existing key keeps its position and takes the value; a new key is appended.
  void insert(std::string_view key, YamlValue value);
  // Removes the key when present by moving the last entry into its place (the order the
  // files have always been rewritten in). True when something was removed.
  bool swap_remove(std::string_view key);

  // The JSON form; nothing when some part has none (a key that is a collection or null).
  std::optional<nlohmann::json> to_json() const;
  // Integer, float and bool values as PyYAML reads them (0755 is 493, 1:30 is 90).
  std::optional<int64_t> as_int() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;

  // Same kinds, texts, tags and children; the quoting a scalar was written with is ignored.
  bool operator==(const YamlValue& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool plain_ = false;
  std::string text_;
  std::string tag_;
  std::vector<YamlValue> items_;  // sequence items, or the value a tag wraps
  std::vector<YamlEntry> entries_;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlEntry& o) const = default;
};

// Converts a JSON value: objects become mappings in the JSON object's key order, numbers
// keep integer or float type (floats spelled so PyYAML reads a float).
YamlValue yaml_from_json(const nlohmann::json& value);

// Parses one YAML document. Aliases are expanded (with a cap on the resulting size);
// duplicate keys, recursive aliases, more than one document, nesting past
// kMaxYamlDepth, text that is not UTF-8, characters PyYAML refuses (control characters
// other than tab and line ends, DEL, C1 controls but NEL) and the Unicode noncharacters
// are refused. A text without any document gives nothing. Throws
// std::runtime_error carrying the parser's message.
inline constexpr int kMaxYamlDepth = 256;
std::optional<YamlValue> parse_yaml(std::string_view text);

// Block-style YAML text of the value. Strings that YAML 1.1 or 1.2 would read as another
// type are quoted. Throws std::runtime_error with the emitter's message.
std::string emit_yaml(const YamlValue& value);

// How PyYAML types a plain scalar (kString for anything that is not null, bool, int or
// float; timestamps included).
YamlValue::Kind resolve_plain_scalar(std::string_view text);

}  // namespace tw::config_files
