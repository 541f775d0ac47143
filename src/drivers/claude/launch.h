// How a task's process is started: the provider, environment, proxy and modes of a
// launch, and the environment built from them. Included through claude.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/agent_io/proxy.h"
#include "platform/process.h"
#include "platform/pty_command.h"
#include "store/enums.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::claude {

using store::CliKind;
using store::PermissionMode;

// ---------------------------------------------------------------------------------------
// Launch settings

struct ClaudeProviderLaunch {
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> opus_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> haiku_model;
  bool api_key_style = false;
  bool operator==(const ClaudeProviderLaunch&) const = default;
};

// The provider values of a Claude Code task: those of its row when the row is enabled,
// has a key and an Anthropic base URL, else only the model's name.
ClaudeProviderLaunch resolve_claude_launch(store::Model model, const std::optional<std::string>& provider_id,
                                           const std::optional<std::string>& provider_model,
                                           std::span<const store::ModelProvider> rows);
// Qoder's launch: its model ("auto" when the task has none) and no provider values.
ClaudeProviderLaunch qoder_launch_options(const std::optional<std::string>& qoder_model);

// A child's proxy and the user's variables: the same for every agent family.
using agent_io::ProxyEnv;
using agent_io::apply_proxy_env;
using agent_io::apply_env_vars;

// Everything that decides how a process is started; a different one restarts it.
struct ClaudeLaunch {
  ClaudeProviderLaunch provider;
  std::vector<store::EnvVar> env;
  std::optional<ProxyEnv> proxy;
  std::optional<std::string> qoder_effort;
  store::Effort effort = store::Effort::kHigh;
  PermissionMode permission_mode = PermissionMode::kDefault;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<uint64_t> context_window;
  bool operator==(const ClaudeLaunch&) const = default;
};
bool claude_launch_changed(const ClaudeLaunch& running, const ClaudeLaunch& requested);

// ---------------------------------------------------------------------------------------
// The interactive CLI in a terminal (the TUI mode)

// Resume an existing session, or start a new one under the given id.
struct TuiSession {
  std::string id;
  bool resume = false;
};
// The interactive command line of Claude Code (qoder false) or Qoder: arguments, then the
// user's variables first so the family's own values win, and whether the permission mode
// had to be milder than the task's ("auto" runs as acceptEdits, "dontAsk" as default).
std::pair<platform::PtyCommand, bool> claude_tui_command(bool qoder, const std::string& program,
                                                         const ClaudeProviderLaunch& options, store::Effort effort,
                                                         std::optional<uint64_t> context_window,
                                                         PermissionMode permission_mode, const TuiSession& session,
                                                         const std::optional<ProxyEnv>& proxy,
                                                         const std::vector<store::EnvVar>& user_env,
                                                         const std::string& cwd);
// Qoder's context-window argument: whole MiB become millions, whole KiB thousands.
uint64_t qoder_tui_context_window(uint64_t value);
// The stored session id when the CLI can resume it: a single path component not starting
// with "-" whose transcript exists; else none (a new session is started).
std::optional<std::string> resumable_session_id(bool qoder, std::optional<std::string_view> worktree,
                                                std::string_view workspace,
                                                const std::optional<std::string>& session_id);

// The environment a task process gets on top of `base` (the application's own).
platform::Environment claude_process_env(platform::Environment base, const ClaudeLaunch& launch);

}  // namespace tw::claude
