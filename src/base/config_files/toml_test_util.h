// Test helpers shared by the config_files tests: fixtures, a line diff, and a
// cross-check of documents against toml++.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/config_files/toml_doc.h"

namespace tw::config_files::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/base/config_files/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string to_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

// Lines only in `before` and lines only in `after`, by longest common subsequence; a
// line's text includes its line end, so a changed line end counts as a change.
struct LineDiff {
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

inline LineDiff diff_lines(const std::string& before, const std::string& after) {
  auto a = split_lines(before);
  auto b = split_lines(after);
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  LineDiff d;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      d.added.push_back(b[j++]);
    } else {
      d.removed.push_back(a[i++]);
    }
  }
  return d;
}

// A neutral form of TOML data that both parsers can be mapped to.
inline nlohmann::json canon(const toml::node& n) {
  using nlohmann::json;
  if (auto t = n.as_table()) {
    json o = json::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = canon(v);
    return o;
  }
  if (auto a = n.as_array()) {
    json arr = json::array();
    for (auto&& v : *a) arr.push_back(canon(v));
    return arr;
  }
  if (auto s = n.as_string()) return {{"str", s->get()}};
  if (auto i = n.as_integer()) return {{"int", i->get()}};
  if (auto f = n.as_floating_point()) {
    double d = f->get();
    if (std::isnan(d)) return {{"float", "nan"}};
    if (std::isinf(d)) return {{"float", d > 0 ? "inf" : "-inf"}};
    return {{"float", d}};
  }
  if (auto b = n.as_boolean()) return {{"bool", b->get()}};
  std::ostringstream os;
  if (auto d = n.as_date()) os << *d;
  if (auto t = n.as_time()) os << *t;
  if (auto dt = n.as_date_time()) os << *dt;
  return {{"datetime", os.str()}};
}

inline nlohmann::json canon(const TomlValue& v) {
  using nlohmann::json;
  switch (v.kind()) {
    case TomlValue::Kind::kString: return {{"str", *v.as_string()}};
    case TomlValue::Kind::kInteger: return {{"int", *v.as_integer()}};
    case TomlValue::Kind::kFloat: {
      double d = *v.as_float();
      if (std::isnan(d)) return {{"float", "nan"}};
      if (std::isinf(d)) return {{"float", d > 0 ? "inf" : "-inf"}};
      return {{"float", d}};
    }
    case TomlValue::Kind::kBoolean: return {{"bool", *v.as_boolean()}};
    case TomlValue::Kind::kDateTime: {
      toml::table t = toml::parse("x = " + *v.as_string());
      return canon(*t.get("x"));
    }
    case TomlValue::Kind::kArray:
    case TomlValue::Kind::kArrayOfTables: {
      json arr = json::array();
      for (const auto& e : v.elements()) arr.push_back(canon(e));
      return arr;
    }
    case TomlValue::Kind::kTable: {
      json o = json::object();
      for (const auto& [k, e] : v.entries()) o[k] = canon(e);
      return o;
    }
  }
  return nullptr;
}

// toml++'s reading of `text` in the neutral form; a parse failure is a test failure.
inline nlohmann::json tomlpp_canon(const std::string& text) {
  try {
    return canon(toml::parse(text));
  } catch (const toml::parse_error& e) {
    return {{"toml++ refused", std::string(e.description())}};
  }
}

}  // namespace tw::config_files::testing
