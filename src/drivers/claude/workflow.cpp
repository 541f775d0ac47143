// Workflow runs: the name from manifest.json, progress from snapshot.json, the text of a
// finished run's output.
#include <cstring>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/background.h"
#include "drivers/claude/files.h"
#include "drivers/claude/json_util.h"
#include "drivers/claude/wire.h"

namespace tw::claude {

using namespace detail;

namespace {
}  // namespace

std::optional<std::string> read_workflow_manifest_name(const fs::path& folder) {
  auto text = read_text_file(folder / "manifest.json");
  if (!text) return std::nullopt;
  Json doc = tw::json::parse_limited<Json>(*text, false);
  if (doc.is_discarded()) return std::nullopt;
  return opt_text(&doc, "workflowName");
}

std::string workflow_result_text(std::string_view text) {
  Json doc = tw::json::parse_limited<Json>(text, false);
  if (doc.is_discarded() || !field(doc, "runId")) return std::string(text);
  const Json* result = field(doc, "result");
  if (result == nullptr) return std::string(text);
  if (result->is_string()) return result->get<std::string>();
  return result->dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<WorkflowSnapshot> parse_workflow_snapshot(std::string_view text) {
  Json doc = tw::json::parse_limited<Json>(text, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json* progress = field(doc, "progress");
  WorkflowSnapshot out;
  std::tie(out.phases, out.agents) = parse_workflow_progress(progress);
  uint64_t tokens = 0, tool_calls = 0;
  if (progress && progress->is_array()) {
    for (const auto& item : *progress) {
      if (!str_equals(field(item, "type"), "workflow_agent")) continue;
      tokens += count_of(&item, "tokens");
      tool_calls += count_of(&item, "toolCalls");
    }
  }
  if (tokens != 0) out.usage = session::SubAgentUsage{tokens, tool_calls, 0};
  return out;
}

std::optional<std::string> read_workflow_output(const std::optional<std::string>& path) {
  if (!path || helpers::trim_ascii(*path).empty()) return std::nullopt;
  std::string error;
  auto text = read_text_file(*path, &error);
  if (!text) {
    log_line("[reader_loop]", "read_workflow_output failed (" + *path + "): " + error);
    return std::nullopt;
  }
  std::string_view t = helpers::trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace tw::claude
