// The new-task configuration: the settings a new task starts with, kept as one JSON
// application setting, and the insert of a task with its own family's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

// Returned by value from declarations only; the callers that read it include tasks.h.
struct Task;

struct NewTaskConfig {
  Model model = Model::kOpus;
  Effort effort = Effort::kMax;
  PermissionMode permission_mode = PermissionMode::kBypassPermissions;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<std::string> provider_id, provider_model;
  CodexEffort codex_effort = CodexEffort::kMedium;
  CodexApproval codex_approval = CodexApproval::kAuto;
  std::optional<std::string> codex_model, codex_provider_id, codex_provider_model,
      opencode_model, opencode_provider_id, opencode_provider_model, opencode_agent,
      opencode_permission;
  OpencodeEffort opencode_effort = OpencodeEffort::kDefault;
  std::optional<std::string> kimi_model, kimi_mode, kimi_thinking, qoder_model;
  std::optional<QoderEffort> qoder_effort;
  std::optional<PermissionMode> qoder_permission;
  std::optional<uint64_t> qoder_context_window;
  std::optional<std::string> hermes_model, hermes_provider_id, hermes_provider_model,
      pi_provider, pi_model;
  std::optional<PiThinkingLevel> pi_thinking;
  std::optional<std::string> dsh_preset, dsh_model, dsh_permission;

  bool operator==(const NewTaskConfig&) const = default;
};

// The 33 keys in declaration order.
extern const std::string_view kNewTaskConfigFields[33];
std::string new_task_config_to_json(const NewTaskConfig& c);
// Object or array form. Errors are json::Error with the texts of serde-style readers
// ("missing field `model` at line 1 column 2"); positions only for the text reader.
NewTaskConfig new_task_config_from_json(std::string_view text);
NewTaskConfig new_task_config_from_value(const nlohmann::json& value);
NewTaskConfig new_task_config_from_node(const json::Node& v);
// null gives none.
std::optional<NewTaskConfig> new_task_config_opt_from_value(const nlohmann::json& value);

NewTaskConfig get_new_task_config(Conn& c);
void set_new_task_config(Conn& c, const NewTaskConfig& config);
// Inserts the task and writes its own family's settings, all in one transaction: a
// failing step leaves no task behind.
Task create_task_with_config(Conn& c, int64_t workspace_id, std::string_view title,
                             const NewTaskConfig& config);

}  // namespace tw::store
