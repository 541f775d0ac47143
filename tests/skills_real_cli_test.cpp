// Skills as the real Claude Code CLI runs them: the model calls the Skill tool for a skill
// switched off with set_skill_enabled and the CLI refuses it by its permission rules; once
// switched on again the same call runs the skill (its body reaches the next request). The
// CLI talks to a loopback fake of the Messages API. Skipped without tests/peers'
// node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fake_model.h"
#include "support/program.h"
#include "support/real_claude.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(SkillsRealCliTest, ADeniedSkillIsRefusedAndRunsOnceEnabled) {
  const fs::path cli = real_cli("claude");
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  TempDir root;
  const fs::path project = root.path() / "project";
  fs::create_directories(project);
  fs::create_directories(root.path() / "tmp");
  Program program(root.path());
  WsClient::Options o;
  o.query_token = program.token();
  o.origin = "http://127.0.0.1:" + std::to_string(program.port());
  WsClient ws(program.port(), o);
  const fs::path log = root.path() / "api.log";
  testkit::FakeModel api(log, "fake_anthropic.py", {{"FAKE_ANTHROPIC_LOG_TOOLS", "1"}});

  testkit::write_file(root.path() / "home" / ".claude" / "skills" / "tw-release-check" / "SKILL.md",
                      "---\nname: tw-release-check\ndescription: Checks a release for TarnWheel tests\n---\n\nSay TW_SKILL_BODY_MARKER.\n");

  // Everything one `claude -p` run sent the model after its first request: the tool results
  // and whatever the skill added.
  auto run = [&]() {
    std::error_code ec;
    fs::remove(log, ec);
    auto r = platform::run_to_completion(real_claude_print(cli, "RUN_SKILL:tw-release-check please", project, root.path(), api), 120s);
    EXPECT_FALSE(r.timed_out);
    std::string text;
    for (const auto& line : testkit::read_jsonl(log)) {
      if (line.value("path", "") == "/v1/messages" || line.value("path", "").starts_with("/v1/messages?")) {
        text += line.value("request_text", "") + "\n";
      }
    }
    EXPECT_NE(text.find("toolu_fake6"), std::string::npos) << "the Skill call never came back: " << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    return text;
  };

  auto set = [&](bool enabled) {
    Json r = ws.call("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "tw-release-check"}, {"scope", "user"}, {"enabled", enabled},
                                           {"cli", "claude"}}, 30s);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  };

  set(false);
  Json listed = ws.call("list_skills", {{"workspaceId", nullptr}, {"cli", "claude"}}, 30s);
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["enabled"], false);
  std::string denied = run();
  EXPECT_NE(denied.find("Skill execution blocked by permission rules"), std::string::npos) << denied.substr(0, 4000);
  EXPECT_EQ(denied.find("TW_SKILL_BODY_MARKER"), std::string::npos) << "a denied skill ran";

  set(true);
  std::string allowed = run();
  EXPECT_EQ(allowed.find("Skill execution blocked by permission rules"), std::string::npos) << allowed.substr(0, 4000);
  EXPECT_NE(allowed.find("TW_SKILL_BODY_MARKER"), std::string::npos) << "the enabled skill did not run: " << allowed.substr(0, 4000);
}

}  // namespace
}  // namespace tw::testing
