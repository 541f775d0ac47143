// Per-task setting commands: one frame (the task-setting sequence) shared by the model,
// family and per-family setters; each family's driver carries a written change to its
// live process or session itself.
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

// ---- the live session of a Kimi Code or Hermes task

// The written setting handed to the family's driver, which carries it to the task's live
// session; `given` names the setting of a command that is carried each time it is given
// (null: only a change counts). Nothing without a driver.
asio::awaitable<void> to_live_session(const Ctx& ctx, int64_t id, store::CliKind family, const char* given,
                                      const Settled& s) {
  auto d = driver::find_driver(*ctx.app, family);
  if (!d) co_return;
  driver::TaskRef task{id, family};
  if (given) {
    std::string setting = given;
    co_await d->apply_setting_given(*ctx.app, *ctx.st, task, setting, *s.before, s.after);
  } else {
    co_await d->apply_settings_change(*ctx.app, *ctx.st, task, *s.before, s.after);
  }
}

std::string normalize_kimi_model_id(const std::string& model) {
  if (model.empty() || model.rfind("provider:", 0) == 0 ||
      model.find('/') != std::string::npos) {
    return model;
  }
  return "kimi-code/" + model;
}

// ---- model provider rows (read-only: what Hermes validation needs)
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
      auto d = driver::find_driver(*ctx.app, store::CliKind::kKimi);
      if (!d) co_return Json();
      driver::TaskRef task{id, store::CliKind::kKimi};
      std::optional<Json> options = co_await d->live_config_options(*ctx.app, task);
      co_return options ? *options : Json();
    };
  });

  d.on_async("update_task_kimi_mode", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    auto mode = a.opt_text("mode");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      // The old row too: the driver is handed both, and sends a mode given again.
      Settled s = write_under_lock(ctx, id, true,
                                   [&](Conn& c) { return store::set_kimi_mode(c, id, mode); });
      co_await to_live_session(ctx, id, store::CliKind::kKimi, "kimi_mode", s);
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
      co_await to_live_session(ctx, id, store::CliKind::kKimi, nullptr, s);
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
      co_await to_live_session(ctx, id, store::CliKind::kKimi, "kimi_model", s);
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
      Settled s;
      {
        auto g = ctx.db().lock();
        s.before = store::get_task(*g, id);
        s.after = store::set_hermes_model(*g, id, model, provider_id, provider_model);
        log_line(tag, "落库后 hermes_model=" + debug_opt(s.after.hermes_model));
        store::remember_task_config(*g, id);
      }
      co_await to_live_session(ctx, id, store::CliKind::kHermes, "hermes_model", s);
      bridge_push(ctx, id);
      co_return task_json(s.after);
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
