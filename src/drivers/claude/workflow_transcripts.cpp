// Sub-agent lookup by name and the workflow runs a session left behind.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/transcript_lines.h"
#include "session/fs_util.h"
#include "session/records.h"

namespace tw::session {

using namespace detail;

namespace {

std::optional<uint64_t> non_negative(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> string_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_agent_entry(const Json& item) {
  auto type = string_at(item, "type");
  return type && *type == "workflow_agent";
}

}  // namespace

std::optional<std::string> find_subagent_by_name(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  static constexpr std::string_view kPrefix = "agent-";
  static constexpr std::string_view kSuffix = ".meta.json";
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().string();
    if (!is_valid_utf8(file) || file.size() < 16 || file.compare(0, kPrefix.size(), kPrefix) != 0 ||
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string agent_id = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
    if (!is_regular_file_nofollow(it->path())) continue;
    std::error_code rec;
    auto text = read_file(it->path(), rec);
    if (!text) continue;
    Json meta = tw::json::parse_limited<Json>(*text, false);
    if (meta.is_discarded()) continue;
    auto meta_name = string_at(meta, "name");
    if (agent_id != name && !(meta_name && *meta_name == name)) continue;
    return string_at(meta, "toolUseId");
  }
  return std::nullopt;
}

std::vector<WorkflowPhase> read_workflow_phases(const Json& phases) {
  std::vector<WorkflowPhase> out;
  if (!phases.is_array()) return out;
  uint32_t position = 0;
  for (const auto& item : phases) {
    ++position;
    if (auto title = string_at(item, "title")) out.push_back({position, *title});
  }
  return out;
}

std::vector<WorkflowAgent> read_workflow_agents(const Json& progress, const std::vector<WorkflowPhase>& phases) {
  std::vector<WorkflowAgent> out;
  if (!progress.is_array()) return out;
  for (const auto& item : progress) {
    if (!is_agent_entry(item)) continue;
    auto label = string_at(item, "label");
    if (!label) continue;
    WorkflowAgent agent;
    agent.index = static_cast<uint32_t>(non_negative(item, "index").value_or(0));
    agent.label = *label;
    agent.phase_index = static_cast<uint32_t>(non_negative(item, "phaseIndex").value_or(0));
    if (auto title = string_at(item, "phaseTitle")) {
      agent.phase_title = *title;
    } else {
      for (const auto& p : phases) {
        if (p.index == agent.phase_index) {
          agent.phase_title = p.title;
          break;
        }
      }
    }
    agent.model = string_at(item, "model");
    agent.state = string_at(item, "state").value_or("done");
    agent.agent_id = string_at(item, "agentId");
    out.push_back(std::move(agent));
  }
  return out;
}

std::optional<WorkflowRun> read_workflow_run(std::string_view record, std::string_view tool_use_id,
                                             std::string_view fallback_task_id) {
  Json v = tw::json::parse_limited<Json>(record, false);
  if (v.is_discarded()) return std::nullopt;
  auto name = string_at(v, "workflowName");
  if (!name) return std::nullopt;
  WorkflowRun run;
  run.tool_use_id = std::string(tool_use_id);
  run.name = *name;
  static constexpr std::string_view kFailed[] = {"error", "failed", "killed", "timeout",
                                                 "canceled", "cancelled", "interrupted"};
  auto status = string_at(v, "status");
  run.status = "completed";
  for (auto f : kFailed) {
    if (status && *status == f) run.status = "failed";
  }
  if (auto result = string_at(v, "result"); result && !result->empty()) run.result = *result;
  run.task_id = string_at(v, "taskId").value_or(std::string(fallback_task_id));
  if (v.contains("phases")) run.phases = read_workflow_phases(v["phases"]);
  const Json* progress = nullptr;
  if (v.contains("workflowProgress")) progress = &v["workflowProgress"];
  else if (v.contains("progress")) progress = &v["progress"];
  if (progress) run.agents = read_workflow_agents(*progress, run.phases);
  if (auto total = non_negative(v, "totalTokens")) {
    run.usage = SubAgentUsage{*total, non_negative(v, "totalToolCalls").value_or(0), 0};
  } else if (progress && progress->is_array()) {
    uint64_t tokens = 0;
    uint64_t calls = 0;
    for (const auto& item : *progress) {
      if (!is_agent_entry(item)) continue;
      tokens += non_negative(item, "tokens").value_or(0);
      calls += non_negative(item, "toolCalls").value_or(0);
    }
    if (tokens != 0) run.usage = SubAgentUsage{tokens, calls, 0};
  }
  return run;
}

std::string serialize_workflow_run(const WorkflowRun& run) {
  std::string out;
  ObjectWriter w(out);
  w.str("taskId", run.task_id);
  w.str("toolUseId", run.tool_use_id);
  w.str("name", run.name);
  w.str("status", run.status);
  write_phases(w.key("phases"), run.phases);
  write_agents(w.key("agents"), run.agents);
  w.null_str("result", run.result);
  if (run.usage) write_sub_agent_usage(w.key("usage"), *run.usage);
  else w.key("usage") += "null";
  w.end();
  return out;
}

Json workflow_run_to_value(const WorkflowRun& run) { return value_of(serialize_workflow_run(run)); }

std::optional<fs::path> workflow_agent_transcript_path(const fs::path& workflows_dir, std::string_view agent_id) {
  if (!is_file_name_id(agent_id) || agent_id.find("..") != std::string_view::npos) return std::nullopt;
  std::string file = "agent-" + std::string(agent_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(workflows_dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir_nofollow(it->path())) continue;
    fs::path candidate = it->path() / file;
    if (is_regular_file_nofollow(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<HistoryEntry> parse_workflow_agent_transcript(const fs::path& transcript) {
  std::error_code ec;
  auto text = read_file(transcript, ec);
  if (!text) return {};
  auto entries = parse_subagent_transcript(*text, "");
  for (auto& entry : entries) {
    std::visit(
        [](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, hist::Assistant> || std::is_same_v<T, hist::Thinking> ||
                        std::is_same_v<T, hist::ToolCall>) {
            e.parent_tool_use_id.reset();
          }
        },
        entry);
  }
  return entries;
}

namespace {
template <class F>
void for_each_json_line(std::string_view text, F&& f) {
  LineParser parser;
  for_each_line(text, [&](std::string_view piece, size_t) {
    piece = helpers::trim_ascii(piece);
    if (piece.empty()) return;
    if (auto line = parser.parse(piece)) f(*line);
  });
}
}  // namespace

std::vector<std::pair<std::string, std::string>> workflow_runs_from_transcript(std::string_view transcript) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_json_line(transcript, [&](El line) {
    auto result = field(line, "toolUseResult");
    if (!result) return;
    auto type = str_field(*result, "taskType");
    auto run_id = str_field(*result, "runId");
    if (!type || *type != "local_workflow" || !run_id || run_id->empty()) return;
    auto content = content_of(line);
    if (!content || !is_array(*content)) return;
    if (auto id = first_tool_result_use_id(*content)) out.emplace_back(*id, std::string(*run_id));
  });
  return out;
}

std::vector<WorkflowLaunch> scan_workflow_launches(std::string_view transcript) {
  std::vector<WorkflowLaunch> out;
  for_each_json_line(transcript, [&](El line) {
    if (auto launch = workflow_tool_result(line)) {
      out.push_back({std::move(launch->tool_use_id), std::move(launch->run_id), std::move(launch->transcript_dir)});
    }
  });
  return out;
}

}  // namespace tw::session
