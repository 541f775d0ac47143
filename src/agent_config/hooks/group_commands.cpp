// list_hook_groups, create_hook_group, update_hook_group and delete_hook_group: argument
// reading, the workspace root, and the family's editor run on the blocking pool. The
// editors of families whose rooms this one cannot depend on arrive as slots.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/hooks/hooks.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "git/snapshot.h"

namespace tw::hooks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using agent_config::cli_arg;

HookScope scope_arg(dispatch::Args& a) {
  const std::string name = a.text("scope");
  try {
    return hook_scope_from_name(name);
  } catch (const AppError& e) {
    throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: " + e.text());
  }
}

// The family's editor, or the refusal every hook command gives a family without one.
const HookFamilyEditor& editor_of(const HookEditors& editors, store::CliKind kind) {
  auto it = editors.find(kind);
  if (it == editors.end()) throw AppError::invalid("钩子设置本期不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

struct Request {
  std::shared_ptr<state::AppState> st;
  std::optional<int64_t> workspace_id;
  store::CliKind cli{};
};

// A coroutine of its own for the blocking pool: everything it uses lives in its frame.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_job(F f) {
  co_return f();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(dispatch::App& app, F f) {
  try {
    co_return co_await asio::co_spawn(app.blocking(), run_job(std::move(f)), asio::use_awaitable);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

}  // namespace

void register_hook_group_commands(dispatch::Dispatcher& d, std::shared_ptr<const HookEditors> editors) {
  auto prepare = [](dispatch::Args& a) {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    r.cli = cli_arg(a);
    r.st = a.state_ptr<state::AppState>("app");
    return r;
  };
  // A workspace id that names no workspace gives no root: the project scopes then refuse.
  auto root_of = [](const Request& r) { return git::git_workspace_path(*r.st->db, r.workspace_id); };

  d.on_async("list_hook_groups", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r = prepare(a);
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const HookFamilyEditor& e = editor_of(*editors, r.cli);
      auto root = root_of(r);
      // Named before the await: g++ 12 can destroy a temporary argument of an awaited
      // coroutine twice.
      auto job = [&e, root] { return e.list(root); };
      auto groups = co_await on_blocking(*app, std::move(job));
      OrderedJson out = OrderedJson::array();
      for (const auto& g : groups) out.push_back(hook_group_to_json(g));
      co_return dispatch::Reply::json_text(out.dump());
    };
  });
  d.on_async("create_hook_group", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r = prepare(a);
    HookScope scope = scope_arg(a);
    HookGroupInput group = hook_group_input_from_json(a.value("group"));
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const HookFamilyEditor& e = editor_of(*editors, r.cli);
      auto root = root_of(r);
      auto job = [&e, scope, root, group] { return e.create(scope, root, group); };
      HookGroup made = co_await on_blocking(*app, std::move(job));
      if (e.changed) e.changed(*app);
      co_return dispatch::Reply::json_text(hook_group_to_json(made).dump());
    };
  });
  d.on_async("update_hook_group", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r = prepare(a);
    HookScope scope = scope_arg(a);
    std::string id = a.text("id");
    HookGroupInput group = hook_group_input_from_json(a.value("group"));
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const HookFamilyEditor& e = editor_of(*editors, r.cli);
      auto root = root_of(r);
      auto job = [&e, scope, root, id, group] { return e.update(scope, root, id, group); };
      HookGroup made = co_await on_blocking(*app, std::move(job));
      if (e.changed) e.changed(*app);
      co_return dispatch::Reply::json_text(hook_group_to_json(made).dump());
    };
  });
  d.on_async("delete_hook_group", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r = prepare(a);
    HookScope scope = scope_arg(a);
    std::string id = a.text("id");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const HookFamilyEditor& e = editor_of(*editors, r.cli);
      auto root = root_of(r);
      auto job = [&e, scope, root, id] {
        e.remove(scope, root, id);
        return true;
      };
      co_await on_blocking(*app, std::move(job));
      if (e.changed) e.changed(*app);
      co_return dispatch::Reply::json_text("null");
    };
  });
}

}  // namespace tw::hooks
