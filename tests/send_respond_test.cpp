// A user's message and the agent's prompts through the real program: send_message from a
// WebSocket client reaches a fake `claude`, its output comes back as event/<taskId>, and
// the permission prompts (one allowed, one answered with a text that is not an exact allow
// text, so denied) and the two questions are answered with the exact lines the CLI reads on
// its standard input; a family without a driver is refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json write(Json line) { return Json{{"write", std::move(line)}}; }
Json can_use_tool(const char* id, const char* tool, Json input) {
  return Json{{"type", "control_request"},
              {"request_id", id},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}}}};
}

std::vector<std::string> stdin_lines(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& l : testkit::read_jsonl(log / "stdin.jsonl")) out.push_back(l["line"]);
  return out;
}

class SendRespondTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
  }

  // Events are read in order; everything seen is kept for the checks at the end.
  Json wait_event(WsClient& ws, const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws.next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen";
    return nullptr;
  }
  std::function<bool(const Json&)> display(const std::string& kind, const std::string& request_id = "") {
    return [this, kind, request_id](const Json& e) {
      return e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == kind &&
             (request_id.empty() || e["payload"].value("request_id", "") == request_id);
    };
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-log";
  std::vector<Json> seen_;
  int64_t task_ = 0;
};

TEST_F(SendRespondTest, MessagePermissionAnswerAndDiscussionReachTheCli) {
  const Json questions1 = Json::array({{{"question", "Color?"}}});
  const Json questions2 = Json::array({{{"question", "Size?"}}});
  Json run = Json::array({
      Json{{"read", "user"}, {"echo", true}},
      write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-e2e"}}),
      write(can_use_tool("r1", "Bash", {{"command", "ls"}})),
      Json{{"read", "control_response"}},
      write(can_use_tool("r2", "Write", {{"file_path", "a.txt"}})),
      Json{{"read", "control_response"}},
      write(can_use_tool("q1", "AskUserQuestion", {{"questions", questions1}})),
      Json{{"read", "control_response"}},
      write(can_use_tool("q2", "AskUserQuestion", {{"questions", questions2}})),
      Json{{"read", "control_response"}},
      write({{"type", "assistant"},
             {"message", {{"content", Json::array({{{"type", "text"}, {"text", "done"}}})}}},
             {"parent_tool_use_id", nullptr}}),
      write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}}),
  });
  std::ofstream(root_.path() / "scenario.json") << Json{{"runs", Json::array({run})}}.dump();

  Program program(root_.path(), {},
                  {{"FAKE_CLAUDE_SCENARIO", (root_.path() / "scenario.json").string()},
                   {"FAKE_CLAUDE_LOG", log_.string()}});
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };

  ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
  Json workspace = ok("open_workspace", {{"path", work_.string()}});
  Json task = ok("create_task", {{"workspaceId", workspace["id"]},
                                 {"title", "e2e"},
                                 {"model", "sonnet"},
                                 {"effort", "high"},
                                 {"permissionMode", "default"},
                                 {"cliKind", "claude"}});
  task_ = task["id"];
  ASSERT_GT(task_, 0);

  Json text = {{"kind", "text"}, {"text", "hello"}};
  EXPECT_TRUE(ok("send_message", {{"taskId", task_}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());

  ASSERT_FALSE(wait_event(ws, display("permission_request", "r1")).is_null());
  // An id that is not pending writes nothing.
  ok("respond_permission", {{"taskId", task_}, {"requestId", "r-unknown"}, {"behavior", "allow"}});
  EXPECT_TRUE(ok("respond_permission", {{"taskId", task_}, {"requestId", "r1"}, {"behavior", "allow"}}).is_null());

  // Only the exact allow texts allow: "Allow" denies.
  ASSERT_FALSE(wait_event(ws, display("permission_request", "r2")).is_null());
  EXPECT_TRUE(ok("respond_permission", {{"taskId", task_}, {"requestId", "r2"}, {"behavior", "Allow"}}).is_null());

  ASSERT_FALSE(wait_event(ws, display("ask_user_question", "q1")).is_null());
  EXPECT_TRUE(ok("answer_question", {{"taskId", task_},
                                     {"requestId", "q1"},
                                     {"questions", questions1},
                                     {"answers", {{"Color?", "Red"}}}})
                  .is_null());

  ASSERT_FALSE(wait_event(ws, display("ask_user_question", "q2")).is_null());
  EXPECT_TRUE(ok("discuss_question",
                 {{"taskId", task_}, {"requestId", "q2"}, {"questions", questions2}, {"selected", Json::object()}})
                  .is_null());

  ASSERT_FALSE(wait_event(ws, display("assistant_text")).is_null());
  ASSERT_FALSE(wait_event(ws, [&](const Json& e) {
                 return e["event"] == "task/status" && e["payload"]["taskId"] == task_ &&
                        e["payload"]["status"] == "success";
               }).is_null());

  const std::vector<std::string> expected = {
      R"({"message":{"content":[{"text":"hello","type":"text"}],"role":"user"},"type":"user"})"
      "\n",
      R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})"
      "\n",
      R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"用户拒绝"},"subtype":"success"},"type":"control_response"})"
      "\n",
      R"({"response":{"request_id":"q1","response":{"behavior":"allow","updatedInput":{"answers":{"Color?":"Red"},"questions":[{"question":"Color?"}]}},"subtype":"success"},"type":"control_response"})"
      "\n",
      R"x({"response":{"request_id":"q2","response":{"behavior":"deny","message":"The user wants to clarify these questions.\n    This means they may have additional information, context or questions for you.\n    Take their response into account and then reformulate the questions if appropriate.\n    Start by asking them what they would like to clarify.\n    Questions asked:\n- \"Size?\"\n  (No answer provided)"},"subtype":"success"},"type":"control_response"})x"
      "\n",
  };
  EXPECT_EQ(stdin_lines(log_), expected);

  // The last prompt is closed once its answer is written, so the CLI's reply to it may reach
  // the window first.
  if (std::none_of(seen_.begin(), seen_.end(), display("interaction_resolved", "q2"))) {
    ASSERT_FALSE(wait_event(ws, display("interaction_resolved", "q2")).is_null());
  }
  // Every prompt was closed for every viewer, in order, the unknown id included.
  std::vector<Json> resolved;
  for (const auto& e : seen_) {
    if (display("interaction_resolved")(e)) resolved.push_back(e["payload"]);
  }
  const std::vector<Json> want = {
      {{"kind", "interaction_resolved"}, {"request_id", "r-unknown"}, {"behavior", "allow"}},
      {{"kind", "interaction_resolved"}, {"request_id", "r1"}, {"behavior", "allow"}},
      {{"kind", "interaction_resolved"}, {"request_id", "r2"}, {"behavior", "Allow"}},
      {{"kind", "interaction_resolved"}, {"request_id", "q1"}, {"answers", {{"Color?", "Red"}}}},
      {{"kind", "interaction_resolved"}, {"request_id", "q2"}, {"behavior", "discuss"}},
  };
  EXPECT_EQ(resolved, want);
  // The window was told running once for the message and once per answer that was
  // written (the unknown id changed nothing), then the turn's end.
  std::vector<std::string> statuses;
  for (const auto& e : seen_) {
    if (e["event"] == "task/status" && e["payload"]["taskId"] == task_) statuses.push_back(e["payload"]["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "running", "running", "running", "running", "success"}));

  // A Kimi Code task whose CLI is not installed: the send names the missing executable and
  // the task ends in error rather than running.
  Json codex = ok("create_task", {{"workspaceId", workspace["id"]},
                                  {"title", "kimi"},
                                  {"model", "sonnet"},
                                  {"effort", "high"},
                                  {"permissionMode", "default"},
                                  {"cliKind", "kimi"}});
  Json refused = ws.call("send_message", {{"taskId", codex["id"]}, {"parts", {text}}, {"displaySegments", {text}}}, 30s);
  EXPECT_EQ(refused.value("err", "").rfind("未找到可执行文件 kimi", 0), 0u) << refused.dump();

  Json listed = ok("list_tasks", {{"workspaceId", workspace["id"]}});
  ASSERT_TRUE(listed.is_array());
  int checked = 0;
  for (const auto& t : listed) {
    if (t["id"] == task_) {
      EXPECT_EQ(t["status"], "success");
      ++checked;
    }
    if (t["id"] == codex["id"]) {
      EXPECT_EQ(t["status"], "error");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2) << listed.dump();
}

}  // namespace
}  // namespace tw::testing
