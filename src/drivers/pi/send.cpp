// The Pi sender: one user turn of a Pi task, written to the task's RPC process as
// "prompt" (or "compact" for the bare /compact command), and the set-up that starts the
// Pi driver and registers the Pi agent.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/turn.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/pi.h"
#include "store/workspaces.h"

namespace tw::pi {

namespace asio = boost::asio;
using store::TaskStatus;

namespace {

std::string trim_unicode_ws(std::string_view s) {
  // ASCII white space and the common Unicode spaces (NBSP, ideographic space).
  auto is_ws = [](std::string_view t, size_t i, size_t& len) {
    unsigned char c = t[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return len = 1, true;
    if (t.substr(i, 2) == "\xC2\xA0") return len = 2, true;
    if (t.substr(i, 3) == "\xE3\x80\x80") return len = 3, true;
    return false;
  };
  size_t len = 0;
  while (!s.empty() && is_ws(s, 0, len)) s.remove_prefix(len);
  for (;;) {
    bool cut = false;
    for (size_t l : {size_t{1}, size_t{2}, size_t{3}}) {
      if (s.size() >= l && is_ws(s, s.size() - l, len) && len == l) {
        s.remove_suffix(l);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return std::string(s);
}

}  // namespace

bool parts_are_compact_command(const std::vector<session::MessagePart>& parts) {
  bool any = false;
  for (auto& p : parts) {
    auto* t = std::get_if<session::seg::Text>(&p);
    if (!t) return false;
    std::string s = trim_unicode_ws(t->text);
    if (s == "/compact")
      any = true;
    else if (!s.empty())
      return false;
  }
  return any;
}

Json pi_prompt_images(const std::vector<session::MessagePart>& parts) {
  Json out = Json::array();
  for (auto& p : parts)
    if (auto* img = std::get_if<session::seg::Image>(&p))
      out.push_back({{"type", "image"}, {"data", img->data_base64}, {"mimeType", img->mime}});
  return out;
}

namespace {

Json pi_compact_command() { return Json{{"type", "compact"}}; }
Json pi_prompt_command(const std::vector<session::MessagePart>& parts) {
  return Json{{"type", "prompt"}, {"message", send::parts_plain_text(parts)}, {"images", pi_prompt_images(parts)}};
}

void fail_before_process(dispatch::App& app, state::AppState& st, int64_t task_id) {
  agent_io::fail_shown_send(*st.db, app.events(), task_id, [&] {
    if (auto em = app.try_state<session::TaskEventEmitter>())
      em->emit_task_event(std::to_string(task_id), session::ev::Result{true});
  }, app.io().get_executor());
}

}  // namespace

asio::awaitable<driver::TuiLaunch> PiAgent::prepare_tui_launch(dispatch::App&, state::AppState&,
                                                               store::Task, store::Workspace) {
  throw AppError::invalid("Pi 使用 RPC 模式，不提供 TarnWhel 内嵌 TUI");
  co_return driver::TuiLaunch{};
}

asio::awaitable<void> PiAgent::send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef ref,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>&,
                                         std::optional<uint32_t> user_ordinal) {
  const int64_t task_id = ref.task_id;
  auto pi_driver = app.try_state<PiDriver>();
  if (!pi_driver) throw AppError::internal("AppState 不可用");
  store::Task task;
  std::optional<store::ModelProvider> row;
  std::vector<store::EnvVar> env;
  std::string cwd;
  std::optional<send::ProxyEnv> proxy;
  const std::optional<send::ProxyEnv> global = send::global_proxy_for_send(app);
  // 1. One hold of the store: the task, its folder, its provider, running. Running that
  //    is stored but that no turn backs yet is put back when the rest of the hold fails.
  agent_io::RunningMark mark(*st.db, app.events(), task_id, agent_io::RunningBefore::kBecomesIdle, "[send]");
  {
    auto c = st.db->lock();
    task = store::get_task(*c, task_id);
    std::optional<std::string> ws_path;
    for (auto& w : store::list_workspaces(*c))
      if (w.id == task.workspace_id) ws_path = w.path;
    if (!ws_path) throw AppError::not_found("workspace");
    auto rows = store::load_model_providers(*c);
    const store::ModelProvider* chosen = nullptr;
    for (auto& r : rows)
      if (task.pi_provider && r.id == *task.pi_provider) chosen = &r;
    if (chosen) row = *chosen;
    proxy = send::provider_proxy_env(rows, chosen, "", global);
    cwd = task.worktree_path ? *task.worktree_path : *ws_path;
    mark.mark(*c, task.status);
    store::touch_task_activity(*c, task_id);
    env = store::get_env_vars(*c);
  }
  // From here a failure ends the turn in error.
  mark.show();
  mark.hand_over();
  co_await agent_io::capture_send_checkpoint(app, *st.db, st.data_dir, task_id, cwd, user_ordinal);
  const bool compact = parts_are_compact_command(parts);

  // 7-10. Provider checks and the process.
  bool failed_early = false;
  std::optional<AppError> early;
  try {
    if (!task.pi_provider || !task.pi_model)
      throw AppError::invalid("请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型");
    if (!row) throw AppError::invalid("Pi 选择的 TarnWheel 供应商「" + *task.pi_provider + "」不存在，请重新选择");
    PiLaunchInputs in;
    in.cwd = cwd;
    in.provider = pi_provider_launch_config(*row, *task.pi_model);
    in.model = task.pi_model;
    in.thinking = task.pi_thinking;
    in.permission_mode = task.permission_mode;
    in.approve = true;
    in.env = env;
    if (proxy) {
      in.proxy_url = proxy->url;
      in.proxy_no_proxy = proxy->extra_no_proxy;
    }
    {
      auto c = st.db->lock();
      in.session_file = path_if_exists(pi_session_path_get(*c, task_id));
    }
    co_await pi_driver->spawn_pi_process(task_id, std::move(in));
  } catch (const AppError& e) {
    failed_early = true;
    early = e;
  }
  if (failed_early) {
    fail_before_process(app, st, task_id);
    throw *early;
  }

  if (compact) {
    bool ok = true;
    std::optional<AppError> err;
    try {
      co_await pi_driver->pi_rpc_request(task_id, pi_compact_command(), false);
    } catch (const AppError& e) {
      ok = false;
      err = e;
    }
    if (!ok) {
      fail_before_process(app, st, task_id);
      throw *err;
    }
    {
      auto c = st.db->lock();
      store::set_task_status(*c, task_id, TaskStatus::kSuccess);
    }
    if (auto em = app.try_state<session::TaskEventEmitter>())
      em->emit_task_event(std::to_string(task_id), session::ev::Result{false});
    state::emit_task_status(app.events(), task_id, TaskStatus::kSuccess);
    co_return;
  }
  co_await pi_driver->send_prompt(task_id, pi_prompt_command(parts), user_ordinal);
}

void install(dispatch::App& app) {
  // Registered even when the driver cannot start: the calls then refuse as before.
  driver::registry(app).add(store::CliKind::kPi, std::make_shared<PiAgent>());
  if (app.try_state<PiDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  PiServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.guard = app.try_state<platform::OrphanGuard>();
  store::StoreHandle db = *st->db;
  // The path set in the settings wins over the search, as for every other agent CLI.
  s.find_program = [db] {
    std::optional<std::string> configured;
    {
      auto c = db.lock();
      configured = store::get_cli_path(*c, store::CliKind::kPi);
    }
    std::optional<std::string_view> view;
    if (configured) view = *configured;
    return cli_path::resolve_cli_binary(pi::kPiCli, view).string();
  };
  const std::filesystem::path data_dir = st->data_dir;
  // Deployed now so that a Pi started by hand or by the dependency manager finds it; every
  // launch deploys again in case the file was edited or removed since.
  try {
    deploy_pi_managed_bridge(data_dir);
  } catch (const std::exception& e) {
    log_line("[pi]", std::string("auto-deploy Managed Bridge failed: ") + e.what());
  }
  s.bridge_path = [data_dir] { return deploy_pi_managed_bridge(data_dir).string(); };
  s.session_file_started = [db](int64_t task_id, const std::string& path) {
    try {
      auto c = db.lock();
      pi_session_path_set(*c, task_id, path);
    } catch (const std::exception& e) {
      log_line("[pi " + std::to_string(task_id) + "]", std::string("persist session path failed: ") + e.what());
    }
  };
  s.merge_models_json = [](const PiProviderLaunch& launch) {
    pi_models_json(launch, cli_path::cli_config_home(pi::kPiCli) / "models.json");
  };
  app.manage(PiDriver::create(std::move(s)));
}

}  // namespace tw::pi
