// A companion device's remote request: one JSON object whose "t" names one of fourteen
// kinds, the kind's snake-case fields beside it. The reader is strict (repeated fields,
// wrong types, out-of-range integers, unknown tags and trailing text refuse the payload)
// and refusals leave no trace: the device gets no answer for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/enums.h"

namespace tw::bridge {

using Json = nlohmann::json;

namespace req {
struct UserText {
  std::string text;
  std::optional<int64_t> task_id, workspace_id;
  std::optional<std::string> client_ref;
  std::vector<session::MessagePart> parts;
  std::vector<session::DisplaySegment> segments;
  std::optional<Json> config;
};
struct ListWorkspaces {
  std::string request_id;
};
struct ListTasks {
  std::string request_id;
  int64_t workspace_id = 0;
};
struct OpenTask {
  std::string request_id;
  int64_t task_id = 0;
  std::optional<uint64_t> before_ord;
  uint32_t limit = 0;
};
struct CloseTask {
  int64_t task_id = 0;
};
struct ListCommands {
  std::string request_id;
  int64_t workspace_id = 0;
  std::optional<int64_t> task_id;
  std::optional<std::string> cli_kind;
};
struct SearchFiles {
  std::string request_id;
  int64_t workspace_id = 0;
  std::string query;
  uint32_t limit = 0;
  std::optional<int64_t> task_id;
};
struct UpdateTaskConfig {
  std::string request_id;
  int64_t task_id = 0;
  Json patch;
};
struct ListTaskConfigOptions {
  std::string request_id;
};
struct AnswerQuestion {
  std::string request_id;
  int64_t task_id = 0;
  std::string control_id;
  Json questions, answers;
};
struct DiscussQuestion {
  std::string request_id;
  int64_t task_id = 0;
  std::string control_id;
  Json questions, selected;
};
struct RespondPermission {
  std::string request_id;
  int64_t task_id = 0;
  std::string control_id;
  std::string behavior;
  std::optional<std::string> message;
  std::optional<store::PermissionMode> plan_next_mode;
  std::optional<std::string> option_id;
};
struct InterruptTask {
  int64_t task_id = 0;
};
struct ReadWorkflowAgentTranscript {
  std::string request_id;
  int64_t task_id = 0;
  std::string agent_id;
};
}  // namespace req

// In declaration order; the tag names of kRequestTags follow it.
using BridgeRequest =
    std::variant<req::UserText, req::ListWorkspaces, req::ListTasks, req::OpenTask, req::CloseTask, req::ListCommands,
                 req::SearchFiles, req::UpdateTaskConfig, req::ListTaskConfigOptions, req::AnswerQuestion,
                 req::DiscussQuestion, req::RespondPermission, req::InterruptTask, req::ReadWorkflowAgentTranscript>;

inline constexpr std::string_view kRequestTags[] = {
    "user_text",      "list_workspaces",          "list_tasks",      "open_task",        "close_task",
    "list_commands",  "search_files",             "update_task_config", "list_task_config_options",
    "answer_question", "discuss_question",        "respond_permission", "interrupt_task",
    "read_workflow_agent_transcript"};

std::optional<BridgeRequest> parse_bridge_request(std::string_view payload);

// The request id the reply goes to: request_id, or a user_text's client_ref; none for
// close_task, interrupt_task and a user_text without client_ref.
std::optional<std::string> reply_id_of(const BridgeRequest& r);

}  // namespace tw::bridge
