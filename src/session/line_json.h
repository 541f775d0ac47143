// Fast read-only access to transcript lines (simdjson DOM). Transcripts can be hundreds
// of megabytes, so lines are parsed one at a time into a reused parser instead of being
// turned into a tree of owned values.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/core/core.h"

namespace tw::session::detail {

using El = simdjson::dom::element;

class LineParser {
 public:
  // The line's value, valid until the next call; none when it is not one JSON value
  // (invalid UTF-8 included).
  std::optional<El> parse(std::string_view line);

 private:
  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

inline bool is_object(El e) { return e.type() == simdjson::dom::element_type::OBJECT; }
inline bool is_array(El e) { return e.type() == simdjson::dom::element_type::ARRAY; }
inline bool is_string(El e) { return e.type() == simdjson::dom::element_type::STRING; }

// The elements of a value the caller has checked with is_array().
inline simdjson::dom::array array_of(El e) {
  simdjson::dom::array a{};
  if (e.get(a) != simdjson::SUCCESS) std::abort();
  return a;
}

// obj[key] when obj is an object holding key.
inline std::optional<El> field(El obj, std::string_view key) {
  if (!is_object(obj)) return std::nullopt;
  El out;
  if (obj.get_object().at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}
inline std::optional<std::string_view> str_field(El obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v || !is_string(*v)) return std::nullopt;
  return v->get_string().value_unsafe();
}
inline bool true_field(El obj, std::string_view key) {
  auto v = field(obj, key);
  return v && v->type() == simdjson::dom::element_type::BOOL && v->get_bool().value_unsafe();
}
// The `message.content` of a transcript line.
inline std::optional<El> content_of(El line) {
  auto m = field(line, "message");
  if (!m) return std::nullopt;
  return field(*m, "content");
}
// Non-negative integer value (JSON integers only).
std::optional<uint64_t> as_u64(El e);
// The member as a count: a JSON integer that is not negative; 0 for anything else (a
// negative number, a fraction, a number written as text, a missing member, a value that
// is not an object).
inline uint64_t count_field(El obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v) return 0;
  switch (v->type()) {
    case simdjson::dom::element_type::INT64: {
      int64_t i = v->get_int64().value_unsafe();
      return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    case simdjson::dom::element_type::UINT64:
      return v->get_uint64().value_unsafe();
    default:
      return 0;
  }
}
std::string minify(El e);

}  // namespace tw::session::detail
