// One-shot calls of the CLI (commit messages): the prompt on standard input, one result
// read back. Included through claude.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/claude/launch.h"
#include "platform/process.h"
#include "store/enums.h"
#include "store/settings.h"

namespace tw::claude {

using store::CliKind;

// ---------------------------------------------------------------------------------------
// One-shot calls (commit messages)

struct OneshotResult {
  std::optional<std::string> result;
  std::optional<std::string> session_id;
  std::optional<bool> is_error;
};
std::vector<std::string> build_claude_oneshot_args(std::string_view model);
platform::Environment claude_oneshot_env(platform::Environment base,
                                         const std::vector<store::EnvVar>& env,
                                         const ClaudeProviderLaunch& launch,
                                         const std::optional<ProxyEnv>& proxy);
// Runs the CLI once with the prompt on standard input; blocking (call it on the blocking
// pool). The limit is 120 s from the moment standard input is closed. The run's
// transcript is removed whether it succeeded or not.
OneshotResult run_claude_oneshot(CliKind kind, const std::optional<std::string>& configured_path,
                                 const std::string& cwd, const std::vector<store::EnvVar>& env,
                                 std::string_view prompt, const ClaudeProviderLaunch& launch,
                                 const std::optional<ProxyEnv>& proxy,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));
OneshotResult parse_oneshot_output(std::string_view stdout_text);
// Removes the transcript the CLI wrote for a one-shot run in `cwd`; never fails.
void remove_oneshot_transcript(bool qoder, const std::string& cwd, const std::string& session_id);

}  // namespace tw::claude
