#include "support/agent_task.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/real_cli.h"
#include "support/testkit.h"

namespace tw::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct StatLine {
  pid_t ppid = 0;
  char state = 0;
};

std::optional<StatLine> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  StatLine s;
  rest >> s.state >> s.ppid;
  return s;
}

}  // namespace

fs::path real_claude_cli() { return real_cli("claude"); }

std::map<std::string, std::string> real_claude_env(const FakeModel& model, const fs::path& tmp) {
  fs::create_directories(tmp);
  std::map<std::string, std::string> env = quiet_cli_env();
  env.insert({{"ANTHROPIC_BASE_URL", model.url()},
              {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"},
              {"IS_SANDBOX", "1"},
              {"HTTPS_PROXY", model.url()},
              {"HTTP_PROXY", model.url()},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"TMPDIR", tmp.string()}});
  return env;
}

AgentTask::AgentTask(const fs::path& root, const fs::path& work, const fs::path& cli,
                     std::map<std::string, std::string> env, const std::string& permission_mode) {
  fs::create_directories(work);
  program_.emplace(root, std::vector<std::string>{}, std::move(env));
  WsClient::Options o;
  o.query_token = program_->token();
  o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
  ws_.emplace(program_->port(), o);
  ok("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
  workspace_ = ok("open_workspace", {{"path", work.string()}})["id"];
  task_ = ok("create_task", {{"workspaceId", workspace_},
                             {"title", "agent"},
                             {"model", "sonnet"},
                             {"effort", "high"},
                             {"permissionMode", permission_mode},
                             {"cliKind", "claude"}})["id"];
}

Json AgentTask::ok(const std::string& cmd, const Json& args, std::chrono::milliseconds limit) {
  Json r = ws_->call(cmd, args, limit);
  EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump() << "\n" << program_->stderr_text();
  return r.value("ok", Json());
}

std::string AgentTask::err(const std::string& cmd, const Json& args) {
  Json r = ws_->call(cmd, args, 30s);
  EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
  return r.value("err", std::string());
}

Json AgentTask::send(const std::string& text) {
  Json part = {{"kind", "text"}, {"text", text}};
  return ok("send_message", {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}});
}

Json AgentTask::wait_event(const std::function<bool(const Json&)>& pred, const std::string& what,
                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = ws_->next_event(500ms);
    if (!e) continue;
    seen.push_back(*e);
    if (pred(*e)) return *e;
  }
  ADD_FAILURE() << "event not seen: " << what << "\n" << program_->stderr_text();
  return nullptr;
}

void AgentTask::wait_status(const std::string& status, std::chrono::milliseconds limit) {
  wait_event(
      [&](const Json& e) {
        return e["event"] == "task/status" && e["payload"]["taskId"] == task_ && e["payload"]["status"] == status;
      },
      "task/status " + status, limit);
}

void AgentTask::drain(std::chrono::milliseconds quiet) {
  while (auto e = ws_->next_event(quiet)) seen.push_back(*e);
}

Json AgentTask::task_row() {
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}})) {
    if (t["id"] == task_) return t;
  }
  ADD_FAILURE() << "task " << task_ << " not listed";
  return nullptr;
}

std::vector<std::string> AgentTask::conversation() {
  std::vector<std::string> out;
  for (const auto& m : ok("load_history", {{"taskId", task_}})) {
    if (m["role"] == "user" || m["role"] == "assistant") {
      out.push_back(m["role"].get<std::string>() + ": " + m.value("text", ""));
    }
  }
  return out;
}

std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto s = read_stat(pid); s && s->state != 'Z') parent[pid] = s->ppid;
  }
  std::set<pid_t> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (out.count(pid) == 0 && (ppid == root || out.count(ppid) != 0)) {
        out.insert(pid);
        grew = true;
      }
    }
  }
  return out;
}

std::set<pid_t> zombie_children(pid_t root) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto s = read_stat(pid); s && s->state == 'Z' && s->ppid == root) out.insert(pid);
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  auto s = read_stat(pid);
  return s ? s->ppid : 0;
}

std::optional<pid_t> wait_pid_file(const fs::path& file, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  bool found = testkit::eventually(
      [&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      limit);
  if (!found) return std::nullopt;
  return pid;
}

std::vector<std::string> history_outline(const nlohmann::json& history) {
  std::vector<std::string> out;
  for (const auto& e : history) {
    if (e.value("role", "") == "tool_call")
      out.push_back("tool " + e.value("tool_use_id", "") +
                    (!e["result"].is_string()     ? ""
                     : e.value("is_error", false) ? " failed"
                                                  : " done"));
    if (e.contains("behavior"))
      out.push_back("note " + e.value("behavior", "") + " " + e.value("tool_name", ""));
  }
  return out;
}

}  // namespace tw::testing
