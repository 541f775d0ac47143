// The eight plugin and marketplace commands: argument reading, the family's refusals,
// the workspace folder and then the executable looked up on the command's side, the
// family's operation on the blocking pool, and the generation count after a change.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/plugins/family.h"
#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "git/snapshot.h"
#include "platform/orphan_guard.h"
#include "store/enums.h"

namespace tw::plugins {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::atomic<uint64_t>& plugin_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

namespace {

constexpr std::string_view kUpgradeRefusal = "仅 Codex 支持市场升级";

// One curated download at a time in the whole process.
std::atomic<bool> g_own_download_busy{false};

using agent_config::cli_arg;

const PluginFamily& family_of(const PluginFamilies& families, store::CliKind kind) {
  auto it = families.find(kind);
  if (it == families.end()) throw AppError::invalid("插件设置不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

struct Request {
  dispatch::App* app = nullptr;
  std::shared_ptr<state::AppState> st;
  std::optional<int64_t> workspace_id;
  std::string id;
  std::string scope;
  std::string value;  // source or name
  bool enabled = true;
  store::CliKind cli{};
};

// The family and the program's state, read after the command's own arguments so that
// argument errors come in the order of the command's arguments.
void with_family(dispatch::Args& a, Request& r) {
  r.cli = cli_arg(a);
  r.st = a.state_ptr<state::AppState>("app");
  r.app = &a.app();
}

// The family of a marketplace command, refused where the family has no marketplaces.
const PluginFamily& market_family(const PluginFamilies& families, store::CliKind kind) {
  const PluginFamily& f = family_of(families, kind);
  if (f.marketplace_refusal) throw AppError::invalid(*f.marketplace_refusal);
  return f;
}

// Folder first, then the executable; either failure ends the command before anything runs.
PluginCall call_for(const PluginFamily& f, const Request& r, bool workspace, bool exe) {
  PluginCall c;
  if (workspace && f.uses_workspace && r.workspace_id) {
    if (auto path = git::git_workspace_path(*r.st->db, r.workspace_id)) c.folder = fs::path(*path);
  }
  if (exe) c.exe = f.resolve_exe(*r.app);
  c.guard = r.app->try_state<platform::OrphanGuard>();
  return c;
}

asio::awaitable<dispatch::Reply> changed(dispatch::App& app, std::function<void()> job) {
  co_await dispatch::on_blocking(app, job);
  plugin_generation().fetch_add(1);
  co_return dispatch::Reply::json_text("null");
}

}  // namespace

void register_plugin_commands(dispatch::Dispatcher& d, std::shared_ptr<const PluginFamilies> families) {
  d.on_async("list_plugins", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    with_family(a, r);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const PluginFamily& f = family_of(*families, r.cli);
      PluginCall c = call_for(f, r, true, true);
      auto job = [&f, c] { return f.list_plugins(c).dump(); };
      std::string out = co_await dispatch::on_blocking(*r.app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("list_marketplaces", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    with_family(a, r);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const PluginFamily& f = market_family(*families, r.cli);
      PluginCall c = call_for(f, r, false, true);
      auto job = [&f, c] { return f.list_marketplaces(c).dump(); };
      std::string out = co_await dispatch::on_blocking(*r.app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  // install and uninstall share their shape.
  auto define = [&d, families](std::string_view command, PluginFn PluginFamily::*op) {
    d.on_async(command, [=](dispatch::Args& a) -> dispatch::AsyncBody {
      Request r;
      r.id = a.text("pluginId");
      r.scope = a.text("scope");
      r.workspace_id = a.opt_integer("workspaceId");
      with_family(a, r);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        const PluginFamily& f = family_of(*families, r.cli);
        PluginCall c = call_for(f, r, true, true);
        std::function<void()> job = [&f, op, c, r] { (f.*op)(c, r.id, r.scope); };
        co_return co_await changed(*r.app, std::move(job));
      };
    });
  };
  define("install_plugin", &PluginFamily::install);
  define("uninstall_plugin", &PluginFamily::uninstall);

  d.on_async("set_plugin_enabled", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.id = a.text("pluginId");
    r.enabled = a.flag("enabled");
    r.scope = a.text("scope");
    r.workspace_id = a.opt_integer("workspaceId");
    with_family(a, r);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const PluginFamily& f = family_of(*families, r.cli);
      PluginCall c = call_for(f, r, f.toggle_runs_cli, f.toggle_runs_cli);
      std::function<void()> job = [&f, c, r] { f.set_enabled(c, r.id, r.scope, r.enabled); };
      co_return co_await changed(*r.app, std::move(job));
    };
  });

  d.on_async("add_marketplace", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.value = a.text("source");
    with_family(a, r);
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const PluginFamily& f = market_family(*families, r.cli);
      if (f.is_own_download && f.is_own_download(r.value)) {
        bool idle = false;
        if (!g_own_download_busy.compare_exchange_strong(idle, true)) throw AppError::invalid("默认市场下载进行中");
        // Cleared however the download ends, the command dropped included.
        struct Clear {
          ~Clear() { g_own_download_busy.store(false); }
        } clear;
        std::function<void()> job = f.prepare_own_download(*r.app);
        co_return co_await changed(*r.app, std::move(job));
      }
      // A marketplace added through the CLI changes no plugin a running process holds.
      PluginCall c = call_for(f, r, false, true);
      auto job = [&f, c, r] {
        f.add_marketplace(c, r.value);
        return true;
      };
      co_await dispatch::on_blocking(*r.app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });

  auto define_market = [&d, families](std::string_view command, ValueFn PluginFamily::*op, bool upgrade) {
    d.on_async(command, [=](dispatch::Args& a) -> dispatch::AsyncBody {
      Request r;
      r.value = a.text("name");
      with_family(a, r);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        const PluginFamily& f = market_family(*families, r.cli);
        if (upgrade && !f.upgrade_marketplace) throw AppError::invalid(std::string(kUpgradeRefusal));
        PluginCall c = call_for(f, r, false, true);
        std::function<void()> job = [&f, op, c, r] { (f.*op)(c, r.value); };
        co_return co_await changed(*r.app, std::move(job));
      };
    });
  };
  define_market("remove_marketplace", &PluginFamily::remove_marketplace, false);
  define_market("upgrade_marketplace", &PluginFamily::upgrade_marketplace, true);
}

PluginRun plugin_cli_run(const PluginCall& c, std::vector<std::string> args, bool in_folder, bool listing) {
  PluginRun run;
  run.program = c.exe;
  run.args = std::move(args);
  if (in_folder) run.cwd = c.folder;
  run.timeout = listing ? std::chrono::milliseconds(kPluginListTimeout) : std::chrono::milliseconds(kPluginChangeTimeout);
  run.guard = c.guard;
  return run;
}

}  // namespace tw::plugins
