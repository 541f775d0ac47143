// list_commands and refresh_commands: argument reading, the workspace lookup, and the
// palette service's answer as JSON text.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/runtime.h"
#include "dispatch/state.h"
#include "git/snapshot.h"

namespace tw::palette {

namespace {

namespace asio = boost::asio;

store::CliKind cli_arg(dispatch::Args& a) {
  Json v = a.value("cli");
  auto fail = [&](const std::string& why) {
    return dispatch::ArgError("invalid args `cli` for command `" + std::string(a.command()) + "`: " + why);
  };
  if (!v.is_string()) throw fail("invalid type: " + dispatch::describe_json(v) + ", expected a string");
  auto kind = store::enum_from_wire<store::CliKind>(v.get<std::string>());
  if (!kind) {
    try {
      (void)store::enum_from_str<store::CliKind>(v.get<std::string>());
    } catch (const std::exception& e) {
      throw fail(e.what());
    }
    throw fail("unknown variant");
  }
  return *kind;
}

dispatch::AsyncReader reader(bool refresh) {
  return [refresh](dispatch::Args& a) -> dispatch::AsyncBody {
    auto workspace_id = a.opt_integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    store::CliKind cli = cli_arg(a);
    auto task_id = a.opt_integer("taskId");
    auto st = a.state_ptr<state::AppState>("app");
    auto palette = a.state_ptr<PaletteState>("paletteState");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      PaletteRequest r;
      r.workspace_folder = git::git_workspace_path(*st->db, workspace_id);
      r.worktree_path = worktree;
      r.cli = cli;
      r.task_id = task_id;
      r.refresh = refresh;
      auto entries = co_await palette_commands(*palette, std::move(r), app->blocking().get_executor());
      co_return dispatch::Reply::json_text(palette_entries_json_text(entries));
    };
  };
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("list_commands", reader(false));
  d.on_async("refresh_commands", reader(true));
}

}  // namespace tw::palette
