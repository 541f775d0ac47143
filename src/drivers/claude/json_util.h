// Small readers over parsed JSON shared by this room's mappings. A missing key, or a value
// of another type, reads as absent; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::claude::detail {

using Json = nlohmann::json;

inline const Json* field(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
inline const Json* field(const Json* o, std::string_view key) { return o ? field(*o, key) : nullptr; }

inline const std::string* str_ptr(const Json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}
// "the text of K": the string, else the empty text.
inline std::string text_of(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? *s : std::string();
}
// "K if text".
inline std::optional<std::string> opt_text(const Json* o, std::string_view key) {
  const std::string* s = str_ptr(field(o, key));
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
inline bool is_true(const Json* o, std::string_view key) {
  const Json* v = field(o, key);
  return v && v->is_boolean() && v->get<bool>();
}
// A non-negative JSON integer, else nothing.
inline std::optional<uint64_t> count_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}
// "the count of K".
inline uint64_t count_of(const Json* o, std::string_view key) {
  return count_value(field(o, key)).value_or(0);
}
inline bool str_equals(const Json* v, std::string_view want) {
  const std::string* s = str_ptr(v);
  return s && *s == want;
}
inline std::string compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace tw::claude::detail
