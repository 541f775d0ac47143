// Display rules shared by the live mapping and the history conversion: tool names, tool
// inputs, result texts, the read tool's wrapper and injected context.
#include <array>

#include "base/json/limited.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"

namespace tw::dsh {

using namespace detail;

std::string normalize_dsh_tool_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames = {{
      {"read", "Read"},
      {"write", "Write"},
      {"edit", "Edit"},
      {"str_replace_editor", "Edit"},
      {"glob", "Glob"},
      {"grep", "Grep"},
  }};
  for (const auto& [from, to] : kNames) {
    if (name == from) return std::string(to);
  }
  return std::string(name);
}

Json parse_dsh_tool_input(const Json* arguments) {
  const std::string* s = str_ptr(arguments);
  std::string text = s ? *s : std::string();
  Json parsed = tw::json::parse_limited<Json>(text, false);
  if (parsed.is_discarded()) return Json{{"_raw", std::move(text)}};
  return parsed;
}

std::string dsh_content_text(const Json* content) {
  std::string out;
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& part : *content) {
    if (!str_equals(field(part, "type"), "text")) continue;
    if (const std::string* t = str_ptr(field(part, "text"))) out += *t;
  }
  return out;
}

std::string dsh_tool_result_text(const Json* message) {
  std::string out;
  const Json* content = array_ptr(field(message, "content"));
  if (content == nullptr) return out;
  for (const auto& part : *content) {
    const Json* type = field(part, "type");
    if (str_equals(type, "text")) {
      if (const std::string* t = str_ptr(field(part, "text"))) out += *t;
    } else if (str_equals(type, "tool-result")) {
      out += dsh_content_text(field(part, "content"));
    }
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string strip_dsh_read_wrapper(std::string_view text) {
  static constexpr std::string_view kOpen = "<path>";
  static constexpr std::string_view kHeader = "</path>\n<type>file</type>\n<content>\n";
  static constexpr std::string_view kTrailer = "\n</content>";
  if (text.substr(0, kOpen.size()) != kOpen) return std::string(text);
  size_t header = text.find(kHeader, kOpen.size());
  if (header == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(header + kHeader.size());
  if (rest.size() < kTrailer.size() || rest.substr(rest.size() - kTrailer.size()) != kTrailer) {
    return std::string(text);
  }
  std::string_view body = rest.substr(0, rest.size() - kTrailer.size());
  auto lines = split_lines(body);

  bool any_numbered = false;
  for (auto line : lines) {
    if (!line.empty() && is_digit(line.front())) any_numbered = true;
  }
  if (!any_numbered) return std::string(body);
  // Every non-empty line must be "digits: text" or a "(...)" note, or the body is not
  // the numbered listing and is shown as the tool gave it.
  for (auto line : lines) {
    if (line.empty() || line.front() == '(') continue;
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || !all_digits(line.substr(0, sep))) return std::string(body);
  }
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view line = lines[i];
    size_t sep = line.find(": ");
    if (sep != std::string_view::npos && all_digits(line.substr(0, sep))) {
      out += line.substr(0, sep);
      out += '\t';
      out += line.substr(sep + 2);
    } else {
      out += line;
    }
  }
  return out;
}

bool is_dsh_user_source(const Json& data) {
  const std::string* kind = str_ptr(field(field(data, "source"), "kind"));
  if (kind == nullptr) return true;
  return *kind == "user" || *kind == "user-rpc";
}

std::string dsh_context_label(const Json* source) {
  static constexpr std::string_view kDefault = "上下文注入";
  const std::string* kind = str_ptr(field(source, "kind"));
  if (kind == nullptr) return std::string(kDefault);
  if (*kind == "plugin") {
    const std::string* plugin = str_ptr(field(source, "plugin"));
    // The system prompt plugin's name says nothing to the user.
    if (plugin != nullptr && !plugin->empty() && plugin->find("system-prompt") == std::string::npos) return *plugin;
    return std::string(kDefault);
  }
  if (*kind == "skill-catalog") return "技能";
  if (*kind == "agent-instructions") return "工作区指令";
  return std::string(kDefault);
}

std::string dsh_context_source(const Json* source) {
  const std::string* plugin = str_ptr(field(source, "plugin"));
  if (plugin != nullptr && !plugin->empty()) return *plugin;
  return text_of(source, "kind");
}

std::vector<session::ContextItem> dsh_context_items(const Json* source) {
  std::vector<session::ContextItem> items;
  auto collect = [&](const Json& list, std::string_view text_key) {
    for (const auto& element : list) {
      const std::string* name = str_ptr(field(element, "name"));
      if (name != nullptr) items.push_back({*name, text_of(&element, text_key)});
    }
  };
  if (const Json* sections = array_ptr(field(source, "sections"))) {
    collect(*sections, "text");
  } else if (const Json* entries = array_ptr(field(source, "entries"))) {
    collect(*entries, "description");
  }
  return items;
}

}  // namespace tw::dsh
