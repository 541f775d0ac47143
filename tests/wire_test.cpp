// The raw frames the real program sends for the records whose field order is fixed: the
// answers of list_workspaces, list_tasks, get_new_task_config and load_history, and the
// task/status and bgtask/changed events of a Claude Code turn (a fake `claude`), compared
// byte for byte. Only what differs between runs (the temporary folder, clock times) is
// replaced by a placeholder before the comparison.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/program.h"
#include "support/raw_ws.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Claude Code's folder name for a working directory: every ASCII character that is not a
// letter or digit becomes a dash.
std::string project_dir_name(const std::string& cwd) {
  std::string out = cwd;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  std::string normalise(std::string text) const {
    for (size_t at; (at = text.find(root_.path().string())) != std::string::npos;) {
      text.replace(at, root_.path().string().size(), "<root>");
    }
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    return std::regex_replace(text, kTime, "<time>");
  }
  std::string call(testkit::RawWsClient& ws, const std::string& cmd, const Json& args) {
    const std::string id = std::to_string(next_id_++);
    ws.send_text(R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args.dump() + "}");
    auto f = ws.next_text_starting(R"({"id":)" + id + ",", 30s);
    EXPECT_TRUE(f) << cmd;
    if (!f) return {};
    EXPECT_TRUE(f->fin);
    return normalise(f->payload);
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  int next_id_ = 1;
};

TEST_F(WireTest, RecordsAndEventsInTheirFieldOrder) {
  fs::create_directories(work_);
  fs::create_directories(root_.path() / "fake-log");
  const std::string session = "5e1f0c1a-7b2d-4c3e-9f4a-0b1c2d3e4f50";
  Json run = Json::array({
      Json{{"read", "user"}},
      Json{{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", session}}}},
      Json{{"write",
            {{"type", "system"},
             {"subtype", "task_started"},
             {"task_id", "b1"},
             {"tool_use_id", "toolu_1"},
             {"task_type", "local_agent"},
             {"description", "Explore the repo"}}}},
      Json{{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
  });
  std::ofstream(root_.path() / "scenario.json") << Json{{"runs", Json::array({run})}}.dump();
  Program program(root_.path(), {},
                  {{"FAKE_CLAUDE_SCENARIO", (root_.path() / "scenario.json").string()},
                   {"FAKE_CLAUDE_LOG", (root_.path() / "fake-log").string()}});
  testkit::RawWsClient ws(program.port(), "/ipc?token=" + program.token());

  call(ws, "set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
  call(ws, "open_workspace", {{"path", work_.string()}});
  call(ws, "create_task",
       {{"workspaceId", 1},
        {"title", "整理 wire"},
        {"model", "sonnet"},
        {"effort", "high"},
        {"permissionMode", "default"},
        {"cliKind", "claude"}});

  EXPECT_EQ(call(ws, "list_workspaces", Json::object()),
            R"({"id":4,"ok":[{"id":1,"name":"work","path":"<root>/work","git_detected":false}]})");
  EXPECT_EQ(call(ws, "get_new_task_config", Json::object()),
            R"({"id":5,"ok":{"model":"opus","effort":"max","permission_mode":"bypassPermissions","cli_kind":"claude",)"
            R"("provider_id":null,"provider_model":null,"codex_effort":"medium","codex_approval":"auto",)"
            R"("codex_model":null,"codex_provider_id":null,"codex_provider_model":null,"opencode_model":null,)"
            R"("opencode_provider_id":null,"opencode_provider_model":null,"opencode_agent":null,)"
            R"("opencode_permission":null,"opencode_effort":"default","kimi_model":null,"kimi_mode":null,)"
            R"("kimi_thinking":null,"qoder_model":null,"qoder_effort":null,"qoder_permission":null,)"
            R"("qoder_context_window":null,"hermes_model":null,"hermes_provider_id":null,)"
            R"("hermes_provider_model":null,"pi_provider":null,"pi_model":null,"pi_thinking":null,)"
            R"("dsh_preset":null,"dsh_model":null,"dsh_permission":null}})");
  EXPECT_EQ(call(ws, "list_tasks", {{"workspaceId", 1}}),
            R"({"id":6,"ok":[{"id":1,"workspace_id":1,"title":"整理 wire","claude_session_id":null,"status":"idle",)"
            R"("model":"sonnet","effort":"high","permission_mode":"default","cli_kind":"claude","unread":false,)"
            R"("created_at":"<time>","last_activity_at":"<time>","pinned_at":null,"provider_id":null,)"
            R"("provider_model":null,"worktree_path":null,"worktree_branch":null,"archived_at":null,)"
            R"("codex_effort":"medium","codex_approval":"auto","codex_model":null,"codex_provider_id":null,)"
            R"("codex_provider_model":null,"codex_thread_id":null,"codex_relay_pinned_model":"",)"
            R"("codex_relay_placeholder":"","opencode_session_id":null,"opencode_model":null,)"
            R"("opencode_provider_id":null,"opencode_provider_model":null,"opencode_agent":null,)"
            R"("opencode_permission":null,"opencode_effort":"default","kimi_session_id":null,"kimi_model":null,)"
            R"("kimi_mode":null,"kimi_thinking":null,"qoder_session_id":null,"qoder_model":null,)"
            R"("qoder_effort":"default","qoder_permission":"default","qoder_context_window":null,)"
            R"("hermes_session_id":null,"hermes_model":null,"hermes_provider_id":null,"hermes_provider_model":null,)"
            R"("pi_provider":null,"pi_model":null,"pi_thinking":null,"dsh_preset":null,"dsh_model":null,)"
            R"("dsh_permission":null,"group_id":null,"member_id":null}]})");

  // A turn: its background agent and its end reach the page through the shared emitters.
  Json text = {{"kind", "text"}, {"text", "hello"}};
  call(ws, "send_message", {{"taskId", 1}, {"parts", {text}}, {"displaySegments", {text}}});
  auto bg = ws.next_text_starting(R"({"event":"bgtask/changed")");
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->payload,
            R"({"event":"bgtask/changed","payload":{"taskId":1,"bgTaskId":"b1","toolUseId":"toolu_1",)"
            R"("kind":"local_agent","class":"task","description":"Explore the repo","status":"running",)"
            R"("port":null,"summary":null,"outputFile":null,"name":null}})");
  auto done = ws.next_text_starting(R"({"event":"task/status","payload":{"taskId":1,"status":"success")");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, R"({"event":"task/status","payload":{"taskId":1,"status":"success"}})");

  // The session's transcript, read back: `role` first, a tool's input as the agent wrote it.
  fs::path transcript = root_.path() / "home" / ".claude" / "projects" / project_dir_name(work_.string()) /
                        (session + ".jsonl");
  fs::create_directories(transcript.parent_path());
  std::ofstream(transcript)
      << R"({"type":"user","uuid":"u1","timestamp":"2025-03-01T10:11:12.345Z","message":{"role":"user","content":"look"}})"
      << "\n"
      << R"({"type":"assistant","uuid":"a1","timestamp":"2025-03-01T10:11:13.000Z","message":{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_9","name":"Read","input":{"limit":40,"file_path":"/w/z.txt","offset":1}}]}})"
      << "\n";
  EXPECT_EQ(call(ws, "load_history", {{"taskId", 1}}),
            R"({"id":8,"ok":[{"role":"user","text":"look","segments":[{"kind":"text","text":"look"}],)"
            R"("started_at_ms":null,"ended_at_ms":null},{"role":"assistant","text":"ok"},)"
            R"({"role":"tool_call","tool_use_id":"toolu_9","name":"Read",)"
            R"("input":{"limit":40,"file_path":"/w/z.txt","offset":1},"result":null,"is_error":false}]})");
}

// A listing of megabytes leaves in pieces of a megabyte or more while its rows are still
// being written; the page reassembles them into the same answer.
TEST_F(WireTest, LongTaskListingLeavesInPiecesOfOneMessage) {
  fs::create_directories(work_);
  Program program(root_.path());
  testkit::RawWsClient ws(program.port(), "/ipc?token=" + program.token());
  call(ws, "open_workspace", {{"path", work_.string()}});
  constexpr int kTasks = 1200;
  for (int i = 0; i < kTasks; ++i) {
    call(ws, "create_task",
         {{"workspaceId", 1},
          {"title", "task " + std::to_string(i) + " " + std::string(1000, 'x')},
          {"model", "sonnet"},
          {"effort", "high"},
          {"permissionMode", "default"},
          {"cliKind", "claude"}});
  }
  const std::string id = std::to_string(next_id_++);
  ws.send_text(R"({"id":)" + id + R"(,"cmd":"list_tasks","args":{"workspaceId":1}})");
  auto first = ws.next_text_starting(R"({"id":)" + id + ",", 30s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fin);
  std::string message = first->payload;
  std::vector<size_t> sizes = {first->payload.size()};
  for (;;) {
    auto f = ws.next_frame(30s);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 0) << "nothing comes between the pieces of one message";
    message += f->payload;
    sizes.push_back(f->payload.size());
    if (f->fin) break;
  }
  ASSERT_GE(sizes.size(), 3u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 192u << 10) << "piece " << i;
  const Json tasks = Json::parse(message).at("ok");
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks));
  // Newest first, every row whole.
  EXPECT_EQ(tasks.front().at("id"), kTasks);
  EXPECT_EQ(tasks.back().at("id"), 1);
  EXPECT_EQ(tasks.back().at("title"), "task 0 " + std::string(1000, 'x'));
}

}  // namespace
}  // namespace tw::testing
