// One `claude -p` run of the pinned real Claude Code CLI in a test's private folders
// (HOME and XDG under `root`, TMPDIR `root`/tmp), its only peer the loopback fake of the
// Messages API: proxies point there too, so nothing leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/agent_task.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {

inline platform::SpawnOptions real_claude_print(const std::filesystem::path& cli, const std::string& prompt,
                                                const std::filesystem::path& cwd, const std::filesystem::path& root,
                                                const testkit::FakeModel& api) {
  platform::SpawnOptions s = real_cli_run(cli, root, {"-p", prompt, "--output-format", "json"}, cwd);
  for (const auto& [k, v] : real_claude_env(api, root / "tmp")) s.env.set(k, v);
  s.env.unset("ANTHROPIC_AUTH_TOKEN");
  return s;
}

// The program and the real CLI on one HOME: what a command writes there, the next
// `claude -p` run in project_ reads. The fake logs the tools each request offered.
class RealClaudeProgramTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override {
    cli_ = real_cli("claude");
    if (cli_.empty()) GTEST_SKIP() << kPeersMissing;
    std::filesystem::create_directories(root_.path() / "tmp");
    start();
    api_.emplace(log_, "fake_anthropic.py", std::map<std::string, std::string>{{"FAKE_ANTHROPIC_LOG_TOOLS", "1"}});
  }

  // One run to its end; the fake's log then holds only this run's requests.
  platform::RunOutput claude(const std::string& prompt) {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    auto r = platform::run_to_completion(real_claude_print(cli_, prompt, project_, root_.path(), *api_),
                                         std::chrono::seconds(120));
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The Messages requests of the last run, as the fake logged them.
  std::vector<nlohmann::json> messages_requests() const {
    std::vector<nlohmann::json> out;
    for (auto& line : testkit::read_jsonl(log_)) {
      const std::string path = line.value("path", "");
      if (path == "/v1/messages" || path.starts_with("/v1/messages?")) out.push_back(std::move(line));
    }
    return out;
  }

  std::filesystem::path cli_;
  std::filesystem::path log_ = root_.path() / "api.log";
  std::optional<testkit::FakeModel> api_;
};

}  // namespace tw::testing
