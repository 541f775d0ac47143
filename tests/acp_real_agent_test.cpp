// Kimi Code and Hermes tasks through the running program against a real ACP agent:
// @zed-industries/claude-code-acp (pinned in tests/peers) behind a small wrapper set as the
// family's CLI, offline against the loopback fake of the Anthropic API, which is also
// every proxy the agent might use. The wrapper records the traffic, and every message the
// program sent the agent is held against the ACP SDK's own schema at the end of each test.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "support/acp_wire.h"
#include "support/fake_model.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kSource = fs::path(TW_SOURCE_DIR);

fs::path peer_agent() {
  if (const char* v = std::getenv("TW_ACP_PEER"); v && *v) return v;
  return kSource / "tests" / "peers" / "node_modules" / ".bin" / "claude-code-acp";
}
fs::path peer_opencode() {
  if (const char* v = std::getenv("TW_OPENCODE_PEER"); v && *v) return v;
  return kSource / "tests" / "peers" / "node_modules" / "opencode-ai" / "bin" / "opencode.exe";
}

class AcpRealAgentTest : public ::testing::Test {
 protected:
  // Which agent stands in for the families, and the fake model API it talks to.
  virtual fs::path agent() const { return peer_agent(); }
  virtual std::string wrapper_name() const { return "claude-code-acp-wrapper"; }
  virtual std::string fake_api() const { return "fake_anthropic.py"; }
  virtual void add_env(std::map<std::string, std::string>&, const std::string&) const {}

  void SetUp() override {
    if (!fs::exists(agent())) GTEST_SKIP() << "not installed (tests/peers, run scripts/setup): " << agent();
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    server_.emplace(root_ / "api.log", fake_api());
    const std::string api = server_->url();
    api_ = api;

    auto env = isolated_env(root_);
    home_ = env["HOME"];
    fs::path kimi_home = root_ / "kimi-home";
    testkit::write_file(kimi_home / "credentials" / "kimi-code.json", R"({"refresh_token":"r","access_token":"a"})");
    // A Hermes home with a model provider, so Hermes tasks may start.
    testkit::write_file(fs::path(env["HOME"]) / ".hermes" / "config.yaml", "model:\n  default: fake-model\n  api_key: sk-test\n");
    std::map<std::string, std::string> extra = {
        {"KIMI_CODE_HOME", kimi_home.string()},
        {"TW_ACP_PEER", peer_agent().string()},
        {"TW_ACP_STARTS", (root_ / "starts").string()},
        {"ANTHROPIC_BASE_URL", api},
        {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"IS_SANDBOX", "1"},
        {"HTTPS_PROXY", api},
        {"HTTP_PROXY", api},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"TMPDIR", (root_ / "tmp").string()},
        {"TW_ACP_WIRE", (root_ / "wire").string()},
    };
    fs::create_directories(root_ / "wire");
    add_env(extra, api);
    fs::create_directories(root_ / "tmp");
    program_.emplace(root_, std::vector<std::string>{}, extra);
    ws_.emplace(program_->port(), window_options(*program_));
    const std::string wrapper = (kSource / "tests" / "fakes" / "acp" / wrapper_name()).string();
    ok("set_cli_path", {{"kind", "kimi"}, {"value", wrapper}});
    ok("set_cli_path", {{"kind", "hermes"}, {"value", wrapper}});
    ws_id_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }
  void TearDown() override {
    const bool started = program_.has_value();
    program_.reset();
    server_.reset();
    if (!started) return;
    // Every agent has ended with the program: its recordings are whole.
    AcpSchemaCheck check = check_acp_wire(root_ / "wire");
    if (!check.ran) return;
    EXPECT_TRUE(check.valid) << check.report;
    EXPECT_EQ(check.report.find("checked 0\n"), std::string::npos) << "nothing was recorded";
  }

  int64_t new_task(const std::string& kind, Json extra = Json::object()) {
    Json args = {{"workspaceId", ws_id_},          {"title", kind},        {"model", "sonnet"},
                 {"effort", "high"},                {"permissionMode", "default"}, {"cliKind", kind}};
    args.update(extra);
    return ok("create_task", args)["id"];
  }
  // The task's row as the program lists it.
  Json task_row(int64_t task, int64_t workspace) {
    for (const auto& t : ok("list_tasks", {{"workspaceId", workspace}}))
      if (t.value("id", int64_t{0}) == task) return t;
    ADD_FAILURE() << "task " << task << " not listed";
    return Json::object();
  }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }
  void send(int64_t task, const std::string& text, std::optional<uint32_t> user_ordinal = std::nullopt) {
    Json part = {{"kind", "text"}, {"text", text}};
    Json args = {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}};
    if (user_ordinal) args["userOrdinal"] = *user_ordinal;
    ok("send_message", args);
  }
  // The lines the program sent the agents (every start's), parsed.
  std::vector<Json> sent_to_agents() {
    std::vector<Json> out;
    for (const auto& e : fs::directory_iterator(root_ / "wire"))
      if (e.path().extension() == ".in")
        for (auto& l : testkit::read_jsonl(e.path())) out.push_back(l);
    return out;
  }
  // The system notes of the task seen since `mark`.
  std::vector<std::string> notes_since(int64_t task, size_t mark) {
    std::vector<std::string> out;
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "event/" + std::to_string(task) &&
          seen_[i]["payload"].value("kind", "") == "system_note")
        out.push_back(seen_[i]["payload"].value("text", ""));
    return out;
  }
  std::string create_provider(const std::string& name, const std::string& url, const std::string& key) {
    const std::string id = ok("create_model_provider", {{"name", name}})["id"];
    edit_provider(id, name, url, key);
    ok("set_model_provider_enabled", {{"id", id}, {"enabled", true}});
    return id;
  }
  void edit_provider(const std::string& id, const std::string& name, const std::string& url, const std::string& key) {
    ok("update_model_provider", {{"id", id},
                                 {"name", name},
                                 {"anthropicBaseUrl", url},
                                 {"openaiBaseUrl", ""},
                                 {"responsesBaseUrl", ""},
                                 {"apiKey", key},
                                 {"models", {"fake-model"}},
                                 {"modelMap", Json::object()},
                                 {"modelContextWindows", Json::object()},
                                 {"proxyMode", "direct"},
                                 {"proxyUrl", ""},
                                 {"proxyNoProxy", ""}});
  }
  // The first matching event since `mark`, already seen or still to come.
  Json find(const std::function<bool(const Json&)>& pred, size_t mark, const std::string& what,
            std::chrono::seconds limit = 90s) {
    for (size_t i = mark; i < seen_.size(); ++i)
      if (pred(seen_[i])) return seen_[i];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    std::string trail;
    for (size_t i = mark; i < seen_.size(); ++i) trail += seen_[i].dump().substr(0, 300) + "\n";
    ADD_FAILURE() << "event not seen: " << what << "\n" << trail << program_->stderr_text();
    return Json::object();
  }
  Json kind(int64_t task, const std::string& k, size_t mark) {
    return find([&](const Json& e) {
      return e.value("event", "") == "event/" + std::to_string(task) && e["payload"].value("kind", "") == k;
    }, mark, k)["payload"];
  }
  void status(int64_t task, const std::string& s, size_t mark, std::chrono::seconds limit = 90s) {
    find([&](const Json& e) {
      return e.value("event", "") == "task/status" && e["payload"].value("taskId", int64_t{0}) == task &&
             e["payload"].value("status", "") == s;
    }, mark, "status " + s, limit);
  }
  std::string text_since(int64_t task, size_t mark) {
    std::string out;
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "event/" + std::to_string(task) &&
          seen_[i]["payload"].value("kind", "") == "assistant_text")
        out += seen_[i]["payload"].value("text", "");
    return out;
  }
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    std::istringstream in(testkit::read_file(root_ / "starts"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }

  testkit::TempDir tmp_;
  fs::path root_, work_, home_;
  std::string api_;
  std::optional<testkit::FakeModel> server_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  std::vector<Json> seen_;
  int64_t ws_id_ = 0;
};

TEST_F(AcpRealAgentTest, KimiTurnsPermissionsCancelAndReuse) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");

  // The fake model answers a conversation that ends in a tool result with a closing text,
  // so each permission case runs in a task of its own.
  struct Case {
    const char* behavior;
    bool ran;
  };
  for (const Case& c : {Case{"allow", true}, Case{"deny", false}}) {
    SCOPED_TRACE(c.behavior);
    const int64_t t = new_task("kimi");
    fs::remove(work_ / "tw-tool-marker");
    mark = seen_.size();
    send(t, "please RUN_TOOL");
    auto req = kind(t, "permission_request", mark);
    EXPECT_EQ(req["input"]["command"], "touch tw-tool-marker && echo tw-tool-ok") << req.dump();
    size_t answered = seen_.size();
    ok("respond_permission", {{"taskId", t}, {"requestId", req["request_id"]}, {"behavior", c.behavior}});
    auto result = kind(t, "tool_result", answered);
    EXPECT_EQ(result["is_error"], !c.ran) << result.dump();
    // The prompt names the call it asks about, the card's: the kept answer's anchor.
    EXPECT_EQ(req["tool_use_id"], result["tool_use_id"]) << req.dump();
    status(t, "idle", answered);
    EXPECT_EQ(fs::exists(work_ / "tw-tool-marker"), c.ran);
  }

  // Cancel while the permission prompt is open: the prompt is answered "cancelled" and the
  // turn ends within the grace time, without a kill.
  const int64_t cancelled = new_task("kimi");
  mark = seen_.size();
  send(cancelled, "please RUN_TOOL");
  auto req = kind(cancelled, "permission_request", mark);
  auto before = starts();
  ASSERT_EQ(before.size(), 4u) << "one process per task";
  auto t0 = std::chrono::steady_clock::now();
  ok("interrupt_task", {{"taskId", cancelled}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  status(cancelled, "idle", mark, 5s);
  EXPECT_EQ(kind(cancelled, "interaction_resolved", mark)["request_id"], req["request_id"]);
  EXPECT_TRUE(testkit::process_alive(std::stoi(before.back())));

  // Second sends on the same processes: the first task's and the cancelled one's.
  for (int64_t t : {task, cancelled}) {
    mark = seen_.size();
    send(t, "hello again");
    status(t, "idle", mark);
    EXPECT_FALSE(text_since(t, mark).empty());
  }
  EXPECT_EQ(starts().size(), 4u);
}

// claude-code-acp offers modes and models, and no configOptions: a mode it offers is set
// on the live agent with session/set_mode; one it refuses is told in the chat and gives
// the agent up, and the next agent's start says it cannot take it either.
TEST_F(AcpRealAgentTest, KimiModeReachesAnAgentThatOffersOnlyModes) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  ASSERT_EQ(starts().size(), 1u);
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "plan"}});
  std::vector<Json> set_mode;
  for (const auto& m : sent_to_agents())
    if (m.value("method", "") == "session/set_mode") set_mode.push_back(m);
  ASSERT_EQ(set_mode.size(), 1u);
  EXPECT_EQ(set_mode[0]["params"]["modeId"], "plan");
  EXPECT_EQ(set_mode[0]["params"]["sessionId"], task_row(task, ws_id_)["kimi_session_id"]);
  for (const auto& m : sent_to_agents()) EXPECT_NE(m.value("method", ""), "session/set_config_option") << m.dump();
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(testkit::process_alive(std::stoi(starts()[0])));
  mark = seen_.size();
  send(task, "hello again");
  status(task, "idle", mark);
  EXPECT_EQ(starts().size(), 1u) << "the agent in plan mode goes on";

  mark = seen_.size();
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "yolo"}});
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s));
  find([&](const Json& e) {
    return e.value("event", "") == "event/" + std::to_string(task) && e["payload"].value("kind", "") == "system_note";
  }, mark, "the refusal's note");
  EXPECT_EQ(notes_since(task, mark),
            std::vector<std::string>{"Kimi Code 未接受 mode=yolo: Internal error;已结束当前进程,下次发送时按新设置启动"});
  mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_FALSE(text_since(task, mark).empty());
  EXPECT_EQ(notes_since(task, mark),
            std::vector<std::string>{"Kimi Code 不提供 mode=yolo(可选: default, acceptEdits, plan, dontAsk, "
                                     "bypassPermissions),未能应用"});
}

// The card of a tool shows when the agent announces the call, while the tool still runs,
// and is completed in place when it ends.
TEST_F(AcpRealAgentTest, KimiToolCardShowsWhileTheToolRuns) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "please RUN_SLEEP");
  const std::string ev = "event/" + std::to_string(task);
  auto is = [&](const Json& e, const std::string& kind) {
    return e.value("event", "") == ev && e["payload"].value("kind", "") == kind;
  };
  // Whatever the agent asks first (it may ask leave to run the command) is allowed.
  Json card = find([&](const Json& e) {
    if (is(e, "permission_request"))
      ok("respond_permission", {{"taskId", task}, {"requestId", e["payload"]["request_id"]}, {"behavior", "allow"}});
    return is(e, "tool_use") && e["payload"]["input"].value("command", "") == "sleep 8; echo tw-slept";
  }, mark, "the card of the running tool");
  const auto card_seen = std::chrono::steady_clock::now();
  for (size_t i = mark; i < seen_.size(); ++i) EXPECT_FALSE(is(seen_[i], "tool_result")) << seen_[i].dump();
  Json result = find([&](const Json& e) { return is(e, "tool_result"); }, mark, "the tool's result");
  EXPECT_GT(std::chrono::steady_clock::now() - card_seen, 4s) << "the card came only as the tool ended";
  EXPECT_EQ(result["payload"]["tool_use_id"], card["payload"]["tool_use_id"]);
  EXPECT_EQ(result["payload"]["content"], "tw-slept");
  status(task, "idle", mark);
  // One card: every tool_use of the turn names the same call.
  for (size_t i = mark; i < seen_.size(); ++i) {
    if (is(seen_[i], "tool_use")) {
      EXPECT_EQ(seen_[i]["payload"]["tool_use_id"], card["payload"]["tool_use_id"]);
    }
  }
}

// A file the agent made is one a restore of its message's checkpoint would delete, with its
// lines as deletions, in the list and in the diff (the window reads it the other way round,
// as added since the message); the restore takes it away again.
TEST_F(AcpRealAgentTest, KimiCreatedFileIsOneTheRestoreWouldDelete) {
  const int64_t task = new_task("kimi");
  const fs::path made = work_ / "made.txt";
  size_t mark = seen_.size();
  send(task, "please WRITE_FILE:" + made.string(), 0);
  const std::string ev = "event/" + std::to_string(task);
  find([&](const Json& e) {
    if (e.value("event", "") == ev && e["payload"].value("kind", "") == "permission_request")
      ok("respond_permission", {{"taskId", task}, {"requestId", e["payload"]["request_id"]}, {"behavior", "allow"}});
    return e.value("event", "") == ev && e["payload"].value("kind", "") == "tool_result";
  }, mark, "the write's result");
  status(task, "idle", mark);
  ASSERT_EQ(testkit::read_file(made), "injected\n");

  Json files = ok("code_checkpoint_diff_files", {{"taskId", task}, {"userOrdinal", 0}});
  Json entry;
  for (const auto& f : files)
    if (f.value("path", "") == "made.txt") entry = f;
  EXPECT_EQ(entry, (Json{{"path", "made.txt"},
                         {"status", "D"},
                         {"insertions", 0},
                         {"deletions", 1},
                         {"isUntracked", false}}))
      << files.dump();
  const std::string diff = ok("code_checkpoint_file_diff", {{"taskId", task}, {"userOrdinal", 0}, {"path", "made.txt"}});
  EXPECT_NE(diff.find("--- a/made.txt\n+++ /dev/null\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n-injected\n"), std::string::npos) << diff;
  EXPECT_TRUE(ok("restore_code_checkpoint", {{"taskId", task}, {"userOrdinal", 0}}).is_null());
  EXPECT_FALSE(fs::exists(made));
}

// A Kimi task on a provider's model: the agent takes the provider's key and address from
// its launch, so an edit of either replaces the live agent at the next turn and the turn
// goes out with the new ones; an edit that gives the launch nothing new keeps the agent.
TEST_F(AcpRealAgentTest, KimiProviderEditReachesTheLiveAgent) {
  // A second model API that, like a real provider, takes one key only.
  testkit::FakeModel strict(root_ / "strict.log", "fake_anthropic.py", {{"FAKE_API_KEY", "sk-new"}});
  const std::string provider = create_provider("Fake", api_, "sk-old");
  const int64_t task = new_task("kimi");
  ok("update_task_kimi_model", {{"taskId", task}, {"model", "provider:" + provider + ":fake-model"}});
  auto keys = [](const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
      if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.contains("api_key")) out.push_back(j["api_key"]);
    return out;
  };
  auto turn = [&](const std::string& text) {
    size_t mark = seen_.size();
    send(task, text);
    status(task, "idle", mark);
    EXPECT_EQ(text_since(task, mark), "Hello from the fake model.") << text;
  };
  turn("hello");
  ASSERT_FALSE(keys(server_->log()).empty());
  EXPECT_EQ(keys(server_->log()).back(), "sk-old");
  ASSERT_EQ(starts().size(), 1u);

  edit_provider(provider, "Renamed", api_, "sk-old");
  turn("hello again");
  EXPECT_EQ(starts().size(), 1u) << "a new name gives the launch nothing new";

  edit_provider(provider, "Renamed", api_, "sk-mid");
  turn("hello with the new key");
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s));
  EXPECT_EQ(keys(server_->log()).back(), "sk-mid");

  edit_provider(provider, "Renamed", strict.url(), "sk-new");
  turn("hello at the new address");
  EXPECT_EQ(starts().size(), 3u);
  ASSERT_FALSE(keys(strict.log()).empty());
  for (const auto& k : keys(strict.log())) EXPECT_EQ(k, "sk-new");
  EXPECT_EQ(task_row(task, ws_id_)["kimi_session_id"].is_string(), true);
}

// The palette of each ACP family: its built-ins, what that family's own agents advertised
// (claude-code-acp advertises the project commands of the task's folder), and the family's
// skills. One family's advertised commands never show in the other's palette.
TEST_F(AcpRealAgentTest, EachFamilysPaletteListsItsOwnAgentsCommandsAndSkills) {
  testkit::write_file(work_ / ".claude" / "commands" / "kimi-proj.md", "---\ndescription: Kimi folder command\n---\nx\n");
  testkit::write_file(work_ / ".kimi-code" / "skills" / "kskill" / "SKILL.md",
                      "---\nname: kskill\ndescription: Kimi skill\n---\nx\n");
  const fs::path hwork = root_ / "hwork";
  testkit::write_file(hwork / ".claude" / "commands" / "hermes-proj.md",
                      "---\ndescription: Hermes folder command\n---\nx\n");
  testkit::write_file(home_ / ".hermes" / "skills" / "hskill" / "SKILL.md",
                      "---\nname: hskill\ndescription: Hermes skill\n---\nx\n");
  const int64_t hermes_ws = ok("open_workspace", {{"path", hwork.string()}})["id"];

  auto palette = [&](const std::string& cli, int64_t workspace, int64_t task) {
    return ok("list_commands", {{"workspaceId", workspace}, {"cli", cli}, {"taskId", task}});
  };
  auto ids = [](const Json& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e.value("id", ""));
    return out;
  };
  const std::vector<std::string> hermes_builtins = {"builtin:help",    "builtin:model",    "builtin:tools",
                                                    "builtin:context", "builtin:reset",    "builtin:compress",
                                                    "builtin:steer",   "builtin:queue",    "builtin:version"};

  const int64_t kimi = new_task("kimi");
  const int64_t hermes = new_task("hermes", {{"workspaceId", hermes_ws}});
  // Before any agent ran: built-ins and skills alone.
  EXPECT_EQ(ids(palette("kimi", ws_id_, kimi)),
            (std::set<std::string>{"builtin:compact", "builtin:init", "skill:kskill"}));
  auto before = ids(palette("hermes", hermes_ws, hermes));
  EXPECT_EQ(before.size(), 10u);
  EXPECT_TRUE(before.contains("skill:hskill"));

  size_t mark = seen_.size();
  send(kimi, "hello");
  status(kimi, "idle", mark);
  mark = seen_.size();
  send(hermes, "hello");
  status(hermes, "idle", mark);
  // A Hermes agent's advertisement reaches the window as the whole Hermes palette.
  Json changed = find([](const Json& e) {
    if (e.value("event", "") != "commands/changed" || e["payload"].value("cli", "") != "hermes") return false;
    for (const auto& c : e["payload"]["commands"])
      if (c.value("id", "") == "builtin:hermes-proj") return true;
    return false;
  }, mark, "commands/changed for hermes with the advertised command")["payload"];

  // Kimi Code's advertisement has no event: the list is read until it shows.
  Json kimi_list;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    kimi_list = palette("kimi", ws_id_, kimi);
    if (ids(kimi_list).contains("builtin:kimi-proj")) break;
  }
  auto k = ids(kimi_list);
  ASSERT_TRUE(k.contains("builtin:kimi-proj")) << kimi_list.dump();
  ASSERT_GE(kimi_list.size(), 2u);
  EXPECT_EQ(kimi_list[0]["id"], "builtin:compact");  // an agent's own compact and init keep their places
  EXPECT_EQ(kimi_list[1]["id"], "builtin:init");
  EXPECT_TRUE(k.contains("skill:kskill"));
  EXPECT_FALSE(k.contains("builtin:hermes-proj")) << "a Hermes agent's command in the Kimi Code palette";
  EXPECT_FALSE(k.contains("skill:hskill"));
  for (const auto& e : kimi_list) {
    if (e["id"] == "builtin:kimi-proj") {
      EXPECT_EQ(e["source"], "builtin");
      EXPECT_NE(e.value("description", "").find("Kimi folder command"), std::string::npos) << e.dump();
    }
    if (e["id"] == "skill:kskill") {
      EXPECT_EQ(e["source"], "skill");
      EXPECT_EQ(e["skillScope"], "workspace");
    }
  }

  Json hermes_list = palette("hermes", hermes_ws, hermes);
  auto h = ids(hermes_list);
  ASSERT_GE(hermes_list.size(), hermes_builtins.size());
  for (size_t i = 0; i < hermes_builtins.size(); ++i) EXPECT_EQ(hermes_list[i]["id"], hermes_builtins[i]);
  EXPECT_TRUE(h.contains("builtin:hermes-proj")) << hermes_list.dump();
  EXPECT_TRUE(h.contains("skill:hskill"));
  EXPECT_FALSE(h.contains("builtin:kimi-proj")) << "a Kimi Code agent's command in the Hermes palette";
  EXPECT_FALSE(h.contains("skill:kskill"));
  EXPECT_EQ(ids(changed["commands"]), h);
  for (const auto& e : hermes_list) {
    if (e["id"] == "skill:hskill") { EXPECT_EQ(e["skillScope"], "user"); }
    if (e["source"] == "builtin") { EXPECT_EQ(e["originPath"], "") << e.dump(); }
  }

  // Each family's list is the same from any of its tasks' folders: the advertised commands
  // are the family's, whichever folder asks.
  fs::create_directories(root_ / "other");
  const int64_t other_ws = ok("open_workspace", {{"path", (root_ / "other").string()}})["id"];
  EXPECT_TRUE(ids(palette("kimi", other_ws, kimi)).contains("builtin:kimi-proj"));
  EXPECT_FALSE(ids(palette("kimi", other_ws, kimi)).contains("skill:kskill"));
}

// A new model on a live Hermes task reaches Hermes' own record of the session and ends the
// live agent; the next send starts one with the new model block in Hermes' config.yaml and
// resumes the same session. A session that cannot be switched is dropped instead, so the
// next send opens a fresh one.
TEST_F(AcpRealAgentTest, HermesModelChangeOnALiveTask) {
  const std::string provider = ok("create_model_provider", {{"name", "Fake"}})["id"];
  ok("update_model_provider", {{"id", provider},
                               {"name", "Fake"},
                               {"anthropicBaseUrl", ""},
                               {"openaiBaseUrl", api_ + "/v1"},
                               {"responsesBaseUrl", ""},
                               {"apiKey", "sk-provider"},
                               {"models", {"m1", "m2"}},
                               {"modelMap", Json::object()},
                               {"modelContextWindows", Json::object()},
                               {"proxyMode", "direct"},
                               {"proxyUrl", ""},
                               {"proxyNoProxy", ""}});
  ok("set_model_provider_enabled", {{"id", provider}, {"enabled", true}});
  const int64_t task = new_task("hermes", {{"providerId", provider}, {"providerModel", "m1"}});
  const fs::path config = home_ / ".hermes" / "config.yaml";
  auto model_block = [&] {
    // The model block as Hermes reads it, through Python's YAML loader.
    const fs::path out = root_ / "block.json";
    const std::string cmd = "python3 -c 'import json,sys,yaml; json.dump(yaml.safe_load(open(sys.argv[1]))[\"model\"], "
                            "open(sys.argv[2], \"w\"))' '" + config.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << testkit::read_file(config);
    return Json::parse(testkit::read_file(out), nullptr, false);
  };
  const Json block_m1 = {{"api_key", "sk-provider"}, {"base_url", api_ + "/v1"}, {"default", "m1"}, {"provider", "custom"}};
  Json block_m2 = block_m1;
  block_m2["default"] = "m2";

  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  ASSERT_EQ(starts().size(), 1u);
  const std::string session = task_row(task, ws_id_).value("hermes_session_id", "");
  ASSERT_FALSE(session.empty());

  // Hermes' state database with the task's session in it.
  const fs::path state_db = home_ / ".hermes" / "state.db";
  auto sql = [&](const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(state_db.c_str(), &db), SQLITE_OK);
    std::string out;
    auto collect = [](void* sink, int n, char** values, char**) {
      for (int i = 0; i < n; ++i) *static_cast<std::string*>(sink) += values[i] ? values[i] : "NULL";
      return 0;
    };
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), collect, &out, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  };
  sql("CREATE TABLE sessions(id TEXT PRIMARY KEY, source TEXT, model TEXT, model_config TEXT, started_at REAL);"
      "INSERT INTO sessions(id, source, model, model_config, started_at) VALUES ('" + session + "', 'acp', 'm1', '{}', 1);");

  Json updated = ok("set_task_hermes_model",
                    {{"taskId", task}, {"model", provider + "/m2"}, {"providerId", provider}, {"providerModel", "m2"}});
  EXPECT_EQ(updated["hermes_model"], provider + "/m2");
  EXPECT_EQ(updated["hermes_provider_model"], "m2");
  // The switch came as soon as the turn had ended, as a user's may, while the agent may
  // still hold the end of its record of the session. The model block is the first start's
  // until the next start.
  EXPECT_EQ(model_block(), block_m1);
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s)) << "the live agent is ended";
  EXPECT_EQ(sql("SELECT model FROM sessions WHERE id = '" + session + "'"), "m2");
  EXPECT_EQ(Json::parse(sql("SELECT model_config FROM sessions WHERE id = '" + session + "'")),
            (Json{{"provider", "custom"}, {"base_url", api_ + "/v1"}, {"api_mode", "chat_completions"}}));
  EXPECT_EQ(task_row(task, ws_id_)["hermes_session_id"], session);

  mark = seen_.size();
  send(task, "hello again");
  status(task, "idle", mark);
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(model_block(), block_m2);
  EXPECT_EQ(task_row(task, ws_id_)["hermes_session_id"], session)
      << "the switched session is resumed\n"
      << program_->stderr_text();
  EXPECT_FALSE(text_since(task, mark).empty());

  // Mid-turn, with a permission prompt open: a model without provider values cannot be
  // written into Hermes' session, so the session is dropped; the prompt goes with the agent.
  mark = seen_.size();
  send(task, "please RUN_TOOL");
  auto req = kind(task, "permission_request", mark);
  ok("set_task_hermes_model", {{"taskId", task}, {"model", provider + "/m1"}});
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[1]), 10s));
  status(task, "idle", mark, 10s);
  EXPECT_TRUE(task_row(task, ws_id_)["hermes_session_id"].is_null());
  EXPECT_EQ(sql("SELECT model FROM sessions WHERE id = '" + session + "'"), "m2");
  EXPECT_FALSE(fs::exists(work_ / "tw-tool-marker"));

  // The next start writes the block of the task's model again and opens a new session.
  mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  ASSERT_EQ(starts().size(), 3u);
  const Json row = task_row(task, ws_id_);
  ASSERT_TRUE(row["hermes_session_id"].is_string());
  EXPECT_NE(row["hermes_session_id"], session);
  EXPECT_EQ(model_block(), block_m1);
}

TEST_F(AcpRealAgentTest, HermesPlainTurn) {
  const int64_t task = new_task("hermes");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");
}

// `opencode acp` on the fake Chat Completions provider: an agent that offers session
// configuration options (model, mode) and reports usage with its prompt results.
class AcpOpencodeTest : public AcpRealAgentTest {
 protected:
  fs::path agent() const override { return peer_opencode(); }
  std::string wrapper_name() const override { return "opencode-acp-wrapper"; }
  std::string fake_api() const override { return "fake_openai_chat.py"; }
  void add_env(std::map<std::string, std::string>& env, const std::string& api) const override {
    Json config = {{"model", "fake/fake-model"},
                   {"provider",
                    {{"fake",
                      {{"npm", "@ai-sdk/openai-compatible"},
                       {"name", "Fake"},
                       {"options", {{"baseURL", api + "/v1"}, {"apiKey", "sk-fake"}}},
                       {"models", {{"fake-model", {{"name", "fake-model"}}}}}}}}}};
    env["OPENCODE_CONFIG_CONTENT"] = config.dump();
    env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
    env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["TW_OPENCODE_PEER"] = agent().string();
  }
};

TEST_F(AcpOpencodeTest, KimiTurnAndLiveModeThenRefusedValueRestarts) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");
  Json options = ok("get_kimi_config_options", {{"taskId", task}});
  ASSERT_TRUE(options.is_array()) << options.dump();

  // A mode the session offers is set on the live agent: no new process.
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "plan"}});
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(testkit::process_alive(std::stoi(starts()[0])));
  // One it refuses stops the agent; the next send starts a new one that loads the session.
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "no-such-mode"}});
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s));
  mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AcpOpencodeTest, HermesUsageFromThePromptResult) {
  const int64_t task = new_task("hermes");
  size_t mark = seen_.size();
  send(task, "hello");
  auto usage = kind(task, "usage", mark);
  EXPECT_GT(usage["usage"].value("output_tokens", 0), 0) << usage.dump();
  status(task, "idle", mark);
}

}  // namespace
}  // namespace tw::testing
