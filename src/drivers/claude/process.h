// The live process of a task as the driver keeps it (its launch, turn state, pending
// prompt and background records) and the registry of those processes by task. Included
// through claude.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"

#include "drivers/agent_io/agent_io.h"
#include "drivers/claude/background.h"
#include "drivers/claude/launch.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// The live process of a task

enum class TurnState : uint8_t { kIdle = 0, kRunning = 1, kAwaitingUser = 2 };

struct AskUserQuestionPending {
  std::string request_id;
  json::Box questions;
};
struct PermissionRequestPending {
  std::string request_id;
  std::string tool_name;
  json::Box input;
};
using PendingInteraction = std::variant<AskUserQuestionPending, PermissionRequestPending>;
// The remote bridge's description of a pending control (keys in byte order).
Json pending_interaction_to_json(const PendingInteraction& interaction);

// A user message written to the CLI and not yet echoed back.
struct PendingSend {
  std::vector<session::UserSegmentWire> segments;
  std::optional<fs::path> sidecar;
  uint32_t ordinal = 0;
};

using agent_io::StdinWriter;
using agent_io::TaskHandle;

struct ClaudeProcess {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<StdinWriter> stdin_writer;
  ClaudeLaunch launch;
  uint64_t launch_id = 0;
  uint64_t plugin_generation = 0;
  // The family's MCP servers changed after the CLI read them as it started: the process
  // is started again at the first send it is not in a turn for.
  bool mcp_servers_stale = false;
  std::optional<TaskHandle> reader_task;
  std::optional<TaskHandle> tail_task;
  std::optional<std::string> session_id;
  std::string cwd;
  std::chrono::steady_clock::time_point last_active{};
  TurnState turn_state = TurnState::kRunning;
  bool interrupted = false;
  uint32_t next_ordinal = 0;
  // The turn in flight's user message as the window numbered it.
  std::optional<uint32_t> turn_ordinal;
  // The prompt ids of the transcript when the turn in flight began: those of every
  // finished turn (taken at each send and again at each turn end).
  std::set<std::string> prompt_ids;
  std::optional<PendingSend> pending_send;
  std::optional<PendingInteraction> pending_interaction;
  std::set<std::string> question_tool_use_ids;
  std::map<std::string, BgTask> bg_tasks;
  std::set<std::string> subagent_tool_use_ids;
  std::map<std::string, json::Box> tool_inputs;
  std::map<std::string, std::string> pending_output_paths;
  std::map<std::string, std::string> send_message_targets;
  // What the CLI wrote on standard error lately, for the note when it ends unexpectedly.
  std::shared_ptr<agent_io::StderrTail> stderr_tail;

  bool qoder() const { return launch.cli_kind == CliKind::kQoder; }
};

// Background task bookkeeping on a record; callers hold the registry lock.
void register_bg_task(ClaudeProcess& proc, const std::string& bg_task_id,
                      const std::string& tool_use_id, const std::string& kind,
                      const std::string& description, BgTaskClass cls,
                      std::optional<uint16_t> port, const std::optional<fs::path>& subagents_dir);
std::optional<BgTask> register_agent_from_meta(ClaudeProcess& proc, const fs::path& subagents_dir,
                                               const std::string& agent_id,
                                               const std::string& status,
                                               const std::optional<std::string>& description);
std::optional<std::string> attach_bg_output_path(ClaudeProcess& proc, const std::string& tool_use_id,
                                                 const std::string& path);
std::vector<std::pair<std::string, BgTask>> running_bg_tasks(const ClaudeProcess& proc);

// `claude_procs`: the live process of each task, by task id.
using ClaudeProcesses = agent_io::ProcessRegistry<ClaudeProcess>;

}  // namespace tw::claude
