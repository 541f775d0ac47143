// Lenient readers over parsed dsh payloads: a member that is absent or of another type
// reads as absent, so no payload the server sends can make a mapping throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::dsh::detail {

using Json = nlohmann::json;

inline const Json* field(const Json* o, std::string_view key) {
  if (o == nullptr || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}
inline const Json* field(const Json& o, std::string_view key) { return field(&o, key); }

inline const std::string* str_ptr(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}
// The member as a text, else the empty text.
inline std::string text_of(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? *s : std::string();
}
inline std::optional<std::string> opt_text(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
inline bool str_equals(const Json* v, std::string_view want) {
  const std::string* s = str_ptr(v);
  return s != nullptr && *s == want;
}
inline bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }
inline const Json* array_ptr(const Json* v) { return v != nullptr && v->is_array() ? v : nullptr; }
// A non-negative JSON integer, else 0.
inline uint64_t count_of(const Json* o, std::string_view key) {
  const Json* v = field(o, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

}  // namespace tw::dsh::detail
