// Sub-agents as the real Claude Code CLI sees them: an agent made with create_agent is
// offered to the model in the next `claude -p` request, and no longer once
// set_agent_enabled has denied it. The CLI talks to a loopback fake of the Messages API.
// Skipped without tests/peers' node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/agent_task.h"
#include "support/fake_model.h"
#include "support/program.h"
#include "support/real_claude.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(AgentsRealCliTest, ClaudeOffersTheAgentWeWroteUntilItIsDenied) {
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

  // What the requests of one `claude -p` run offer the model: the tools' texts, the system
  // prompt and the messages (the CLI may name its agents in any of them).
  auto offered = [&]() {
    std::error_code ec;
    fs::remove(log, ec);
    auto r = platform::run_to_completion(real_claude_print(cli, "hello there", project, root.path(), api), 120s);
    EXPECT_FALSE(r.timed_out);
    std::string text;
    for (const auto& line : testkit::read_jsonl(log)) {
      if (line.value("path", "") == "/v1/messages" || line.value("path", "").starts_with("/v1/messages?")) {
        text += line.value("tool_text", "") + "\n" + line.value("request_text", "");
      }
    }
    EXPECT_FALSE(text.empty()) << "no request with tools: " << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    return text;
  };

  Json input = {{"name", "tw-code-auditor"}, {"description", "Audits code for TarnWheel tests"}, {"systemPrompt", "Audit."},
                {"tools", Json::array()}, {"model", "inherit"}, {"color", "blue"}};
  Json made = ws.call("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input}, {"cli", "claude"}}, 30s);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_NE(offered().find("tw-code-auditor"), std::string::npos) << "the agent is not offered";

  Json off = ws.call("set_agent_enabled", {{"workspaceId", nullptr}, {"name", "tw-code-auditor"}, {"scope", "user"}, {"plugin", nullptr},
                                           {"enabled", false}, {"cli", "claude"}}, 30s);
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(offered().find("tw-code-auditor"), std::string::npos) << "a denied agent is still offered";
}

}  // namespace
}  // namespace tw::testing
