// Agent front matter on the ordered YAML tree: keys keep their places, a new key goes to
// the end, and a removed key's place is taken by the last key.
#include "agent_config/agents/frontmatter.h"

#include <stdexcept>

#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "base/text/text.h"

namespace tw::agents {

using config_files::YamlValue;

namespace {

std::string normalised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::optional<std::string> text_key(const YamlValue& map, std::string_view key) {
  const YamlValue* v = map.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(helpers::trim_unicode(v->text()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::vector<std::string>> tools_key(const YamlValue& map) {
  const YamlValue* v = map.find("tools");
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  auto add = [&out](std::string_view piece) {
    std::string t(helpers::trim_unicode(piece));
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (v->is_seq()) {
    for (const auto& item : v->items()) {
      if (item.is_string()) add(item.text());
    }
  } else if (v->is_string()) {
    std::string_view s = v->text();
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      add(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string trim_end(std::string_view s) {
  std::string_view t = helpers::trim_unicode(s);
  if (t.empty()) return {};
  return std::string(s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size()));
}

// The mapping to rewrite: the front matter's, or an empty one when there is none.
YamlValue mapping_of(const std::optional<std::string>& front) {
  if (!front) return YamlValue::mapping();
  std::optional<YamlValue> doc;
  try {
    doc = config_files::parse_yaml(*front);
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("解析 frontmatter 失败: ") + e.what());
  }
  if (!doc || doc->is_null()) return YamlValue::mapping();
  if (!doc->is_map()) throw AppError::invalid("frontmatter 不是 YAML 映射");
  return std::move(*doc);
}

std::string file_text(const YamlValue& map, std::string_view body) {
  std::string yaml;
  try {
    yaml = config_files::emit_yaml(map);
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("序列化 frontmatter 失败: ") + e.what());
  }
  if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
  return "---\n" + yaml + "---\n\n" + trim_end(body) + "\n";
}

}  // namespace

std::string_view agent_scope_name(AgentScope scope) {
  switch (scope) {
    case AgentScope::kUser: return "user";
    case AgentScope::kProject: return "project";
    case AgentScope::kPlugin: return "plugin";
  }
  return "user";
}

std::pair<std::optional<std::string>, std::string> split_agent_frontmatter(std::string_view raw) {
  std::string text = normalised(raw);
  if (!text.starts_with("---\n")) return {std::nullopt, text};
  size_t line = 4;
  while (line <= text.size()) {
    size_t nl = text.find('\n', line);
    std::string_view l = std::string_view(text).substr(line, nl == std::string::npos ? std::string::npos : nl - line);
    if (l == "---") {
      std::string front = text.substr(4, line - 4);
      std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
      return {std::move(front), std::move(body)};
    }
    if (nl == std::string::npos) break;
    line = nl + 1;
  }
  return {std::nullopt, text};
}

ParsedAgent parse_agent_markdown(std::string_view text) {
  auto [front, body] = split_agent_frontmatter(text);
  ParsedAgent p;
  p.system_prompt = std::string(helpers::trim_unicode(body));
  if (!front) return p;
  std::optional<YamlValue> doc;
  try {
    doc = config_files::parse_yaml(*front);
  } catch (const std::exception&) {
    return p;
  }
  if (!doc || !doc->is_map()) return p;
  p.name = text_key(*doc, "name");
  p.description = text_key(*doc, "description");
  p.model = text_key(*doc, "model");
  p.color = text_key(*doc, "color");
  p.mode = text_key(*doc, "mode");
  p.tools = tools_key(*doc);
  if (const YamlValue* d = doc->find("disable"); d && d->kind() == YamlValue::Kind::kBool) p.disable = d->as_bool();
  return p;
}

std::string write_agent_frontmatter(const std::optional<std::string>& existing, const AgentInput& in) {
  std::optional<std::string> front;
  if (existing) front = split_agent_frontmatter(*existing).first;
  YamlValue map = mapping_of(front);
  map.insert("name", YamlValue::string(in.name));
  map.insert("description", YamlValue::string(in.description));
  if (in.tools.empty()) {
    map.swap_remove("tools");
  } else {
    std::string joined;
    for (size_t i = 0; i < in.tools.size(); ++i) joined += (i ? ", " : "") + in.tools[i];
    map.insert("tools", YamlValue::string(joined));
  }
  if (in.model == "inherit") {
    map.swap_remove("model");
  } else {
    map.insert("model", YamlValue::string(in.model));
  }
  map.insert("color", YamlValue::string(in.color));
  return file_text(map, in.system_prompt);
}

std::string set_agent_disable_flag(std::string_view text, bool disable) {
  auto [front, body] = split_agent_frontmatter(text);
  YamlValue map = mapping_of(front);
  if (disable) {
    map.insert("disable", YamlValue::boolean(true));
  } else {
    map.swap_remove("disable");
  }
  // The blank line after the closing "---" is the layout's, not the body's: keeping it
  // would add one more with every switch.
  std::string_view kept = body;
  if (kept.starts_with('\n')) kept.remove_prefix(1);
  return file_text(map, kept);
}

std::pair<AgentScope, std::string> parse_agent_id(std::string_view id) {
  size_t bar = id.find('|');
  if (bar == std::string_view::npos) throw AppError::invalid("非法 agentId: " + std::string(id));
  std::string_view word = id.substr(0, bar);
  AgentScope scope;
  if (word == "user") scope = AgentScope::kUser;
  else if (word == "project") scope = AgentScope::kProject;
  else if (word == "plugin") scope = AgentScope::kPlugin;
  else throw AppError::invalid("非法作用域: " + std::string(word));
  return {scope, std::string(id.substr(bar + 1))};
}

void validate_agent_name(std::string_view name) {
  bool ok = name.size() >= 3 && name.size() <= 50;
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }
  if (!ok) throw AppError::invalid("名称只能包含字母、数字和连字符，长度 3–50");
}

}  // namespace tw::agents
