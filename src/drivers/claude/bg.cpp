// Background tasks of a live process: classification, output paths, registration and the
// `bgtask/changed` payload. Registration runs under the registry lock; reports go out after.
#include <fstream>
#include <sstream>

#include "drivers/claude/claude.h"
#include "drivers/claude/json_util.h"

namespace tw::claude {

using namespace detail;

namespace {

// Splits on Unicode white space. Beyond ASCII this covers the spaces a shell description
// can carry (no-break, ideographic, the U+2000 block, line and paragraph separators).
std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      flush();
      ++i;
      continue;
    }
    size_t width = 0;
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                          static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      width = 2;
    } else if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") {
      width = 3;
    } else if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b1 = s[i + 1], b2 = s[i + 2];
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) width = 3;
      if (b1 == 0x81 && b2 == 0x9F) width = 3;
    } else if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") {
      width = 3;
    }
    if (width) {
      flush();
      i += width;
      continue;
    }
    cur += s[i++];
  }
  flush();
  return out;
}

std::optional<uint16_t> port_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::pair<BgTaskClass, std::optional<uint16_t>> classify_bg_task(std::string_view kind,
                                                                 std::string_view description) {
  if (kind == "local_workflow" || kind == "local_agent") return {BgTaskClass::kTask, std::nullopt};
  auto tokens = split_white(description);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    std::optional<uint16_t> port;
    if ((t == "-p" || t == "--port") && i + 1 < tokens.size()) {
      port = port_number(tokens[i + 1]);
    } else if (t.size() > 1 && t[0] == ':') {
      port = port_number(t.substr(1));
    } else if (t.size() > 7 && t.substr(0, 7) == "--port=") {
      port = port_number(t.substr(7));
    }
    if (port) return {BgTaskClass::kService, port};
  }
  static constexpr std::string_view kServiceWords[] = {"dev", "serve", "start", "watch", "preview", "http.server"};
  for (const auto& word : split_white(ascii_lower(description))) {
    size_t start = 0;
    for (;;) {
      size_t colon = word.find(':', start);
      std::string_view piece = std::string_view(word).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      for (auto w : kServiceWords) {
        if (piece == w) return {BgTaskClass::kService, std::nullopt};
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return {BgTaskClass::kTask, std::nullopt};
}

std::optional<std::string> parse_bg_output_path(std::string_view text) {
  static constexpr std::string_view kMarker = "Output is being written to: ";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kMarker.size();
  size_t end = text.find(".output", from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end + 7 - from));
}

state::BgTaskEvent bg_task_event(int64_t task_id, std::string_view bg_task_id, const BgTask& task,
                                 const std::optional<std::string>& summary) {
  state::BgTaskEvent e;
  e.task_id = task_id;
  e.bg_task_id = std::string(bg_task_id);
  e.tool_use_id = task.tool_use_id;
  e.kind = task.kind;
  e.task_class = task.cls == BgTaskClass::kService ? "service" : "task";
  e.description = task.description;
  e.status = task.status;
  e.port = task.port;
  e.summary = summary;
  e.output_file = task.output_file;
  e.name = task.name;
  return e;
}

std::optional<BgTask> register_agent_from_meta(ClaudeProcess& proc, const fs::path& subagents_dir,
                                               const std::string& agent_id, const std::string& status,
                                               const std::optional<std::string>& description) {
  // The agent id becomes part of a file name: refuse ids that could leave the folder.
  if (!session::is_file_name_id(agent_id)) return std::nullopt;
  std::ifstream in(subagents_dir / ("agent-" + agent_id + ".meta.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  Json meta = Json::parse(buf.str(), nullptr, false);
  if (meta.is_discarded()) return std::nullopt;
  const std::string* tool_use_id = str_ptr(field(meta, "toolUseId"));
  if (tool_use_id == nullptr) return std::nullopt;
  std::optional<std::string> name = opt_text(&meta, "name");
  proc.subagent_tool_use_ids.insert(*tool_use_id);
  auto it = proc.bg_tasks.find(agent_id);
  if (it == proc.bg_tasks.end()) {
    BgTask task{*tool_use_id, "local_agent", description.value_or(""), status, name,
                std::nullopt, std::nullopt, BgTaskClass::kTask};
    it = proc.bg_tasks.emplace(agent_id, std::move(task)).first;
  } else {
    it->second.status = status;
    if (description) it->second.description = *description;
    it->second.name = name;
  }
  return it->second;
}

void register_bg_task(ClaudeProcess& proc, const std::string& bg_task_id, const std::string& tool_use_id,
                      const std::string& kind, const std::string& description, BgTaskClass cls,
                      std::optional<uint16_t> port, const std::optional<fs::path>& subagents_dir) {
  bool from_meta = subagents_dir &&
                   register_agent_from_meta(proc, *subagents_dir, bg_task_id, "running", description).has_value();
  if (!from_meta && !proc.bg_tasks.count(bg_task_id)) {
    std::optional<std::string> output;
    if (auto it = proc.pending_output_paths.find(tool_use_id); it != proc.pending_output_paths.end()) {
      output = std::move(it->second);
      proc.pending_output_paths.erase(it);
    }
    proc.bg_tasks.emplace(bg_task_id,
                          BgTask{tool_use_id, kind, description, "running", std::nullopt, output, port, cls});
  }
  proc.subagent_tool_use_ids.insert(tool_use_id);
}

std::optional<std::string> attach_bg_output_path(ClaudeProcess& proc, const std::string& tool_use_id,
                                                 const std::string& path) {
  for (auto& [id, task] : proc.bg_tasks) {
    if (task.tool_use_id == tool_use_id && !task.output_file) {
      task.output_file = path;
      return id;
    }
  }
  proc.pending_output_paths[tool_use_id] = path;
  return std::nullopt;
}

std::vector<std::pair<std::string, BgTask>> running_bg_tasks(const ClaudeProcess& proc) {
  std::vector<std::pair<std::string, BgTask>> out;
  for (const auto& [id, task] : proc.bg_tasks) {
    if (task.status == "running") out.emplace_back(id, task);
  }
  return out;
}

}  // namespace tw::claude
