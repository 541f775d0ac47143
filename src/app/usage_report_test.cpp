#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/kimi/kimi.h"
#include "drivers/pi/pi.h"
#include "features/usage/usage.h"
#include "support/usage_sums.h"

namespace tw::usage {
namespace {

using test::Json;
using test::lines;

class AccountUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    data_ = dir_ / "data";
    const std::string ts = "2025-03-01T10:00:00Z";
    testkit::write_file(home_ / ".claude" / "projects" / "p" / "s.jsonl",
                        lines({{{"type", "assistant"},
                                {"timestamp", ts},
                                {"message", {{"id", "a"}, {"model", "claude-opus-4"}, {"usage", {{"input_tokens", 1}}}}}}}));
    std::string thread = "019a1b2c-3d4e-7f00-8000-0123456789ab";
    std::string rollout = lines(
        {{{"timestamp", ts}, {"type", "turn_context"}, {"payload", {{"model", "gpt-5.4"}}}},
         {{"timestamp", ts},
          {"type", "event_msg"},
          {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 2}}}}}}}}});
    testkit::write_file(home_ / ".codex" / "sessions" / "2025" / ("rollout-x-" + thread + ".jsonl"), rollout);
    testkit::write_file(data_ / "codex-relay-home" / "sessions" / ("rollout-y-" + thread + ".jsonl"), rollout);
    testkit::write_file(home_ / ".kimi-code" / "sessions" / "p" / "s" / "agents" / "main" / "wire.jsonl",
                        lines({{{"type", "usage.record"}, {"time", 1740823200000}, {"model", "kimi-k2.6"},
                                {"usage", {{"inputOther", 4}}}}}));
    testkit::write_file(home_ / ".pi" / "agent" / "sessions" / "p" / "s.jsonl",
                        lines({{{"type", "message"}, {"timestamp", ts},
                                {"message", {{"role", "assistant"}, {"model", "glm-5"}, {"usage", {{"input", 8}}}}}}}));
    inputs_.home = home_;
    inputs_.data_dir = data_;
    inputs_.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740823200123)); };
    // The readers the registered agents hand out, in the registry's family order.
    inputs_.families = {std::make_shared<claude::ClaudeAgent>()->usage_records(store::CliKind::kClaude),
                        std::make_shared<codex::CodexAgent>()->usage_records(store::CliKind::kCodex),
                        std::make_shared<kimi::KimiAgent>()->usage_records(store::CliKind::kKimi),
                        std::make_shared<pi::PiAgent>()->usage_records(store::CliKind::kPi)};
  }

  UsageReport scan(bool include_pi) {
    return scan_account_usage([include_pi](std::string_view flag) { return include_pi && flag == "includePi"; },
                              inputs_);
  }

  static store::Task pinned_task(std::string thread, std::string model) {
    store::Task t;
    t.codex_thread_id = std::move(thread);
    t.codex_relay_pinned_model = std::move(model);
    return t;
  }

  static uint64_t input_of(const CliUsage& cli) { return test::sums(cli.usage).input; }

  testkit::TempDir dir_;
  fs::path home_, data_;
  AccountScanInputs inputs_;
  testkit::ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  testkit::ScopedEnv kimi_home_{"KIMI_CODE_HOME", std::nullopt};
  testkit::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
};

TEST_F(AccountUsageTest, FamiliesInFixedOrderPiOnlyWhenAsked) {
  struct Case {
    bool include_pi;
    std::vector<std::string> clis;
    std::vector<uint64_t> inputs;
  };
  const Case cases[] = {{false, {"claude", "codex", "kimi"}, {1, 4, 4}},
                        {true, {"claude", "codex", "kimi", "pi"}, {1, 4, 4, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include_pi);
    UsageReport r = scan(c.include_pi);
    EXPECT_EQ(r.generated_at_ms, 1740823200123);
    std::vector<std::string> names;
    std::vector<uint64_t> inputs;
    for (const auto& cli : r.clis) {
      names.push_back(cli.cli);
      inputs.push_back(input_of(cli));
    }
    EXPECT_EQ(names, c.clis);
    EXPECT_EQ(inputs, c.inputs);  // codex: the home's rollout and the relay's
  }
}

TEST_F(AccountUsageTest, PinnedThreadsAndAFailingTaskList) {
  inputs_.list_tasks = [] {
    return std::vector<store::Task>{pinned_task("019a1b2c-3d4e-7f00-8000-0123456789ab", "deepseek-v4-pro")};
  };
  UsageReport pinned = scan(false);
  EXPECT_EQ(test::sums(pinned.clis[1].usage).models, std::vector<std::string>{"deepseek-v4-pro"});

  inputs_.list_tasks = []() -> std::vector<store::Task> { throw AppError::io("database is locked"); };
  UsageReport unpinned = scan(false);
  EXPECT_EQ(test::sums(unpinned.clis[1].usage).models, std::vector<std::string>{"gpt-5.4"});
}

TEST_F(AccountUsageTest, AgentHomesFromTheEnvironmentAndMissingFolders) {
  testkit::ScopedEnv codex("CODEX_HOME", (dir_ / "elsewhere").string());
  testkit::ScopedEnv kimi("KIMI_CODE_HOME", (dir_ / "elsewhere").string());
  UsageReport r = scan(false);
  ASSERT_EQ(r.clis.size(), 3u);
  EXPECT_EQ(input_of(r.clis[1]), 2u);  // only the relay's rollout
  EXPECT_TRUE(r.clis[2].usage.days.empty());
  EXPECT_TRUE(r.clis[2].usage.sessions.empty());
}

TEST_F(AccountUsageTest, NoHomeIsTheOnlyError) {
  inputs_.home.reset();
  try {
    scan(false);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "no home dir");
  }
}

TEST_F(AccountUsageTest, ReportJsonKeysInOrder) {
  UsageReport r = scan(false);
  auto j = usage_report_to_json(r);
  std::string text = j.dump();
  EXPECT_TRUE(text.starts_with(R"({"generated_at_ms":1740823200123,"clis":[{"cli":"claude","days":[{"date":")"))
      << text;
  EXPECT_NE(text.find(R"("models":[{"model":"claude-opus-4","input":1,"output":0,"cache_read":0,"cache_creation":0}],"message_count":1}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("sessions":[{"id":"s","project":"p","first_ms":1740823200000,"last_ms":1740823200000}])"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tw::usage
