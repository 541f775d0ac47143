// One workspace and one Claude Code task in a running program, driven over the WebSocket
// as the window drives it; plus the loopback fake of the Messages API that the real CLI
// talks to, and a look at the process tree below a pid. For integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_model.h"
#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {

// The fake model APIs of tests/peers; fake_anthropic.py unless another is named.
using testkit::FakeModel;

// The installed real CLI of tests/peers, or empty when scripts/setup has not run.
std::filesystem::path real_claude_cli();

// The environment that keeps the real CLI offline and isolated, talking to `model`.
std::map<std::string, std::string> real_claude_env(const FakeModel& model, const std::filesystem::path& tmp);

class AgentTask {
 public:
  // Starts the program under `root` with `env` added, points the claude family at `cli`,
  // opens `work` as a workspace and creates one task there.
  AgentTask(const std::filesystem::path& root, const std::filesystem::path& work, const std::filesystem::path& cli,
            std::map<std::string, std::string> env, const std::string& permission_mode = "default");

  Program& program() { return *program_; }
  int64_t id() const { return task_; }
  int64_t workspace() const { return workspace_; }

  // A call that must succeed; `limit` is for commands that answer only when their work ends
  // (an OpenCode send answers at its turn's end).
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The error text of a call that must fail.
  std::string err(const std::string& cmd, const nlohmann::json& args);
  nlohmann::json send(const std::string& text);
  // Waits for an event that matches; every event seen is kept in `seen`.
  nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& pred, const std::string& what,
                            std::chrono::milliseconds limit = std::chrono::seconds(90));
  void wait_status(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Keeps in `seen` every event that comes until none has come for `quiet`.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  nlohmann::json task_row();
  // User and assistant texts of the loaded history, in order, as "role: text".
  std::vector<std::string> conversation();

  std::vector<nlohmann::json> seen;

 private:
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0;
  int64_t task_ = 0;
};

// A loaded history as the chat shows it, a line an entry: "tool ID" with " done" or " failed"
// once it has its result, and "note BEHAVIOR TOOL" for a permission answer's note.
std::vector<std::string> history_outline(const nlohmann::json& history);

// Every live process below `pid` through parent links.
std::set<pid_t> descendants(pid_t pid);
// The parent of `pid`, 0 when it is gone.
pid_t parent_of(pid_t pid);
// The children of `pid` that ended and wait to be reaped.
std::set<pid_t> zombie_children(pid_t pid);
// Reads a pid that a process wrote to `file`, waiting for it to appear.
std::optional<pid_t> wait_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace tw::testing
