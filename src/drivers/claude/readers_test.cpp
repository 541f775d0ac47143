// Workflow readers, sub-agent transcript tails, hook settings and the one-shot call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent_config/hooks/hooks.h"
#include "drivers/claude/claude.h"

namespace tw::claude {
namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "tw-claude-r-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

std::string kinds_of(const std::vector<DisplayEvent>& events) {
  std::string out;
  for (const auto& e : events) out += session::serialize_display_event(e) + "\n";
  return out;
}

TEST(ClaudeWorkflows, Readers) {
  TempFolder dir;
  EXPECT_EQ(read_workflow_manifest_name(dir.path()), std::nullopt);
  dir.write("manifest.json", R"({"workflowName":""})");
  EXPECT_EQ(read_workflow_manifest_name(dir.path()), "");

  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"not json", "not json"}, Case{R"({"runId":"wf_1","result":"done"})", "done"},
                 Case{R"({"runId":"wf_1","result":{"b":1,"a":[true]}})", "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
                 Case{R"({"result":"x"})", R"({"result":"x"})"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(workflow_result_text(c.in), c.out);
  }

  auto snap = parse_workflow_snapshot(R"({"progress":[{"type":"workflow_agent","tokens":10,"toolCalls":1},
      {"type":"workflow_agent","tokens":20,"toolCalls":2},{"type":"workflow_phase","index":0,"title":"P"}]})");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->usage, (session::SubAgentUsage{30, 3, 0}));
  EXPECT_EQ(snap->agents.size(), 2u);
  snap = parse_workflow_snapshot(R"({"progress":[{"type":"workflow_agent","tokens":0,"toolCalls":3}]})");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->usage, std::nullopt);
  EXPECT_FALSE(parse_workflow_snapshot("{"));

  EXPECT_EQ(read_workflow_output(std::string("  ")), std::nullopt);
  EXPECT_EQ(read_workflow_output(dir.write("out.output", "\n  result text \n").string()), "result text");
  EXPECT_EQ(read_workflow_output((dir.path() / "missing").string()), std::nullopt);
}

TEST(ClaudeTail, CompleteLinesOnlyOnce) {
  std::string text =
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"},)"
      R"({"type":"tool_use","id":"a","name":"Read","input":{}},{"type":"tool_use","id":"b","name":"Bash"},)"
      R"({"type":"tool_use","id":"q","name":"AskUserQuestion"},{"type":"tool_use","id":"","name":"Read"}]}})"
      "\n\nnot json\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"2"}],"is_error":true}]}})"
      "\n"
      R"({"type":"user","isMeta":true,"message":{"content":"The coordinator sent a message while you were working: stop now. Address this before completing your current task."}})"
      "\n"
      R"({"type":"user","isMeta":true,"message":{"content":"other"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}})";
  auto [events, position] = tail_transcript_lines(text, "tu", 0);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(kinds_of(events),
            R"({"kind":"thinking","text":"t","parentToolUseId":"tu"}
{"kind":"assistant_text","text":"x","parentToolUseId":"tu"}
{"kind":"tool_use","tool_use_id":"a","name":"Read","input":{},"parentToolUseId":"tu"}
{"kind":"tool_use","tool_use_id":"b","name":"Bash","input":null,"parentToolUseId":"tu"}
{"kind":"tool_result","tool_use_id":"a","content":"1","is_error":false,"parentToolUseId":"tu"}
{"kind":"tool_result","tool_use_id":"b","content":"2","is_error":true,"parentToolUseId":"tu"}
{"kind":"sub_agent_prompt_injected","text":"stop now.","parentToolUseId":"tu"}
)");
  // Nothing new until the partial line ends; then exactly that line.
  EXPECT_TRUE(tail_transcript_lines(text, "tu", 6).first.empty());
  auto [more, next] = tail_transcript_lines(text + "\n", "tu", 6);
  EXPECT_EQ(next, 7u);
  EXPECT_EQ(kinds_of(more), R"({"kind":"assistant_text","text":"partial","parentToolUseId":"tu"}
)");
  // A file that shrank yields nothing and keeps the position.
  EXPECT_EQ(tail_transcript_lines("{}\n", "tu", 6).second, 6u);

  auto visible = visible_transcript_lines(text);
  EXPECT_EQ(visible.size(), 4u);  // the two real lines, the coordinator line, the partial line
}

TEST(ClaudeTail, FindsTranscriptThroughMetaFiles) {
  TempFolder dir;
  dir.write("agent-x.meta.json", R"({"toolUseId":"tu-1"})");
  EXPECT_EQ(find_subagent_transcript(dir.path(), "tu-1"), std::nullopt);  // no transcript yet
  dir.write("agent-x.jsonl", "{}\n{}\n{\"partial\":");
  dir.write("agent-y.meta.json", "not json");
  EXPECT_EQ(find_subagent_transcript(dir.path(), "tu-1"), dir.path() / "agent-x.jsonl");
  EXPECT_EQ(find_subagent_transcript(dir.path(), "tu-2"), std::nullopt);
  EXPECT_EQ(find_subagent_transcript(dir.path() / "none", "tu-1"), std::nullopt);
  EXPECT_EQ(count_transcript_lines(dir.path() / "agent-x.jsonl"), 2u);
  EXPECT_EQ(count_transcript_lines(dir.path() / "none.jsonl"), 0u);
}

TEST(ClaudeHooks, LocateGroupRemovesIt) {
  Json settings = Json::parse(R"({"hooks":{"PreToolUse":[{"matcher":"a"},{"matcher":"b"},{"matcher":"c"}],"Stop":[{"matcher":""}]}})");
  claude_hooks_locate_group(settings, HookScope::kUser, "user::PreToolUse::0");
  EXPECT_EQ(settings["hooks"]["PreToolUse"], Json::parse(R"([{"matcher":"b"},{"matcher":"c"}])"));
  claude_hooks_locate_group(settings, HookScope::kProjectLocal, "project_local::Stop::0");
  EXPECT_EQ(settings, Json::parse(R"({"hooks":{"PreToolUse":[{"matcher":"b"},{"matcher":"c"}]}})"));

  struct Case {
    Json value;
    HookScope scope;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {settings, HookScope::kUser, "user::PreToolUse", "invalid input: 非法 id: user::PreToolUse"},
      {settings, HookScope::kProjectLocal, "user::PreToolUse::0", "invalid input: id 与 scope 不匹配"},
      {Json::object(), HookScope::kUser, "user::PreToolUse::0", "not found: hooks 字段不存在"},
      {settings, HookScope::kUser, "user::Stop::0", "not found: hooks.Stop 不存在"},
      {settings, HookScope::kUser, "user::PreToolUse::2", "not found: hooks.PreToolUse[2] 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json copy = c.value;
    try {
      claude_hooks_locate_group(copy, c.scope, c.id);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(copy, c.value);
  }
}

TEST(ClaudeHooks, ManagedSettings) {
  TempFolder dir;
  auto first = dir.path() / "a.json";
  auto second = dir.write("b.json", R"({"disableAllHooks":true})");
  EXPECT_TRUE(managed_disable_all_hooks({first, second}));
  dir.write("a.json", "{broken");
  EXPECT_EQ(read_claude_managed_settings({first, second}), std::nullopt);
  EXPECT_FALSE(managed_disable_all_hooks({first, second}));
  dir.write("a.json", R"({"disableAllHooks":"true"})");
  EXPECT_FALSE(managed_disable_all_hooks({first, second}));

  // One managed file, as the hooks settings page asks about it.
  const fs::path managed = dir.path() / "managed-settings.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool off;
  };
  const Case cases[] = {
      {"no managed settings", std::nullopt, false},
      {"true", R"({"disableAllHooks": true})", true},
      {"false", R"({"disableAllHooks": false})", false},
      {"a text reading true", R"({"disableAllHooks": "true"})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(managed);
    if (c.text) dir.write("managed-settings.json", *c.text);
    EXPECT_EQ(managed_disable_all_hooks({managed}), c.off);
  }
}

TEST(ClaudeOneshot, ArgsEnvironmentAndOutput) {
  // No tools, no MCP servers and no permission bypass for a prompt that holds a diff.
  EXPECT_EQ(build_claude_oneshot_args(""), (std::vector<std::string>{"-p", "--model", "", "--tools", "",
                                                                      "--strict-mcp-config", "--output-format", "json"}));
  ClaudeProviderLaunch launch{"opus", "https://p", "k", std::nullopt, std::nullopt, "h", false};
  auto env = claude_oneshot_env(platform::Environment{}, {{"CLAUDE_CODE_EFFORT_LEVEL", "max"}}, launch, std::nullopt);
  EXPECT_EQ(env.get("CLAUDE_CODE_EFFORT_LEVEL"), "low");
  EXPECT_EQ(env.get("ANTHROPIC_AUTH_TOKEN"), "k");
  EXPECT_EQ(env.get("ANTHROPIC_DEFAULT_HAIKU_MODEL"), "h");
  EXPECT_EQ(env.get("CLAUDE_CODE_ENTRYPOINT"), std::nullopt);

  auto r = parse_oneshot_output("\n\n{\"result\":\"msg\",\"is_error\":false,\"total_cost_usd\":1}\n");
  EXPECT_EQ(r.result, "msg");
  EXPECT_EQ(r.session_id, std::nullopt);
  EXPECT_EQ(r.is_error, false);
  EXPECT_THROW(parse_oneshot_output(""), AppError);
  EXPECT_THROW(parse_oneshot_output("plain"), AppError);
}

// A stand-in CLI written as a shell script, so the call's exit and output handling run
// against a real process.
TEST(ClaudeOneshot, RunsTheCliOnce) {
  TempFolder dir;
  auto script = [&](const std::string& body) {
    auto p = dir.write("cli.sh", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  ClaudeProviderLaunch launch{"sonnet", {}, {}, {}, {}, {}, false};
  auto path = script("cat > \"$(dirname \"$0\")/prompt.txt\"; echo \"$@\" > \"$(dirname \"$0\")/args.txt\"; "
                     "printf '{\"result\":\"fix: x\",\"session_id\":\"s9\",\"is_error\":false}\\n'\n");
  auto r = run_claude_oneshot(CliKind::kClaude, path, dir.path().string(), {}, "PROMPT", launch, std::nullopt);
  EXPECT_EQ(r.result, "fix: x");
  EXPECT_EQ(r.session_id, "s9");
  std::ifstream prompt(dir.path() / "prompt.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(prompt)), {}), "PROMPT");

  path = script("cat >/dev/null; echo '{\"result\":\"ok\"}'; echo '  bad things  ' >&2; exit 2\n");
  try {
    run_claude_oneshot(CliKind::kClaude, path, dir.path().string(), {}, "p", launch, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "internal: claude oneshot 退出异常: bad things");
  }

  // The real CLI's API failure: the JSON result on standard output, exit 1, nothing on
  // standard error. Its text is the reason, and its transcript goes as a success's does.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  const std::string cwd = dir.path().string();
  for (const char* sid : {"s-ok", "s-fail"}) {
    fs::path t = session::claude_session_transcript_path(false, cwd, sid);
    fs::create_directories(t.parent_path());
    std::ofstream(t) << "{}\n";
  }
  path = script("cat >/dev/null; printf '{\"type\":\"result\",\"is_error\":true,"
                "\"result\":\"API Error: 500 boom\",\"session_id\":\"s-fail\"}\\n'; exit 1\n");
  try {
    run_claude_oneshot(CliKind::kClaude, path, cwd, {}, "p", launch, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "internal: claude oneshot 退出异常: API Error: 500 boom");
  }
  EXPECT_FALSE(fs::exists(session::claude_session_transcript_path(false, cwd, "s-fail")));
  path = script("cat >/dev/null; echo '{\"result\":\"feat: y\",\"session_id\":\"s-ok\"}'\n");
  EXPECT_EQ(run_claude_oneshot(CliKind::kClaude, path, cwd, {}, "p", launch, std::nullopt).result, "feat: y");
  EXPECT_FALSE(fs::exists(session::claude_session_transcript_path(false, cwd, "s-ok")));
  path = script("cat >/dev/null; echo 'plain failure'; exit 3\n");
  try {
    run_claude_oneshot(CliKind::kClaude, path, cwd, {}, "p", launch, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "internal: claude oneshot 退出异常: plain failure");
  }
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");

  path = script("cat >/dev/null; exec sleep 30\n");
  try {
    run_claude_oneshot(CliKind::kClaude, path, dir.path().string(), {}, "p", launch, std::nullopt,
                       std::chrono::milliseconds(300));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "internal: 生成提交消息超时");
  }

  // The limit starts once the whole prompt is written: a CLI that takes its time before
  // reading a prompt larger than the pipe holds is not cut off while it reads.
  path = script("sleep 1; cat >/dev/null; echo '{\"result\":\"late but whole\"}'\n");
  const std::string big(512 * 1024, 'x');
  r = run_claude_oneshot(CliKind::kClaude, path, dir.path().string(), {}, big, launch, std::nullopt,
                         std::chrono::milliseconds(800));
  EXPECT_EQ(r.result, "late but whole");
}

}  // namespace
}  // namespace tw::claude
