// What the ACP driver takes from an agent built on it: its names and texts, how it is
// started, which of the task's columns hold its session and model, and the few steps of a
// launch and a turn that are the agent's own. The family's room builds one and hands it
// over with its agent; the driver and the pure mapping read it and name no agent
// themselves. Included through acp.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/launch/cli_path.h"
#include "session/nested_records.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/providers.h"

namespace tw::store {
struct Task;
}  // namespace tw::store

namespace tw::acp {

// What a session keeps of its session/new or session/load answer as its live
// configuration (what live_config_options shows).
enum class AcpSessionConfig : uint8_t {
  kConfigOptions,    // the answer's configOptions
  kModesAndModels,   // {"models", "modes"} of the answer, when it offers either
};

// A stored setting brought to a new session at its start: `target` is the value the
// session is asked for, `stored` the task's own text, quoted in the log.
struct AcpAlignedOption {
  std::string option;  // "model", "mode"
  std::string stored;
  std::string target;
};

// Every text member is used exactly as given; every function member may be empty, and
// its comment says what the driver does then. A profile is read by several threads at
// once and never changes after it is handed over.
struct AcpProfile {
  // The tasks it serves, the executable's and the stored path's key, and the registry's
  // key of its agent.
  store::CliKind kind{};
  // Its CLI: the executable a start looks for and the product its not-found text names.
  cli_path::CliFamily cli{};
  // The product's name in log tags and messages ("[{label} 7]", "{label} 握手失败: …").
  std::string label;
  // The shorter name of a few log lines and of the provider refusals.
  std::string short_name;
  // How the driver's own errors name the agent process ("{word} 进程未启动",
  // "写 {word} stdin 失败: …", "{word} 进程退出").
  std::string process_word;
  // `<cli>` is followed by these.
  std::vector<std::string> spawn_args;
  // Variables the child must not inherit (the user's variables may set them again).
  std::vector<std::string> unset_env;
  // For each request of the handshake.
  std::chrono::milliseconds handshake_timeout{15000};
  // The refusal when `ready` says no.
  std::string not_ready_text;
  // Set: a turn that hears nothing for long is told so in the chat with this text, once
  // per quiet spell.
  std::optional<std::string> stall_notice;
  AcpSessionConfig session_config = AcpSessionConfig::kConfigOptions;
  // The usage a session/prompt result carries is the turn's (when `last_usage` is empty).
  bool usage_in_prompt_result = false;
  // An advertisement of the agent's commands is told to the window as commands/changed
  // for the family (with the palette the driver was given for it).
  bool announces_commands = false;
  // The provider row whose proxy a model of the agent's own uses; empty: the global one.
  std::string proxy_fallback_provider;

  // ---- the task's columns
  std::function<std::optional<std::string>(const store::Task&)> stored_session;
  std::function<void(store::Conn&, int64_t task_id, std::string_view session_id)> store_session;
  std::function<std::optional<std::string>(const store::Task&)> model;
  // Empty: the agent has no thinking level.
  std::function<std::optional<std::string>(const store::Task&)> thinking;

  // ---- the model
  // What of the model and thinking level a live process must have been started with; none
  // when nothing. Empty: none.
  std::function<std::optional<std::string>(const std::optional<std::string>& model,
                                           const std::optional<std::string>& thinking)>
      model_key;
  // The id of the model provider the model names; none for a model of the agent's own.
  // Empty: none.
  std::function<std::optional<std::string>(const std::optional<std::string>& model)> model_provider_id;

  // ---- a launch
  // Whether an agent may start now; otherwise the start is refused with not_ready_text.
  // Empty: it may.
  std::function<bool()> ready;
  // The launch environment of the task's model (name, value pairs), after whatever the
  // agent's own files need for that model; AppError::invalid with the reason the model
  // cannot start. Empty: none.
  std::function<std::vector<std::pair<std::string, std::string>>(
      const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
      const std::optional<std::string>& thinking, int64_t task_id)>
      launch_env;
  // The stored settings a new session is aligned with, each the way the session offers it.
  // Empty: none.
  std::function<std::vector<AcpAlignedOption>(const store::Task&)> aligned_options;

  // ---- a turn
  // The usage of a session's last turn, read from the agent's own files. Empty: the usage
  // the prompt's result carries, when usage_in_prompt_result.
  std::function<std::optional<session::Usage>(const std::string& session_id)> last_usage;
  // The error note of a turn that ended without any output; `since` is the turn's start.
  // Empty: "{label} 本轮未产生任何输出".
  std::function<std::string(std::optional<std::chrono::system_clock::time_point> since)> silent_turn_note;
  // A tool call's card: the name its title shows as, and its input as the window reads
  // it. Empty: the title, and the input as the agent gave it.
  std::function<std::string(std::string_view title)> tool_display_name;
  std::function<void(std::string_view name, nlohmann::json& input)> normalize_tool_input;
};

}  // namespace tw::acp
