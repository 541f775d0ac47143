// Per-task setting commands: one frame (the task-setting sequence) shared by the model,
// family and per-family setters, plus the live-process steps of Kimi Code and Hermes; the
// families behind the driver interface carry a change to their live process themselves.
#include <sqlite3.h>

#include "drivers/launch/cli_path.h"
#include "drivers/launch/provider_lookup.h"
#include "drivers/driver/driver.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {
namespace {

using store::Conn;
using store::Task;
using WriteStep = std::function<Task(Conn&)>;

// ---- the task-setting sequence

struct Settled {
  std::optional<Task> before;  // only for compared commands
  Task after;
};

// Steps 2 to 6: under one hold of the store lock, the old row (compared commands), the
// write, and the remember step (skipped when the write already remembered).
Settled write_under_lock(const Ctx& ctx, int64_t id, bool compared, const WriteStep& write,
                         bool remember = true) {
  Settled s;
  auto g = ctx.db().lock();
  if (compared) s.before = store::get_task(*g, id);
  s.after = write(*g);
  if (remember) store::remember_task_config(*g, id);
  return s;
}

// Step 7: the launch settings changed, so a TUI session started with the old ones ends.
void after_compare(const Ctx& ctx, int64_t id, const Settled& s) {
  if (!s.before || !task_config_changed(*s.before, s.after)) return;
  quietly_sync("[config]", id, ctx.hooks->end_task_tui_if_active);
}

void bridge_push(const Ctx& ctx, int64_t id) {
  quietly_sync("[config]", id, ctx.hooks->bridge_push_task_updated);
}

// The written change handed to the driver of the family the task had and, when it moved,
// of the one it has now (a driver serving both is asked once).
asio::awaitable<void> apply_to_drivers(const Ctx& ctx, int64_t id, const Task& before, const Task& after) {
  std::shared_ptr<driver::AgentDriver> asked;
  for (store::CliKind family : {before.cli_kind, after.cli_kind}) {
    auto d = driver::find_driver(*ctx.app, family);
    if (!d || d == asked) continue;
    asked = d;
    driver::TaskRef task{id, family};
    co_await d->apply_settings_change(*ctx.app, *ctx.st, task, before, after);
  }
}

// The whole sequence for the synchronous setters (no extra step of their own).
dispatch::Reply run_sequence(const Ctx& ctx, int64_t id, bool compared, const WriteStep& write) {
  Settled s = write_under_lock(ctx, id, compared, write);
  after_compare(ctx, id, s);
  bridge_push(ctx, id);
  return task_json(s.after);
}

// Registers a synchronous setter: `read` takes its arguments and answers its write step.
void setter(dispatch::Dispatcher& d, std::string_view name, bool compared,
            std::function<WriteStep(dispatch::Args&, int64_t)> read) {
  d.on_sync(name, [compared, read](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    WriteStep write = read(a, id);
    Ctx ctx = make_ctx(a);
    return [ctx, id, compared, write] { return run_sequence(ctx, id, compared, write); };
  });
}

// ---- the restart step of the ACP families

asio::awaitable<void> restart_acp(const Ctx& ctx, int64_t id) {
  co_await quietly("[config]", id, ctx.hooks->stop_acp_process);
  std::lock_guard lock(ctx.st->acp_pending_permissions.mu);
  ctx.st->acp_pending_permissions.map.erase(id);
}

// Applied unless the session answered otherwise; a failed write counts as not applied.
asio::awaitable<bool> try_set_option(const Ctx& ctx, int64_t id, std::string_view config_id,
                                     std::string_view value) {
  if (!ctx.hooks->acp_set_config_option) co_return true;
  bool applied = false;
  std::string failure;
  try {
    applied = co_await ctx.hooks->acp_set_config_option(id, std::string(config_id), std::string(value));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line("[config]", "task " + std::to_string(id) + ": " + failure);
  co_return applied;
}

// "provider:<id>:<model>" with a non-empty id.
bool is_provider_ref(const std::optional<std::string>& model) {
  return model && provider_lookup::parse_provider_model_ref(*model).first.has_value();
}

std::string normalize_kimi_model_id(const std::string& model) {
  if (model.empty() || model.rfind("provider:", 0) == 0 ||
      model.find('/') != std::string::npos) {
    return model;
  }
  return "kimi-code/" + model;
}

// ---- model provider rows (read-only: what Hermes validation needs)

struct ProviderRow {
  std::string id, kind, name, api_key, responses_base_url, openai_base_url, anthropic_base_url;
  bool enabled = false;
  std::vector<std::string> models;
};

std::vector<std::string> model_names(const std::string& text) {
  std::vector<std::string> out;
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& m : v) {
    if (m.is_string()) out.push_back(m.get<std::string>());
    else if (m.is_object() && m.contains("id") && m["id"].is_string()) out.push_back(m["id"]);
    else if (m.is_object() && m.contains("name") && m["name"].is_string()) out.push_back(m["name"]);
  }
  return out;
}

std::vector<ProviderRow> query_providers(Conn& c, const std::optional<std::string>& id) {
  std::string sql =
      "SELECT id, kind, name, enabled, models, responses_base_url, openai_base_url, "
      "anthropic_base_url FROM model_providers";
  sql += id ? " WHERE id = ?1" : " ORDER BY sort_order ASC, created_at ASC";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.db(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw AppError::io(sqlite3_errmsg(c.db()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  if (id) sqlite3_bind_text(raw, 1, id->data(), static_cast<int>(id->size()), SQLITE_TRANSIENT);
  auto col = [&](int i) {
    auto p = sqlite3_column_text(raw, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  std::vector<ProviderRow> rows;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    ProviderRow r;
    r.id = col(0);
    r.kind = col(1);
    r.name = col(2);
    r.enabled = sqlite3_column_int64(raw, 3) != 0;
    r.models = model_names(col(4));
    r.responses_base_url = col(5);
    r.openai_base_url = col(6);
    r.anthropic_base_url = col(7);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) throw AppError::io(sqlite3_errmsg(c.db()));
  for (auto& r : rows) r.api_key = store::get_provider_api_key(c, r.id);
  return rows;
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + Json(*v).dump() + ")" : "None";
}

// ---- asynchronous setters

void register_update_task_config(dispatch::Dispatcher& d) {
  d.on_async("update_task_config", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto model = enum_arg<store::Model>(a, "model");
    auto effort = enum_arg<store::Effort>(a, "effort");
    auto mode = enum_arg<store::PermissionMode>(a, "permissionMode");
    auto kind = opt_enum_arg<store::CliKind>(a, "cliKind");
    auto provider_id = a.opt_text("providerId");
    auto provider_model = a.opt_text("providerModel");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      // The store's write remembers the new-task default itself.
      Settled s = write_under_lock(
          ctx, id, true,
          [&](Conn& c) {
            return store::update_task_config(c, id, model, effort, mode, kind, provider_id,
                                             provider_model);
          },
          /*remember=*/false);
      after_compare(ctx, id, s);
      co_await apply_to_drivers(ctx, id, *s.before, s.after);
      bridge_push(ctx, id);
      co_return task_json(s.after);
    };
  });
}

void register_kimi(dispatch::Dispatcher& d) {
  d.on_async("get_kimi_config_options", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      if (!ctx.hooks->acp_config_options) co_return Json();
      std::optional<Json> options = co_await ctx.hooks->acp_config_options(id);
      co_return options ? *options : Json();
    };
  });

  d.on_async("update_task_kimi_mode", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto mode = a.opt_text("mode");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      Settled s = write_under_lock(ctx, id, false,
                                   [&](Conn& c) { return store::set_kimi_mode(c, id, mode); });
      if (mode && !co_await try_set_option(ctx, id, "mode", *mode)) co_await restart_acp(ctx, id);
      bridge_push(ctx, id);
      co_return task_json(s.after);
    };
  });

  d.on_async("update_task_kimi_thinking", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto thinking = a.opt_text("thinking");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      Settled s = write_under_lock(
          ctx, id, true, [&](Conn& c) { return store::set_kimi_thinking(c, id, thinking); });
      // A running session never takes a new thinking level: it needs a new process.
      if (s.before->kimi_thinking != thinking) co_await restart_acp(ctx, id);
      after_compare(ctx, id, s);
      bridge_push(ctx, id);
      co_return task_json(s.after);
    };
  });

  d.on_async("update_task_kimi_model", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto model = a.opt_text("model");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      std::optional<std::string> normalized;
      if (model) normalized = normalize_kimi_model_id(*model);
      Settled s = write_under_lock(
          ctx, id, true, [&](Conn& c) { return store::set_kimi_model(c, id, normalized); });
      // A provider's model reaches Kimi Code only through its launch environment.
      if (is_provider_ref(s.before->kimi_model) || is_provider_ref(normalized)) {
        co_await restart_acp(ctx, id);
      } else if (normalized && !co_await try_set_option(ctx, id, "model", *normalized)) {
        co_await restart_acp(ctx, id);
      }
      after_compare(ctx, id, s);
      bridge_push(ctx, id);
      co_return task_json(s.after);
    };
  });
}

void register_pi(dispatch::Dispatcher& d) {
  d.on_async("set_task_pi_config", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto provider = a.opt_text("provider");
    auto model = a.opt_text("model");
    auto thinking = opt_enum_arg<store::PiThinkingLevel>(a, "thinking");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto pi = driver::find_driver(*ctx.app, store::CliKind::kPi);
      Task before, updated;
      {
        auto g = ctx.db().lock();
        before = store::get_task(*g, id);
        if (provider.has_value() != model.has_value()) {
          throw AppError::invalid("Pi 供应商与模型必须同时设置或同时清空");
        }
        Task proposed = before;
        proposed.pi_provider = provider;
        proposed.pi_model = model;
        proposed.pi_thinking = thinking;
        if (pi) pi->check_settings_change(*g, before, proposed);
        updated = store::set_pi_config(*g, id, provider, model, thinking);
        store::remember_task_config(*g, id);
      }
      if (pi) {
        driver::TaskRef task{id, store::CliKind::kPi};
        co_await pi->apply_settings_change(*ctx.app, *ctx.st, task, before, updated);
      }
      bridge_push(ctx, id);
      co_return task_json(updated);
    };
  });
}

// Points Hermes' record of the task's session at the task's provider model; false when
// anything needed is missing or Hermes refuses.
bool switch_hermes_session_model(const Ctx& ctx, Conn& c, int64_t id, const std::string& session_id,
                                 const std::vector<ProviderRow>& providers) {
  Task t;
  try {
    t = store::get_task(c, id);
  } catch (const AppError&) {
    return false;
  }
  if (!t.hermes_provider_id || !t.hermes_provider_model) return false;
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const ProviderRow& p) { return p.id == *t.hermes_provider_id; });
  if (it == providers.end()) return false;
  try {
    if (ctx.hooks->hermes_set_session_model) {
      ctx.hooks->hermes_set_session_model(session_id, it->openai_base_url, *t.hermes_provider_model);
    } else {
      hermes_set_session_model(cli_path::cli_config_home("hermes") / "state.db", session_id,
                               it->openai_base_url, *t.hermes_provider_model);
    }
    return true;
  } catch (const std::exception& e) {
    log_line("[hermes " + std::to_string(id) + "]", e.what());
    return false;
  }
}

void register_hermes(dispatch::Dispatcher& d) {
  d.on_async("set_task_hermes_model", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto model = a.opt_text("model");
    auto provider_id = a.opt_text("providerId");
    auto provider_model = a.opt_text("providerModel");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const std::string tag = "[hermes " + std::to_string(id) + "]";
      log_line(tag, "set_task_hermes_model 入参: model=" + debug_opt(model) +
                        " provider_id=" + debug_opt(provider_id) +
                        " provider_model=" + debug_opt(provider_model));
      Task updated;
      {
        auto g = ctx.db().lock();
        updated = store::set_hermes_model(*g, id, model, provider_id, provider_model);
        log_line(tag, "落库后 hermes_model=" + debug_opt(updated.hermes_model));
        store::remember_task_config(*g, id);
      }
      {
        auto g = ctx.db().lock();
        std::optional<Task> t;
        try {
          t = store::get_task(*g, id);
        } catch (const AppError&) {
        }
        if (t && t->hermes_session_id) {
          bool switched = false;
          try {
            switched = switch_hermes_session_model(ctx, *g, id, *t->hermes_session_id,
                                                   query_providers(*g, std::nullopt));
          } catch (const AppError&) {
          }
          if (!switched) {
            log_line(tag, "会话模型更新失败,回退清会话(下次 send 新会话用 config 模型)");
            try {
              store::clear_hermes_session_id(*g, id);
            } catch (const AppError& e) {
              log_line(tag, e.what());
            }
          }
        }
      }
      co_await restart_acp(ctx, id);
      bridge_push(ctx, id);
      co_return task_json(updated);
    };
  });
}

// set_task_dsh_config: the stored settings, then the change carried to the live dsh
// session by the dsh driver, then paired devices told.
asio::awaitable<nlohmann::json> set_task_dsh_config(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                                    int64_t task_id, std::optional<std::string> preset,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> permission) {
  store::Task before, after;
  {
    auto c = st->db->lock();
    before = store::get_task(*c, task_id);
    after = store::set_dsh_config(*c, task_id, preset, model, permission);
    store::remember_task_config(*c, task_id);
  }
  if (auto d = driver::find_driver(app, store::CliKind::kDsh)) {
    driver::TaskRef task{task_id, store::CliKind::kDsh};
    co_await d->apply_settings_change(app, *st, task, before, after);
  }
  if (auto& push = hooks(app).bridge_push_task_updated) {
    try {
      push(task_id);
    } catch (const std::exception& e) {
      log_line("[dsh " + std::to_string(task_id) + "]", std::string("bridge push failed: ") + e.what());
    }
  }
  co_return nlohmann::json::parse(store::task_to_json(after));
}

void register_dsh(dispatch::Dispatcher& d) {
  d.on_async("set_task_dsh_config", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    auto preset = a.opt_text("preset");
    auto model = a.opt_text("model");
    auto permission = a.opt_text("permission");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, preset, model, permission]() -> asio::awaitable<nlohmann::json> {
      co_return co_await set_task_dsh_config(*app, st, task_id, preset, model, permission);
    };
  });
}

}  // namespace

void register_task_settings(dispatch::Dispatcher& d) {
  register_update_task_config(d);
  register_kimi(d);
  register_pi(d);
  register_hermes(d);
  register_dsh(d);

  // Codex, OpenCode and Qoder: write the family's columns whatever the task's family.
  setter(d, "update_task_codex_model", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto model = a.opt_text("model");
    auto pid = a.opt_text("providerId");
    auto pmodel = a.opt_text("providerModel");
    return [=](Conn& c) { return store::set_codex_model(c, id, model, pid, pmodel); };
  });
  setter(d, "update_task_codex_config", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto effort = enum_arg<store::CodexEffort>(a, "effort");
    auto approval = enum_arg<store::CodexApproval>(a, "approval");
    return [=](Conn& c) { return store::set_codex_config(c, id, effort, approval); };
  });
  setter(d, "update_task_opencode_model", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto model = a.opt_text("model");
    auto pid = a.opt_text("providerId");
    auto pmodel = a.opt_text("providerModel");
    return [=](Conn& c) { return store::set_opencode_model(c, id, model, pid, pmodel); };
  });
  setter(d, "update_task_opencode_effort", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto effort = enum_arg<store::OpencodeEffort>(a, "effort");
    return [=](Conn& c) { return store::set_opencode_effort(c, id, effort); };
  });
  setter(d, "update_task_opencode_permission", false,
         [](dispatch::Args& a, int64_t id) -> WriteStep {
           auto permission = a.opt_text("permission");
           return [=](Conn& c) { return store::update_opencode_permission(c, id, permission); };
         });
  setter(d, "set_task_qoder_model", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto model = a.opt_text("model");
    return [=](Conn& c) { return store::set_qoder_model(c, id, model); };
  });
  setter(d, "set_task_qoder_effort", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto effort = enum_arg<store::QoderEffort>(a, "effort");
    return [=](Conn& c) { return store::set_qoder_effort(c, id, effort); };
  });
  setter(d, "set_task_qoder_permission", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto mode = enum_arg<store::PermissionMode>(a, "permission");
    return [=](Conn& c) { return store::set_qoder_permission(c, id, mode); };
  });
  setter(d, "set_task_qoder_context_window", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
    auto window = opt_u64_arg(a, "contextWindow");
    return [=](Conn& c) { return store::set_qoder_context_window(c, id, window); };
  });
}

}  // namespace tw::config_cmds
