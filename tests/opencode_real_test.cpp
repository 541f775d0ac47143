// OpenCode tasks through the program with the real pinned CLI (opencode-ai in tests/peers)
// on a loopback Chat Completions API that wants its key: the turns of a session that a
// permission switch closed stay in the task's history, in order, across a restart; opening
// the task after a restart starts no server until a turn; and a server started only to list
// the folder's sessions for the import dialog ends soon after.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-right-key";

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& ch : text)
    if (ch == '\0') ch = ' ';
  return text;
}

// The `opencode serve` processes below the program.
std::vector<pid_t> opencode_servers(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : descendants(program)) {
    const std::string cmd = cmdline_of(p);
    if (cmd.find("opencode") != std::string::npos && cmd.find(" serve ") != std::string::npos) out.push_back(p);
  }
  return out;
}

// The program's own account of a history it could not read.
std::string history_failures(const std::string& stderr_text) {
  std::string out;
  std::istringstream in(stderr_text);
  for (std::string line; std::getline(in, line);)
    if (line.find("历史") != std::string::npos) out += line + "\n";
  return out;
}

TEST(OpencodeRealProgram, PermissionSwitchKeepsTheEarlierTurnsAndOpeningTheTaskStartsNoServer) {
  const fs::path cli = testkit::peers_dir() / "node_modules" / "opencode-ai" / "bin" / "opencode.exe";
  if (!fs::exists(cli)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
  testkit::TempDir dir("tw-opencode-real");
  const fs::path work = dir / "work";
  FakeModel model(dir / "api.log", "fake_chat_completions.py", {{"FAKE_API_KEY", kKey}});
  const std::map<std::string, std::string> env = {{"HTTP_PROXY", model.url()},
                                                  {"HTTPS_PROXY", model.url()},
                                                  {"NO_PROXY", "127.0.0.1,localhost"},
                                                  {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                                                  {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                                  {"TW_OPENCODE_READ_LINGER_MS", "1500"},
                                                  // The real binary is large; a busy machine starts it slowly.
                                                  {"TW_OPENCODE_READY_TIMEOUT_MS", "90000"}};
  // The helper's own Claude task runs no turn; any installed CLI does for its path.
  const fs::path claude = real_claude_cli().empty() ? cli : real_claude_cli();
  auto history = [](AgentTask& t, int64_t task) {
    std::vector<std::string> out;
    for (const auto& m : t.ok("load_history", {{"taskId", task}}, 120s))
      if (m["role"] == "user" || m["role"] == "assistant") out.push_back(m["role"].get<std::string>() + ": " + m.value("text", ""));
    return out;
  };
  const std::vector<std::string> first_turn = {"user: first question", "assistant: Hello from fake"};
  const std::vector<std::string> both_turns = {"user: first question", "assistant: Hello from fake",
                                               "user: second question", "assistant: Hello from fake"};
  const std::vector<std::string> edited = {"user: first question", "assistant: Hello from fake",
                                           "user: second question, edited", "assistant: Hello from fake"};
  int64_t task = 0;
  {
    AgentTask t(dir.path(), work, claude, env);
    t.ok("set_cli_path", {{"kind", "opencode"}, {"value", cli.string()}});
    const int64_t workspace = t.task_row()["workspace_id"];
    const std::string provider = t.ok("create_model_provider", {{"name", "Fake"}})["id"];
    t.ok("update_model_provider", {{"id", provider},
                                   {"name", "Fake"},
                                   {"anthropicBaseUrl", ""},
                                   {"openaiBaseUrl", model.url() + "/v1"},
                                   {"responsesBaseUrl", ""},
                                   {"apiKey", kKey},
                                   {"models", {"fake-model"}},
                                   {"modelMap", Json::object()},
                                   {"modelContextWindows", Json::object()},
                                   {"proxyMode", "direct"},
                                   {"proxyUrl", ""},
                                   {"proxyNoProxy", ""}});
    t.ok("set_model_provider_enabled", {{"id", provider}, {"enabled", true}});
    task = t.ok("create_task", {{"workspaceId", workspace},
                                {"title", "oc"},
                                {"model", "sonnet"},
                                {"effort", "high"},
                                {"permissionMode", "default"},
                                {"cliKind", "opencode"}})["id"];
    t.ok("update_task_opencode_model", {{"taskId", task}, {"providerId", provider}, {"providerModel", "fake-model"}});
    auto turn = [&](const std::string& text) {
      Json part = {{"kind", "text"}, {"text", text}};
      // OpenCode's send answers when its turn ends.
      t.ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}, 150s);
    };
    turn("first question");
    EXPECT_EQ(history(t, task), first_turn);
    const Json switched = t.ok("update_task_opencode_permission", {{"taskId", task}, {"permission", "ask"}});
    EXPECT_EQ(switched["opencode_session_id"], "") << "the next turn opens a session with the new rules";
    EXPECT_EQ(history(t, task), first_turn) << "the closed session's turns are still the task's";
    turn("second question");
    EXPECT_EQ(history(t, task), both_turns);

    // The window numbers the user messages of both sessions. One in the closed session
    // cannot be edited from (that session ran under the other permission); a fork through
    // it takes the closed session's turns; an edit of the current session's first message
    // cuts that session back.
    EXPECT_NE(t.err("fork_session_at_user_message", {{"taskId", task}, {"userMessageIndex", 0}})
                  .find("切换 OpenCode 权限之前的会话"),
              std::string::npos);
    EXPECT_EQ(history(t, task), both_turns) << "a refused edit changes nothing";
    const Json forked = t.ok("fork_task_to_new_session", {{"taskId", task}, {"throughUserOrdinal", 0}}, 120s);
    EXPECT_EQ(history(t, forked["id"]), first_turn);
    EXPECT_TRUE(t.ok("fork_session_at_user_message", {{"taskId", task}, {"userMessageIndex", 1}}, 120s).is_null());
    turn("second question, edited");
    EXPECT_EQ(history(t, task), edited);
  }

  // A new start: opening the task (its history and the calls the chat makes as its pane
  // opens) starts no server; the history is read from OpenCode's database.
  AgentTask t(dir.path(), work, claude, env);
  const pid_t program = t.program().pid();
  Json row;
  for (const auto& r : t.ok("list_tasks", {{"workspaceId", t.task_row()["workspace_id"]}}))
    if (r["id"] == task) row = r;
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(history(t, task), edited) << history_failures(t.program().stderr_text());
  t.ok("list_pending_interactions", {{"taskId", task}});
  t.ok("task_last_usage", {{"taskId", task}});
  t.ok("list_code_checkpoint_ordinals", {{"taskId", task}});
  t.ok("list_commands", {{"workspaceId", row["workspace_id"]}, {"worktreePath", row["worktree_path"]}, {"cli", "opencode"}, {"taskId", task}});
  std::this_thread::sleep_for(3s);
  auto no_server = [&](const char* when) {
    for (pid_t p : opencode_servers(program)) ADD_FAILURE() << when << " started " << cmdline_of(p) << "\n" << t.program().stderr_text();
  };
  no_server("opening the task");
  EXPECT_EQ(history(t, task), edited);
  no_server("a second read");
  // The import dialog's listing reads the folder's server the same way: it lists the task's
  // sessions, and the server started for it does not stay either.
  // The server may already be gone when the answer comes (the CLI's own listing runs beside
  // it), so it is looked for while the call runs.
  std::atomic<bool> listing{true};
  std::atomic<size_t> seen{0};
  std::thread watch([&] {
    while (listing) {
      seen = std::max(seen.load(), opencode_servers(program).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  const Json importable = t.ok("list_importable_sessions", {{"workspaceId", t.task_row()["workspace_id"]}, {"cliKind", "opencode"}, {"query", ""}}, 120s);
  listing = false;
  watch.join();
  ASSERT_TRUE(importable.is_array());
  EXPECT_FALSE(importable.empty()) << importable.dump();
  EXPECT_EQ(seen.load(), 1u) << "the listing reads the folder's server";
  EXPECT_TRUE(testkit::eventually([&] { return opencode_servers(program).empty(); }, 30s))
      << "a server started only to list sessions stayed";

  // A turn is what starts the folder's server; the history then reads through it.
  Json part = {{"kind", "text"}, {"text", "third question"}};
  t.ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}, 150s);
  EXPECT_EQ(opencode_servers(program).size(), 1u);
  auto three = edited;
  three.insert(three.end(), {"user: third question", "assistant: Hello from fake"});
  EXPECT_EQ(history(t, task), three);
}

}  // namespace
}  // namespace tw::testing
