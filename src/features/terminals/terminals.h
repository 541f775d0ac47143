// Terminals and the TUI mode: shells per workspace in pseudo-terminals, and a task handed
// to its agent CLI's own full-screen interface. One registry holds both kinds of
// terminal; the TUI registry says which task a TUI terminal holds. Both are managed state
// that install() creates; everything returned is the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "base/core/events.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "platform/orphan_guard.h"
#include "platform/proc_tree.h"
#include "platform/process.h"
#include "platform/pty.h"

namespace tw::terminals {

// ---------------------------------------------------------------------------------------
// Terminal registry

// One registered terminal. Destroying it releases it: the pair is closed (its reader
// ends) and a process not yet reaped has its tree ended.
struct TerminalEntry {
  std::optional<int64_t> task;  // set for a TUI terminal; such terminals are never listed
  std::string id;
  std::string cwd;
  std::string shell;  // the label
  int64_t ws_id = 0;
  int64_t created_at_ms = 0;
  // Written by the reader after every chunk, read by the TUI drain without a lock.
  std::shared_ptr<std::atomic<int64_t>> last_output;
  struct Writer {
    explicit Writer(platform::PtyWriter w) : pty(std::move(w)) {}
    std::mutex mu;
    platform::PtyWriter pty;
  };
  // Its own mutex: a write never holds the registry's lock.
  std::shared_ptr<Writer> writer;
  std::optional<platform::ChildProcess> child;
  std::unique_ptr<platform::PtyPair> master;
  std::thread reader;

  TerminalEntry() = default;
  TerminalEntry(TerminalEntry&&) = default;
  ~TerminalEntry();
};

// {id, ws_id, cwd, shell, status: {kind: "running"}, created_at_ms}, keys in this order.
nlohmann::ordered_json terminal_info(const TerminalEntry& e);

// The output reader of one terminal: reads of 8 KiB, merged into one event of at most
// 64 KiB while reads fill the buffer or more bytes are already waiting (a terminal's
// kernel side hands out less than 8 KiB per read, so a full read alone would never
// merge); a read with nothing behind it is sent at once, so echo is never held. At the
// end: the last chunk, the exit event, then the exit callback.
using ReadFn = std::function<ssize_t(char*, size_t)>;
using ReadyFn = std::function<bool()>;
void pty_output_loop(EventSink& events, const std::string& id, const ReadFn& read, const ReadyFn& ready,
                     std::atomic<int64_t>& last_output, const std::function<void()>& on_exit);

// Where the terminals' events go and what their children start from; fixed at creation.
struct TerminalEnv {
  EventSink* events = nullptr;  // must outlive the registry
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::OrphanGuard> guard;  // may be null
};

class TerminalRegistry {
 public:
  explicit TerminalRegistry(TerminalEnv env) : env_(std::move(env)) {}
  const TerminalEnv& env() const { return env_; }

  // A fresh id "tid_{ws}_{ms}", unique among registered and reserved ids: two spawns of
  // one workspace within a millisecond get "_1", "_2" … after it.
  std::string reserve_id(int64_t ws_id, int64_t now_ms);
  void unreserve(const std::string& id);
  // Stores the entry under its id and answers its info. An entry already there is never
  // dropped unkilled: it is ended on a thread of its own.
  nlohmann::ordered_json insert(std::unique_ptr<TerminalEntry> entry);
  std::unique_ptr<TerminalEntry> take(const std::string& id);
  bool contains(const std::string& id);
  std::optional<int64_t> last_output(const std::string& id);
  // Writes decoded Base64 to the terminal; an unknown id is success and nothing is read.
  // Invalid "bad base64: {}"; Io "pty write: {}", "pty flush: {}".
  void write_base64(const std::string& id, const std::string& data_base64);
  void resize(const std::string& id, uint16_t cols, uint16_t rows);
  std::vector<nlohmann::ordered_json> list(int64_t ws_id);
  std::vector<std::string> ids_where(const std::function<bool(const TerminalEntry&)>& pred);

 private:
  TerminalEnv env_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<TerminalEntry>> entries_;
  std::set<std::string> reserved_;
};

// The shell for a new terminal: $SHELL when it names an executable, else bash, else sh;
// the label is the program's file name.
std::pair<std::string, std::string> default_shell();

// Opens a pseudo-terminal of rows × cols (each at least 1), starts `spawn` on it, and
// starts the reader "pty-reader-{id}". Registers nothing (the id is reserved). The exit
// callback runs once on the reader thread, after the exit event. Errors: Internal
// "openpty: {}", "clone reader: {}", "take writer: {}", "spawn reader thread: {}"; the
// start of the process Invalid with its cause alone.
std::unique_ptr<TerminalEntry> open_pty_process(TerminalRegistry& reg, int64_t ws_id, platform::SpawnOptions spawn,
                                                const std::string& cwd, const std::string& label, uint16_t cols,
                                                uint16_t rows, std::optional<int64_t> task,
                                                std::function<void()> on_exit);

// A TUI terminal: the program and args, the application's environment, TERM, then the
// command's pairs in order; the task id as marker.
std::unique_ptr<TerminalEntry> spawn_command_pty(TerminalRegistry& reg, int64_t ws_id,
                                                 const platform::PtyCommand& command, uint16_t cols, uint16_t rows,
                                                 int64_t task_id, std::function<void()> on_exit);

// terminal_spawn's body: the shell in `cwd` (the home folder when `cwd` is not a folder).
nlohmann::ordered_json spawn_shell_pty(TerminalRegistry& reg, int64_t ws_id, const std::string& cwd, uint16_t cols,
                                       uint16_t rows);

// Ends one entry on the calling thread: its whole session and what carries its launch
// marker, then the wait, the close of the pair and the join of its reader; when this
// returns the exit event has been sent and the exit callback has run.
void kill_process_tree(std::unique_ptr<TerminalEntry> entry);
// Takes the entry and ends it on a detached thread; whether one was registered.
bool kill_terminal_async(TerminalRegistry& reg, const std::string& id);
// Every terminal of the workspace, shells and TUI terminals alike; does not wait.
std::vector<std::string> kill_workspace_terminals(TerminalRegistry& reg, int64_t ws_id);
// The terminals started at or under `path` ("/" components, case-sensitive), ended one
// after another on the calling thread: they are gone when this returns.
std::vector<std::string> kill_terminals_under_path(TerminalRegistry& reg, const std::string& path);
// Every terminal, ended in parallel; returns once all are gone (the exit path).
void kill_all_terminals(TerminalRegistry& reg);

// ---------------------------------------------------------------------------------------
// TUI registry

enum class TuiPhase { kActive, kDraining };

struct TuiEntry {
  std::string terminal_id;  // empty in the placeholder of a start under way
  uint64_t generation = 0;
  TuiPhase state = TuiPhase::kActive;
  bool permission_degraded = false;
};

class TuiState {
 public:
  bool holds(int64_t task_id);
  std::optional<TuiEntry> get(int64_t task_id);
  void insert(int64_t task_id, std::string terminal_id, bool permission_degraded);
  bool reserve(int64_t task_id, bool permission_degraded);
  // The terminal id and the new generation; none without an entry.
  std::optional<std::pair<std::string, uint64_t>> set_state(int64_t task_id, TuiPhase state);
  std::optional<TuiEntry> remove(int64_t task_id);

 private:
  std::mutex mu_;
  std::map<int64_t, TuiEntry> entries_;
};

// What the TUI lifecycle reaches; the members must outlive every use.
struct TuiContext {
  dispatch::App* app = nullptr;
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<TuiState> tui;
  // The drain's clock and its wait between checks (injected by tests).
  std::function<int64_t()> now_ms;
  std::chrono::milliseconds drain_poll = std::chrono::seconds(2);
  int64_t drain_quiet_ms = 10000;
};

// The TUI context of the app (its registries as install() made them).
TuiContext tui_context(dispatch::App& app);

// Starts the command as the task's TUI terminal and registers it as holding the task.
// The exit handling waits until the registration is complete, so "active" always comes
// before "exited" and a task is never left held by a terminal already gone.
std::pair<std::string, bool> start_tui_terminal(const TuiContext& ctx, int64_t task_id, int64_t ws_id,
                                                const platform::PtyCommand& command, bool permission_degraded,
                                                uint16_t cols, uint16_t rows);
// Ends the TUI mode of the task once (later calls find no entry): the entry goes, the
// terminal is released, the family checks the session, "exited" is sent.
void finish_task_tui(const TuiContext& ctx, int64_t task_id);
void end_task_tui_if_active(const TuiContext& ctx, int64_t task_id);

nlohmann::ordered_json task_tui_attach(const TuiContext& ctx, int64_t task_id);
void task_tui_detach(const TuiContext& ctx, int64_t task_id);
nlohmann::ordered_json task_tui_status(const TuiContext& ctx, int64_t task_id);
// One check of the drain of `generation`: false once it is over.
bool drain_tui_check(const TuiContext& ctx, int64_t task_id, uint64_t generation);

// task_tui_start's body after the reservation, and the whole of task_tui_stop.
Awaitable<nlohmann::ordered_json> task_tui_start(TuiContext ctx, int64_t task_id, uint16_t cols,
                                                 uint16_t rows);
void task_tui_stop(const TuiContext& ctx, int64_t task_id);

// ---------------------------------------------------------------------------------------
// Wiring

// Creates the registries (managed), fills the TUI guard of the send and task commands,
// the configuration commands' hooks and the worktree removal's terminal kill.
void install(dispatch::App& app);
// The ten commands.
void register_commands(dispatch::Dispatcher& d);
// The exit handler's kill of every terminal.
void kill_all_terminals(dispatch::App& app);

}  // namespace tw::terminals
