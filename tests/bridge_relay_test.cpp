// The remote bridge end to end: the program, a loopback relay over TLS with its own
// certificate authority, and an independent Python device that pairs from the link,
// seals, opens and acknowledges.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_task.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPython = "/usr/bin/python3";
std::string script(const char* name) { return std::string(TW_SOURCE_DIR) + "/tests/bridge/" + name; }

// A child speaking JSON lines: commands on its standard input, events on its output.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LineChild() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }
  void send(const Json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next output line, or nothing by the deadline.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The first event, in arrival order, that matches and was not taken yet; nothing by the
  // deadline. Events that do not match stay for later calls.
  std::optional<Json> until(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (pred(*it)) {
        Json j = *it;
        pending_.erase(it);
        return j;
      }
    }
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!l) return std::nullopt;
      Json j = Json::parse(*l, nullptr, false);
      if (pred(j)) return j;
      pending_.push_back(std::move(j));
    }
    return std::nullopt;
  }
  std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    return until([&](const Json& j) { return j.value("event", "") == name; }, limit);
  }

 private:
  std::vector<Json> pending_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

class BridgeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = root_.path() / "certs";
    fs::create_directories(certs_);
    ASSERT_EQ(std::system((kPython + " " + script("make_certs.py") + " " + certs_.string()).c_str()), 0);
    start_relay();
  }
  void start_relay() {
    relay_ = std::make_unique<LineChild>(std::vector<std::string>{
        kPython, script("relay.py"), "--cert", (certs_ / "server.pem").string(), "--key",
        (certs_ / "server.key").string(), "--token", "tok", "--port", std::to_string(relay_port_)});
    auto port = relay_->line();
    ASSERT_TRUE(port) << "the relay did not start";
    relay_port_ = std::stoi(*port);
  }
  std::string relay_url() const { return "wss://127.0.0.1:" + std::to_string(relay_port_) + "/"; }

  void start_program(std::map<std::string, std::string> env = {}) {
    program_.reset();
    ws_.reset();
    env["SSL_CERT_FILE"] = (certs_ / "ca.pem").string();
    program_ = std::make_unique<Program>(root_.path() / "app", std::vector<std::string>{}, std::move(env));
    WsClient::Options o;
    o.query_token = program_->token();
    ws_ = std::make_unique<WsClient>(program_->port(), o);
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return ws_->ok(cmd, args, std::chrono::seconds(10));
  }
  bool online_within(std::chrono::milliseconds limit = 20s) {
    return testkit::eventually([&] { return call("bridge_status") == "online"; }, limit);
  }
  std::unique_ptr<LineChild> device() {
    return std::make_unique<LineChild>(std::vector<std::string>{kPython, script("device.py"), "--url", relay_url(),
                                                                "--ca", (certs_ / "ca.pem").string(), "--token", "tok"});
  }

  TempDir root_;
  fs::path certs_;
  int relay_port_ = 0;
  std::unique_ptr<LineChild> relay_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(BridgeRelay, PairsAnswersAcksSurvivesRestartsAndRefusesAfterUnbinding) {
  start_program();
  EXPECT_EQ(call("bridge_status"), "offline");
  EXPECT_EQ(call("bridge_get_relay"), Json());
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "tok"}});
  ASSERT_TRUE(online_within()) << program_->stderr_text();
  EXPECT_EQ(call("bridge_get_relay"), Json::array({relay_url(), "tok"}));

  std::string link = call("bridge_begin_pairing");
  ASSERT_EQ(link.rfind("tarnwheel://pair?d=", 0), 0u);

  // A device with the wrong code is ignored; the right one pairs.
  auto intruder = device();
  ASSERT_TRUE(intruder->event("connected"));
  intruder->send({{"cmd", "pair"}, {"link", link}, {"code", "AAAAAAAAAAAA"}});
  auto dev = device();
  ASSERT_TRUE(dev->event("connected"));
  dev->send({{"cmd", "pair"}, {"link", link}});
  auto paired = dev->event("paired");
  ASSERT_TRUE(paired) << program_->stderr_text();
  EXPECT_FALSE(intruder->event("paired", 1s));
  Json devices = call("bridge_list_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["deviceId"], (*paired)["device"]);
  EXPECT_EQ(devices[0]["bindingId"], (*paired)["binding"]);
  EXPECT_EQ(devices[0]["name"], Json());
  EXPECT_FALSE(devices[0].contains("sessionKey"));

  auto acked = [&](int n) {
    return dev->until([&](const Json& j) { return j.value("event", "") == "ack" && j.value("seq", 0) == n; });
  };
  // Three messages in order, then a repeat: acked with the watermark, not taken again.
  for (const char* m : {R"({"t":"list_workspaces","request_id":"w1"})", "{}", "{}"}) dev->send({{"cmd", "send"}, {"text", m}});
  ASSERT_TRUE(acked(3));
  auto listed = dev->event("data");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["seq"], 1);
  Json reply = Json::parse((*listed)["text"].get<std::string>());
  EXPECT_EQ(reply["requestId"], "w1");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["data"]["workspaces"].is_array());
  dev->send({{"cmd", "send"}, {"text", "{}"}, {"seq", 2}});
  ASSERT_TRUE(acked(3));
  EXPECT_EQ(call("bridge_list_devices")[0]["recvWatermark"], 3);

  // The relay goes away; three messages sent meanwhile arrive, in order, once it is back.
  relay_->stop();
  ASSERT_TRUE(testkit::eventually([&] { return call("bridge_status") == "offline"; }));
  for (int i = 0; i < 3; ++i) dev->send({{"cmd", "send"}, {"text", "{}"}});
  start_relay();
  ASSERT_TRUE(acked(6));
  ASSERT_TRUE(online_within());
  EXPECT_EQ(call("bridge_list_devices")[0]["recvWatermark"], 6);

  // The counters survive a restart of the program; the channel goes on where it was.
  start_program();
  ASSERT_TRUE(online_within()) << program_->stderr_text();
  EXPECT_EQ(call("bridge_list_devices")[0]["recvWatermark"], 6);
  dev->send({{"cmd", "send"}, {"text", "{}"}});
  ASSERT_TRUE(acked(7));

  // Unbinding while the relay is down: the revocation waits and reaches the device after.
  relay_->stop();
  ASSERT_TRUE(testkit::eventually([&] { return call("bridge_status") == "offline"; }));
  call("bridge_unbind_device", {{"deviceId", (*paired)["device"]}});
  EXPECT_EQ(call("bridge_list_devices"), Json::array());
  start_relay();
  auto revoked = dev->event("data");
  ASSERT_TRUE(revoked);
  EXPECT_EQ((*revoked)["seq"], 2);
  EXPECT_EQ((*revoked)["text"], R"({"m":"revoked"})");
  // From now on the device is refused.
  dev->send({{"cmd", "send"}, {"text", R"({"t":"list_tasks","request_id":"t1","workspace_id":1})"}});
  auto refused = dev->event("data");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], R"({"error":"UNBOUND","m":"reply","ok":false,"requestId":"t1"})");
}

// The device drives a real Claude Code (against the loopback Messages API): a first
// message creates and titles a task, the window hears of it and shows the message, the
// device gets task_opened and the task's events; a permission answered "allow" from the
// device lets the tool run; an interrupt ends a hanging turn; open_task pages the history.
TEST_F(BridgeRelay, TheDeviceDrivesARealClaudeCode) {
  fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << "tests/peers is not installed (scripts/setup)";
  FakeModel model(root_.path() / "api.log");
  start_program(real_claude_env(model, root_.path() / "tmp"));
  fs::path work = root_.path() / "work";
  fs::create_directories(work);
  call("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
  int64_t ws = call("open_workspace", {{"path", work.string()}})["id"];
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "tok"}});
  ASSERT_TRUE(online_within()) << program_->stderr_text();
  auto dev = device();
  ASSERT_TRUE(dev->event("connected"));
  dev->send({{"cmd", "pair"}, {"link", call("bridge_begin_pairing")}});
  ASSERT_TRUE(dev->event("paired"));

  // A message without a task: a new task titled by its first line.
  dev->send({{"cmd", "send"},
             {"text", Json({{"t", "user_text"}, {"text", "  hello from the phone\nsecond line"}, {"workspace_id", ws},
                            {"client_ref", "c1"}})
                          .dump()}});
  auto message = [&](const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 90s) {
    auto e = dev->until(
        [&](const Json& j) {
          if (j.value("event", "") != "data") return false;
          return pred(Json::parse(j["text"].get<std::string>()));
        },
        limit);
    return e ? Json::parse((*e)["text"].get<std::string>()) : Json();
  };
  Json opened = message([](const Json& m) { return m["m"] == "task_opened"; });
  ASSERT_FALSE(opened.is_null()) << program_->stderr_text();
  EXPECT_EQ(opened["clientRef"], "c1");
  EXPECT_EQ(opened["task"]["title"], "hello from the p");
  int64_t first = opened["task"]["id"];
  bool created = false, mirrored = false;
  for (int i = 0; i < 50 && !(created && mirrored); ++i) {
    auto e = ws_->next_event(2s);
    if (!e) continue;
    if ((*e)["event"] == "task/created") created = (*e)["payload"] == Json({{"taskId", first}, {"workspaceId", ws}});
    if ((*e)["event"] == "app/user_message") mirrored = (*e)["payload"]["taskId"] == first;
  }
  EXPECT_TRUE(created && mirrored);
  Json done = message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "result"; });
  ASSERT_FALSE(done.is_null()) << program_->stderr_text();
  EXPECT_EQ(done["taskId"], first);

  // open_task pages that task's history.
  dev->send({{"cmd", "send"}, {"text", R"({"t":"open_task","request_id":"o1","limit":50,"task_id":)" + std::to_string(first) + "}"}});
  Json snap = message([](const Json& m) { return m["m"] == "reply" && m["requestId"] == "o1"; });
  ASSERT_FALSE(snap["data"]["items"].empty()) << snap.dump();
  EXPECT_EQ(snap["data"]["items"][0]["kind"], "user_message");
  EXPECT_EQ(snap["data"]["items"][0]["ord"], 0);

  // A background command: its changes reach the device under the task's id.
  dev->send({{"cmd", "send"}, {"text", R"({"t":"user_text","text":"RUN_BG now","task_id":)" + std::to_string(first) + "}"}});
  Json bg = message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "bg_task_changed"; });
  ASSERT_FALSE(bg.is_null()) << program_->stderr_text();
  EXPECT_EQ(bg["taskId"], first);
  EXPECT_EQ(bg["event"]["taskType"], "local_bash");
  EXPECT_EQ(bg["event"]["class"], "service");
  EXPECT_EQ(bg["event"]["port"], 5173);
  ASSERT_FALSE(message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "result"; }).is_null());

  // A task in default mode: the tool's permission prompt is answered from the device.
  int64_t gated = call("create_task", {{"workspaceId", ws}, {"title", "gated"}, {"model", "sonnet"}, {"effort", "high"},
                                       {"permissionMode", "default"}, {"cliKind", "claude"}})["id"];
  std::string t = std::to_string(gated);
  dev->send({{"cmd", "send"}, {"text", R"({"t":"user_text","text":"RUN_TOOL please","task_id":)" + t + "}"}});
  Json prompt = message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "permission_request"; });
  ASSERT_FALSE(prompt.is_null()) << program_->stderr_text();
  std::string control = prompt["event"]["request_id"];
  dev->send({{"cmd", "send"},
             {"text", Json({{"t", "respond_permission"}, {"request_id", "p1"}, {"task_id", gated}, {"control_id", control},
                            {"behavior", "allow"}})
                          .dump()}});
  Json answered = message([](const Json& m) { return m["m"] == "reply" && m["requestId"] == "p1"; });
  EXPECT_EQ(answered["ok"], true) << answered.dump() << program_->stderr_text();
  Json ran = message([](const Json& m) {
    return m["m"] == "event" && m["event"]["kind"] == "tool_result" && m["event"].dump().find("tw-tool-ok") != std::string::npos;
  });
  EXPECT_FALSE(ran.is_null()) << "the allowed tool ran";
  ASSERT_FALSE(message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "result"; }).is_null());

  // A question the live process waits on is in the snapshot, and answered from the device
  // (in a task of its own: the fake model reads a turn that follows a tool result as the
  // tool's follow-up).
  int64_t asking = call("create_task", {{"workspaceId", ws}, {"title", "asking"}, {"model", "sonnet"}, {"effort", "high"},
                                        {"permissionMode", "default"}, {"cliKind", "claude"}})["id"];
  const std::string q = std::to_string(asking);
  dev->send({{"cmd", "send"}, {"text", R"({"t":"user_text","text":"ASK_USER which","task_id":)" + q + "}"}});
  Json asked = message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "ask_user_question"; });
  ASSERT_FALSE(asked.is_null()) << program_->stderr_text();
  dev->send({{"cmd", "send"}, {"text", R"({"t":"open_task","request_id":"o2","limit":5,"task_id":)" + q + "}"}});
  Json waiting = message([](const Json& m) { return m["m"] == "reply" && m["requestId"] == "o2"; });
  EXPECT_EQ(waiting["data"]["pendingControl"]["kind"], "ask_user_question") << waiting.dump();
  EXPECT_EQ(waiting["data"]["pendingControl"]["request_id"], asked["event"]["request_id"]);
  EXPECT_EQ(waiting["data"]["status"], "running");
  dev->send({{"cmd", "send"},
             {"text", Json({{"t", "answer_question"}, {"request_id", "q1"}, {"task_id", asking},
                            {"control_id", asked["event"]["request_id"]}, {"questions", asked["event"]["questions"]},
                            {"answers", {{"Which colour?", "Red"}}}})
                          .dump()}});
  Json took = message([](const Json& m) { return m["m"] == "reply" && m["requestId"] == "q1"; });
  EXPECT_EQ(took["ok"], true) << took.dump();
  ASSERT_FALSE(message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "result"; }).is_null());

  // A turn that hangs ends when the device interrupts it.
  dev->send({{"cmd", "send"}, {"text", R"({"t":"user_text","text":"HANG_TURN now","task_id":)" + t + "}"}});
  auto status_of = [&](int64_t id) {
    for (const auto& row : call("list_tasks", {{"workspaceId", ws}})) {
      if (row["id"] == id) return row.value("status", "");
    }
    return std::string();
  };
  ASSERT_TRUE(testkit::eventually([&] { return status_of(gated) == "running"; }, 60s));
  dev->send({{"cmd", "send"}, {"text", R"({"t":"interrupt_task","task_id":)" + t + "}"}});
  ASSERT_FALSE(message([](const Json& m) { return m["m"] == "event" && m["event"]["kind"] == "result"; }).is_null())
      << program_->stderr_text();
}

// The device's settings and pickers through the relay: the configuration options, a
// patch answered with the task's summary and pushed to every device that has the task
// open, a refused patch that changes nothing, a task made with the device's
// configuration, the slash commands and a file search.
TEST_F(BridgeRelay, TheDeviceConfiguresTasksListsCommandsAndSearchesFiles) {
  start_program();
  fs::path work = root_.path() / "work";
  fs::create_directories(work / "doc");
  fs::create_directories(work / ".claude" / "commands");
  std::ofstream(work / "doc" / "mr.txt") << "x";
  std::ofstream(work / "doc" / "mail.rtf") << "x";
  std::ofstream(work / ".claude" / "commands" / "ship.md") << "---\ndescription: Ship it\n---\n";
  int64_t ws = call("open_workspace", {{"path", work.string()}})["id"];
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "tok"}});
  ASSERT_TRUE(online_within()) << program_->stderr_text();
  auto dev = device();
  ASSERT_TRUE(dev->event("connected"));
  dev->send({{"cmd", "pair"}, {"link", call("bridge_begin_pairing")}});
  ASSERT_TRUE(dev->event("paired"));
  auto ask = [&](const Json& request) {
    std::string id = request.value("request_id", "");
    dev->send({{"cmd", "send"}, {"text", request.dump()}});
    auto e = dev->until(
        [&](const Json& j) {
          if (j.value("event", "") != "data") return false;
          Json m = Json::parse(j["text"].get<std::string>());
          return m["m"] == "reply" && m["requestId"] == id;
        },
        30s);
    return e ? Json::parse((*e)["text"].get<std::string>()) : Json();
  };

  Json options = ask({{"t", "list_task_config_options"}, {"request_id", "c1"}});
  ASSERT_EQ(options["ok"], true) << program_->stderr_text();
  EXPECT_EQ(options["data"]["newTaskDefault"].size(), 26u);
  EXPECT_FALSE(options["data"]["providers"].empty());
  for (const auto& p : options["data"]["providers"]) EXPECT_EQ(p.size(), 7u) << p.dump();

  int64_t task = call("create_task", {{"workspaceId", ws}, {"title", "cfg"}, {"model", "opus"}, {"effort", "high"},
                                      {"permissionMode", "default"}, {"cliKind", "claude"}})["id"];
  ASSERT_EQ(ask({{"t", "open_task"}, {"request_id", "o1"}, {"task_id", task}, {"limit", 10}})["ok"], true);
  dev->send({{"cmd", "send"}, {"text", Json({{"t", "update_task_config"}, {"request_id", "u1"}, {"task_id", task},
                                             {"patch", {{"permissionMode", "plan"}, {"qoderContextWindow", 64000}}}})
                                           .dump()}});
  auto reply = dev->until([](const Json& j) {
    return j.value("event", "") == "data" && Json::parse(j["text"].get<std::string>())["m"] == "reply";
  });
  ASSERT_TRUE(reply);
  Json updated = Json::parse((*reply)["text"].get<std::string>());
  EXPECT_EQ(updated["requestId"], "u1");
  EXPECT_EQ(updated["data"]["permissionMode"], "plan");
  EXPECT_EQ(updated["data"]["qoderContextWindow"], 64000);
  // The device has the task open, so the task_updated follows its reply.
  auto pushed = dev->until([](const Json& j) {
    return j.value("event", "") == "data" && Json::parse(j["text"].get<std::string>())["m"] == "task_updated";
  });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(Json::parse((*pushed)["text"].get<std::string>())["task"], updated["data"]);

  Json refused = ask({{"t", "update_task_config"}, {"request_id", "u2"}, {"task_id", task},
                      {"patch", {{"model", "sonnet"}, {"piProvider", "p"}}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], R"(Invalid("Pi provider 与 model 必须同时设置或同时清空"))");
  for (const auto& row : call("list_tasks", {{"workspaceId", ws}})) {
    if (row["id"] == task) { EXPECT_EQ(row["model"], "opus") << "the refused patch left nothing behind"; }
  }
  EXPECT_EQ(ask({{"t", "update_task_config"}, {"request_id", "u3"}, {"task_id", 777777}, {"patch", Json::object()}})["error"],
            R"(NotFound("task 777777"))");

  // A first message with its own configuration over the default (no Claude Code here: the
  // send fails, the task stays).
  Json defaults = ask({{"t", "list_task_config_options"}, {"request_id", "c2"}})["data"]["newTaskDefault"];
  EXPECT_EQ(defaults["permissionMode"], "plan") << "the patch was remembered as the default";
  dev->send({{"cmd", "send"}, {"text", Json({{"t", "user_text"}, {"text", "configured"}, {"workspace_id", ws},
                                             {"client_ref", "n1"}, {"config", {{"model", "haiku"}, {"effort", 5}}}})
                                           .dump()}});
  auto opened = dev->until([](const Json& j) {
    return j.value("event", "") == "data" && Json::parse(j["text"].get<std::string>())["m"] == "task_opened";
  });
  ASSERT_TRUE(opened);
  Json made = Json::parse((*opened)["text"].get<std::string>())["task"];
  EXPECT_EQ(made["model"], "haiku");
  EXPECT_EQ(made["effort"], defaults["effort"]);
  EXPECT_EQ(made["permissionMode"], "plan");

  Json commands = ask({{"t", "list_commands"}, {"request_id", "l1"}, {"workspace_id", ws}});
  bool ship = false;
  for (const auto& c : commands["data"]["commands"]) ship = ship || (c["name"] == "ship" && c["source"] == "project");
  EXPECT_TRUE(ship) << commands.dump();

  Json files = ask({{"t", "search_files"}, {"request_id", "s1"}, {"workspace_id", ws}, {"query", "mr"}, {"limit", 10}});
  ASSERT_EQ(files["ok"], true);
  ASSERT_EQ(files["data"]["files"].size(), 2u) << files.dump();
  EXPECT_EQ(files["data"]["files"][0]["relPath"], "doc/mr.txt");
  EXPECT_EQ(files["data"]["files"][1]["relPath"], "doc/mail.rtf");
}

// A Pi task without a running process: the device's command list comes from the real
// pi's probe (offline), with the project's prompt among Pi's own rows.
TEST_F(BridgeRelay, APiTasksCommandsComeFromTheRealPiProbe) {
  const fs::path bin = fs::path(TW_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin";
  if (!fs::exists(bin / "pi")) GTEST_SKIP() << "the pinned pi is not installed (scripts/setup)";
  // The probe finds pi on PATH (it does not read the configured path).
  const char* path = std::getenv("PATH");
  start_program({{"HTTPS_PROXY", "http://127.0.0.1:9"},
                 {"NO_PROXY", "127.0.0.1,localhost"},
                 {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  fs::path work = root_.path() / "pi-work";
  fs::create_directories(work / ".pi" / "prompts");
  std::ofstream(work / ".pi" / "prompts" / "fix.md") << "---\ndescription: Fix it\n---\nFix the bug\n";
  int64_t ws = call("open_workspace", {{"path", work.string()}})["id"];
  int64_t task = call("create_task", {{"workspaceId", ws}, {"title", "pi"}, {"model", "opus"}, {"effort", "high"},
                                      {"permissionMode", "default"}, {"cliKind", "pi"}})["id"];
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "tok"}});
  ASSERT_TRUE(online_within()) << program_->stderr_text();
  auto dev = device();
  ASSERT_TRUE(dev->event("connected"));
  dev->send({{"cmd", "pair"}, {"link", call("bridge_begin_pairing")}});
  ASSERT_TRUE(dev->event("paired"));
  for (const char* id : {"l1", "l2"}) {
    SCOPED_TRACE(id);
    dev->send({{"cmd", "send"},
               {"text", Json({{"t", "list_commands"}, {"request_id", id}, {"workspace_id", ws}, {"task_id", task}}).dump()}});
    auto e = dev->until(
        [&](const Json& j) {
          if (j.value("event", "") != "data") return false;
          return Json::parse(j["text"].get<std::string>())["requestId"] == id;
        },
        90s);
    ASSERT_TRUE(e) << program_->stderr_text();
    Json reply = Json::parse((*e)["text"].get<std::string>());
    std::map<std::string, Json> by_name;
    for (const auto& c : reply["data"]["commands"]) by_name[c["name"]] = c;
    ASSERT_TRUE(by_name.count("compact")) << reply.dump();
    ASSERT_TRUE(by_name.count("fix")) << reply.dump() << program_->stderr_text();
    EXPECT_EQ(by_name["fix"]["source"], "project");
    EXPECT_EQ(by_name["fix"]["description"], "Fix it");
  }
  EXPECT_EQ(program_->stderr_text().find("falling back"), std::string::npos) << program_->stderr_text();
}

TEST_F(BridgeRelay, AWrongTokenStaysOffline) {
  start_program();
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "wrong"}});
  EXPECT_FALSE(online_within(3s));
  call("bridge_set_relay", {{"relayUrl", relay_url()}, {"relayToken", "tok"}});
  EXPECT_TRUE(online_within());
  call("bridge_stop");
  EXPECT_EQ(call("bridge_status"), "offline");
}

}  // namespace
}  // namespace tw::testing
