// Shared pieces of the room tests and the integration tests. Everything here touches real
// things (temp folders, SQLite files, processes, an io_context on real threads) and waits
// with bounds, never forever.
#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/core/events.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "store/connection.h"

namespace tw::testkit {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, removes) one environment variable until the object goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& p, const std::string& text);  // creates the parent folders
std::string read_file(const fs::path& p);                      // empty when missing
std::vector<Json> read_jsonl(
    const fs::path& p);  // blank lines, and a last line still being written, skipped
unsigned mode_of(const fs::path& p);                           // permission bits, 0 when missing

// Alive and not a zombie waiting to be reaped (read from /proc/<pid>/stat).
bool process_alive(pid_t pid);
// A killed process takes a moment to become a zombie on a busy machine; this gives it that
// moment instead of sampling once.
bool gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Polls `cond` until it holds; false when it still does not after `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs git in `dir` with a fixed identity and no system configuration; a non-zero exit
// fails the test. Answers standard output.
std::string git(const fs::path& dir, std::vector<std::string> args);
// A new repository in `dir` (made here) on branch main, its one commit holding `file`.
void init_repo(const fs::path& dir, const std::string& file = "a.txt", const std::string& text = "a\n");

// Seals by prefixing "sealed:", so tests can see what was sealed and open it again.
store::Sealer plain_sealer();

// An AppState over a new store in `data_dir` (attachments in its "attachments" folder).
std::shared_ptr<state::AppState> open_state(const fs::path& data_dir, store::Sealer sealer = plain_sealer());

struct Recorded {
  std::string name;
  Json payload;
};

// Keeps every event in emission order; waits are bounded because events often come from
// another process.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, Json payload) override;
  std::vector<Recorded> snapshot() const;
  std::vector<Recorded> take();
  void clear();
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for `count` display events of `kind` on "event/<task>".
  bool wait_kind(int64_t task, std::string_view kind, size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for `count` "task/status" events of `task`, whatever the status.
  bool wait_status(int64_t task, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The payloads of the display events on "event/<task>" so far (of `kind` when one is given).
  std::vector<Json> task_events(int64_t task, std::string_view kind = {}) const;
  // The kinds of those events, in order.
  std::vector<std::string> kinds(int64_t task) const;
  // The statuses the "task/status" events of `task` carried, in order.
  std::vector<std::string> statuses(int64_t task) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

struct NullSink : EventSink {
  void emit(std::string_view, Json) override {}
};

struct Answer {
  bool ok = false;
  Json value;
  std::string wire;  // the answer's JSON text exactly as the window receives it
};

// An App and a Dispatcher on an io_context run by two threads. Calls are delivered the way
// the shell delivers them and must be answered exactly once.
class CommandRunner {
 public:
  explicit CommandRunner(EventSink& events);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  dispatch::App& app() { return app_; }
  dispatch::Dispatcher& dispatcher() { return dispatcher_; }
  boost::asio::io_context& io() { return io_; }

  Answer call(std::string name, Json args, std::chrono::seconds limit = std::chrono::seconds(60));
  // The answer of a call that must succeed.
  Json ok(std::string name, Json args);
  // The same answer's JSON text, byte for byte as the window receives it.
  std::string ok_wire(std::string name, Json args);
  // The error text of a call that must fail.
  std::string err(std::string name, Json args);
  // Stops the threads and waits for the blocking pool; the destructor does it too.
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  dispatch::App app_;
  dispatch::Dispatcher dispatcher_;
};

}  // namespace tw::testkit
