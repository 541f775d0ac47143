// Terminals and the TUI mode through the running program, as the window drives them over
// the WebSocket: a real bash in a pseudo-terminal, fake family CLIs that print what they
// were started with, and the real Claude Code CLI's interactive mode against the loopback
// model.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/secrets.h"
#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string b64(std::string_view s) { return platform::base64_encode(s); }

// The bytes of the stdout events of `id` among `events`.
std::string output_of(const std::vector<Json>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events) {
    if (e["event"] == "terminal://stdout/" + id) out += platform::base64_decode(e["payload"]["data_base64"].get<std::string>()).value_or("");
  }
  return out;
}

// The text of terminal output without escape sequences, control characters and blanks.
std::string screen_text(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !(out[i] >= '@' && out[i] <= '~')) ++i;
      continue;
    }
    if (c == 0x1b && i + 1 < out.size() && out[i + 1] == ']') {  // OSC ... BEL
      while (i < out.size() && out[i] != '\a') ++i;
      continue;
    }
    if (c <= ' ') continue;
    text += out[i];
  }
  return text;
}

size_t exits_of(const std::vector<Json>& events, const std::string& id) {
  size_t n = 0;
  for (const auto& e : events) n += e["event"] == "terminal://exit/" + id;
  return n;
}

// The number after `tag` in `out` up to the end of its line.
pid_t number_after(const std::string& out, const std::string& tag) {
  auto at = out.find(tag);
  if (at == std::string::npos) return 0;
  at += tag.size();
  return static_cast<pid_t>(std::stol(out.substr(at, out.find('\r', at) - at)));
}

class Terminals : public ::testing::Test {
 protected:
  void start(const fs::path& cli = "/bin/true", std::map<std::string, std::string> env = {},
             const std::string& mode = "default") {
    env["SHELL"] = "/bin/bash";
    task_.emplace(dir_.path(), work(), cli, std::move(env), mode);
    ws_ = task_->task_row()["workspace_id"];
  }
  fs::path work() const { return dir_.path() / "work"; }
  std::string spawn() {
    return task_->ok("terminal_spawn", {{"wsId", ws_}, {"cwd", work().string()}, {"cols", 80}, {"rows", 24}})["id"];
  }
  void type(const std::string& id, const std::string& text) {
    task_->ok("terminal_write", {{"id", id}, {"dataBase64", b64(text)}});
  }
  // Waits until the output of `id` holds `needle`. What came before counts: under load the
  // shell's whole answer can arrive in one event, and no later one would wake the wait.
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 30s) {
    if (output_of(task_->seen, id).find(needle) != std::string::npos) return true;
    return !task_
                ->wait_event([&](const Json&) { return output_of(task_->seen, id).find(needle) != std::string::npos; },
                             "output " + needle, limit)
                .is_null();
  }
  // Waits for a whole line starting with `tag` and answers the number on it.
  pid_t wait_number(const std::string& id, const std::string& tag) {
    auto whole_line = [&] {
      auto out = output_of(task_->seen, id);
      auto at = out.find(tag);
      return at != std::string::npos && out.find('\r', at) != std::string::npos;
    };
    if (!whole_line()) task_->wait_event([&](const Json&) { return whole_line(); }, "line " + tag, 30s);
    return number_after(output_of(task_->seen, id), tag);
  }
  std::vector<std::string> tui_states() {
    std::vector<std::string> out;
    for (const auto& e : task_->seen) {
      if (e["event"] == "task/tui") out.push_back(e["payload"]["state"]);
    }
    return out;
  }

  testkit::TempDir dir_{"tw-terminals"};
  std::optional<AgentTask> task_;
  int64_t ws_ = 0;
};

TEST_F(Terminals, BashRoundTripResizeAndKill) {
  start();
  const std::string id = spawn();
  type(id, "stty size; echo \"回声:$(printf '%s' 你好)\"; sleep 300 & echo b\"\"g:$!\n");
  ASSERT_TRUE(wait_output(id, "回声:你好"));
  ASSERT_TRUE(wait_output(id, "24 80"));
  task_->ok("terminal_resize", {{"id", id}, {"cols", 120}, {"rows", 40}});
  type(id, "stty size\n");
  ASSERT_TRUE(wait_output(id, "40 120"));
  const pid_t bg = wait_number(id, "bg:");
  ASSERT_GT(bg, 0);
  ASSERT_TRUE(testkit::process_alive(bg));
  // The list shows the shell with its label; the exit comes once however often it is killed.
  Json listed = task_->ok("terminal_list", {{"wsId", ws_}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["shell"], "bash");
  task_->ok("terminal_kill", {{"id", id}});
  task_->ok("terminal_kill", {{"id", id}});
  task_->wait_event([&](const Json& e) { return e["event"] == "terminal://exit/" + id; }, "exit");
  EXPECT_TRUE(testkit::gone_within(bg, 10s));
  EXPECT_EQ(task_->ok("terminal_list", {{"wsId", ws_}}), Json::array());
  // By the time a later shell has answered, a second exit would have arrived.
  const std::string other = spawn();
  type(other, "echo af\"\"ter\n");
  ASSERT_TRUE(wait_output(other, "after"));
  EXPECT_EQ(exits_of(task_->seen, id), 1u);
  // Bad Base64 to a live terminal is refused; to an unknown one it is silently ignored.
  EXPECT_EQ(task_->err("terminal_write", {{"id", other}, {"dataBase64", "aGk"}}), "invalid input: bad base64: Invalid padding");
  task_->ok("terminal_write", {{"id", "tid_0_0"}, {"dataBase64", "%%"}});
  task_->ok("terminal_kill", {{"id", other}});
}

TEST_F(Terminals, NothingOutlivesASigkilledProgram) {
  start();
  const std::string id = spawn();
  type(id, "sleep 300 & echo b\"\"g:$!; (setsid sleep 301 & echo s\"\"id:$!)\n");
  const pid_t escaped = wait_number(id, "sid:");
  const pid_t bg = number_after(output_of(task_->seen, id), "bg:");
  ASSERT_GT(bg, 0);
  ASSERT_GT(escaped, 0);
  ::kill(task_->program().pid(), SIGKILL);
  task_->program().wait_for_exit(10s);
  EXPECT_TRUE(testkit::gone_within(bg, 15s));
  EXPECT_TRUE(testkit::gone_within(escaped, 15s));
}

TEST_F(Terminals, RemovingAWorktreeEndsTheShellsInsideItFirst) {
  fs::create_directories(work());
  testkit::init_repo(work());
  start();
  Json list = task_->ok("git_worktree_add", {{"workspaceId", ws_},
                                             {"path", "../wt"},
                                             {"branch", "wt"},
                                             {"base", "main"},
                                             {"createBranch", true}});
  ASSERT_EQ(list.size(), 2u);
  const std::string wt = list[1]["path"];
  const std::string inside =
      task_->ok("terminal_spawn", {{"wsId", ws_}, {"cwd", wt + "/"}, {"cols", 80}, {"rows", 24}})["id"];
  const std::string beside = spawn();
  // The shell keeps the worktree busy: its removal ends it first, then git removes the folder.
  type(inside, "sleep 300 & echo b\"\"g:$!\n");
  const pid_t bg = wait_number(inside, "bg:");
  list = task_->ok("git_worktree_remove", {{"workspaceId", ws_}, {"path", wt}, {"force", false}});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(testkit::gone_within(bg, 10s));
  Json left = task_->ok("terminal_list", {{"wsId", ws_}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], beside);
}

// A fake interactive CLI: prints its argv and chosen variables, then waits for a line.
fs::path fake_cli(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "fake-claude";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST_F(Terminals, ClaudeTuiArgvGuardAndANeverWrittenSessionIsCleared) {
  start(fake_cli(dir_.path(), "printf 'argv:'; printf '%s|' \"$@\"; echo \"entry:$CLAUDE_CODE_ENTRYPOINT effort:$CLAUDE_CODE_EFFORT_LEVEL\"; read line\n"),
        {}, "auto");
  const int64_t task = task_->id();
  Json reply = task_->ok("task_tui_start", {{"taskId", task}, {"cols", 90}, {"rows", 30}});
  const std::string tid = reply["terminalId"];
  EXPECT_EQ(reply["permissionDegraded"], true);
  ASSERT_TRUE(wait_output(tid, "effort:high"));
  const std::string out = output_of(task_->seen, tid);
  const Json row = task_->task_row();
  ASSERT_TRUE(row["claude_session_id"].is_string());
  const std::string session = row["claude_session_id"];
  EXPECT_NE(out.find("argv:--model|sonnet|--permission-mode|acceptEdits|--session-id=" + session + "|"), std::string::npos)
      << out;
  EXPECT_NE(out.find("entry:tarnwheel"), std::string::npos);

  // Held: send, stop and fork refuse; a second start too.
  Json part = {{"kind", "text"}, {"text", "hi"}};
  const std::string held = "invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束";
  EXPECT_EQ(task_->err("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}), held);
  EXPECT_EQ(task_->err("stop_task", {{"taskId", task}}), held);
  EXPECT_EQ(task_->err("fork_task_to_new_session", {{"taskId", task}, {"throughUserOrdinal", 1}}), held);
  EXPECT_EQ(task_->err("task_tui_start", {{"taskId", task}, {"cols", 90}, {"rows", 30}}), "invalid input: 任务已处于终端模式");
  EXPECT_EQ(task_->ok("task_tui_status", {{"taskId", task}})["state"], "active");

  // The CLI ends by itself without writing the session: its id is cleared, one "exited".
  type(tid, "\n");
  task_->wait_event([](const Json& e) { return e["event"] == "task/tui" && e["payload"]["state"] == "exited"; },
                    "exited");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "exited"}));
  EXPECT_TRUE(task_->task_row()["claude_session_id"].is_null());
  EXPECT_TRUE(task_->ok("task_tui_status", {{"taskId", task}}).is_null());
}

TEST_F(Terminals, RealClaudeTuiAnswersATypedPrompt) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
  FakeModel model(dir_.path() / "api.log");
  // Past the first-run screens: onboarding done, the test key approved, the folder trusted.
  fs::create_directories(work());
  Json seed = {{"hasCompletedOnboarding", true},
               {"lastOnboardingVersion", "2.1.351"},
               {"theme", "dark"},
               {"customApiKeyResponses", {{"approved", {"sk-tarnwheel-test"}}, {"rejected", Json::array()}}},
               {"projects", {{work().string(), {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
  testkit::write_file(dir_.path() / "home" / ".claude.json", seed.dump());
  start(cli, real_claude_env(model, dir_.path() / "tmp"));
  const int64_t task = task_->id();
  Json reply = task_->ok("task_tui_start", {{"taskId", task}, {"cols", 100}, {"rows", 30}});
  const std::string tid = reply["terminalId"];
  ASSERT_TRUE(wait_output(tid, "Claude Code", 60s)) << task_->program().stderr_text();
  std::this_thread::sleep_for(3s);  // the prompt box takes its input once drawn
  type(tid, "hello from the terminal");
  std::this_thread::sleep_for(1s);
  type(tid, "\r");
  EXPECT_TRUE(model.wait_request("hello from the terminal", 60s)) << model.log();
  // The CLI draws with cursor moves: compare the screen's text without escapes and blanks.
  EXPECT_FALSE(task_
                   ->wait_event([&](const Json&) { return screen_text(output_of(task_->seen, tid)).find("Hellofromthefakemodel") !=
                                                          std::string::npos; },
                                "the model's answer on screen", 60s)
                   .is_null());
  // The CLI writes its transcript a moment after it draws the answer; stopped before, it has
  // no session to keep (the machine's load decides which comes first).
  const fs::path projects = dir_.path() / "home" / ".claude" / "projects";
  EXPECT_TRUE(testkit::eventually(
      [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(projects, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->path().extension() == ".jsonl" &&
              testkit::read_file(it->path()).find("the fake model") != std::string::npos)
            return true;
        }
        return false;
      },
      30s));
  task_->ok("task_tui_stop", {{"taskId", task}});
  task_->wait_event([](const Json& e) { return e["event"] == "task/tui" && e["payload"]["state"] == "exited"; },
                    "exited");
  // The session was written, so it stays for the chat view to resume.
  EXPECT_TRUE(task_->task_row()["claude_session_id"].is_string());
}

}  // namespace
}  // namespace tw::testing
