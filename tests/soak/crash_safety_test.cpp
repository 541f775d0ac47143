// The program killed with SIGKILL at random instants, again and again on the same data
// folder: in the middle of its start (schema migrations included), of task creation, task
// settings, provider edits, checkpoint captures and rewrites of agents' config files, each
// time with fake agents in a turn. After every kill:
//   - the database passes PRAGMA integrity_check (opened read-only, beside the program);
//   - every write that was answered "ok" before the kill is there after the restart;
//   - every config file the program rewrites still parses;
//   - no agent process (nor what it started) outlived the program.
// TW_CRASH_KILLS sets the number of kills (20 here; scripts/soak runs 200), TW_CRASH_SEED
// the random seed (printed, so a failing run can be replayed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <toml++/toml.h>

#include "support/agent_task.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A process that is still running and still ours: present, not a zombie waiting for its
// reaper, and carrying `mark` (this test's folder) in its environment, so that a pid the
// busy system has since handed to another process does not count.
bool alive(pid_t pid, const std::string& mark) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  if (text[close_paren + 2] == 'Z') return false;
  std::ifstream env_in(dir + "/environ");
  std::string env((std::istreambuf_iterator<char>(env_in)), std::istreambuf_iterator<char>());
  return env.find(mark) != std::string::npos;
}

bool run_quiet(const fs::path& cwd, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// PRAGMA integrity_check of the database. A transaction cut by the kill leaves its hot
// rollback journal beside the file, which a read-only connection may not play back
// (SQLITE_READONLY_ROLLBACK); the program's next start does. For that case the file and
// its journal are checked as copies in `scratch`, after the same rollback.
std::string integrity_of(const fs::path& db, int flags) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, flags, nullptr) != SQLITE_OK) {
    std::string e = c ? sqlite3_errmsg(c) : "open failed";
    sqlite3_close(c);
    return e;
  }
  sqlite3_busy_timeout(c, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    out = std::to_string(sqlite3_extended_errcode(c)) + " " + sqlite3_errmsg(c);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    if (rc != SQLITE_DONE) out = std::to_string(sqlite3_extended_errcode(c)) + " " + sqlite3_errmsg(c);
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

struct Integrity {
  std::string verdict;
  bool hot_journal = false;
};

Integrity integrity(const fs::path& db, const fs::path& scratch) {
  Integrity r{integrity_of(db, SQLITE_OPEN_READONLY)};
  if (r.verdict.rfind(std::to_string(SQLITE_READONLY_ROLLBACK) + " ", 0) != 0) return r;
  r.hot_journal = true;
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path copy = scratch / db.filename();
  fs::copy_file(db, copy);
  fs::copy_file(fs::path(db.string() + "-journal"), fs::path(copy.string() + "-journal"));
  r.verdict = integrity_of(copy, SQLITE_OPEN_READWRITE);
  fs::remove_all(scratch);
  return r;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The pids on each line of a file, or in the "pid" field of each JSON line.
std::set<pid_t> recorded_pids(const fs::path& file) {
  std::set<pid_t> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '{') {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("pid")) out.insert(j["pid"].get<pid_t>());
    } else {
      out.insert(std::atoi(line.c_str()));
    }
  }
  return out;
}

// What the program answered "ok" to, and what it was asked but never answered (which
// may or may not have happened).
struct Ledger {
  std::map<int64_t, std::string> tasks;            // id -> title
  std::map<int64_t, std::string> task_model;       // id -> model last answered
  std::map<int64_t, std::string> task_model_open;  // id -> model asked, no answer
  std::map<std::string, std::string> providers;    // id -> name
  std::map<std::string, bool> provider_enabled;
  std::map<std::string, bool> provider_enabled_open;
  std::set<std::string> codex_hooks, pi_hooks;  // commands of groups created
  std::map<int64_t, std::set<int64_t>> checkpoints;  // task -> ordinals seen listed
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "main"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path log() const { return dir_.path() / "fake-log"; }
  fs::path codex_log() const { return dir_.path() / "fake-codex-log"; }
  fs::path opencode_log() const { return dir_.path() / "fake-opencode.log"; }
  fs::path pi_log() const { return dir_.path() / "fake-pi.log"; }
  fs::path acp_log() const { return dir_.path() / "fake-acp.log"; }
  fs::path kimi_home() const { return dir_.path() / "kimi-home"; }
  fs::path scenario() const { return dir_.path() / "scenario.json"; }
  fs::path db(const fs::path& r) const { return r / "data" / "com.tarnwheel.desktop" / "tarnwheel.db"; }
  fs::path codex_config() const { return root() / "home" / ".codex" / "config.toml"; }
  fs::path pi_settings() const { return root() / "home" / ".pi" / "agent" / "settings.json"; }

  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(log());
    fs::create_directories(codex_log());
    ASSERT_TRUE(run_quiet(project(), {"git", "init", "-q"}));
    testkit::write_file(project() / "a.txt", "one\n");
    ASSERT_TRUE(run_quiet(project(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "add", "."}));
    ASSERT_TRUE(run_quiet(project(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
                                      "-qm", "init"}));
    // Each start of the fake takes the user's line, reports its session, starts a tool
    // that outlives nothing on its own, and stays in the turn until it is killed.
    Json run = Json::array({
        Json{{"read", "user"}},
        Json{{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-crash"}}}},
        Json{{"grandchild", true}},
        Json{{"hang", true}},
    });
    std::ofstream(scenario()) << Json{{"runs", Json::array({run})}}.dump();
    // Kimi Code logged in and Hermes with a model provider, so that their tasks may start.
    testkit::write_file(kimi_home() / "credentials" / "kimi-code.json", R"({"refresh_token":"r","access_token":"a"})");
    testkit::write_file(root() / "home" / ".hermes" / "config.yaml",
                        "model:\n  default: fake-model\n  api_key: sk-test\n");
  }

  std::map<std::string, std::string> fake_env() const {
    return {{"FAKE_CLAUDE_SCENARIO", scenario().string()},
            {"FAKE_CLAUDE_LOG", log().string()},
            {"FAKE_CODEX_LOG", codex_log().string()},
            {"FAKE_OPENCODE_LOG", opencode_log().string()},
            {"FAKE_PI_LOG", pi_log().string()},
            {"FAKE_ACP_LOG", acp_log().string()},
            {"KIMI_CODE_HOME", kimi_home().string()},
            // Pi, Kimi Code and Hermes are found on the PATH, as the real ones are.
            {"PATH", std::string(TW_SOURCE_DIR) + "/tests/fakes/pi:" + TW_SOURCE_DIR + "/tests/fakes/acp:" +
                         isolated_env(root())["PATH"]}};
  }

  // The pids a fake Pi or ACP agent logged: its own at each start, and each tool it started.
  static std::set<pid_t> logged_pids(const fs::path& file, const char* key) {
    std::set<pid_t> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // A line the kill cut short names no process.
      const Json l = Json::parse(line, nullptr, false);
      if (l.is_discarded() || !l.is_object() || !l.contains(key)) continue;
      const Json& v = std::string(key) == "start" ? l["pid"] : l[key];
      if (v.is_number()) out.insert(v.get<pid_t>());
    }
    return out;
  }

  // The pids of the fake OpenCode servers started so far (a "start" line each).
  std::set<pid_t> opencode_pids() const {
    std::set<pid_t> out;
    std::ifstream in(opencode_log());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("start") && j["start"].is_number()) out.insert(j["start"].get<pid_t>());
    }
    return out;
  }

  // The pids of the fake Codex servers started so far (each writes start-<pid>.json).
  std::set<pid_t> codex_pids() const {
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator(codex_log())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("start-", 0) == 0) out.insert(std::atoi(name.c_str() + 6));
    }
    return out;
  }

  // Starts the program under `r` and kills it `delay` later, wherever its start has got to.
  void kill_during_start(const fs::path& r, std::chrono::microseconds delay) {
    auto env = isolated_env(r);
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TW_PROGRAM;
    std::string headless = "--headless";
    char* argv[] = {program.data(), headless.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  TempDir dir_;
  Ledger ledger_;
  int64_t workspace_ = 0;
  std::string pi_provider_;  // the provider every Pi task runs on, kept out of the writes' reach
};

Json task_args(int64_t workspace, const std::string& title) {
  return {{"workspaceId", workspace}, {"title", title},         {"model", "sonnet"},
          {"effort", "high"},         {"permissionMode", "default"}, {"cliKind", "claude"}};
}

Json hook_group(const std::string& command) {
  return {{"event", "PreToolUse"},
          {"matcher", "Bash"},
          {"actions", Json::array({{{"type", "command"}, {"command", command}}})}};
}

TEST_F(CrashSafetyTest, KillsInTheMiddleOfWritesLoseNothingAnsweredAndLeaveNoChild) {
  const int kills = env_int("TW_CRASH_KILLS", 20);
  const unsigned seed = static_cast<unsigned>(env_int("TW_CRASH_SEED", static_cast<int>(std::random_device{}())));
  std::printf("crash safety: %d kills, seed %u\n", kills, seed);
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  int start_kills = 0, fresh_start_kills = 0, write_kills = 0, children_checked = 0, integrity_ok = 0;
  int answered_writes = 0, turns_killed = 0, codex_turns_killed = 0, opencode_turns_killed = 0, hot_journals = 0;
  int pi_turns_killed = 0, kimi_turns_killed = 0, hermes_turns_killed = 0;
  std::map<std::string, int> checked_by_family, survived_by_family;  // processes after each kill
  std::map<std::string, int> cut_during;  // the command in flight when the kill came
  std::map<std::string, int> answered_by;

  auto check_after_kill = [&](const fs::path& r, int round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    if (fs::exists(db(r))) {
      const Integrity check = integrity(db(r), dir_.path() / "scratch");
      EXPECT_EQ(check.verdict, "ok") << "database after kill " << round;
      if (check.verdict == "ok") ++integrity_ok;
      if (check.hot_journal) ++hot_journals;
    } else {
      ++integrity_ok;  // killed before the database file was made
    }
  };

  // What every earlier answer said is still so, through a restarted program.
  auto verify = [&](const std::function<Json(const std::string&, const Json&)>& ok) {
    {
      std::map<int64_t, Json> rows;
      for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}})) rows[t["id"].get<int64_t>()] = t;
      for (const auto& [id, title] : ledger_.tasks) {
        ASSERT_TRUE(rows.count(id)) << "answered task " << id << " lost";
        EXPECT_EQ(rows[id]["title"], title);
        if (ledger_.task_model.count(id)) {
          const std::string now = rows[id]["model"];
          const bool open = ledger_.task_model_open.count(id) && ledger_.task_model_open[id] == now;
          EXPECT_TRUE(now == ledger_.task_model[id] || open) << "task " << id << " model " << now;
          ledger_.task_model[id] = now;
        }
      }
      ledger_.task_model_open.clear();
      std::map<std::string, Json> providers;
      for (const auto& p : ok("list_model_providers", Json::object())) providers[p["id"]] = p;
      for (const auto& [id, name] : ledger_.providers) {
        ASSERT_TRUE(providers.count(id)) << "answered provider " << id << " lost";
        EXPECT_EQ(providers[id]["name"], name);
        if (ledger_.provider_enabled.count(id)) {
          const bool now = providers[id]["enabled"];
          const bool open = ledger_.provider_enabled_open.count(id) && ledger_.provider_enabled_open[id] == now;
          EXPECT_TRUE(now == ledger_.provider_enabled[id] || open) << "provider " << id;
          ledger_.provider_enabled[id] = now;
        }
      }
      ledger_.provider_enabled_open.clear();
      for (const auto& [task, ordinals] : ledger_.checkpoints) {
        std::set<int64_t> listed;
        for (const auto& n : ok("list_code_checkpoint_ordinals", {{"taskId", task}})) listed.insert(n.get<int64_t>());
        for (int64_t n : ordinals) EXPECT_TRUE(listed.count(n)) << "checkpoint " << n << " of task " << task << " lost";
      }
      auto commands = [&](const std::string& cli) {
        std::set<std::string> out;
        for (const auto& g : ok("list_hook_groups", {{"workspaceId", workspace_}, {"cli", cli}})) {
          for (const auto& a : g["actions"]) out.insert(a.value("command", ""));
        }
        return out;
      };
      const auto codex = commands("codex"), pi = commands("pi");
      for (const auto& c : ledger_.codex_hooks) EXPECT_TRUE(codex.count(c)) << "codex hook " << c << " lost";
      for (const auto& c : ledger_.pi_hooks) EXPECT_TRUE(pi.count(c)) << "pi hook " << c << " lost";
    }
  };

  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round) + " seed " + std::to_string(seed));
    // One kill in four lands in the program's start: half on the data in use, half on a
    // fresh folder where the start creates and migrates the schema.
    if (round % 4 == 3) {
      const bool fresh = uniform(0, 1) == 1;
      fs::path r = fresh ? dir_.path() / "fresh" : root();
      if (fresh) fs::remove_all(r);
      kill_during_start(r, std::chrono::microseconds(uniform(0, 150000)));
      check_after_kill(r, round);
      if (fresh) {
        // The next start must still work on what the killed one left.
        Program again(r);
        WsClient ws(again.port(), window_options(again));
        EXPECT_TRUE(ws.call("list_model_providers", Json::object(), 20s).contains("ok"));
        ++fresh_start_kills;
      }
      ++start_kills;
      continue;
    }

    Program program(root(), {}, fake_env());
    WsClient ws(program.port(), window_options(program));
    auto ok = [&](const std::string& cmd, const Json& args) {
      Json r = ws.call(cmd, args, 30s);
      if (!r.contains("ok")) throw std::runtime_error(cmd + " answered " + r.dump());
      return r["ok"];
    };

    // What every earlier answer said is still so.
    if (workspace_ == 0) {
      ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
      ok("set_cli_path", {{"kind", "codex"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex"}});
      ok("set_cli_path",
         {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
      workspace_ = ok("open_workspace", {{"path", project().string()}})["id"];
      // The provider Pi tasks run on; no request ever reaches its address.
      Json p = ok("create_model_provider", {{"name", "pi fake"}});
      Json edit;
      for (const char* k : {"id", "name", "anthropicBaseUrl", "responsesBaseUrl", "modelMap", "modelContextWindows",
                            "proxyMode", "proxyUrl", "proxyNoProxy"}) {
        edit[k] = p[k];
      }
      edit["openaiBaseUrl"] = "http://127.0.0.1:9/v1";
      edit["apiKey"] = "sk-test";
      edit["models"] = {"m1"};
      ok("update_model_provider", edit);
      ok("set_model_provider_enabled", {{"id", p["id"]}, {"enabled", true}});
      pi_provider_ = p["id"];
    }
    verify(ok);
    if (::testing::Test::HasFatalFailure()) return;

    // A fake agent in a turn before the writes start.
    // Only this run's fakes write to their logs from here on (the pids of a busy machine
    // come round again, so the logs, not sets of pids, tell the runs apart).
    // The earlier runs' fakes are all gone (checked after their kill).
    fs::remove(log() / "starts.jsonl");
    fs::remove(log() / "grandchildren.txt");
    fs::remove(opencode_log());
    fs::remove(pi_log());
    fs::remove(acp_log());
    for (pid_t p : codex_pids()) fs::remove(codex_log() / ("start-" + std::to_string(p) + ".json"));
    std::string acp_kind;
    auto send_turn = [&](int64_t task) {
      Json part = {{"kind", "text"}, {"text", "work " + std::to_string(round)}};
      ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}});
    };
    {
      const std::string title = "turn " + std::to_string(round);
      Json t = ok("create_task", task_args(workspace_, title));
      ledger_.tasks[t["id"]] = title;
      send_turn(t["id"]);
      ASSERT_TRUE(testkit::eventually(
          [&] { return fs::exists(log() / "starts.jsonl"); }, 20s))
          << "the fake agent did not start";
      // And a Codex server in a turn whose tool has started a process of its own.
      fs::remove(codex_log() / "child.pid");
      Json args = task_args(workspace_, "codex " + title);
      args["cliKind"] = "codex";
      Json c = ok("create_task", args);
      ledger_.tasks[c["id"]] = "codex " + title;
      Json spawn = {{"kind", "text"}, {"text", "SPAWN_CHILD"}};
      ok("send_message", {{"taskId", c["id"]}, {"parts", {spawn}}, {"displaySegments", {spawn}}});
      ASSERT_TRUE(testkit::eventually([&] { return fs::exists(codex_log() / "child.pid"); }, 20s))
          << "the fake Codex did not start its tool";
      // And an OpenCode server streaming a turn; its send answers only when the turn
      // ends, so it is sent without waiting.
      Json oc_args = task_args(workspace_, "opencode " + title);
      oc_args["cliKind"] = "opencode";
      Json oc = ok("create_task", oc_args);
      ledger_.tasks[oc["id"]] = "opencode " + title;
      Json slow = {{"kind", "text"}, {"text", "SLOW stream"}};
      ws.send_text(Json{{"id", 900000 + round},
                        {"cmd", "send_message"},
                        {"args", {{"taskId", oc["id"]}, {"parts", {slow}}, {"displaySegments", {slow}}}}}
                       .dump());
      // And a Pi agent and an ACP agent (Kimi Code and Hermes by turns), each in a turn
      // whose tool has started a process of its own. Their sends, like OpenCode's, go out
      // without waiting, so that the three agents start side by side.
      auto send_unanswered = [&](int id, const Json& task, const std::string& text) {
        Json part = {{"kind", "text"}, {"text", text}};
        ws.send_text(Json{{"id", id},
                          {"cmd", "send_message"},
                          {"args", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}}}
                         .dump());
      };
      Json pi_args = task_args(workspace_, "pi " + title);
      pi_args["cliKind"] = "pi";
      Json pt = ok("create_task", pi_args);
      ledger_.tasks[pt["id"]] = "pi " + title;
      ok("set_task_pi_config", {{"taskId", pt["id"]}, {"provider", pi_provider_}, {"model", "m1"}, {"thinking", "low"}});
      send_unanswered(910000 + round, pt["id"], "spawn");
      acp_kind = round % 2 ? "hermes" : "kimi";
      Json acp_args = task_args(workspace_, acp_kind + " " + title);
      acp_args["cliKind"] = acp_kind;
      Json at = ok("create_task", acp_args);
      ledger_.tasks[at["id"]] = acp_kind + " " + title;
      send_unanswered(920000 + round, at["id"], "spawn");
      ASSERT_TRUE(testkit::eventually(
          [&] {
            return !opencode_pids().empty() &&
                   count_of(testkit::read_file(opencode_log()), "prompt_async") > 0;
          },
          20s))
          << "the fake OpenCode server did not start its turn";
      ASSERT_TRUE(testkit::eventually([&] { return !logged_pids(pi_log(), "child").empty(); }, 20s))
          << "the fake Pi did not start its tool\n" << program.stderr_text();
      ASSERT_TRUE(testkit::eventually([&] { return !logged_pids(acp_log(), "child").empty(); }, 20s))
          << "the fake " << acp_kind << " did not start its tool\n" << program.stderr_text();
    }

    // Writes of every kind until the kill cuts one short.
    std::atomic<bool> stop{false};
    std::string in_flight;
    std::mutex in_flight_mu;
    std::mt19937 wrng(rng());
    Ledger pending = ledger_;
    int answered = 0;
    std::thread writer([&] {
      auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(wrng); };
      auto set_flight = [&](const std::string& c) {
        std::lock_guard lock(in_flight_mu);
        in_flight = c;
      };
      try {
        for (int n = 0; !stop; ++n) {
          const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(n);
          // A turn takes far longer than a store write; it is drawn less often so that
          // the kills spread over every kind of write.
          const int kind = pick(31);
          switch (kind == 30 ? 6 : kind / 5) {
            case 0: {
              set_flight("create_task");
              Json t = ok("create_task", task_args(workspace_, tag));
              pending.tasks[t["id"]] = tag;
              break;
            }
            case 1: {
              if (pending.tasks.empty()) break;
              auto it = std::next(pending.tasks.begin(), pick(static_cast<int>(pending.tasks.size())));
              const std::string model = pick(2) ? "opus" : "sonnet";
              pending.task_model_open[it->first] = model;
              set_flight("update_task_config");
              ok("update_task_config",
                 {{"taskId", it->first}, {"model", model}, {"effort", "high"}, {"permissionMode", "default"}});
              pending.task_model[it->first] = model;
              pending.task_model_open.erase(it->first);
              break;
            }
            case 2: {
              set_flight("create_model_provider");
              Json p = ok("create_model_provider", {{"name", "p " + tag}});
              pending.providers[p["id"]] = p["name"];
              break;
            }
            case 3: {
              if (pending.providers.empty()) break;
              auto it = std::next(pending.providers.begin(), pick(static_cast<int>(pending.providers.size())));
              const bool enabled = pick(2) == 1;
              pending.provider_enabled_open[it->first] = enabled;
              set_flight("set_model_provider_enabled");
              ok("set_model_provider_enabled", {{"id", it->first}, {"enabled", enabled}});
              pending.provider_enabled[it->first] = enabled;
              pending.provider_enabled_open.erase(it->first);
              break;
            }
            case 4: {
              set_flight("create_hook_group codex");
              ok("create_hook_group", {{"workspaceId", workspace_},
                                       {"scope", "user"},
                                       {"cli", "codex"},
                                       {"group", hook_group("echo " + tag)}});
              pending.codex_hooks.insert("echo " + tag);
              break;
            }
            case 5: {
              set_flight("create_hook_group pi");
              ok("create_hook_group", {{"workspaceId", workspace_},
                                       {"scope", "user"},
                                       {"cli", "pi"},
                                       {"group", hook_group("echo " + tag)}});
              pending.pi_hooks.insert("echo " + tag);
              break;
            }
            case 6: {
              // A turn in a new task: a checkpoint capture and one more agent in a turn.
              set_flight("create_task + send_message");
              Json t = ok("create_task", task_args(workspace_, tag));
              pending.tasks[t["id"]] = tag;
              send_turn(t["id"]);
              set_flight("list_code_checkpoint_ordinals");
              for (const auto& o : ok("list_code_checkpoint_ordinals", {{"taskId", t["id"]}})) {
                pending.checkpoints[t["id"]].insert(o.get<int64_t>());
              }
              break;
            }
          }
          ++answered;
          {
            std::lock_guard lock(in_flight_mu);
            if (!in_flight.empty()) ++answered_by[in_flight];
            in_flight.clear();
          }
        }
      } catch (const std::exception&) {
        // The kill came: this call has no answer.
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 1500)));
    // Every process below the program now, beside what the fakes recorded of themselves.
    std::set<pid_t> children = descendants(program.pid());
    kill(program.pid(), SIGKILL);
    stop = true;
    writer.join();
    program.terminate();  // reaps the killed program
    ++write_kills;
    answered_writes += answered;
    {
      std::lock_guard lock(in_flight_mu);
      ++cut_during[in_flight.empty() ? "(between calls)" : in_flight];
    }
    ledger_ = pending;

    // Each agent family's processes, as its fakes recorded them; the rest of what was below
    // the program (git, hooks, probes) counts apart.
    std::map<std::string, std::set<pid_t>> family;
    family["Claude"] = recorded_pids(log() / "starts.jsonl");
    for (pid_t p : recorded_pids(log() / "grandchildren.txt")) family["Claude"].insert(p);
    family["Codex"] = codex_pids();
    for (pid_t p : recorded_pids(codex_log() / "child.pid")) family["Codex"].insert(p);
    family["OpenCode"] = opencode_pids();
    family["Pi"] = logged_pids(pi_log(), "start");
    for (pid_t p : logged_pids(pi_log(), "child")) family["Pi"].insert(p);
    const std::string acp_family = acp_kind == "hermes" ? "Hermes" : "Kimi Code";
    family[acp_family] = logged_pids(acp_log(), "start");
    for (pid_t p : logged_pids(acp_log(), "child")) family[acp_family].insert(p);
    for (const auto& [name, pids] : family) children.insert(pids.begin(), pids.end());
    opencode_turns_killed += static_cast<int>(opencode_pids().size());
    const int codex_killed = static_cast<int>(codex_pids().size());
    turns_killed += codex_killed;
    codex_turns_killed += codex_killed;
    turns_killed += static_cast<int>(count_of(testkit::read_file(log() / "starts.jsonl"), "\n"));
    pi_turns_killed += static_cast<int>(logged_pids(pi_log(), "child").size());
    (acp_kind == "hermes" ? hermes_turns_killed : kimi_turns_killed) +=
        static_cast<int>(logged_pids(acp_log(), "child").size());
    std::set<pid_t> survivors = children;
    testkit::eventually(
        [&] {
          for (auto it = survivors.begin(); it != survivors.end();) it = alive(*it, dir_.path().string()) ? std::next(it) : survivors.erase(it);
          return survivors.empty();
        },
        10s);
    children_checked += static_cast<int>(children.size());
    auto family_of = [&](pid_t p) -> std::string {
      for (const auto& [name, pids] : family)
        if (pids.count(p)) return name;
      return "other";
    };
    for (pid_t p : children) ++checked_by_family[family_of(p)];
    for (pid_t p : survivors) {
      ++survived_by_family[family_of(p)];
      ADD_FAILURE() << family_of(p) << " process " << p << " outlived the killed program";
      kill(p, SIGKILL);  // started by this test's fake, so ours to end
    }

    check_after_kill(root(), round);
    // Every config file the program rewrites still parses, whatever instant the kill hit.
    if (fs::exists(codex_config())) {
      try {
        [[maybe_unused]] const auto parsed = toml::parse_file(codex_config().string());
      } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "config.toml half-written: " << e.description();
      }
    }
    if (fs::exists(pi_settings())) {
      EXPECT_FALSE(Json::parse(testkit::read_file(pi_settings()), nullptr, false).is_discarded())
          << "Pi settings half-written";
    }
    if (::testing::Test::HasFailure()) break;
  }

  if (!::testing::Test::HasFailure()) {
    Program program(root(), {}, fake_env());
    WsClient ws(program.port(), window_options(program));
    verify([&](const std::string& cmd, const Json& args) {
      Json r = ws.call(cmd, args, 30s);
      if (!r.contains("ok")) throw std::runtime_error(cmd + " answered " + r.dump());
      return r["ok"];
    });
  }

  std::printf(
      "crash safety: %d kills (%d in the start, %d of them on a fresh folder; %d in the middle of writes); "
      "integrity_check ok %d/%d (%d left a hot journal to roll back); %d answered writes, none lost; %d Claude and Codex agents killed in a turn (%d of them Codex) beside %d OpenCode servers, "
      "%d Pi, %d Kimi Code and %d Hermes agents killed in a turn with a tool running, %d processes below "
      "the program checked, none survived\n",
      kills, start_kills, fresh_start_kills, write_kills, integrity_ok, kills, hot_journals, answered_writes, turns_killed,
      codex_turns_killed, opencode_turns_killed, pi_turns_killed, kimi_turns_killed, hermes_turns_killed,
      children_checked);
  for (const auto& [name, n] : checked_by_family) {
    std::printf("  %s processes checked: %d, survived: %d\n", name.c_str(), n,
                survived_by_family.count(name) ? survived_by_family.at(name) : 0);
  }
  for (const auto& [cmd, n] : cut_during) std::printf("  kills during %s: %d\n", cmd.c_str(), n);
  for (const auto& [cmd, n] : answered_by) std::printf("  answered %s: %d\n", cmd.c_str(), n);
}

}  // namespace
}  // namespace tw::testing
