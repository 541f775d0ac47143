// The terminal registry, the PTY processes it holds, their output readers and the kills.
#include <pthread.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "base/core/core.h"
#include "base/file_match/file_match.h"
#include "features/files/files.h"
#include "features/terminals/terminals.h"
#include "platform/folders.h"

namespace tw::terminals {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxEvent = 65536;

void emit_output(EventSink& events, const std::string& id, std::string_view bytes) {
  // The payload is written in one buffer: Base64 needs no escaping, and a JSON writer
  // would copy the text and look at every byte of it once more for each event.
  std::string p = "{\"id\":" + ordered_json(id).dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
                  ",\"data_base64\":\"";
  p.reserve(p.size() + (bytes.size() + 2) / 3 * 4 + 2);
  files::base64_append(p, bytes);
  p.append("\"}");
  try {
    events.emit_text("terminal://stdout/" + id, std::move(p));
  } catch (const std::exception& e) {
    log_line("[terminal]", "output of " + std::string(id) + " not sent: " + e.what());
  }
}

void emit_exit(EventSink& events, const std::string& id) {
  ordered_json p;
  p["id"] = id;
  p["code"] = nullptr;  // the end of the stream, not a collected status
  try {
    events.emit_ordered("terminal://exit/" + id, p);
  } catch (const std::exception& e) {
    log_line("[terminal]", "end of " + std::string(id) + " not sent: " + e.what());
  }
}

}  // namespace

void pty_output_loop(EventSink& events, const std::string& id, const ReadFn& read, const ReadyFn& ready,
                     std::atomic<int64_t>& last_output, const std::function<void()>& on_exit) {
  std::string acc;
  acc.reserve(kMaxEvent);
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(buf, sizeof buf);
    if (n > 0) {
      acc.append(buf, static_cast<size_t>(n));
      if (acc.size() + kReadChunk <= kMaxEvent && (static_cast<size_t>(n) == kReadChunk || (ready && ready()))) {
        continue;
      }
      emit_output(events, id, acc);
      last_output.store(now_ms());
      acc.clear();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of stream, or an error that ends it the same way
  }
  if (!acc.empty()) emit_output(events, id, acc);
  emit_exit(events, id);
  if (on_exit) {
    try {
      on_exit();
    } catch (const std::exception& e) {
      log_line("[terminal]", "exit handling of " + id + " failed: " + e.what());
    }
  }
}

namespace {

void reader_thread(EventSink* events, std::string id, platform::PtyReader reader,
                   std::shared_ptr<std::atomic<int64_t>> last_output, std::function<void()> on_exit) {
  pty_output_loop(
      *events, id, [&reader](char* b, size_t n) { return reader.read(b, n); }, [&reader] { return reader.ready(); },
      *last_output, on_exit);
}

}  // namespace

TerminalEntry::~TerminalEntry() {
  if (master) master->close();
  if (reader.joinable()) {
    // The exit handling of a TUI terminal may release the entry on its own reader.
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
}

ordered_json terminal_info(const TerminalEntry& e) {
  ordered_json j;
  j["id"] = e.id;
  j["ws_id"] = e.ws_id;
  j["cwd"] = e.cwd;
  j["shell"] = e.shell;
  j["status"] = ordered_json{{"kind", "running"}};
  j["created_at_ms"] = e.created_at_ms;
  return j;
}

// ---------------------------------------------------------------------------------------
// Registry

std::string TerminalRegistry::reserve_id(int64_t ws_id, int64_t at_ms) {
  std::lock_guard lock(mu_);
  const std::string base = "tid_" + std::to_string(ws_id) + "_" + std::to_string(at_ms);
  std::string id = base;
  for (int n = 1; entries_.count(id) != 0 || reserved_.count(id) != 0; ++n) id = base + "_" + std::to_string(n);
  reserved_.insert(id);
  return id;
}

void TerminalRegistry::unreserve(const std::string& id) {
  std::lock_guard lock(mu_);
  reserved_.erase(id);
}

ordered_json TerminalRegistry::insert(std::unique_ptr<TerminalEntry> entry) {
  ordered_json info = terminal_info(*entry);
  std::unique_ptr<TerminalEntry> displaced;
  {
    std::lock_guard lock(mu_);
    reserved_.erase(entry->id);
    auto& slot = entries_[entry->id];
    displaced = std::move(slot);
    slot = std::move(entry);
  }
  if (displaced) std::thread([e = std::move(displaced)]() mutable { kill_process_tree(std::move(e)); }).detach();
  return info;
}

std::unique_ptr<TerminalEntry> TerminalRegistry::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto e = std::move(it->second);
  entries_.erase(it);
  return e;
}

bool TerminalRegistry::contains(const std::string& id) {
  std::lock_guard lock(mu_);
  return entries_.count(id) != 0;
}

std::optional<int64_t> TerminalRegistry::last_output(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->last_output->load();
}

void TerminalRegistry::write_base64(const std::string& id, const std::string& data_base64) {
  std::shared_ptr<TerminalEntry::Writer> writer;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    writer = it->second->writer;
  }
  std::lock_guard lock(writer->mu);
  std::string error;
  auto bytes = files::base64_decode(data_base64, &error);
  if (!bytes) throw AppError::invalid("bad base64: " + error);
  if (!writer->pty.write_all(*bytes)) throw AppError::io(std::string("pty write: ") + std::strerror(errno));
  if (!writer->pty.flush()) throw AppError::io(std::string("pty flush: ") + std::strerror(errno));
}

void TerminalRegistry::resize(const std::string& id, uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second->master) it->second->master->resize(cols, rows);
}

std::vector<ordered_json> TerminalRegistry::list(int64_t ws_id) {
  std::vector<ordered_json> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (e->ws_id == ws_id && !e->task) out.push_back(terminal_info(*e));
  }
  return out;
}

std::vector<std::string> TerminalRegistry::ids_where(const std::function<bool(const TerminalEntry&)>& pred) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (pred(*e)) out.push_back(id);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Spawning

namespace {

bool is_executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable(name);
  const std::optional<std::string> path = platform::env_var("PATH");
  std::string_view rest = path ? std::string_view(*path) : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && is_executable(fs::path(dir) / name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::pair<std::string, std::string> default_shell() {
  if (const char* sh = std::getenv("SHELL"); sh && *sh && on_path(sh)) {
    return {sh, fs::path(sh).filename().string()};
  }
  if (on_path("bash")) return {"bash", "bash"};
  return {"sh", "sh"};
}

std::unique_ptr<TerminalEntry> open_pty_process(TerminalRegistry& reg, int64_t ws_id, platform::SpawnOptions spawn,
                                                const std::string& cwd, const std::string& label, uint16_t cols,
                                                uint16_t rows, std::optional<int64_t> task,
                                                std::function<void()> on_exit) {
  const TerminalEnv& env = reg.env();
  auto entry = std::make_unique<TerminalEntry>();
  // 1. The pair.
  entry->master = std::make_unique<platform::PtyPair>(platform::PtyPair::open(cols, rows));
  // 2-3. The process, on the terminal side, which is then ours no more. Every terminal
  // child is contained, so the guard ends it and whatever it started if we die.
  spawn.cwd = cwd;
  spawn.guard = env.guard;
  try {
    entry->child.emplace(entry->master->spawn(spawn, env.executor));
  } catch (const AppError& e) {
    // The process layer says "spawn {program}: {cause}"; the cause alone is ours to give.
    std::string cause = e.text();
    const std::string prefix = "spawn " + spawn.program + ": ";
    if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
    throw AppError::invalid(cause);
  }
  // 4-5. Reader and writer. A failure from here on releases what was obtained: the
  // entry's destructor closes the pair and ends the process tree.
  platform::PtyReader reader = entry->master->clone_reader();
  entry->writer = std::make_shared<TerminalEntry::Writer>(entry->master->take_writer());
  // 6. Id and times.
  const int64_t created = now_ms();
  entry->id = reg.reserve_id(ws_id, created);
  entry->task = task;
  entry->cwd = cwd;
  entry->shell = label;
  entry->ws_id = ws_id;
  entry->created_at_ms = created;
  entry->last_output = std::make_shared<std::atomic<int64_t>>(created);
  // 7. The reader thread.
  try {
    entry->reader = std::thread(reader_thread, env.events, entry->id, std::move(reader), entry->last_output,
                                std::move(on_exit));
  } catch (const std::system_error& e) {
    reg.unreserve(entry->id);
    throw AppError::internal(std::string("spawn reader thread: ") + e.what());
  }
  // Thread names are cut at 15 bytes by the kernel.
  std::string name = ("pty-reader-" + entry->id).substr(0, 15);
  ::pthread_setname_np(entry->reader.native_handle(), name.c_str());
  return entry;
}

namespace {

platform::SpawnOptions spawn_options(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = platform::Environment::current();
  o.env.set("TERM", "xterm-256color");
  return o;
}

}  // namespace

std::unique_ptr<TerminalEntry> spawn_command_pty(TerminalRegistry& reg, int64_t ws_id,
                                                 const platform::PtyCommand& command, uint16_t cols, uint16_t rows,
                                                 int64_t task_id, std::function<void()> on_exit) {
  platform::SpawnOptions o = spawn_options(command.program, command.args);
  for (const auto& [k, v] : command.env) o.env.set(k, v);
  return open_pty_process(reg, ws_id, std::move(o), command.cwd, command.label, cols, rows, task_id,
                          std::move(on_exit));
}

ordered_json spawn_shell_pty(TerminalRegistry& reg, int64_t ws_id, const std::string& cwd, uint16_t cols,
                             uint16_t rows) {
  std::string dir = cwd;
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) {
    auto home = platform::home_dir();
    if (!home) throw AppError::invalid("cwd '" + cwd + "' missing; home_dir unavailable");
    dir = home->string();
  }
  auto [program, label] = default_shell();
  std::unique_ptr<TerminalEntry> entry;
  try {
    entry = open_pty_process(reg, ws_id, spawn_options(program, {}), dir, label, cols, rows, std::nullopt, nullptr);
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::kInvalid) throw AppError::invalid("spawn shell '" + program + "': " + e.text());
    throw;
  }
  return reg.insert(std::move(entry));
}

// ---------------------------------------------------------------------------------------
// Kills

void kill_process_tree(std::unique_ptr<TerminalEntry> entry) {
  if (!entry) return;
  if (entry->child) {
    // The whole session: the shell's job-control groups are not in its own group.
    if (entry->child->pid() > 0) platform::kill_session_tree(entry->child->pid(), entry->child->marker());
    entry->child->kill_tree();
  }
  if (entry->master) entry->master->close();
  if (entry->reader.joinable() && entry->reader.get_id() != std::this_thread::get_id()) entry->reader.join();
  entry.reset();
}

bool kill_terminal_async(TerminalRegistry& reg, const std::string& id) {
  auto entry = reg.take(id);
  if (!entry) return false;
  std::thread([e = std::move(entry)]() mutable { kill_process_tree(std::move(e)); }).detach();
  return true;
}

std::vector<std::string> kill_workspace_terminals(TerminalRegistry& reg, int64_t ws_id) {
  std::vector<std::string> killed;
  for (const auto& id : reg.ids_where([ws_id](const TerminalEntry& e) { return e.ws_id == ws_id; })) {
    if (kill_terminal_async(reg, id)) killed.push_back(id);
  }
  return killed;
}

std::vector<std::string> kill_terminals_under_path(TerminalRegistry& reg, const std::string& path) {
  std::vector<std::string> killed;
  for (const auto& id : reg.ids_where(
           [&path](const TerminalEntry& e) { return helpers::is_terminal_under_path(path, e.cwd); })) {
    if (auto entry = reg.take(id)) {
      kill_process_tree(std::move(entry));
      killed.push_back(id);
    }
  }
  return killed;
}

void kill_all_terminals(TerminalRegistry& reg) {
  std::vector<std::thread> kills;
  for (const auto& id : reg.ids_where([](const TerminalEntry&) { return true; })) {
    if (auto entry = reg.take(id)) {
      kills.emplace_back([e = std::move(entry)]() mutable { kill_process_tree(std::move(e)); });
    }
  }
  for (auto& t : kills) t.join();
}

}  // namespace tw::terminals
