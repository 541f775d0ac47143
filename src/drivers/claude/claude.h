// The Claude Code driver: runs Claude Code and Qoder tasks as one long-lived stream-JSON
// CLI process per task. Pure pieces (command lines, input lines, output mapping, background
// task rules, workflow and transcript readers, hook settings) are free functions; the live
// processes belong to one ClaudeDriver, which the application keeps for its whole life.
// The concepts live in the headers below; this one adds the Claude-style hook settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/core.h"
#include "drivers/claude/agent.h"
#include "drivers/claude/background.h"
#include "drivers/claude/driver.h"
#include "drivers/claude/launch.h"
#include "drivers/claude/oneshot.h"
#include "drivers/claude/process.h"
#include "drivers/claude/session_access.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/wire.h"

// Named by the hook settings below; their users include agent_config/hooks/hooks.h.
namespace tw::hooks {
enum class HookScope;
}  // namespace tw::hooks

namespace tw::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;
using store::CliKind;
using store::PermissionMode;

// ---------------------------------------------------------------------------------------
// Claude-style hook settings

// The scope of a group's file is the family-neutral one.
using HookScope = hooks::HookScope;
// Removes the group `group_id` ("source::event::position") from a settings value.
void claude_hooks_locate_group(Json& settings, HookScope scope, std::string_view group_id);
// The managed settings (the first of `paths` that exists), or nothing.
std::optional<Json> read_claude_managed_settings(const std::vector<fs::path>& paths);
std::vector<fs::path> claude_managed_settings_paths();
bool managed_disable_all_hooks(const std::vector<fs::path>& paths);

}  // namespace tw::claude
