#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/claude/claude.h"

namespace tw::claude {
namespace {

using session::seg::Image;
using session::seg::Text;

TEST(ClaudeArgs, FixedPartThenFamilyPartThenResume) {
  struct Case {
    const char* name;
    bool qoder;
    PermissionMode mode;
    std::optional<std::string> effort;
    std::optional<uint64_t> window;
    std::optional<std::string> session;
    std::vector<std::string> tail;  // after the thirteen fixed arguments
  };
  const Case cases[] = {
      {"claude, no session", false, PermissionMode::kDefault, {}, {}, {}, {"--verbose"}},
      {"claude ignores qoder settings", false, PermissionMode::kBypassPermissions, "high", 204800, "s1",
       {"--verbose", "--resume=s1"}},
      {"qoder with effort, window and session", true, PermissionMode::kAcceptEdits, "high", 204800, "S",
       {"--reasoning-effort", "high", "--context-window", "200000", "--resume=S"}},
      {"an id that looks like an option stays one argument", false, PermissionMode::kDefault, {}, {}, "--settings={}",
       {"--verbose", "--resume=--settings={}"}},
      {"qoder bare", true, PermissionMode::kPlan, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = build_claude_args(c.qoder, "opus", c.mode, c.effort, c.window, c.session);
    std::vector<std::string> fixed = {"-p", "--model", "opus", "--permission-mode", std::string(store::to_wire(c.mode)),
                                      "--output-format", "stream-json", "--input-format", "stream-json",
                                      "--include-partial-messages", "--permission-prompt-tool", "stdio",
                                      "--replay-user-messages"};
    ASSERT_GE(args.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 13), fixed);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 13, args.end()), c.tail);
  }
}

TEST(ClaudeArgs, QoderContextWindowUnits) {
  struct Case {
    uint64_t in;
    const char* out;
  };
  for (auto c : {Case{1048576, "1000000"}, Case{2097152, "2000000"}, Case{131072, "128000"}, Case{128000, "125000"},
                 Case{1000000, "1000000"}, Case{0, "0"}, Case{204800, "200000"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qoder_context_window_text(c.in), c.out);
  }
}

TEST(ClaudeArgs, ProjectDirNameOneDashPerCharacter) {
  EXPECT_EQ(claude_project_dir_name("C:\\Users\\me\\my_proj"), "C--Users-me-my-proj");
  EXPECT_EQ(claude_project_dir_name("/home/me/\xE9\xA1\xB9\xE7\x9B\xAE/x"), "-home-me----x");
  EXPECT_EQ(claude_project_dir_name(""), "");
}

TEST(ClaudeWire, LinesAreByteExact) {
  struct Case {
    const char* name;
    Json line;
    std::string text;
  };
  const Case cases[] = {
      {"one text part", claude_user_message_line({Text{"hi"}}),
       R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"type":"user"})"},
      {"no parts", claude_user_message_line({}), R"({"message":{"content":[],"role":"user"},"type":"user"})"},
      {"escaped text", claude_user_message_line({Text{"a \"q\" \\ \n b"}, Text{""}}),
       R"({"message":{"content":[{"text":"a \"q\" \\ \n b","type":"text"},{"text":"","type":"text"}],"role":"user"},"type":"user"})"},
      {"image part", claude_user_message_line({Image{"image/png", "iVBO+/=="}}),
       R"({"message":{"content":[{"source":{"data":"iVBO+/==","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})"},
      {"allow with keys sorted", claude_allow_response("r1", Json::parse(R"({"z":1,"a":{"y":2,"b":3}})")),
       R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"a":{"b":3,"y":2},"z":1}},"subtype":"success"},"type":"control_response"})"},
      {"deny", claude_deny_response("r2", "用户拒绝"),
       R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"用户拒绝"},"subtype":"success"},"type":"control_response"})"},
      {"question answer", claude_answer_response("r3", Json::array({"Q?"}), Json{{"Q?", "A"}}),
       R"({"response":{"request_id":"r3","response":{"behavior":"allow","updatedInput":{"answers":{"Q?":"A"},"questions":["Q?"]}},"subtype":"success"},"type":"control_response"})"},
      {"interrupt", claude_interrupt_request("int-7"),
       R"({"request":{"subtype":"interrupt"},"request_id":"int-7","type":"control_request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_text(c.line), c.text + "\n");
  }
}

TEST(ClaudeWire, InvalidUtf8DoesNotThrow) {
  std::string bad = "x\xff";
  EXPECT_EQ(line_text(claude_user_message_line({Text{bad}})),
            "{\"message\":{\"content\":[{\"text\":\"x\xEF\xBF\xBD\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(ClaudeWire, PendingInteractionKeysInByteOrder) {
  EXPECT_EQ(pending_interaction_to_json(PermissionRequestPending{"r", "Bash", Json{{"command", "ls"}}}).dump(),
            R"({"input":{"command":"ls"},"kind":"permission_request","request_id":"r","tool_name":"Bash"})");
  EXPECT_EQ(pending_interaction_to_json(AskUserQuestionPending{"q", Json::array()}).dump(),
            R"({"kind":"ask_user_question","questions":[],"request_id":"q"})");
}

TEST(ClaudeLaunch, AnyFieldDifferenceRestarts) {
  ClaudeLaunch base;
  base.provider.model = "opus";
  base.env = {{"A", "1"}, {"B", "2"}};
  EXPECT_FALSE(claude_launch_changed(base, base));
  struct Case {
    const char* name;
    std::function<void(ClaudeLaunch&)> change;
  };
  const Case cases[] = {
      {"model", [](ClaudeLaunch& l) { l.provider.model = "sonnet"; }},
      {"env value", [](ClaudeLaunch& l) { l.env[1].value = "3"; }},
      {"env order", [](ClaudeLaunch& l) { std::swap(l.env[0], l.env[1]); }},
      {"context window", [](ClaudeLaunch& l) { l.context_window = 1; }},
      {"proxy hosts", [](ClaudeLaunch& l) { l.proxy = ProxyEnv{"http://p", "a"}; }},
      {"api key style", [](ClaudeLaunch& l) { l.provider.api_key_style = true; }},
      {"permission mode", [](ClaudeLaunch& l) { l.permission_mode = PermissionMode::kPlan; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeLaunch other = base;
    c.change(other);
    EXPECT_TRUE(claude_launch_changed(base, other));
  }
}

TEST(ClaudeLaunch, ProcessEnvironmentOrder) {
  platform::Environment inherited;
  inherited.set("ANTHROPIC_BASE_URL", "inherited");
  inherited.set("HTTPS_PROXY", "http://inherited");
  ClaudeLaunch l;
  l.provider = {"opus", "https://provider", "sk-1", std::nullopt, "son", std::nullopt, true};
  l.env = {{"CLAUDE_CODE_EFFORT_LEVEL", "user"}, {"ANTHROPIC_BASE_URL", "user"}, {"X", "1"}, {"X", "2"}};
  l.effort = store::Effort::kXhigh;
  l.proxy = ProxyEnv{"http://proxy:8080", "a.example,b.example"};
  auto env = claude_process_env(inherited, l);
  EXPECT_EQ(env.get("ANTHROPIC_BASE_URL"), "https://provider");
  EXPECT_EQ(env.get("ANTHROPIC_API_KEY"), "sk-1");
  EXPECT_EQ(env.get("ANTHROPIC_AUTH_TOKEN"), std::nullopt);
  EXPECT_EQ(env.get("ANTHROPIC_DEFAULT_SONNET_MODEL"), "son");
  EXPECT_EQ(env.get("ANTHROPIC_DEFAULT_OPUS_MODEL"), std::nullopt);
  EXPECT_EQ(env.get("CLAUDE_CODE_EFFORT_LEVEL"), "xhigh");
  EXPECT_EQ(env.get("CLAUDE_CODE_ENTRYPOINT"), "tarnwheel");
  EXPECT_EQ(env.get("X"), "2");
  EXPECT_EQ(env.get("https_proxy"), "http://proxy:8080");
  EXPECT_EQ(env.get("NO_PROXY"), "localhost,127.0.0.1,::1,a.example,b.example");

  // Qoder: none of the Claude Code variables; without a provider base URL the user's
  // entry stays; without a proxy the inherited proxy stays.
  ClaudeLaunch q;
  q.cli_kind = CliKind::kQoder;
  q.provider.model = "auto";
  q.env = {{"ANTHROPIC_BASE_URL", "user"}};
  auto qenv = claude_process_env(inherited, q);
  EXPECT_EQ(qenv.get("CLAUDE_CODE_EFFORT_LEVEL"), std::nullopt);
  EXPECT_EQ(qenv.get("CLAUDE_CODE_ENTRYPOINT"), std::nullopt);
  EXPECT_EQ(qenv.get("ANTHROPIC_BASE_URL"), "user");
  EXPECT_EQ(qenv.get("HTTPS_PROXY"), "http://inherited");
}

TEST(ClaudeWire, InterruptIdsComeFromOneCounter) {
  std::string a = next_interrupt_request_id();
  std::string b = next_interrupt_request_id();
  ASSERT_TRUE(a.starts_with("int-"));
  EXPECT_EQ(std::stoull(b.substr(4)), std::stoull(a.substr(4)) + 1);
}

}  // namespace
}  // namespace tw::claude
