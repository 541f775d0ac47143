#include "support/testkit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dispatch/runtime.h"
#include "platform/process.h"

namespace tw::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> read_jsonl(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A child still writing its log leaves a last line without its newline, cut mid-way: it
    // is not a record yet. Any other line that does not parse is the test's failure.
    if (in.eof() && !Json::accept(line)) break;
    out.push_back(Json::parse(line));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state follows the command name, which may itself hold ") ".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return !process_alive(pid); }, limit);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = dir;
  o.env.set("GIT_AUTHOR_NAME", "t");
  o.env.set("GIT_AUTHOR_EMAIL", "t@example.invalid");
  o.env.set("GIT_COMMITTER_NAME", "t");
  o.env.set("GIT_COMMITTER_EMAIL", "t@example.invalid");
  o.env.set("GIT_CONFIG_NOSYSTEM", "1");
  o.die_with_parent = false;
  auto r = platform::run_to_completion(std::move(o), std::chrono::seconds(30));
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

void init_repo(const fs::path& dir, const std::string& file, const std::string& text) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / file, text);
  git(dir, {"add", "."});
  git(dir, {"commit", "-q", "-m", "first"});
}

store::Sealer plain_sealer() {
  return {[](std::string_view clear) { return "sealed:" + std::string(clear); },
          [](std::string_view stored) -> std::optional<std::string> {
            if (stored.substr(0, 7) != "sealed:") return std::nullopt;
            return std::string(stored.substr(7));
          }};
}

std::shared_ptr<state::AppState> open_state(const fs::path& data_dir, store::Sealer sealer) {
  auto st = std::make_shared<state::AppState>();
  st->data_dir = data_dir;
  st->attachment_dir = data_dir / "attachments";
  st->db = std::make_shared<store::StoreHandle>(
      store::StoreHandle::open(data_dir / "tarnwheel.db", {std::move(sealer), {}}));
  return st;
}

void RecordingSink::emit(std::string_view name, Json payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), std::move(payload)});
  cv_.notify_all();
}

std::vector<Recorded> RecordingSink::snapshot() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Recorded> RecordingSink::take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool RecordingSink::wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

bool RecordingSink::wait_kind(int64_t task, std::string_view kind, size_t count, std::chrono::milliseconds limit) {
  const std::string name = "event/" + std::to_string(task);
  return wait_for(
      [&](const std::vector<Recorded>& evs) {
        size_t n = 0;
        for (const auto& e : evs) n += e.name == name && e.payload.value("kind", "") == kind;
        return n >= count;
      },
      limit);
}

bool RecordingSink::wait_status(int64_t task, size_t count, std::chrono::milliseconds limit) {
  return wait_for(
      [&](const std::vector<Recorded>& evs) {
        size_t n = 0;
        for (const auto& e : evs) n += e.name == "task/status" && e.payload["taskId"] == task;
        return n >= count;
      },
      limit);
}

std::vector<Json> RecordingSink::task_events(int64_t task, std::string_view kind) const {
  const std::string name = "event/" + std::to_string(task);
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e.name == name && (kind.empty() || e.payload.value("kind", "") == kind)) out.push_back(e.payload);
  }
  return out;
}

std::vector<std::string> RecordingSink::kinds(int64_t task) const {
  std::vector<std::string> out;
  for (const auto& e : task_events(task)) out.push_back(e.value("kind", ""));
  return out;
}

std::vector<std::string> RecordingSink::statuses(int64_t task) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.name == "task/status" && e.payload.value("taskId", Json()) == task) out.push_back(e.payload.value("status", ""));
  }
  return out;
}

CommandRunner::CommandRunner(EventSink& events) : app_(io_, events), dispatcher_(app_) {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

CommandRunner::~CommandRunner() { stop(); }

void CommandRunner::stop() {
  if (threads_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  app_.blocking().join();
}

Answer CommandRunner::call(std::string name, Json args, std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  dispatcher_.deliver({std::move(name), std::move(args), std::nullopt, [promise, count](bool ok, dispatch::Reply r) {
                         Json v = r.value();
                         if (count->fetch_add(1) == 0) promise->set_value({ok, std::move(v), std::move(r).dump()});
                         else ADD_FAILURE() << "answered twice";
                       }});
  auto fut = promise->get_future();
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return fut.get();
}

Json CommandRunner::ok(std::string name, Json args) {
  Answer a = call(name, std::move(args));
  EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
  return a.value;
}

std::string CommandRunner::ok_wire(std::string name, Json args) {
  Answer a = call(name, std::move(args));
  EXPECT_TRUE(a.ok) << name << ": " << a.wire;
  return a.wire;
}

std::string CommandRunner::err(std::string name, Json args) {
  Answer a = call(name, std::move(args));
  EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

}  // namespace tw::testkit
