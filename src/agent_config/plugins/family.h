// The plugin commands' view of one agent family: how it lists and changes plugins and
// marketplaces. Each family's operations are built where its formats live and put in the
// map by the app; the commands only read the arguments, refuse, look up the executable
// and the workspace folder, and run the operation on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/plugins/runner.h"
#include "store/enums.h"

namespace tw::dispatch {
class App;
class Dispatcher;
}  // namespace tw::dispatch
namespace tw::platform {
class OrphanGuard;
}

namespace tw::plugins {

// What an operation is given, resolved on the command's side before it runs.
struct PluginCall {
  std::filesystem::path exe;                  // empty when the operation runs no CLI
  std::optional<std::filesystem::path> folder;  // the workspace folder, for families that use one
  std::shared_ptr<platform::OrphanGuard> guard;
};

using ListFn = std::function<nlohmann::ordered_json(const PluginCall&)>;
using PluginFn = std::function<void(const PluginCall&, const std::string& id, const std::string& scope)>;
using ToggleFn = std::function<void(const PluginCall&, const std::string& id, const std::string& scope, bool enabled)>;
using ValueFn = std::function<void(const PluginCall&, const std::string& value)>;

struct PluginFamily {
  // The executable of the family's CLI: the configured path of that family, else the
  // usual lookup. Throws the lookup's error (CliNotFound).
  std::function<std::filesystem::path(dispatch::App&)> resolve_exe;
  // List, install, uninstall and switch run in the workspace folder.
  bool uses_workspace = false;
  // The switch edits a file instead of running the CLI (no executable is looked up).
  bool toggle_runs_cli = true;
  // Every marketplace command is refused with this (Invalid).
  std::optional<std::string> marketplace_refusal;
  ListFn list_plugins;
  ListFn list_marketplaces;
  PluginFn install;
  PluginFn uninstall;
  ToggleFn set_enabled;
  ValueFn add_marketplace;
  ValueFn remove_marketplace;
  ValueFn upgrade_marketplace;  // empty: refused with "仅 Codex 支持市场升级"
  // A marketplace source the family fetches itself rather than through its CLI; at most
  // one such download runs at a time.
  std::function<bool(std::string_view source)> is_own_download;
  // On the command's side: the download's lookups (a failure is the answer); gives the
  // blocking work.
  std::function<std::function<void()>(dispatch::App&)> prepare_own_download;
};

using PluginFamilies = std::map<store::CliKind, PluginFamily>;

// A run of the family's CLI for an operation: its executable, guard and time-out (the
// listing's or the change's), in the workspace folder with `in_folder`.
PluginRun plugin_cli_run(const PluginCall& c, std::vector<std::string> args, bool in_folder, bool listing);

// The process-wide count of plugin and marketplace changes; a Claude Code or Qoder
// process started at another count is not reused.
std::atomic<uint64_t>& plugin_generation();

void register_plugin_commands(dispatch::Dispatcher& d, std::shared_ptr<const PluginFamilies> families);

}  // namespace tw::plugins
