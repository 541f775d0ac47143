// Kimi Code's session files, read only: the session folder of a session id, the usage of
// the last turn (read from the end of the main wire log) and a session's whole history.
#include "base/json/limited.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  return ::tw::read_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A session id becomes a folder name below the Kimi home: only a plain name may.
bool usable_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> read_kimi_session_index(std::string_view session_id) {
  fs::path home;
  try {
    home = kimi::kimi_code_home();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto text = read_text(home / "session_index.jsonl")) {
    auto lines = split_lines(*text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto v = tw::json::parse_limited<nlohmann::json>(*it, false);
      if (v.is_discarded() || !v.is_object()) continue;
      auto id = v.find("sessionId");
      auto dir = v.find("sessionDir");
      if (id == v.end() || !id->is_string() || id->get_ref<const std::string&>() != session_id) continue;
      if (dir == v.end() || !dir->is_string()) continue;
      fs::path folder = dir->get<std::string>();
      if (is_dir(folder)) return folder;
    }
  }
  if (!usable_folder_name(session_id)) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / std::string(session_id);
    if (is_dir(candidate)) return candidate;
  }
  return std::nullopt;
}

std::map<std::string, std::string> kimi_subagent_parents(const std::vector<session::KimiWireEntry>& entries) {
  std::map<std::string, std::string> names;  // tool call id -> tool name
  std::map<std::string, std::string> parents;
  for (const auto& entry : entries) {
    if (auto* call = std::get_if<session::kimi::ToolCall>(&entry)) {
      names[call->tool_call_id] = call->name;
      continue;
    }
    auto* result = std::get_if<session::kimi::ToolResult>(&entry);
    if (!result) continue;
    auto name = names.find(result->tool_call_id);
    if (name == names.end() || name->second != "Agent") continue;
    for (std::string_view line : split_lines(result->output)) {
      line = helpers::trim_ascii(line);
      if (line.size() <= 8 || line.substr(0, 9) != "agent_id:") continue;
      std::string_view id = helpers::trim_ascii(line.substr(9));
      while (!id.empty() && id.front() == '"') id.remove_prefix(1);
      while (!id.empty() && id.back() == '"') id.remove_suffix(1);
      if (id.empty()) continue;
      parents[std::string(id)] = result->tool_call_id;
      break;
    }
  }
  return parents;
}

std::vector<session::HistoryEntry> load_kimi_history(std::string_view session_id) {
  auto folder = read_kimi_session_index(session_id);
  if (!folder) return {};
  const fs::path agents = *folder / "agents";
  auto main_entries = session::parse_kimi_wire_history(agents / "main" / "wire.jsonl");
  auto history = session::kimi_entries_to_history(main_entries, std::nullopt);
  auto parents = kimi_subagent_parents(main_entries);
  std::error_code ec;
  for (fs::directory_iterator it(agents, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "main" || !is_dir(it->path())) continue;
    std::optional<std::string> parent;
    if (auto p = parents.find(name); p != parents.end()) parent = p->second;
    auto sub = session::kimi_entries_to_history(session::parse_kimi_wire_history(it->path() / "wire.jsonl"), parent);
    history.insert(history.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  return history;
}

}  // namespace tw::kimi
