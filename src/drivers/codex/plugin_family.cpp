// Codex's side of the plugin commands.
#include "drivers/codex/plugin_family.h"

#include "agent_config/plugins/plugins.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "dispatch/command_table.h"
#include "dispatch/state.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "platform/orphan_guard.h"

namespace tw::codex {

namespace fs = std::filesystem;
using plugins::PluginCall;

namespace {

void strip_prefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

plugins::PluginRun run_of(const PluginCall& c, std::vector<std::string> args, bool listing) {
  plugins::PluginRun run;
  run.program = c.exe;
  run.args = std::move(args);
  run.timeout = listing ? std::chrono::milliseconds(plugins::kPluginListTimeout)
                        : std::chrono::milliseconds(plugins::kPluginChangeTimeout);
  run.guard = c.guard;
  return run;
}

config_files::TomlDocument read_config(const fs::path& home) {
  return config_files::read_toml_document(home / "config.toml");
}

}  // namespace

bool is_curated_codex_source(std::string_view source) {
  std::string s(helpers::trim_unicode(source));
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (s.starts_with("https://")) s.erase(0, 8);
  else strip_prefix(s, "http://");
  strip_prefix(s, "git@github.com:");
  strip_prefix(s, "github.com/");
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s == "openai/plugins";
}

std::optional<agent_io::ProxyEnv> resolve_dependency_proxy(const plugins::DependencyProxy& setting,
                                                           const std::optional<agent_io::ProxyEnv>& detected) {
  using Mode = plugins::DependencyProxy::Mode;
  if (setting.mode == Mode::kDirect) return std::nullopt;
  if (setting.mode == Mode::kCustom && setting.url && !helpers::trim_unicode(*setting.url).empty()) {
    agent_io::ProxyEnv p;
    p.url = std::string(helpers::trim_unicode(*setting.url));
    if (detected) p.extra_no_proxy = detected->extra_no_proxy;
    return p;
  }
  // A proxy that was not found is no proxy, not the direct connection none stands for.
  return detected.value_or(agent_io::ProxyEnv{});
}

plugins::PluginFamily codex_plugin_family() {
  plugins::PluginFamily f;
  f.toggle_runs_cli = false;
  f.list_plugins = [](const PluginCall& c) {
    std::string text = plugins::run_plugin_cli(run_of(c, {"plugin", "list"}, true));
    fs::path home = codex::codex_home_dir();
    CodexPluginLists lists = list_codex_plugins(text, read_config(home), home);
    nlohmann::ordered_json out;
    out["installed"] = nlohmann::ordered_json::array();
    for (const auto& e : lists.installed) out["installed"].push_back(plugin_entry_to_json(e));
    out["available"] = nlohmann::ordered_json::array();
    for (const auto& a : lists.available) out["available"].push_back(available_plugin_to_json(a));
    return out;
  };
  f.list_marketplaces = [](const PluginCall& c) {
    std::string text = plugins::run_plugin_cli(run_of(c, {"plugin", "list"}, true));
    fs::path home = codex::codex_home_dir();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : list_codex_marketplaces(text, read_config(home))) out.push_back(marketplace_entry_to_json(m));
    return out;
  };
  f.install = [](const PluginCall& c, const std::string& id, const std::string&) {
    plugins::run_plugin_cli(run_of(c, codex_plugin_install_args(id), false));
  };
  f.uninstall = [](const PluginCall& c, const std::string& id, const std::string&) {
    plugins::run_plugin_cli(
        run_of(c, {"plugin", "remove", plugins::positional_arg(id, "非法的 Codex 插件 id:")}, false));
  };
  f.set_enabled = [](const PluginCall&, const std::string& id, const std::string&, bool enabled) {
    set_codex_plugin_enabled_in_home(codex::codex_home_dir(), id, enabled);
  };
  f.add_marketplace = [](const PluginCall& c, const std::string& source) {
    plugins::run_plugin_cli(run_of(c, codex_marketplace_add_args(source), false));
  };
  f.remove_marketplace = [](const PluginCall& c, const std::string& name) {
    plugins::run_plugin_cli(run_of(c, codex_marketplace_remove_args(name), false));
  };
  f.upgrade_marketplace = [](const PluginCall& c, const std::string& name) {
    plugins::run_plugin_cli(run_of(c, codex_marketplace_upgrade_args(name), false));
  };
  f.is_own_download = [](std::string_view source) { return is_curated_codex_source(source); };
  f.prepare_own_download = [](dispatch::App& app) -> std::function<void()> {
    auto git = cli_path::find_on_path("git");
    if (!git) throw AppError::invalid("需先安装 Git 后再下载默认插件市场");
    auto st = app.try_state<state::AppState>();
    if (!st || !st->db) throw AppError::internal("store unavailable");
    plugins::InstallSource source;
    plugins::DependencyProxy proxy_setting;
    {
      auto conn = st->db->lock();
      source = plugins::read_dep_install_source(*conn, "codex");
      proxy_setting = plugins::read_dep_proxy(*conn, "codex");
    }
    CuratedSyncOptions o;
    o.git = *git;
    if (source.mode == plugins::InstallSource::Mode::kGithubMirror) {
      o.mirror_prefix = plugins::default_mirror_prefix(plugins::normalize_mirror_prefix(source.mirror_prefix));
    }
    o.proxy = resolve_dependency_proxy(proxy_setting, send::global_proxy_for_send(app));
    o.codex_home = codex::codex_home_dir();
    o.guard = app.try_state<platform::OrphanGuard>();
    return [o] { sync_curated_codex_plugins(o); };
  };
  return f;
}

}  // namespace tw::codex
