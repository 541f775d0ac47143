// Codex tasks through the running program with the pinned Codex CLI of tests/peers against
// loopback model APIs that check the key: an edit-and-resend that the history keeps to
// the turns Codex kept, across a restart; an interrupt that ends the command it cut short;
// an address that does not answer, and one the relay cannot reach, ending in failures that
// name the provider; an MCP server's question refused in its own shape; an MCP tool call
// put to the user and reaching the server only when allowed; a first turn that waits for an
// MCP server slow to start. Every line the program writes to Codex is recorded
// (tests/peers/codex_wire.py) and held against the schema the pinned CLI publishes for itself.
// Codex's home lies in the build folder: the CLI will not set up its sandbox under the system
// temporary folder.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/agent_task.h"
#include "support/codex_wire.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-right-key";
constexpr const char* kAnswer = "assistant: Hello from the fake model.";

// A loopback port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string cmdline_of(pid_t pid) {
  std::string s = testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class RealCodexProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testkit::codex_wire_missing(); !missing.empty()) GTEST_SKIP() << missing;
    // Short: the program's socket lives below it, and a socket path has 108 bytes.
    static int count = 0;
    root_ = fs::path(TW_BINARY_DIR) / ("cx-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(root_);
    fs::create_directories(work_ = root_ / "work");
    fs::create_directories(bodies_ = root_ / "bodies");
    wire_ = root_ / "wire.jsonl";
    model_.emplace(root_ / "api.log", "fake_responses.py",
                   std::map<std::string, std::string>{{"FAKE_API_KEY", kKey}, {"TW_FAKE_BODIES", bodies_.string()}});
  }

  void TearDown() override {
    ws_.reset();
    program_.reset();
    model_.reset();
    if (root_.empty()) return;
    // Everything the program wrote to Codex in this test, in the CLI's own shapes.
    if (fs::exists(wire_)) {
      auto checked = testkit::check_codex_wire({wire_});
      EXPECT_TRUE(checked.ok) << checked.report;
    }
    // A failed test leaves its folders (the program's log, the model's, the link) to look at.
    if (!HasFailure()) fs::remove_all(root_);
  }

  // Starts (or starts again) the program on the same folders.
  void start() {
    ws_.reset();
    program_.reset();
    program_.emplace(root_, std::vector<std::string>{},
                     std::map<std::string, std::string>{{"TW_CODEX_WIRE", wire_.string()},
                                                        {"HTTP_PROXY", model_->url()},
                                                        {"HTTPS_PROXY", model_->url()},
                                                        {"NO_PROXY", "127.0.0.1,localhost"}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "codex"}, {"value", testkit::codex_wire_recorder().string()}});
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }

  // A provider named Fake with one URL field set, and a Codex task on its only model.
  void create_task(const std::string& url_field, const std::string& url, const std::string& approval) {
    Json provider = ok("create_model_provider", {{"name", "Fake"}});
    Json edit = {{"id", provider["id"]},       {"name", "Fake"},          {"anthropicBaseUrl", ""},
                 {"openaiBaseUrl", ""},        {"responsesBaseUrl", ""},  {"apiKey", kKey},
                 {"models", {"fake-model"}},   {"modelMap", Json::object()}, {"modelContextWindows", Json::object()},
                 {"proxyMode", "direct"},      {"proxyUrl", ""},          {"proxyNoProxy", ""}};
    edit[url_field] = url;
    ok("update_model_provider", edit);
    ok("set_model_provider_enabled", {{"id", provider["id"]}, {"enabled", true}});
    task_ = ok("create_task", {{"workspaceId", workspace_},
                               {"title", "codex"},
                               {"model", "sonnet"},
                               {"effort", "high"},
                               {"permissionMode", "default"},
                               {"cliKind", "codex"}})["id"];
    ok("update_task_codex_model", {{"taskId", task_}, {"providerId", provider["id"]}, {"providerModel", "fake-model"}});
    ok("update_task_codex_config", {{"taskId", task_}, {"effort", "low"}, {"approval", approval}});
  }

  Json ok(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    return ws_->ok(cmd, args, limit);
  }

  void send(const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ok("send_message", {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}});
  }

  Json wait_event(const std::function<bool(const Json&)>& pred, const std::string& what,
                  std::chrono::milliseconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "not seen: " << what << "\n" << program_->stderr_text();
    return nullptr;
  }
  // The status the turn ends with.
  std::string turn_end(std::chrono::milliseconds limit = 90s) {
    Json e = wait_event(
        [&](const Json& e) {
          if (e["event"] != "task/status" || e["payload"]["taskId"] != task_) return false;
          return e["payload"]["status"] == "idle" || e["payload"]["status"] == "error";
        },
        "the end of the turn", limit);
    return e.is_null() ? std::string() : e["payload"]["status"].get<std::string>();
  }
  std::vector<Json> shown(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : seen_)
      if (e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == kind)
        out.push_back(e["payload"]);
    return out;
  }
  std::vector<std::string> conversation() {
    std::vector<std::string> out;
    for (const auto& m : ok("load_history", {{"taskId", task_}}))
      if (m["role"] == "user" || m["role"] == "assistant")
        out.push_back(m["role"].get<std::string>() + ": " + m.value("text", ""));
    return out;
  }
  // The user's own words in the last request the model received.
  std::vector<std::string> last_request_users() {
    fs::path last;
    int most = -1;
    for (const auto& f : fs::directory_iterator(bodies_)) {
      int n = std::stoi(f.path().stem().string().substr(8));
      if (n > most) {
        most = n;
        last = f.path();
      }
    }
    std::vector<std::string> out;
    if (last.empty()) return out;
    const Json body = Json::parse(testkit::read_file(last));
    for (const auto& item : body["input"]) {
      if (item.value("role", "") != "user" || !item["content"].is_array()) continue;
      for (const auto& part : item["content"]) {
        std::string text = part.value("text", "");
        if (!text.empty() && text.front() != '<') out.push_back(text);
      }
    }
    return out;
  }
  // What the program wrote to its app-servers, the short-lived ones left out: those that
  // started a turn.
  std::vector<Json> sent_to_turn_servers(const std::string& method) {
    std::map<int64_t, std::vector<Json>> by_pid;
    std::set<int64_t> turned;
    for (const auto& e : testkit::read_jsonl(wire_)) {
      if (e.value("dir", "") != "out") continue;
      Json m = Json::parse(e["line"].get<std::string>());
      if (m.value("method", "") == "turn/start") turned.insert(e["pid"].get<int64_t>());
      by_pid[e["pid"]].push_back(m);
    }
    std::vector<Json> out;
    for (auto pid : turned)
      for (auto& m : by_pid[pid])
        if (m.value("method", "") == method) out.push_back(m);
    return out;
  }

  fs::path root_, work_, bodies_, wire_;
  std::optional<testkit::FakeModel> model_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  std::vector<Json> seen_;
  int64_t workspace_ = 0, task_ = 0;
};

// An edit-and-resend at the second message: Codex keeps the first turn only, the model is
// asked with that turn and the edit, and the history shows exactly that, on a reload and
// after a restart. No turn fetches the whole thread again.
TEST_F(RealCodexProgram, EditAndResendKeepsOnlyTheTurnsCodexKept) {
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "auto");
  for (const char* text : {"one", "two", "three"}) {
    send(text);
    ASSERT_EQ(turn_end(), "idle") << testkit::read_file(root_ / "api.log");
  }
  EXPECT_EQ(conversation(), (std::vector<std::string>{"user: one", kAnswer, "user: two", kAnswer, "user: three", kAnswer}));

  EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", task_}, {"userMessageIndex", 1}}).is_null());
  EXPECT_EQ(conversation(), (std::vector<std::string>{"user: one", kAnswer}));
  send("four");
  ASSERT_EQ(turn_end(), "idle");
  EXPECT_EQ(last_request_users(), (std::vector<std::string>{"one", "four"}));
  const std::vector<std::string> kept = {"user: one", kAnswer, "user: four", kAnswer};
  EXPECT_EQ(conversation(), kept);

  start();
  EXPECT_EQ(conversation(), kept);

  auto resumes = sent_to_turn_servers("thread/resume");
  ASSERT_FALSE(resumes.empty());
  for (const auto& r : resumes) EXPECT_EQ(r["params"].value("excludeTurns", false), true) << r.dump();
}

// Codex leaves the command of an interrupted turn running; the interrupt ends it, while
// the server and its thread stay and take the next turn. The command's card ends as
// interrupted, the sandbox wrappers Codex leaves to us are reaped, and after a restart
// the history reads as the chat did: the card interrupted, the note, each turn's span
// from its message to its end.
TEST_F(RealCodexProgram, AnInterruptedSleepLeavesNoProcess) {
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "fullAccess");
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::vector<std::pair<int64_t, int64_t>> spans;  // each turn: sent, seen ended
  int64_t sent = now_ms();
  send("SLEEP_TOOL now");
  std::set<pid_t> sleeps;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (pid_t p : descendants(program_->pid()))
          if (cmdline_of(p) == "sleep 313") sleeps.insert(p);
        return !sleeps.empty();
      },
      60s))
      << program_->stderr_text();
  std::set<pid_t> servers;
  for (pid_t p : descendants(program_->pid()))
    if (cmdline_of(p).find("app-server") != std::string::npos) servers.insert(p);
  // The user stops a command whose card is shown running.
  wait_event(
      [&](const Json& e) {
        return e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == "tool_use";
      },
      "the command's card");

  EXPECT_TRUE(ok("interrupt_task", {{"taskId", task_}}).is_null());
  EXPECT_EQ(turn_end(30s), "idle");
  spans.emplace_back(sent, now_ms());
  for (pid_t p : sleeps) EXPECT_TRUE(testkit::gone_within(p, 10s)) << cmdline_of(p);
  for (pid_t p : servers) EXPECT_EQ(::kill(p, 0), 0) << "the server ended with the interrupt";
  // No card is left running: every tool the turn started ended, the command as interrupted.
  std::map<std::string, Json> ended;
  for (const auto& r : shown("tool_result")) ended[r.value("tool_use_id", "")] = r;
  const auto uses = shown("tool_use");
  ASSERT_FALSE(uses.empty());
  for (const auto& u : uses) {
    auto it = ended.find(u.value("tool_use_id", ""));
    ASSERT_NE(it, ended.end()) << "a card left running: " << u.dump();
    EXPECT_EQ(it->second.value("is_error", false), true) << it->second.dump();
  }
  // What the kernel handed back to the program (Codex's sandbox wrappers) is reaped.
  EXPECT_TRUE(testkit::eventually([&] { return zombie_children(program_->pid()).empty(); }, 10s))
      << [&] {
           std::string names;
           for (pid_t z : zombie_children(program_->pid()))
             names += testkit::read_file("/proc/" + std::to_string(z) + "/stat") + "\n";
           return names;
         }();

  seen_.clear();
  sent = now_ms();
  send("hello again");
  EXPECT_EQ(turn_end(), "idle");
  spans.emplace_back(sent, now_ms());
  bool answered = false;
  for (const auto& t : shown("assistant_text")) answered = answered || t.value("text", "") == "the fake model.";
  EXPECT_TRUE(answered);

  start();
  const Json history = ok("load_history", {{"taskId", task_}});
  std::vector<std::string> read;
  size_t turn = 0;
  for (const auto& e : history) {
    const std::string role = e.value("role", "");
    if (role == "user") {
      read.push_back("user: " + e.value("text", ""));
      ASSERT_LT(turn, spans.size()) << history.dump();
      // The span runs from the message to the turn's end, not to the next message.
      ASSERT_TRUE(e["started_at_ms"].is_number() && e["ended_at_ms"].is_number()) << e.dump();
      EXPECT_GE(e["started_at_ms"].get<int64_t>(), spans[turn].first - 1000) << e.dump();
      EXPECT_LE(e["ended_at_ms"].get<int64_t>(), spans[turn].second + 1000) << e.dump();
      ++turn;
    } else if (role == "tool_call") {
      read.push_back("tool: " + e.value("name", "") + " " + (e["result"].is_string() ? "ended" : "running") +
                     (e.value("is_error", false) ? " as failed" : ""));
    } else if (role == "system_note") {
      read.push_back("note: " + e.value("text", ""));
    }
  }
  EXPECT_EQ(read, (std::vector<std::string>{"user: SLEEP_TOOL now", "tool: shell ended as failed",
                                            "note: 已被你中断", "user: hello again"}))
      << history.dump();
}

// The user stops (rather than interrupts) a turn whose command runs: the server goes with
// its commands, and the command's card ends as interrupted instead of spinning on, and
// reads so after a reload and a restart, though the rollout never ended the turn.
TEST_F(RealCodexProgram, AStoppedSleepEndsItsCardAsInterrupted) {
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "fullAccess");
  send("SLEEP_TOOL now");
  std::set<pid_t> sleeps;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (pid_t p : descendants(program_->pid()))
          if (cmdline_of(p) == "sleep 313") sleeps.insert(p);
        return !sleeps.empty();
      },
      60s))
      << program_->stderr_text();
  const std::string ev = "event/" + std::to_string(task_);
  const Json card = wait_event(
      [&](const Json& e) {
        return e["event"] == ev && e["payload"].value("kind", "") == "tool_use";
      },
      "the command's card");
  ASSERT_FALSE(card.is_null());

  EXPECT_TRUE(ok("stop_task", {{"taskId", task_}}).is_null());
  const std::string id = card["payload"].value("tool_use_id", "");
  const Json end = wait_event(
      [&](const Json& e) {
        return e["event"] == ev && e["payload"].value("kind", "") == "tool_result" &&
               e["payload"].value("tool_use_id", "") == id;
      },
      "the command card's end", 30s);
  EXPECT_EQ(end["payload"].value("content", ""), "已被你中断") << end.dump();
  EXPECT_EQ(end["payload"].value("is_error", false), true) << end.dump();
  // Every card the turn showed ended.
  std::set<std::string> open;
  for (const auto& u : shown("tool_use")) open.insert(u.value("tool_use_id", ""));
  for (const auto& r : shown("tool_result")) open.erase(r.value("tool_use_id", ""));
  EXPECT_TRUE(open.empty()) << *open.begin();
  for (pid_t p : sleeps) EXPECT_TRUE(testkit::gone_within(p, 10s)) << cmdline_of(p);
  EXPECT_TRUE(testkit::eventually([&] { return zombie_children(program_->pid()).empty(); }, 10s))
      << [&] {
           std::string names;
           for (pid_t z : zombie_children(program_->pid()))
             names += testkit::read_file("/proc/" + std::to_string(z) + "/stat") + "\n";
           return names;
         }();

  // A reload, and a restart, read the card as it ended live, with the turn's note.
  const std::vector<std::string> live = {
      "user: SLEEP_TOOL now", "tool " + id + ": " + end["payload"].value("content", "") + " failed",
      "note: 已被你中断"};
  auto read = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      const std::string role = e.value("role", "");
      if (role == "user") out.push_back("user: " + e.value("text", ""));
      if (role == "system_note") out.push_back("note: " + e.value("text", ""));
      if (role != "tool_call") continue;
      out.push_back("tool " + e.value("tool_use_id", "") + ": " +
                    (e["result"].is_string() ? e["result"].get<std::string>() : "(running)") +
                    (e.value("is_error", false) ? " failed" : ""));
    }
    return out;
  };
  EXPECT_EQ(read(), live);
  start();
  EXPECT_EQ(read(), live);
}

// A direct provider whose address does not answer: Codex retries for ever and counts
// nothing; the turn ends in failure within the bound, the note counting the retries and
// the failure naming the provider and the address.
TEST_F(RealCodexProgram, AClosedPortEndsWithinTheBoundNamingTheProvider) {
  start();
  const std::string address = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  create_task("responsesBaseUrl", address, "auto");
  auto started = std::chrono::steady_clock::now();
  send("hello");
  EXPECT_EQ(turn_end(90s), "error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  std::string failure;
  for (const auto& n : shown("system_note"))
    if (n.value("level", "") == "error") failure += n.value("text", "") + "\n";
  EXPECT_NE(failure.find("「Fake」"), std::string::npos) << failure;
  EXPECT_NE(failure.find(address + "/responses"), std::string::npos) << failure;
  auto retries = shown("api_retry");
  ASSERT_FALSE(retries.empty());
  for (size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i]["attempt"], i + 1) << retries[i].dump();
}

// Through the relay, a Chat Completions provider that cannot be reached: Codex gives up
// after its own retries with words of its own; the failure names the provider and the
// address the relay tried.
TEST_F(RealCodexProgram, ARelayedProviderFailureNamesTheProviderAndAddress) {
  start();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  create_task("openaiBaseUrl", base, "auto");
  send("hello");
  EXPECT_EQ(turn_end(120s), "error");
  std::string failure;
  for (const auto& n : shown("system_note"))
    if (n.value("level", "") == "error") failure += n.value("text", "") + "\n";
  EXPECT_NE(failure.find("「Fake」"), std::string::npos) << failure;
  EXPECT_NE(failure.find(base + "/chat/completions"), std::string::npos) << failure;
}

// The reference MCP server's tool with side effects, which Codex in auto approval asks the
// user to approve: the card names the server and the tool; a deny keeps the call from the
// server and Codex tells its model so; an allow lets it through; an allow for the session
// lets the next call through without asking. The server's side of the link is recorded,
// and after a restart each answer's note is read back by its call.
TEST_F(RealCodexProgram, AnMcpToolCallReachesTheServerOnlyWhenTheUserAllowsIt) {
  const fs::path server = testkit::peers_dir() / "mcp" / "node_modules" / "@modelcontextprotocol" /
                          "server-everything" / "dist" / "index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "tests/peers/mcp/node_modules is missing (run scripts/setup)";
  const fs::path asked = root_ / "mcp-asked.jsonl";
  Json args = {(testkit::peers_dir() / "mcp_wire.py").string(), asked.string(), "node", server.string(), "stdio"};
  testkit::write_file(root_ / "home" / ".codex" / "config.toml",
                      "[mcp_servers.everything]\ncommand = \"python3\"\nargs = " + args.dump() +
                          "\nstartup_timeout_sec = 120\n"
                          // The tool fetches what it compresses: never from outside.
                          "env = { GZIP_ALLOWED_DOMAINS = \"127.0.0.1\" }\n");
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "auto");
  auto calls = [&] {
    size_t n = 0;
    if (!fs::exists(asked)) return n;
    for (const auto& m : testkit::read_jsonl(asked))
      n += m.value("method", "") == "tools/call" && m["params"].value("name", "") == "gzip-file-as-resource";
    return n;
  };
  auto asks = [&](const std::string& behavior) {
    Json card = wait_event(
        [&](const Json& e) {
          return e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == "permission_request";
        },
        "the MCP tool's card");
    if (card.is_null()) return;
    EXPECT_EQ(card["payload"]["tool_name"], "everything.gzip-file-as-resource");
    EXPECT_EQ(card["payload"]["input"]["session_allowed"], true);
    EXPECT_TRUE(ok("respond_permission", {{"taskId", task_},
                                          {"requestId", card["payload"]["request_id"]},
                                          {"behavior", behavior}})
                    .is_null());
  };

  // Each card as the chat showed it: its server and tool, its input, its result, and
  // whether it failed.
  auto card = [](const Json& use, const Json& result, bool failed) {
    return use.value("tool_use_id", "") + " " + use.value("name", "") + " " +
           use.value("input", Json()).dump() + " -> " +
           (result.is_string() ? result.get<std::string>() : "(running)") +
           (failed ? " failed" : " done");
  };
  std::vector<std::string> live;
  auto take_cards = [&] {
    std::map<std::string, Json> ended;
    for (const auto& r : shown("tool_result")) ended[r.value("tool_use_id", "")] = r;
    for (const auto& u : shown("tool_use")) {
      const Json& end = ended[u.value("tool_use_id", "")];
      live.push_back(card(u, end.value("content", Json()), end.value("is_error", false)));
    }
  };

  send("CALL_TOOL:gzip_file_as_resource first");
  asks("deny");
  ASSERT_EQ(turn_end(), "idle");
  EXPECT_EQ(calls(), 0u);
  bool model_told = false;
  for (const auto& f : fs::directory_iterator(bodies_))
    model_told = model_told || testkit::read_file(f.path()).find("user rejected MCP tool call") != std::string::npos;
  EXPECT_TRUE(model_told) << "the model was not told the call was refused";

  send("CALL_TOOL:gzip_file_as_resource second");
  asks("allow");
  ASSERT_EQ(turn_end(), "idle");
  EXPECT_EQ(calls(), 1u);

  send("CALL_TOOL:gzip_file_as_resource third");
  asks("allow_always");
  ASSERT_EQ(turn_end(), "idle");
  EXPECT_EQ(calls(), 2u);
  take_cards();
  seen_.clear();
  send("CALL_TOOL:gzip_file_as_resource fourth");
  ASSERT_EQ(turn_end(), "idle");
  EXPECT_EQ(calls(), 3u);
  EXPECT_TRUE(shown("permission_request").empty()) << "allowed for the session, asked again";
  take_cards();

  // After a reload, and after a restart, each card reads as the chat showed it, with the
  // server's answer (not the model's output of the call), and each answer's note stands
  // right after the call it answered, as it did in the chat, where the card came before its
  // question.
  auto read_back = [&] {
    std::vector<std::string> read, notes;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e.value("role", "") == "tool_call") {
        read.push_back(card(e, e.value("result", Json()), e.value("is_error", false)));
        notes.push_back("tool");
      }
      if (e.contains("behavior")) notes.push_back("note " + e.value("behavior", ""));
    }
    EXPECT_EQ(read, live);
    EXPECT_EQ(notes, (std::vector<std::string>{"tool", "note deny", "tool", "note allow", "tool",
                                               "note allow_always", "tool"}));
  };
  read_back();
  start();
  read_back();
}

// Commands Codex puts to the user, one allowed and one denied: after a reload and after a
// restart the history holds each answer's note where the chat showed it, by the card of the
// command it answered, and each card ends as it did live (the denied one failed).
TEST_F(RealCodexProgram, PermissionNotesReadBackWhereTheChatShowedThem) {
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "auto");
  const std::string ev = "event/" + std::to_string(task_);
  // The chat's cards and notes in the order it showed them; a card's end is put on it.
  std::vector<std::string> live;
  std::map<std::string, size_t> cards;
  auto take_shown = [&] {
    for (const auto& e : seen_) {
      if (e["event"] != ev) continue;
      const std::string kind = e["payload"].value("kind", ""),
                        id = e["payload"].value("tool_use_id", "");
      if (kind == "tool_use") {
        cards[id] = live.size();
        live.push_back("tool " + id);
      } else if (kind == "tool_result" && cards.count(id)) {
        live[cards[id]] += e["payload"].value("is_error", false) ? " failed" : " done";
      }
    }
    seen_.clear();
  };
  for (const char* behavior : {"allow", "deny"}) {
    send(std::string("ASK_TOOL ") + behavior);
    Json card = wait_event(
        [&](const Json& e) {
          return e["event"] == ev && e["payload"].value("kind", "") == "permission_request";
        },
        "the command's permission card");
    ASSERT_FALSE(card.is_null());
    take_shown();
    EXPECT_TRUE(ok("respond_permission", {{"taskId", task_},
                                          {"requestId", card["payload"]["request_id"]},
                                          {"behavior", behavior}})
                    .is_null());
    live.push_back(std::string("note ") + behavior + " " + card["payload"].value("tool_name", ""));
    ASSERT_EQ(turn_end(), "idle");
    take_shown();
  }
  auto loaded = [&] { return history_outline(ok("load_history", {{"taskId", task_}})); };
  ASSERT_EQ(live.size(), 4u) << ::testing::PrintToString(live);
  EXPECT_EQ(live[3], "note deny shell");
  EXPECT_EQ(loaded(), live);
  start();
  EXPECT_EQ(loaded(), live);
}

// An MCP server asks the user (the reference server's elicitation tool): the program
// declines in the answer's own shape and says so in the chat, and Codex reads it as a
// refusal, not as an answer it cannot read.
TEST_F(RealCodexProgram, AnMcpQuestionIsDeclinedInItsOwnShape) {
  const fs::path server = testkit::peers_dir() / "mcp" / "node_modules" / "@modelcontextprotocol" /
                          "server-everything" / "dist" / "index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "tests/peers/mcp/node_modules is missing (run scripts/setup)";
  testkit::write_file(root_ / "home" / ".codex" / "config.toml",
                      "[mcp_servers.everything]\ncommand = \"node\"\nargs = [" +
                          Json(server.string()).dump() +
                          ", \"stdio\"]\n"
                          // Node starts slowly on a loaded machine: the turn waits for the
                          // server as long as this.
                          "startup_timeout_sec = 120\n");
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "auto");
  send("CALL_TOOL:trigger_elicitation_request now");
  EXPECT_EQ(turn_end(), "idle");
  bool noted = false;
  for (const auto& n : shown("system_note"))
    noted = noted || n.value("text", "") == "Codex 请求「mcpServer/elicitation/request」：该类审批将在后续版本接入(已暂拒)";
  EXPECT_TRUE(noted);
  std::string results;
  for (const auto& r : shown("tool_result")) results += r.value("content", "") + "\n";
  EXPECT_NE(results.find("declined"), std::string::npos) << results;
  EXPECT_EQ(program_->stderr_text().find("failed to deserialize"), std::string::npos) << program_->stderr_text();
}

// An MCP server that takes longer to start than the second Codex gives it before it runs a
// turn without the server's tools, as a loaded machine makes Node: the task's first turn
// still has the tool, and its call reaches the server.
TEST_F(RealCodexProgram, AnMcpServerSlowToStartStillServesTheFirstTurn) {
  const fs::path server = testkit::peers_dir() / "mcp" / "node_modules" / "@modelcontextprotocol" /
                          "server-everything" / "dist" / "index.js";
  if (!fs::exists(server))
    GTEST_SKIP() << "tests/peers/mcp/node_modules is missing (run scripts/setup)";
  const fs::path asked = root_ / "mcp-asked.jsonl";
  Json args = {"-c",
               "sleep 3 && exec \"$0\" \"$@\"",
               "python3",
               (testkit::peers_dir() / "mcp_wire.py").string(),
               asked.string(),
               "node",
               server.string(),
               "stdio"};
  testkit::write_file(root_ / "home" / ".codex" / "config.toml",
                      "[mcp_servers.everything]\ncommand = \"sh\"\nargs = " + args.dump() +
                          "\nstartup_timeout_sec = 120\n");
  start();
  create_task("responsesBaseUrl", model_->url() + "/v1", "fullAccess");
  send("CALL_TOOL:get_tiny_image first");
  ASSERT_EQ(turn_end(), "idle");
  size_t calls = 0;
  if (fs::exists(asked))
    for (const auto& m : testkit::read_jsonl(asked))
      calls += m.value("method", "") == "tools/call" &&
               m["params"].value("name", "") == "get-tiny-image";
  EXPECT_EQ(calls, 1u) << model_->log();
}

}  // namespace
}  // namespace tw::testing
