#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

namespace ev = session::ev;
using Args = std::vector<std::string>;

TEST(CodexLink, ClassifiesLines) {
  struct Case {
    std::string line;
    CodexRpcMessage want;
  };
  std::vector<Case> cases = {
      {R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"a":1}})",
       rpc::Request{3, "item/commandExecution/requestApproval", {{"a", 1}}}},
      {R"({"method":"turn/completed","params":{"x":2}})", rpc::Notification{"turn/completed", {{"x", 2}}}},
      {R"({"method":"initialized"})", rpc::Notification{"initialized", Json()}},
      {R"({"id":1,"result":{"ok":true}})", rpc::Response{1, Json{{"ok", true}}}},
      {R"({"id":4})", rpc::Response{4, Json()}},
      {R"({"id":-2,"result":null})", rpc::Response{-2, Json()}},
      {R"({"id":5,"error":null})", rpc::Response{5, CodexRpcError{0, ""}}},
      {R"({"id":5,"error":{"code":-32600,"message":"bad"}})", rpc::Response{5, CodexRpcError{-32600, "bad"}}},
      {R"({"id":5,"error":{"code":1.5,"message":7}})", rpc::Response{5, CodexRpcError{0, ""}}},
      {R"({"id":"7","result":1})", rpc::Other{R"({"id":"7","result":1})"}},
      {R"({"id":7.5,"result":1})", rpc::Other{R"({"id":7.5,"result":1})"}},
      {R"({"id":18446744073709551615,"result":1})", rpc::Other{R"({"id":18446744073709551615,"result":1})"}},
      {R"({"id":"7","method":"warning"})", rpc::Notification{"warning", Json()}},
      {R"({"jsonrpc":"2.0"})", rpc::Other{R"({"jsonrpc":"2.0"})"}},
      {"not json", rpc::Other{"not json"}},
      {"[1,2]", rpc::Other{"[1,2]"}},
      {"{\"method\":\"x\",\"params\":\"\xff\"}", rpc::Other{"{\"method\":\"x\",\"params\":\"\xff\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_codex_message(c.line), c.want);
  }
}

TEST(CodexLink, BuildsLinesInKeyOrder) {
  EXPECT_EQ(codex_request_line(1, "initialize", Json{{"b", 1}, {"a", 2}}),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"a":2,"b":1}})");
  EXPECT_EQ(codex_notification_line("initialized", Json::object()), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(codex_response_line(-7, Json{{"decision", "accept"}}), R"({"id":-7,"jsonrpc":"2.0","result":{"decision":"accept"}})");
}

CodexLaunch launch_with(bool direct, bool relay, std::optional<std::string> base, std::optional<std::string> catalog = {},
                        std::optional<std::string> model = {}) {
  CodexLaunch l;
  l.responses_direct = direct;
  l.relay_mode = relay;
  l.base_url = std::move(base);
  l.api_key = "k";
  l.model_catalog_json = std::move(catalog);
  l.model = std::move(model);
  return l;
}

TEST(CodexLaunchArgs, PerLaunch) {
  struct Case {
    std::string name;
    CodexLaunch launch;
    Args app_server;
    Args oneshot;
  };
  const Args provider = {"-c", "model_provider=tarnwheel", "-c", "model_providers.tarnwheel.name=TarnWheel",
                         "-c", "model_providers.tarnwheel.base_url=U", "-c", "model_providers.tarnwheel.wire_api=responses",
                         "-c", "model_providers.tarnwheel.env_key=OPENAI_API_KEY"};
  auto with = [](Args a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const Args oneshot_head = {"exec", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only"};
  std::vector<Case> cases = {
      {"own login", launch_with(false, false, std::nullopt, std::nullopt, "m"), {"app-server"},
       with(oneshot_head, {"-c", "model_reasoning_effort=low", "-c", "model=m"})},
      {"direct without a URL adds nothing", launch_with(true, false, std::nullopt), {"app-server"},
       with(oneshot_head, {"-c", "model_reasoning_effort=low"})},
      {"direct", launch_with(true, false, "U"), with(provider, {"app-server"}),
       with(with(oneshot_head, {}), {})},
      {"direct with a catalog path", launch_with(true, false, "U", "C:\\data\\codex-direct-models.json"),
       with(provider, {"-c", "model_catalog_json=C:/data/codex-direct-models.json", "app-server"}), {}},
      // The relay is a provider of Codex's own, so that Codex sends it the relay key.
      {"relay", launch_with(false, true, "U"), with(provider, {"app-server"}), {}},
      {"relay without a URL", launch_with(false, true, std::nullopt), {"app-server"}, {}},
  };
  cases[2].oneshot = oneshot_head;
  for (auto& a : provider) cases[2].oneshot.push_back(a);
  cases[2].oneshot.insert(cases[2].oneshot.end(), {"-c", "model_reasoning_effort=low"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex_app_server_args(c.launch), c.app_server);
    if (!c.oneshot.empty()) { EXPECT_EQ(codex_oneshot_args(c.launch), c.oneshot); }
  }
  // A server that runs turns lets them wait for its MCP servers: after the provider's overrides.
  EXPECT_EQ(codex_app_server_args(launch_with(true, false, "U"), true),
            with(provider, {"-c", "mcp_optional_startup_grace_ms=0", "app-server"}));
}

TEST(CodexLaunchArgs, Environment) {
  platform::Environment base;
  base.set("PATH", "/bin");
  base.set("CODEX_HOME", "/user/home");
  CodexLaunch relay = launch_with(false, true, "http://127.0.0.1:5/p/v1");
  auto env = codex_process_env(base, relay, {{"A", "1"}, {"A", "2"}}, ProxySettings{"http://proxy:3", "corp"},
                               std::filesystem::path("/data/codex-relay-home"));
  EXPECT_EQ(env.get("A"), "2");
  EXPECT_EQ(env.get("PATH"), "/bin");
  EXPECT_EQ(env.get("OPENAI_BASE_URL"), "http://127.0.0.1:5/p/v1");
  EXPECT_EQ(env.get("OPENAI_API_KEY"), "k");
  EXPECT_EQ(env.get("https_proxy"), "http://proxy:3");
  EXPECT_EQ(env.get("NO_PROXY"), "localhost,127.0.0.1,::1,corp");
  EXPECT_EQ(env.get("CODEX_HOME"), "/data/codex-relay-home");

  CodexLaunch own;
  auto plain = codex_process_env(base, own, {}, std::nullopt, std::filesystem::path("/data/codex-relay-home"));
  EXPECT_EQ(plain.get("CODEX_HOME"), "/user/home");
  EXPECT_EQ(plain.get("OPENAI_BASE_URL"), std::nullopt);
  EXPECT_EQ(plain.get("HTTPS_PROXY"), std::nullopt);
}

TEST(CodexRelayHome, SyncCopiesConfigAndReplacesFolders) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("tw-codex-relay-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path user = root / "user", relay = root / "relay";
  fs::create_directories(user / "skills" / "lint");
  fs::create_directories(relay / "skills" / "old");
  fs::create_directories(relay / "plugins" / "kept");
  std::ofstream(user / "config.toml") << "model = \"m\"\n";
  std::ofstream(user / "skills" / "lint" / "SKILL.md") << "lint";
  sync_codex_relay_home(user, relay);
  EXPECT_TRUE(fs::exists(relay / "config.toml"));
  EXPECT_TRUE(fs::exists(relay / "skills" / "lint" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(relay / "skills" / "old"));          // replaced whole
  EXPECT_TRUE(fs::exists(relay / "plugins" / "kept"));         // no source folder: kept
  EXPECT_FALSE(fs::exists(relay / "AGENTS.md"));
  fs::remove_all(root);
}

store::ModelProvider row(std::string id, std::string responses, std::string openai, std::vector<std::string> models,
                         bool enabled = true, std::string key = "sk") {
  store::ModelProvider p;
  p.id = id;
  p.name = "Name " + id;
  p.responses_base_url = std::move(responses);
  p.openai_base_url = std::move(openai);
  p.models = std::move(models);
  p.enabled = enabled;
  p.api_key = std::move(key);
  return p;
}

TEST(CodexLaunchResolution, Table) {
  std::vector<store::ModelProvider> rows = {
      row("both", " https://r/v1 ", "https://o/v1", {"x"}),
      row("chat", "", "https://o/v1", {"m0", "m1", "m2", "m3", "m4"}),
      row("off", "https://r", "", {"x"}, false),
      row("blankkey", "https://r", "", {"x"}, true, "  "),
      row("none", "", "https://o/v1", {}),
  };
  struct Case {
    std::string name;
    CodexTaskSettings task;
    std::optional<uint16_t> port;
    CodexLaunch want;
  };
  auto task = [](std::optional<std::string> provider, std::optional<std::string> provider_model,
                 std::optional<std::string> model = {}) {
    CodexTaskSettings t;
    t.codex_provider_id = std::move(provider);
    t.codex_provider_model = std::move(provider_model);
    t.codex_model = std::move(model);
    return t;
  };
  auto want = [](std::optional<std::string> base, std::optional<std::string> key, std::optional<std::string> model,
                 bool direct, bool relay, std::optional<std::string> pin = {},
                 std::optional<RelayModelMismatch> mismatch = {}) {
    CodexLaunch l;
    l.base_url = std::move(base);
    l.api_key = std::move(key);
    l.model = std::move(model);
    l.responses_direct = direct;
    l.relay_mode = relay;
    l.pin_model = std::move(pin);
    l.mismatch = std::move(mismatch);
    return l;
  };
  CodexTaskSettings pinned = task("chat", "m4");
  pinned.codex_relay_pinned_model = "m4";
  pinned.codex_relay_placeholder = "gpt-5.4";
  std::vector<Case> cases = {
      {"no provider: own login, provider model first", task(std::nullopt, "pm", "cm"), std::nullopt,
       want(std::nullopt, std::nullopt, "pm", false, false)},
      {"no provider: task model", task(std::nullopt, std::nullopt, "cm"), 5000, want(std::nullopt, std::nullopt, "cm", false, false)},
      {"empty provider model still wins", task(std::nullopt, "", "cm"), std::nullopt, want(std::nullopt, std::nullopt, "", false, false)},
      {"both URLs: direct even with the relay", task("both", "x"), 5000, want("https://r/v1", "sk", "x", true, false)},
      {"faithful placeholder", task("chat", "m1"), 5000,
       want("http://127.0.0.1:5000/chat/v1", codex_relay_key(), "gpt-5.4", false, true, "m1")},
      {"beyond the catalog: first placeholder and a mismatch", task("chat", "m4"), 5000,
       want("http://127.0.0.1:5000/chat/v1", codex_relay_key(), "gpt-5.5", false, true, "m4",
            RelayModelMismatch{"Name chat", "m4", "m0"})},
      {"unknown model", task("chat", "zz"), 5000,
       want("http://127.0.0.1:5000/chat/v1", codex_relay_key(), "gpt-5.5", false, true, "zz",
            RelayModelMismatch{"Name chat", "zz", "m0"})},
      {"stored pins are reused", pinned, 5000,
       want("http://127.0.0.1:5000/chat/v1", codex_relay_key(), "gpt-5.4", false, true, "m4")},
      {"no requested model through the relay", task("chat", std::nullopt), 5000,
       want("http://127.0.0.1:5000/chat/v1", codex_relay_key(), "gpt-5.5", false, true, "")},
      {"provider without models, requested gpt-5.5 is faithful", task("none", "gpt-5.5"), 7,
       want("http://127.0.0.1:7/none/v1", codex_relay_key(), "gpt-5.5", false, true, "gpt-5.5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_codex_launch(c.task, rows, c.port, kRelayPlaceholders), c.want);
  }
  // Refused, each by what names the provider: a Chat-only provider without the relay, and
  // providers a turn cannot use, which would otherwise send it to Codex's own login.
  store::ModelProvider login = row("codex-oauth", "", "", {"gpt-5.5"});
  login.kind = store::ModelProviderKind::kOauth;
  rows.push_back(login);
  const struct {
    const char* name;
    CodexTaskSettings task;
    std::optional<uint16_t> port;
    const char* says;
  } refusals[] = {
      {"chat only, no relay", task("chat", "m1"), std::nullopt, "Name chat"},
      {"switched off", task("off", "x"), 5000, "「Name off」已停用"},
      {"blank key", task("blankkey", "x"), 5000, "「Name blankkey」配置不完整"},
      {"deleted", task("gone", "x"), 5000, "(id=gone)已不存在"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      resolve_codex_launch(r.task, rows, r.port, kRelayPlaceholders);
      ADD_FAILURE() << "expected a refusal";
    } catch (const AppError& e) {
      EXPECT_NE(e.text().find(r.says), std::string::npos) << e.text();
    }
  }
  // The login row is Codex's own login, and a blank id names no provider.
  EXPECT_EQ(resolve_codex_launch(task("codex-oauth", "gpt-5.5"), rows, 5000, kRelayPlaceholders),
            want(std::nullopt, std::nullopt, "gpt-5.5", false, false));
  EXPECT_EQ(resolve_codex_launch(task(" ", "x"), rows, 5000, kRelayPlaceholders),
            want(std::nullopt, std::nullopt, "x", false, false));
}

TEST(CodexLaunchResolution, ApprovalAndEffortWords) {
  CodexTaskSettings t;
  t.codex_approval = store::CodexApproval::kFullAccess;
  t.codex_effort = store::CodexEffort::kXhigh;
  auto l = resolve_codex_launch(t, {}, std::nullopt, {});
  EXPECT_EQ(l.approval_policy, "never");
  EXPECT_EQ(l.sandbox_mode, "danger-full-access");
  EXPECT_EQ(l.reasoning_effort, "xhigh");
  EXPECT_EQ(codex_turn_params("T", Json::array(), std::nullopt, l.reasoning_effort, l.approval_policy, l.sandbox_mode)
                .dump(),
            R"({"approvalPolicy":"never","effort":"xhigh","input":[],"model":null,"sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"T"})");
  t.codex_approval = store::CodexApproval::kReadOnly;
  l = resolve_codex_launch(t, {}, std::nullopt, {});
  EXPECT_EQ(codex_thread_params("/w", l).dump(),
            R"({"approvalPolicy":"on-request","cwd":"/w","model":null,"sandbox":"read-only"})");
  EXPECT_EQ(codex_turn_params("T", Json::array(), "m", "low", "on-request", l.sandbox_mode)["sandboxPolicy"]["type"],
            "readOnly");
  EXPECT_EQ(codex_turn_params("T", Json::array(), "m", "low", "on-request", "workspace-write")["sandboxPolicy"]["type"],
            "workspaceWrite");
  EXPECT_EQ(codex_initialize_params().dump(),
            R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"TarnWheel","version":"0.11.0"}})");
}

TEST(CodexTurnInput, SkillsAndParts) {
  struct Case {
    std::string name;
    std::vector<session::MessagePart> parts;
    std::vector<session::DisplaySegment> segments;
    SkillIndex skills;
    std::string want;
  };
  const SkillIndex lint = {{"lint", "/s/lint/SKILL.md"}};
  std::vector<Case> cases = {
      {"mention rewritten and skill item appended", {session::seg::Text{"fix /lint please"}}, {session::seg::Cmd{"lint"}}, lint,
       R"([{"text":"fix $lint please","type":"text"},{"name":"lint","path":"/s/lint/SKILL.md","type":"skill"}])"},
      {"unknown command adds nothing", {session::seg::Text{"/fmt it"}}, {session::seg::Cmd{"fmt"}}, lint,
       R"([{"text":"/fmt it","type":"text"}])"},
      {"one item per skill, after all parts",
       {session::seg::Text{"/lint"}, session::seg::Image{"image/png", "QUJD"}, session::seg::Text{"again /lint"}},
       {session::seg::Cmd{"lint"}, session::seg::Cmd{"lint"}}, lint,
       R"([{"text":"$lint","type":"text"},{"type":"image","url":"data:image/png;base64,QUJD"},{"text":"again $lint","type":"text"},{"name":"lint","path":"/s/lint/SKILL.md","type":"skill"}])"},
      {"no skills: parts only", {session::seg::Text{"/lint"}}, {session::seg::Cmd{"lint"}}, {},
       R"([{"text":"/lint","type":"text"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex_turn_input(c.parts, c.segments, c.skills).dump(), c.want);
  }
  struct Mention {
    std::string text, want;
  };
  for (const auto& m : std::vector<Mention>{{"/lint.", "/lint."},
                                            {"/linter", "/linter"},
                                            {"x/lint", "x/lint"},
                                            {"/lint/lint", "/lint$lint"},
                                            {"a\u3000/lint\u00a0b", "a\u3000$lint\u00a0b"},
                                            {"/lint /lint", "$lint $lint"}}) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(rewrite_skill_mentions(m.text, "lint"), m.want);
  }
}

TEST(CodexStreamFilter, Table) {
  struct Step {
    DisplayEvent in;
    std::optional<std::string> out;
    bool activity;
  };
  std::vector<Step> steps = {
      {ev::AssistantDelta{"A", std::nullopt}, R"({"kind":"assistant_text","text":"A"})", true},
      {ev::AssistantDelta{"B", std::nullopt}, R"({"kind":"assistant_text","text":"B"})", true},
      {ev::AssistantText{"AB", std::nullopt}, std::nullopt, false},
      {ev::AssistantText{"whole", std::nullopt}, R"({"kind":"assistant_text","text":"whole"})", false},
      {ev::ThinkingDelta{"t", std::nullopt}, R"({"kind":"thinking","text":"t"})", true},
      {ev::ToolUse{"x", "shell", Json::object(), std::nullopt}, R"({"kind":"tool_use","tool_use_id":"x","name":"shell","input":{}})", true},
      {ev::Thinking{"full", std::nullopt}, R"({"kind":"thinking","text":"full"})", false},
      {ev::AssistantDelta{"C", std::nullopt}, R"({"kind":"assistant_text","text":"C"})", true},
      {ev::ToolResult{"x", "out", false, std::nullopt}, R"({"kind":"tool_result","tool_use_id":"x","content":"out","is_error":false})", false},
      {ev::AssistantText{"C", std::nullopt}, std::nullopt, false},
      {ev::SystemNote{"n", std::nullopt}, R"({"kind":"system_note","text":"n"})", false},
  };
  StreamFlags flags;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto f = filter_streamed_event(steps[i].in, flags);
    EXPECT_EQ(f.activity, steps[i].activity);
    ASSERT_EQ(f.event.has_value(), steps[i].out.has_value());
    if (f.event) { EXPECT_EQ(session::serialize_display_event(*f.event), *steps[i].out); }
  }
}

}  // namespace
}  // namespace tw::codex
