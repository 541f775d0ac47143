// Deep search over sessions that the real agent CLIs of tests/peers wrote: one Claude Code
// task and one Codex task run a turn each through the program (against the loopback fakes
// of their model APIs, in the program's temporary HOME), then deep_search over the
// WebSocket finds them by Chinese, ASCII and mixed words.
#include <gtest/gtest.h>

#include "support/agent_task.h"
#include "support/real_cli.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> files_below(const fs::path& dir, std::string_view ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path().string());
  }
  return out;
}

TEST(DeepSearchRealCli, FindsWhatClaudeCodeAndCodexWrote) {
  const fs::path claude = real_claude_cli();
  const fs::path codex = real_cli("codex");
  if (claude.empty() || codex.empty()) GTEST_SKIP() << kPeersMissing;
  testkit::TempDir dir("tw-deep-real");
  FakeModel anthropic(dir.path() / "anthropic.log");
  FakeModel responses(dir.path() / "responses.log", "fake_responses.py");

  AgentTask task(dir.path(), dir.path() / "work", claude, real_claude_env(anthropic, dir.path() / "tmp"));
  task.send("请把部署脚本改成 rsync,谢谢");
  task.wait_status("success");

  task.ok("set_cli_path", {{"kind", "codex"}, {"value", codex.string()}});
  Json provider = task.ok("create_model_provider", {{"name", "Fake"}});
  task.ok("update_model_provider", {{"id", provider["id"]},
                                    {"name", "Fake"},
                                    {"anthropicBaseUrl", ""},
                                    {"openaiBaseUrl", ""},
                                    {"responsesBaseUrl", responses.url() + "/v1"},
                                    {"apiKey", "sk-fake"},
                                    {"models", {"fake-model"}},
                                    {"modelMap", Json::object()},
                                    {"modelContextWindows", Json::object()},
                                    {"proxyMode", "direct"},
                                    {"proxyUrl", ""},
                                    {"proxyNoProxy", ""}});
  task.ok("set_model_provider_enabled", {{"id", provider["id"]}, {"enabled", true}});
  const int64_t workspace = task.task_row()["workspace_id"];
  const int64_t codex_task = task.ok("create_task", {{"workspaceId", workspace},
                                                     {"title", "second"},
                                                     {"model", "sonnet"},
                                                     {"effort", "high"},
                                                     {"permissionMode", "default"},
                                                     {"cliKind", "codex"}})["id"];
  task.ok("update_task_codex_model", {{"taskId", codex_task}, {"providerId", provider["id"]}, {"providerModel", "fake-model"}});
  Json part = {{"kind", "text"}, {"text", "构建脚本 should move to Ninja"}};
  task.ok("send_message", {{"taskId", codex_task}, {"parts", {part}}, {"displaySegments", {part}}});
  task.wait_event(
      [&](const Json& e) {
        // A Codex turn ends in the idle status, after its result.
        return e["event"] == "task/status" && e["payload"]["taskId"] == codex_task && e["payload"]["status"] == "idle";
      },
      "codex task/status idle");

  // The sessions are the CLIs' own files under the program's HOME (or the relay's home).
  const auto transcripts = files_below(dir.path() / "home" / ".claude" / "projects", ".jsonl");
  ASSERT_FALSE(transcripts.empty());
  auto rollouts = files_below(dir.path() / "home" / ".codex" / "sessions", ".jsonl");
  for (auto& f : files_below(dir.path() / "data", ".jsonl")) {
    if (fs::path(f).filename().string().starts_with("rollout-")) rollouts.push_back(f);
  }
  ASSERT_EQ(rollouts.size(), 1u) << task.program().stderr_text();
  EXPECT_NE(testkit::read_file(rollouts[0]).find("构建脚本 should move to Ninja"), std::string::npos)
      << "Codex keeps Chinese text unescaped";

  const int64_t claude_task = task.id();
  struct Case {
    std::string query;
    std::vector<std::pair<int64_t, std::string>> hits;  // task and the role of its first snippet
  };
  const Case cases[] = {
      {"部署脚本", {{claude_task, "user"}}},
      {"构建脚本", {{codex_task, "user"}}},
      {"RSYNC", {{claude_task, "user"}}},
      {"ninja", {{codex_task, "user"}}},
      {"rsync 部署脚本", {{claude_task, "user"}}},
      {"构建脚本 NINJA should", {{codex_task, "user"}}},
      {"部署脚本 ninja", {}},  // no single message holds both
      {"fake model", {{codex_task, "assistant"}, {claude_task, "assistant"}}},
      {"Hello 构建脚本", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json r = task.ok("deep_search", {{"query", c.query}, {"includeArchived", false}});
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& h : r["hits"]) {
      EXPECT_FALSE(h["title_matched"].get<bool>());
      if (h["snippets"].empty()) {
        got.emplace_back(h["task_id"].get<int64_t>(), "");
      } else {
        got.emplace_back(h["task_id"].get<int64_t>(), h["snippets"][0]["role"].get<std::string>());
      }
    }
    EXPECT_EQ(got, c.hits) << r.dump(1);
  }
  Json r = task.ok("deep_search", {{"query", "部署脚本"}, {"includeArchived", false}});
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["snippets"][0]["text"], "请把部署脚本改成 rsync,谢谢");
  EXPECT_EQ(r["hits"][0]["snippets"][0]["chat_index"], 0);
  r = task.ok("deep_search", {{"query", "ninja"}, {"includeArchived", false}});
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["cli_kind"], "codex");
  EXPECT_EQ(r["hits"][0]["snippets"][0]["text"], "构建脚本 should move to Ninja");
}

}  // namespace
}  // namespace tw::testing
