// The dependency commands: the catalogue and the two settings pairs answer inside the
// dispatcher (one short store operation each); the status commands read the settings, then
// detect on the blocking pool.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "dispatch/blocking.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

template <class Read>
auto read_record(dispatch::Args& a, std::string_view key, Read read) {
  Json v = a.value(key);
  try {
    return read(v.dump());
  } catch (const json::Error& e) {
    throw dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                             "`: " + e.message());
  }
}

DependencySettingsSnapshot snapshot_of(state::AppState& st) {
  auto c = st.db->lock();
  return load_dependency_settings(*c, st.data_dir);
}

// After any install or update, when the CLI is then found: what its family writes again.
void redeploy(std::string_view id, const fs::path& data_dir) {
  std::optional<cli_path::CliDependency> cli = cli_dependency(id);
  if (!cli || !cli->redeploy) return;
  try {
    cli_path::resolve_cli_binary(id, std::nullopt);
  } catch (const std::exception&) {
    return;  // nothing to write for
  }
  cli->redeploy(data_dir);
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  auto locks = std::make_shared<OperationLocks>();
  d.on_async("dep_install", [locks](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app, id, locks]() -> asio::awaitable<dispatch::Reply> {
      std::shared_ptr<OperationLocks::Held> held = OperationLocks::acquire(locks, id);
      DependencyProxy proxy;
      InstallSource source;
      {
        auto c = st->db->lock();
        proxy = get_dep_proxy(*c, id);
        source = get_dep_install_source(*c, id);
      }
      std::optional<cli_path::CliDependency> cli = cli_dependency(id);
      if (cli &&
          cli->source_choice == cli_path::CliDependency::SourceChoice::kOfferedReleaseOnWindows) {
        source = effective_install_source(os_name(), source);
      }
      std::optional<ProxyEnv> env = resolve_dependency_proxy(proxy, detect_system_proxy());
      Deployment dep = deployment();
      std::optional<std::string> prefix;
      if (source.mode == InstallSourceMode::kGithubMirror) {
        prefix = normalize_mirror_prefix(source.mirror_prefix).value_or(dep.mirror_prefix);
      }
      InstallerKind kind = installer_kind(id, source);
      fs::path deps_folder = deps_dir(st->data_dir);
      EventSink* events = &app->events();
      std::optional<cli_path::CliRelease> release = cli ? cli->release : std::nullopt;
      auto job = [events, id, env, prefix, dep, kind, deps_folder, held, release] {
        if (kind == InstallerKind::kRelease) {
          install_from_release(*events, id, ReleaseContext{env, prefix, dep}, *release);
        } else {
          install_with_script(*events, id, env, deps_folder, prefix, dep);
        }
      };
      co_await dispatch::on_blocking(*app, job);
      held.reset();
      redeploy(id, st->data_dir);
      co_return dispatch::Reply(nullptr);
    };
  });
  // Listings run managers that may take their time: on the blocking pool, bounded.
  for (const char* name : {"dep_versions_installed", "dep_versions_remote"}) {
    const bool remote = std::string_view(name) == "dep_versions_remote";
    d.on_async(name, [remote](dispatch::Args& a) -> dispatch::AsyncBody {
      std::string id = a.text("id");
      dispatch::App* app = &a.app();
      return [app, id, remote]() -> asio::awaitable<dispatch::Reply> {
        auto job = [id, remote] { return remote ? list_remote_versions(id) : list_installed_versions(id); };
        std::vector<RuntimeVersion> list = co_await dispatch::on_blocking(*app, job);
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& v : list) out.push_back(to_json(v));
        co_return dispatch::Reply(out);
      };
    });
  }
  struct VersionOp {
    const char* name;
    const char* action;
    int set_default;  // -1: from the `setDefault` argument
  };
  for (VersionOp op : {VersionOp{"dep_version_install", "install", -1}, VersionOp{"dep_version_uninstall", "uninstall", 0},
                       VersionOp{"dep_version_set_default", "install", 1}}) {
    d.on_async(op.name, [op](dispatch::Args& a) -> dispatch::AsyncBody {
      std::string id = a.text("id");
      std::string version = a.text("version");
      bool set_default = op.set_default < 0 ? a.flag("setDefault") : op.set_default == 1;
      auto st = a.state_ptr<state::AppState>("app");
      dispatch::App* app = &a.app();
      return [st, app, id, version, set_default, op]() -> asio::awaitable<dispatch::Reply> {
        DependencyProxy proxy = get_dep_proxy(*st->db->lock(), id);
        std::optional<ProxyEnv> env = resolve_dependency_proxy(proxy, detect_system_proxy());
        EventSink* events = &app->events();
        std::string action = op.action;
        auto job = [events, id, action, version, set_default, env] {
          version_manager_run(*events, id, action, version, set_default, env);
        };
        co_await dispatch::on_blocking(*app, job);
        co_return dispatch::Reply(nullptr);
      };
    });
  }
  d.on_async("dep_pnpm_inspect", [](dispatch::Args&) -> dispatch::AsyncBody {
    return []() -> asio::awaitable<dispatch::Reply> { co_return dispatch::Reply(pnpm_inspection_json(find_pnpm_installs())); };
  });
  d.on_async("dep_pnpm_cleanup", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> {
      auto job = [] { return pnpm_cleanup(); };
      PnpmCleanupResult r = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply(to_json(r));
    };
  });
  d.on_async("dep_update", [locks](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app, id, locks]() -> asio::awaitable<dispatch::Reply> {
      std::shared_ptr<OperationLocks::Held> held = OperationLocks::acquire(locks, id);
      DependencyProxy proxy = get_dep_proxy(*st->db->lock(), id);
      std::optional<ProxyEnv> env = resolve_dependency_proxy(proxy, detect_system_proxy());
      EventSink* events = &app->events();
      auto job = [events, id, env, held] { dep_update_cli(*events, id, env); };
      co_await dispatch::on_blocking(*app, job);
      held.reset();
      redeploy(id, st->data_dir);
      co_return dispatch::Reply(nullptr);
    };
  });
  d.on_sync("dep_catalog", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st]() -> dispatch::Reply {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& row : dep_catalog_rows()) list.push_back(to_json(catalog_entry_for(row, os_name(), snapshot)));
      return list;
    };
  });
  d.on_sync("dep_proxy_get", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id]() -> dispatch::Reply { return to_json(get_dep_proxy(*st->db->lock(), id)); };
  });
  d.on_sync("dep_proxy_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    DependencyProxy proxy = read_record(a, "proxy", read_dependency_proxy);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id, proxy]() -> dispatch::Reply {
      set_dep_proxy(*st->db->lock(), id, proxy);
      return nullptr;
    };
  });
  d.on_sync("dep_install_source_get", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id]() -> dispatch::Reply { return to_json(get_dep_install_source(*st->db->lock(), id)); };
  });
  d.on_sync("dep_install_source_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    InstallSource source = read_record(a, "source", read_install_source);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id, source]() -> dispatch::Reply {
      set_dep_install_source(*st->db->lock(), id, source);
      return nullptr;
    };
  });
  d.on_async("dep_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app]() -> asio::awaitable<dispatch::Reply> {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      auto job = [snapshot = std::move(snapshot)] { return dep_detect_all(snapshot); };
      std::vector<DependencyStatus> rows = co_await dispatch::on_blocking(*app, job);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& r : rows) list.push_back(to_json(r));
      co_return dispatch::Reply(list);
    };
  });
  d.on_async("dep_recheck", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app, id]() -> asio::awaitable<dispatch::Reply> {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      auto job = [id, snapshot = std::move(snapshot)] { return dep_detect_one(id, snapshot); };
      DependencyStatus row = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply(to_json(row));
    };
  });
}

}  // namespace tw::deps
