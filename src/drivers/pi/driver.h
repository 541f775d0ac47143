// The live Pi processes: one long-lived `pi --mode rpc` process per task with the managed
// bridge extension loaded, owned by one PiDriver that the application keeps for its whole
// life. What the driver needs from the application comes in through PiServices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/pi/mapping.h"
#include "drivers/pi/provider.h"
#include "drivers/pi/wire.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace tw::pi {

// Everything that decides whether a running process still fits its task.
struct PiLaunchFingerprint {
  std::string cwd;
  std::string program;
  std::string permission_mode;
  std::string env_json;
  std::optional<std::string> provider_id;
  // All of the provider as the bridge registers it at launch (address, key, models): an
  // edited provider needs a new process.
  std::optional<PiProviderLaunch> provider;
  std::optional<std::string> model;
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_no_proxy;
  uint64_t generation = 0;
  bool approve = true;
  std::optional<store::PiThinkingLevel> thinking;
  bool operator==(const PiLaunchFingerprint&) const = default;
};

struct PiLaunchInputs {
  std::string cwd;
  std::optional<PiProviderLaunch> provider;
  std::optional<std::string> model;
  std::optional<store::PiThinkingLevel> thinking;
  store::PermissionMode permission_mode = store::PermissionMode::kDefault;
  bool approve = true;
  std::vector<store::EnvVar> env;
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_no_proxy;
  // The task's saved session file, when it still exists: Pi resumes it.
  std::optional<std::string> session_file;
};

struct PiServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The `pi` to run (the CLI lookup's answer); throws AppError with the lookup's text.
  std::function<std::string()> find_program;
  // The bridge file to load with "-e"; throws when it cannot be deployed.
  std::function<std::string()> bridge_path;
  // The environment every child starts from; empty means this process's environment.
  std::function<platform::Environment()> base_env;
  // Registers the provider in Pi's models.json; a failure is only logged.
  std::function<void(const PiProviderLaunch&)> merge_models_json;
  // Pi named the session file it writes: record it for the task.
  std::function<void(int64_t task_id, const std::string& path)> session_file_started;
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds reply_timeout{15000};
  std::chrono::milliseconds ui_timeout{300000};
  // Waits out an open extension prompt's time; empty means a steady timer. Tests step a
  // clock of their own instead of waiting five minutes.
  std::function<Awaitable<void>(std::chrono::milliseconds)> ui_wait;
  std::chrono::milliseconds interrupt_wait{3000};
  // How long a run that ended in a failed model call waits for Pi to say it retries
  // (it says so right after the run's end) before the turn ends as that failure.
  std::chrono::milliseconds retry_grace{1000};
};

struct PiProcess;

class PiDriver : public std::enable_shared_from_this<PiDriver> {
 public:
  static std::shared_ptr<PiDriver> create(PiServices services);
  ~PiDriver();

  // Makes sure the task has a live process matching `inputs` that passed the handshake.
  // Launches of one task are serialised, so two never race to register.
  Awaitable<void> spawn_pi_process(int64_t task_id, PiLaunchInputs inputs);
  // One command with a fresh "tw-N" id; its reply's data, or AppError.
  Awaitable<Json> pi_rpc_request(int64_t task_id, Json command, bool reap_on_failure);
  // Marks the turn in flight and writes the prompt; fails the turn when it cannot be
  // delivered. Refuses a second turn with "Pi 当前仍有一轮在运行".
  // `user_ordinal`: the turn's user message as the window numbered it, which the notes the
  // turn ends with are kept with.
  Awaitable<void> send_prompt(int64_t task_id, Json prompt,
                              std::optional<uint32_t> user_ordinal = std::nullopt);
  // The user's answer line to an open prompt of the expected kind.
  Awaitable<void> pi_extension_ui_respond(int64_t task_id, std::string request_id, UiKind kind,
                                          Json answer);
  // "abort", then a wait for the turn to settle; a process that does not settle is stopped.
  Awaitable<void> interrupt(int64_t task_id);
  Awaitable<void> stop_pi_process(int64_t task_id);
  Awaitable<void> invalidate_pi_process(int64_t task_id);
  // The launch settings the task's live process runs with, none without one.
  std::optional<PiLaunchFingerprint> process_fingerprint(int64_t task_id);
  void stop_all_pi_processes();
  void stop_pi_processes_at_exit();

  bool has_process(int64_t task_id);
  bool turn_in_flight(int64_t task_id);
  std::optional<pid_t> process_pid(int64_t task_id);
  uint64_t generation() const { return generation_.load(); }
  void bump_generation() { ++generation_; }

  // Fails the running turn once (note, status error, result); false when none ran. With
  // `crashed`, Pi went in the middle of it: the cards still open end as failed with it, and
  // the kept note says the turn's unfinished calls were cut so.
  bool pi_fail_running_turn(PiProcess& p, const std::string& message, bool crashed = false);

 private:
  explicit PiDriver(PiServices s);
  friend struct PiProcess;
  Awaitable<void> launch(int64_t task_id, PiLaunchInputs inputs);
  Awaitable<void> reader_loop(std::shared_ptr<PiProcess> p);
  Awaitable<void> stderr_drain(std::shared_ptr<PiProcess> p);
  Awaitable<void> ui_timeout(std::shared_ptr<PiProcess> p, std::string request_id, UiKind kind);
  // Writes an answer line within the write deadline; the failure's text, none on success.
  Awaitable<std::optional<std::string>> write_answer(std::shared_ptr<PiProcess> p, Json answer);
  Awaitable<void> write_line(PiProcess& p, const Json& command);
  void carry_out(const std::shared_ptr<PiProcess>& p, PiInbound item);
  void settled(const std::shared_ptr<PiProcess>& p);
  void end_in_model_error(const std::shared_ptr<PiProcess>& p, const std::string& message);
  void set_task_status(PiProcess& p, bool is_error);
  void keep_turn_note(PiProcess& p, std::string text,
                      std::optional<std::string> level = std::nullopt);
  void drain_pending_ui(PiProcess& p);
  void mark_stopped(const std::shared_ptr<PiProcess>& p);
  void reap(int64_t task_id, uint64_t instance);
  std::shared_ptr<PiProcess> find(int64_t task_id);
  boost::asio::any_io_executor ex_for_spawn();
  void emit(int64_t task_id, DisplayEvent event);

  PiServices s_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<PiProcess>> procs_;
  std::map<int64_t, std::shared_ptr<void>> launch_locks_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> instances_{0};
};

PiLaunchFingerprint pi_launch_fingerprint(const PiLaunchInputs& inputs, const std::string& program,
                                          uint64_t generation);

}  // namespace tw::pi
