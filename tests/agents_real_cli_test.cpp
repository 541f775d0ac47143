// Sub-agents as the real Claude Code CLI sees them: an agent made with create_agent is
// offered to the model in the next `claude -p` request, and no longer once
// set_agent_enabled has denied it. The CLI talks to a loopback fake of the Messages API.
// Skipped without tests/peers' node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "support/real_claude.h"

namespace tw::testing {
namespace {

using Json = nlohmann::json;

class AgentsRealCliTest : public RealClaudeProgramTest {};

TEST_F(AgentsRealCliTest, ClaudeOffersTheAgentWeWroteUntilItIsDenied) {
  // What the requests of one `claude -p` run offer the model: the tools' texts, the system
  // prompt and the messages (the CLI may name its agents in any of them).
  auto offered = [&]() {
    auto r = claude("hello there");
    std::string text;
    for (const auto& line : messages_requests()) {
      text += line.value("tool_text", "") + "\n" + line.value("request_text", "");
    }
    EXPECT_FALSE(text.empty()) << "no request with tools: " << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    return text;
  };

  Json input = {{"name", "tw-code-auditor"}, {"description", "Audits code for TarnWheel tests"}, {"systemPrompt", "Audit."},
                {"tools", Json::array()}, {"model", "inherit"}, {"color", "blue"}};
  ok("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input}, {"cli", "claude"}});
  EXPECT_NE(offered().find("tw-code-auditor"), std::string::npos) << "the agent is not offered";

  ok("set_agent_enabled", {{"workspaceId", nullptr}, {"name", "tw-code-auditor"}, {"scope", "user"}, {"plugin", nullptr},
                           {"enabled", false}, {"cli", "claude"}});
  EXPECT_EQ(offered().find("tw-code-auditor"), std::string::npos) << "a denied agent is still offered";
}

}  // namespace
}  // namespace tw::testing
