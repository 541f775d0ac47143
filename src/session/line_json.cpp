// The reused-parser line reader every family's transcript scanner shares.
#include "session/line_json.h"

#include <algorithm>
#include <cstring>

namespace tw::session::detail {

std::optional<El> LineParser::parse(std::string_view line) {
  size_t need = line.size() + simdjson::SIMDJSON_PADDING;
  if (need > cap_) {
    cap_ = std::max(need, cap_ * 2);
    buf_ = std::make_unique<char[]>(cap_);
  }
  std::memcpy(buf_.get(), line.data(), line.size());
  std::memset(buf_.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  El out;
  if (parser_.parse(buf_.get(), line.size(), false).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

std::optional<uint64_t> as_u64(El e) {
  using T = simdjson::dom::element_type;
  if (e.type() == T::UINT64) return e.get_uint64().value_unsafe();
  if (e.type() == T::INT64) {
    int64_t v = e.get_int64().value_unsafe();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::string minify(El e) { return simdjson::minify(e); }

}  // namespace tw::session::detail
