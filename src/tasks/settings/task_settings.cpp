// Per-task setting commands: one frame (the task-setting sequence) shared by the model,
// family and per-family setters; each family's driver carries a written change to its
// live process or session itself.
#include "drivers/driver/driver.h"
#include "store/task_family_config.h"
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
  if (!s.before || !task_config_changed(*ctx.app, *s.before, s.after)) return;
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

// ---- the live session of a task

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

// A family's live setting: the old row and the write under one hold of the store lock,
// then the change handed to the family's driver.
asio::awaitable<dispatch::Reply> run_live(Ctx ctx, int64_t id, driver::LiveSetting setting) {
  Settled s;
  {
    auto g = ctx.db().lock();
    s.before = store::get_task(*g, id);
    s.after = setting.write(*g, *s.before);
    store::remember_task_config(*g, id);
  }
  co_await to_live_session(ctx, id, setting.family, setting.given.empty() ? nullptr : setting.given.c_str(), s);
  if (setting.compare_launch) after_compare(ctx, id, s);
  bridge_push(ctx, id);
  co_return task_json(s.after);
}

}  // namespace

void register_task_settings(dispatch::Dispatcher& d) { register_update_task_config(d); }

driver::SettingSteps setting_steps() {
  driver::SettingSteps steps;
  steps.setter = setter;
  steps.live = [](dispatch::Args& a) -> driver::SettingSteps::LiveRunner {
    Ctx ctx = make_ctx(a);
    return [ctx](int64_t id, const driver::LiveSetting& setting) { return run_live(ctx, id, setting); };
  };
  steps.push_task_updated = [](dispatch::App& app, int64_t id) {
    if (auto& push = hooks(app).bridge_push_task_updated) push(id);
  };
  return steps;
}

void register_family_setting_commands(dispatch::Dispatcher& d,
                                      const std::vector<std::shared_ptr<const driver::FamilySettings>>& families) {
  driver::SettingSteps steps = setting_steps();
  for (const auto& family : families) family->register_commands(d, steps);
}

}  // namespace tw::config_cmds
