// An agent file's front matter: splitting it from the body, reading the keys the listings
// show, and writing a definition back with every other key kept in place. Text with CR LF
// line ends is read as LF; everything written uses LF only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::agents {

// The definition the window sends for a create or an update.
struct AgentInput {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> tools;  // empty: no `tools` key
  std::string model;               // "inherit": no `model` key
  std::string color;               // written as given, also when empty
};

// What a file says. Absent keys are none; the system prompt is the trimmed body.
struct ParsedAgent {
  std::string system_prompt;
  std::optional<std::string> name, description, model, color, mode;
  std::optional<std::vector<std::string>> tools;
  std::optional<bool> disable;
  bool operator==(const ParsedAgent&) const = default;
};

enum class AgentScope { kUser, kProject, kPlugin };
std::string_view agent_scope_name(AgentScope scope);

// (front matter, body) of the LF-normalised text: the front matter is what stands between
// an opening "---" line and the first later line that is exactly "---"; without both, none
// and the whole text is the body.
std::pair<std::optional<std::string>, std::string> split_agent_frontmatter(std::string_view text);

// Never fails: a front matter that is not YAML, or not a mapping, gives no keys.
ParsedAgent parse_agent_markdown(std::string_view text);

// The whole new file for the definition: the old front matter's mapping (when the file has
// one) with name, description, tools, model and color set (an existing key in place, a new
// one appended; a removed key's place taken by the last key), then the system prompt as
// the body. Invalid "解析 frontmatter 失败: {}", "frontmatter 不是 YAML 映射",
// "序列化 frontmatter 失败: {}".
std::string write_agent_frontmatter(const std::optional<std::string>& existing, const AgentInput& input);

// The file with `disable: true` set, or the key removed; the old body stays. Errors as
// write_agent_frontmatter's.
std::string set_agent_disable_flag(std::string_view text, bool disable);

// "user|…", "project|…" or "plugin|…" → the scope and the rest, unchanged. Invalid
// "非法 agentId: {id}" without a "|", "非法作用域: {word}" for another word.
std::pair<AgentScope, std::string> parse_agent_id(std::string_view id);

// 3 to 50 ASCII letters, digits or "-": else Invalid "名称只能包含字母、数字和连字符，长度 3–50".
void validate_agent_name(std::string_view name);

}  // namespace tw::agents
