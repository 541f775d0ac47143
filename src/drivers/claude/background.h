// What runs beside a turn: background tasks (services and finite tasks), workflow runs
// and sub-agent transcripts, as the CLI reports and records them. Pure functions;
// included through claude.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/state.h"
#include "drivers/agent_io/bg_task.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;

// ---------------------------------------------------------------------------------------
// Background tasks

// The record, its class and its event are agent_io's, shared with the other drivers.
using agent_io::BgTask;
using agent_io::BgTaskClass;
using agent_io::bg_task_event;
using agent_io::classify_bg_task;

// The path after "Output is being written to: " up to and including ".output".
std::optional<std::string> parse_bg_output_path(std::string_view text);

// ---------------------------------------------------------------------------------------
// Workflows

struct WorkflowSnapshot {
  std::vector<session::WorkflowPhase> phases;
  std::vector<session::WorkflowAgent> agents;
  std::optional<session::SubAgentUsage> usage;
};
// `workflowName` of <folder>/manifest.json; nothing when unreadable.
std::optional<std::string> read_workflow_manifest_name(const fs::path& folder);
// The `result` of a finished run's output ({runId, result}), else the text unchanged.
std::string workflow_result_text(std::string_view text);
std::optional<WorkflowSnapshot> parse_workflow_snapshot(std::string_view text);
// The trimmed content of a notification's output file; nothing when absent or empty.
std::optional<std::string> read_workflow_output(const std::optional<std::string>& path);

// ---------------------------------------------------------------------------------------
// Sub-agent transcripts

std::optional<fs::path> find_subagent_transcript(const fs::path& subagents_dir,
                                                 std::string_view tool_use_id);
uint64_t count_transcript_lines(const fs::path& transcript);
// Events of the complete lines after `position`, and the new position (in lines).
std::pair<std::vector<DisplayEvent>, uint64_t> tail_transcript_lines(std::string_view text,
                                                                     std::string_view tool_use_id,
                                                                     uint64_t position);
std::vector<DisplayEvent> nested_line_to_events(const Json& line, std::string_view tool_use_id);
std::vector<Json> visible_transcript_lines(std::string_view text);

}  // namespace tw::claude
