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

}  // namespace tw::kimi::detail
