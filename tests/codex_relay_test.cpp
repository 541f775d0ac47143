// A Codex task of a provider that offers only Chat Completions, through the real program:
// send_message starts the relay, launches the fake app-server of tests/fakes/codex pointed
// at it, and the fake asks the relay, which asks a loopback fake provider
// (tests/peers/fake_openai_chat.py). Text, usage and the result come back as events; a
// provider failure ends the turn as an error without hanging.
#include <gtest/gtest.h>

#include "support/fake_model.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class CodexRelayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"FAKE_CODEX_LOG", log_.string()}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path",
       {{"kind", "codex"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex"}});
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
    Json task = ok("create_task", {{"workspaceId", workspace_},
                                   {"title", "relayed"},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "default"},
                                   {"cliKind", "codex"}});
    task_ = task["id"];
    Json row = ok("create_model_provider", {{"name", "Chat only"}});
    provider_ = row["id"];
    ok("update_model_provider", {{"id", provider_},
                                 {"name", "Chat only"},
                                 {"anthropicBaseUrl", ""},
                                 {"openaiBaseUrl", fake_.url() + "/v1"},
                                 {"responsesBaseUrl", ""},
                                 {"apiKey", "sk-upstream"},
                                 {"models", {"fake-model"}},
                                 {"modelMap", Json::object()},
                                 {"modelContextWindows", Json::object()},
                                 {"proxyMode", "direct"},
                                 {"proxyUrl", ""},
                                 {"proxyNoProxy", ""}});
    ok("set_model_provider_enabled", {{"id", provider_}, {"enabled", true}});
    ok("update_task_codex_model",
       {{"taskId", task_}, {"providerId", provider_}, {"providerModel", "fake-model"}});
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }

  Json send(const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    return ws_->call("send_message",
                     {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}}, 30s);
  }

  // Events of the task until its status becomes idle or error; that status last.
  std::vector<Json> until_turn_ends() {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      Json p = e->value("payload", Json::object());
      if (e->value("event", "") == "event/" + std::to_string(task_)) out.push_back(p);
      if (e->value("event", "") == "task/status" && p.value("taskId", int64_t{-1}) == task_) {
        std::string s = p.value("status", "");
        if (s == "idle" || s == "error") {
          out.push_back(Json{{"status", s}});
          return out;
        }
      }
    }
    ADD_FAILURE() << "the turn did not end\n" << program_->stderr_text();
    return out;
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-log";
  testkit::FakeModel fake_{root_.path() / "chat.log", "fake_openai_chat.py", {{"FAKE_CHAT_STRICT", "1"}}};
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0, task_ = 0;
  std::string provider_;
};

TEST_F(CodexRelayE2eTest, TurnThroughTheRelayAndAFailingProvider) {
  Json r = send("RELAY hello");
  ASSERT_TRUE(r.contains("ok")) << r.dump() << program_->stderr_text();
  auto events = until_turn_ends();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "idle") << program_->stderr_text();
  std::string text;
  bool usage = false, result_ok = false;
  for (const auto& e : events) {
    std::string kind = e.value("kind", "");
    if (kind == "assistant_text") text += e.value("text", "");
    if (kind == "usage") usage = true;
    if (kind == "result") result_ok = !e.value("is_error", true);
  }
  EXPECT_NE(text.find("Hello from the fake model."), std::string::npos) << Json(events).dump();
  EXPECT_TRUE(usage) << Json(events).dump();
  EXPECT_TRUE(result_ok) << Json(events).dump();
  // The app-server was pointed at the relay, never at the provider, and given the relay key.
  std::string err = program_->stderr_text();
  EXPECT_NE(err.find("[codex-relay] 懒启动于 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("→ model=fake-model stream=true"), std::string::npos) << err;
  EXPECT_EQ(err.find("sk-upstream"), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  r = send("RELAY FAIL now");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  events = until_turn_ends();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  bool noted = false;
  for (const auto& e : events) noted |= e.dump().find("fake upstream failure") != std::string::npos;
  EXPECT_TRUE(noted) << Json(events).dump();
  EXPECT_EQ(testkit::read_file(root_.path() / "chat.log").find("shape_errors"), std::string::npos);
}

}  // namespace
}  // namespace tw::testing
