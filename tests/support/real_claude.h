// One `claude -p` run of the pinned real Claude Code CLI in a test's private folders
// (HOME and XDG under `root`, TMPDIR `root`/tmp), its only peer the loopback fake of the
// Messages API at `api_url`: proxies point there too, so nothing leaves the machine.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/program.h"

namespace tw::testing {

inline platform::SpawnOptions real_claude_print(const std::filesystem::path& cli, const std::string& prompt,
                                                const std::filesystem::path& cwd, const std::filesystem::path& root,
                                                const std::string& api_url) {
  std::filesystem::create_directories(root / "tmp");
  platform::SpawnOptions s;
  s.program = cli.string();
  s.args = {"-p", prompt, "--output-format", "json"};
  s.cwd = cwd;
  s.err = platform::Stdio::kPipe;
  for (const auto& [k, v] : isolated_env(root)) s.env.set(k, v);
  s.env.set("ANTHROPIC_BASE_URL", api_url);
  s.env.set("ANTHROPIC_API_KEY", "sk-tarnwheel-test");
  s.env.unset("ANTHROPIC_AUTH_TOKEN");
  s.env.set("HTTPS_PROXY", api_url);
  s.env.set("HTTP_PROXY", api_url);
  s.env.set("NO_PROXY", "127.0.0.1,localhost");
  s.env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  s.env.set("DISABLE_TELEMETRY", "1");
  s.env.set("DISABLE_AUTOUPDATER", "1");
  s.env.set("IS_SANDBOX", "1");
  s.env.set("TMPDIR", (root / "tmp").string());
  return s;
}

}  // namespace tw::testing
