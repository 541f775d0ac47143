// The ACP sender: one user turn of a Kimi Code or Hermes task, written to the task's agent
// as session/prompt. The driver carries the turn from there to its end.
#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/provider_lookup.h"
#include "git/git.h"
#include "tasks/send/send.h"

namespace tw::send {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::TaskStatus;

namespace {

void acp_flush_text_block(std::string& buffer, Json& blocks) {
  if (buffer.empty()) return;
  blocks.push_back(Json{{"type", "text"}, {"text", buffer}});
  buffer.clear();
}

}  // namespace

Json acp_prompt_blocks(const std::vector<session::DisplaySegment>& segments) {
  Json blocks = Json::array();
  std::string buffer;
  for (auto& s : segments) {
    std::visit(
        [&](auto& seg) {
          using T = std::decay_t<decltype(seg)>;
          if constexpr (std::is_same_v<T, session::seg::Text>) {
            buffer += seg.text;
          } else if constexpr (std::is_same_v<T, session::seg::File>) {
            buffer += "@" + seg.abs_path + " ";
          } else if constexpr (std::is_same_v<T, session::seg::Cmd>) {
            buffer += "/" + seg.name + " ";
          } else if constexpr (std::is_same_v<T, session::seg::Audio>) {
            buffer += seg.transcript;
          } else if constexpr (std::is_same_v<T, session::seg::WebElement>) {
            buffer += "[网页元素]";
          } else if constexpr (std::is_same_v<T, session::seg::Image>) {
            acp_flush_text_block(buffer, blocks);
            blocks.push_back(Json{{"type", "image"}, {"data", seg.data_base64}, {"mimeType", seg.mime}});
          }
        },
        s);
  }
  acp_flush_text_block(buffer, blocks);
  if (blocks.empty()) blocks.push_back(Json{{"type", "text"}, {"text", ""}});
  return blocks;
}

std::optional<ProxyEnv> acp_prompt_proxy_env(std::span<const store::ModelProvider> rows, store::CliKind family,
                                             const std::optional<std::string>& model,
                                             const std::optional<ProxyEnv>& global) {
  const store::ModelProvider* chosen = nullptr;
  std::optional<std::string> id;
  if (family == store::CliKind::kKimi) {
    if (model) id = provider_lookup::parse_provider_model_ref(*model).first;
  } else if (model) {
    auto slash = model->find('/');
    if (slash != std::string::npos) id = model->substr(0, slash);
  }
  if (id)
    for (auto& r : rows)
      if (r.id == *id) {
        chosen = &r;
        break;
      }
  return provider_proxy_env(rows, chosen, family == store::CliKind::kKimi ? "kimi-oauth" : "", global);
}

asio::awaitable<void> send_to_acp(dispatch::App& app, state::AppState& st, int64_t task_id,
                                  const std::vector<session::DisplaySegment>& segments,
                                  std::optional<uint32_t> user_ordinal, store::CliKind family) {
  auto driver = app.try_state<acp::AcpDriver>();
  if (!driver) throw AppError::internal("AppState 不可用");
  if (driver->turn_in_flight(task_id)) {
    auto task_family = acp::acp_family_of(family).value_or(acp::AcpFamily::kKimi);
    throw AppError::invalid(std::string(acp::acp_product_label(task_family)) + " 当前仍有一轮在运行");
  }
  const std::optional<ProxyEnv> global = global_proxy_for_send(app);
  acp::AcpLaunch launch;
  launch.family = acp::acp_family_of(family).value_or(acp::AcpFamily::kKimi);
  TaskStatus before;
  // 1. One hold of the store: the task, its folder, its variables and proxy, running.
  {
    auto c = st.db->lock();
    auto task = store::get_task(*c, task_id);
    before = task.status;
    std::optional<std::string> ws_path;
    for (auto& w : store::list_workspaces(*c))
      if (w.id == task.workspace_id) ws_path = w.path;
    if (!ws_path) throw AppError::not_found("workspace");
    store::set_task_status(*c, task_id, TaskStatus::kRunning);
    try {
      store::touch_task_activity(*c, task_id);
      launch.env = store::get_env_vars(*c);
      auto rows = store::load_model_providers(*c);
      auto proxy = acp_prompt_proxy_env(rows, family,
                                        family == store::CliKind::kKimi ? task.kimi_model : task.hermes_model, global);
      if (proxy) {
        launch.proxy_url = proxy->url;
        launch.no_proxy = proxy->extra_no_proxy;
      }
    } catch (...) {
      // Running is stored but no turn backs it: put the status back.
      store::set_task_status(*c, task_id, before == TaskStatus::kRunning ? TaskStatus::kIdle : before);
      throw;
    }
    launch.cwd = task.worktree_path ? *task.worktree_path : *ws_path;
  }
  emit_task_status(app, task_id, TaskStatus::kRunning);
  git::capture_code_checkpoint(*st.db, st.data_dir, task_id, launch.cwd, user_ordinal);
  Json blocks = acp_prompt_blocks(segments);

  std::optional<AppError> failure;
  bool turn_taken = false;
  try {
    co_await driver->ensure_acp_process(task_id, std::move(launch));
    co_await driver->send_prompt(task_id, std::move(blocks));
  } catch (const AppError& e) {
    failure = e;
    // Two sends that raced past the first check: the other one's turn runs, and its
    // status is left to it.
    turn_taken = e.kind() == AppError::Kind::kInvalid && e.text().ends_with("当前仍有一轮在运行");
  } catch (const std::exception& e) {
    failure = AppError::internal(e.what());
  }
  if (failure && turn_taken) throw *failure;
  if (failure) {
    try {
      auto c = st.db->lock();
      store::set_task_status(*c, task_id, TaskStatus::kError);
    } catch (const std::exception&) {
    }
    if (auto em = app.try_state<session::TaskEventEmitter>())
      em->emit_task_event(std::to_string(task_id), session::ev::Result{true});
    emit_task_status(app, task_id, TaskStatus::kError);
    throw *failure;
  }
}

void install_acp(dispatch::App& app) {
  if (app.try_state<acp::AcpDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  acp::AcpServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.state = st;
  s.guard = app.try_state<platform::OrphanGuard>();
  s.kimi_last_usage = [](const std::string& session_id) -> std::optional<session::Usage> {
    auto dir = kimi::read_kimi_session_index(session_id);
    if (!dir) return std::nullopt;
    return kimi::read_last_kimi_usage(*dir);
  };
  s.launch_env = [](acp::AcpFamily family, const std::vector<store::ModelProvider>& providers,
                    const std::optional<std::string>& model, const std::optional<std::string>& thinking,
                    int64_t task_id) {
    return kimi::kimi_launch_env(family == acp::AcpFamily::kHermes, providers, model, thinking, task_id);
  };
  s.hermes_provider_configured = [] { return hermes::hermes_provider_configured(); };
  s.hermes_write_model_block = [](const store::ModelProvider& provider, const std::string& model) {
    hermes::hermes_write_model_block(provider, model);
  };
  auto driver = acp::AcpDriver::create(std::move(s));
  driver->start_idle_reaper();
  app.manage(driver);

  // Kimi Code's plugin changes restart its agents; its palette lists what Kimi Code tasks
  // advertised.
  std::weak_ptr<acp::AcpDriver> weak = driver;
  kimi::set_stop_all_acp_processes([weak] {
    if (auto d = weak.lock()) d->stop_all_acp_processes();
  });
  std::weak_ptr<store::StoreHandle> db = st->db;
  kimi::set_kimi_advertised_commands_source([weak, db] {
    std::vector<kimi::AdvertisedCommands> out;
    auto d = weak.lock();
    auto handle = db.lock();
    if (!d || !handle) return out;
    for (auto& [task_id, commands] : d->all_agent_commands()) {
      std::optional<store::CliKind> kind;
      try {
        kind = store::get_task(*handle->lock(), task_id).cli_kind;
      } catch (const std::exception&) {
        continue;  // a task deleted meanwhile advertises nothing
      }
      out.push_back({std::string(store::to_wire(*kind)), std::move(commands)});
    }
    return out;
  });
}

}  // namespace tw::send
