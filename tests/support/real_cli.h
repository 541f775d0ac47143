// The pinned real agent CLIs of tests/peers as the tests that run them need them (header
// only): where an executable is (a test without it skips, with one message), and a run of
// one in the test's own HOME and folders, offline and quiet.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/fake_model.h"
#include "support/program.h"

namespace tw::testing {

inline constexpr const char* kPeersMissing = "tests/peers/node_modules is missing (run scripts/setup)";

// tests/peers/node_modules/.bin/<name>, or empty when scripts/setup has not installed it.
inline std::filesystem::path real_cli(std::string_view name) {
  std::filesystem::path cli = testkit::peers_dir() / "node_modules" / ".bin" / name;
  return std::filesystem::exists(cli) ? cli : std::filesystem::path();
}

// What keeps a real CLI from reaching out on its own: telemetry, update checks and other
// traffic beside the model API.
inline std::map<std::string, std::string> quiet_cli_env() {
  return {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"}, {"DISABLE_AUTOUPDATER", "1"}};
}

// A run of `cli` with `args` in `cwd`, in the isolated HOME and XDG folders under `root`
// (made here), the quiet variables set and standard error captured; callers add their
// own variables before running it.
inline platform::SpawnOptions real_cli_run(const std::filesystem::path& cli, const std::filesystem::path& root,
                                           std::vector<std::string> args, const std::filesystem::path& cwd) {
  platform::SpawnOptions s;
  s.program = cli.string();
  s.args = std::move(args);
  s.cwd = cwd;
  s.err = platform::Stdio::kPipe;
  for (const auto& [k, v] : isolated_env(root)) s.env.set(k, v);
  for (const auto& [k, v] : quiet_cli_env()) s.env.set(k, v);
  return s;
}

}  // namespace tw::testing
