#include <array>

#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

using detail::split_lines;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kToolNames = {{
    {"read", "Read"},
    {"write", "Write"},
    {"edit", "Edit"},
    {"bash", "Bash"},
    {"grep", "Grep"},
    {"glob", "Glob"},
    {"list", "List"},
    {"task", "Task"},
    {"skill", "Skill"},
    {"webfetch", "WebFetch"},
    {"todowrite", "TodoWrite"},
}};

std::string_view unified_key(std::string_view tool, std::string_view key) {
  if (key == "filePath") return "file_path";
  if (key == "oldString") return "old_string";
  if (key == "newString") return "new_string";
  if (key == "replaceAll") return "replace_all";
  if (key == "name" && tool == "skill") return "skill";
  return key;
}

// "00012: text" → "00012\ttext"; none for any other form.
std::optional<std::string> tab_numbered_line(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || line.size() < digits + 2 || line[digits] != ':' || line[digits + 1] != ' ') return std::nullopt;
  std::string out(line.substr(0, digits));
  out.push_back('\t');
  out.append(line.substr(digits + 2));
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, Json> normalize_opencode_tool(std::string_view name, const Json& input) {
  std::string unified(name);
  for (const auto& [from, to] : kToolNames) {
    if (name == from) {
      unified = std::string(to);
      break;
    }
  }
  if (!input.is_object()) return {std::move(unified), input};
  // nlohmann objects iterate in key byte order, so a later key replaces an earlier one
  // that translates to the same name.
  Json out = Json::object();
  for (auto it = input.begin(); it != input.end(); ++it) out[std::string(unified_key(name, it.key()))] = it.value();
  return {std::move(unified), std::move(out)};
}

std::optional<std::string> extract_tagged_text(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a, b - a));
}

std::vector<std::string> opencode_listing_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(start);  // a final carriage return without a line feed stays
      start = text.size();
    } else {
      line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
    }
    std::string_view rest = detail::trim_start_unicode(line);
    bool summary = rest.substr(0, 8) == "(Showing" && line.find("entries") != std::string_view::npos;
    if (!summary) out.emplace_back(line);
  }
  return out;
}

std::string clean_opencode_read_output(std::string_view output) {
  auto type = extract_tagged_text(output, "type");
  if (!type) return std::string(output);
  if (*type == "file") {
    auto content = extract_tagged_text(output, "content");
    if (!content) return std::string(output);
    std::vector<std::string> kept;
    for (auto line : split_lines(*content)) {
      if (auto numbered = tab_numbered_line(line)) kept.push_back(std::move(*numbered));
    }
    return join(kept);
  }
  if (*type == "directory") {
    auto entries = extract_tagged_text(output, "entries");
    if (!entries) return std::string(output);
    return join(opencode_listing_lines(*entries));
  }
  return std::string(output);
}

std::string clean_opencode_skill_output(std::string_view output) {
  size_t open = output.find("<skill_content");
  if (open == std::string_view::npos) return std::string(output);
  size_t gt = output.find('>', open);
  if (gt == std::string_view::npos) return std::string(output);
  size_t close = output.find("</skill_content>", gt + 1);
  if (close == std::string_view::npos) return std::string(output);
  return std::string(detail::trim_unicode(output.substr(gt + 1, close - gt - 1)));
}

}  // namespace tw::opencode
