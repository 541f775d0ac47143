// Compact JSON text writing shared by every writer of this room: members in the order
// the caller gives them, strings escaped as JSON requires and nothing else transformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"

namespace tw::session::detail {

// Appends `s` as a JSON string. Only '"', '\\' and control characters are escaped;
// other characters stay UTF-8. Bytes that are not valid UTF-8 become U+FFFD, so the
// output always parses.
inline void append_json_string(std::string& out, std::string_view s) { json::write_string(out, s); }

// Compact text of a parsed value; invalid UTF-8 inside it is replaced, never thrown.
std::string compact(const nlohmann::json& value);
void append_double(std::string& out, double value);  // null when not finite

// Writes one object member by member.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, k);
    out_ += ':';
    return out_;
  }
  void str(std::string_view k, std::string_view v) { append_json_string(key(k), v); }
  // Left out when absent.
  void opt_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  }
  // Written as null when absent.
  void null_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v); else key(k) += "null";
  }
  void raw(std::string_view k, std::string_view json_text) { key(k) += json_text; }
  void json(std::string_view k, const nlohmann::json& v) { key(k) += compact(v); }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void u64(std::string_view k, uint64_t v) { key(k) += std::to_string(v); }
  void i64(std::string_view k, int64_t v) { key(k) += std::to_string(v); }
  void opt_u64(std::string_view k, const std::optional<uint64_t>& v) { if (v) u64(k, *v); }
  void opt_i64(std::string_view k, const std::optional<int64_t>& v) { if (v) i64(k, *v); }
  void null_i64(std::string_view k, const std::optional<int64_t>& v) {
    if (v) i64(k, *v); else key(k) += "null";
  }
  void dbl(std::string_view k, double v) { append_double(key(k), v); }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Parses text that this room wrote itself (always valid JSON) into a value.
nlohmann::json value_of(const std::string& text);

}  // namespace tw::session::detail
