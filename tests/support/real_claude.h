// One `claude -p` run of the pinned real Claude Code CLI in a test's private folders
// (HOME and XDG under `root`, TMPDIR `root`/tmp), its only peer the loopback fake of the
// Messages API: proxies point there too, so nothing leaves the machine.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/agent_task.h"
#include "support/real_cli.h"

namespace tw::testing {

inline platform::SpawnOptions real_claude_print(const std::filesystem::path& cli, const std::string& prompt,
                                                const std::filesystem::path& cwd, const std::filesystem::path& root,
                                                const testkit::FakeModel& api) {
  platform::SpawnOptions s = real_cli_run(cli, root, {"-p", prompt, "--output-format", "json"}, cwd);
  for (const auto& [k, v] : real_claude_env(api, root / "tmp")) s.env.set(k, v);
  s.env.unset("ANTHROPIC_AUTH_TOKEN");
  return s;
}

}  // namespace tw::testing
