// Lenient readers over parsed values from outside (an agent's output, a server's replies):
// a member that is absent, or of another type than the one asked for, reads as absent, so
// nothing a peer sends can make a mapping throw. The strict reader of json.h is for the
// system's own records (base/json); these are for everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::agent_io::lenient {

using Json = nlohmann::json;

// The member `key` of an object; null when it is missing or `o` is not an object.
inline const Json* field(const Json* o, std::string_view key) {
  if (o == nullptr || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}
inline const Json* field(const Json& o, std::string_view key) { return field(&o, key); }
// The same as a reference, where a null value stands for a missing member.
inline const Json& member(const Json& o, std::string_view key) {
  static const Json kNull;
  const Json* v = field(o, key);
  return v ? *v : kNull;
}

inline const std::string* str_ptr(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}
// The member as a text; the empty text when it is not one.
inline std::string text_of(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? *s : std::string();
}
// The member as a text; none when it is not one.
inline std::optional<std::string> opt_text(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
inline bool str_equals(const Json* v, std::string_view want) {
  const std::string* s = str_ptr(v);
  return s != nullptr && *s == want;
}
// Only the JSON value true is true.
inline bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }
inline bool is_true(const Json* o, std::string_view key) { return is_true(field(o, key)); }
inline const Json* array_ptr(const Json* v) { return v != nullptr && v->is_array() ? v : nullptr; }

// A JSON integer that is not negative, however it was stored; none for anything else: a
// negative number, a number with a fraction (2.0 too) and a number written as text.
inline std::optional<uint64_t> count_value(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}
// The member as a count; 0 when it is not one.
inline uint64_t count_of(const Json* o, std::string_view key) { return count_value(field(o, key)).value_or(0); }
inline uint64_t count_of(const Json& o, std::string_view key) { return count_of(&o, key); }

}  // namespace tw::agent_io::lenient
