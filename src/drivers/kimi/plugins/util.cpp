#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "drivers/kimi/plugins/internal.h"

namespace tw::kimi::detail {

namespace {
template <class J>
J convert(const json::Node& v) {
  switch (v.kind) {
    case json::Kind::kNull: return J(nullptr);
    case json::Kind::kBool: return J(v.boolean);
    case json::Kind::kUnsigned: return J(v.u);
    case json::Kind::kSigned: return J(v.i);
    case json::Kind::kFloat: return J(v.f);
    case json::Kind::kString: return J(v.str);
    case json::Kind::kArray: {
      J out = J::array();
      for (const auto& item : v.items) out.push_back(convert<J>(item));
      return out;
    }
    case json::Kind::kObject: {
      J out = J::object();
      for (const auto& m : v.members) out[m.key] = convert<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}
}  // namespace

OrderedJson to_ordered(const json::Node& v) { return convert<OrderedJson>(v); }
Json to_json(const json::Node& v) { return convert<Json>(v); }

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw AppError::io("read " + path_text(p) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw AppError::io("read " + path_text(p) + ": " + std::strerror(errno));
  std::string text = std::move(ss).str();
  if (!is_valid_utf8(text)) throw AppError::io("read " + path_text(p) + ": stream did not contain valid UTF-8");
  return text;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

namespace {
// Length of the Unicode white space character that ends at (back) or starts at (front) the
// view's edge, 0 when there is none. A source pasted from a web page often carries a
// no-break or ideographic space.
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || n > s.size()) return 0;
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return is_space(c) ? n : 0;
}
size_t space_at_back(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return space_at_front(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}
}  // namespace

std::string trim(std::string_view s) {
  for (size_t n; (n = space_at_front(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = space_at_back(s)) > 0;) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace tw::kimi::detail
