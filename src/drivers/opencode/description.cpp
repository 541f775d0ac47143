#include "drivers/opencode/description.h"

#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/opencode/agent.h"
#include "drivers/opencode/agent_family.h"
#include "drivers/opencode/cli.h"
#include "drivers/opencode/mcp.h"
#include "drivers/opencode/memory_family.h"
#include "drivers/opencode/opencode.h"
#include "drivers/opencode/palette_family.h"
#include "drivers/opencode/server.h"
#include "drivers/opencode/session_access.h"
#include "drivers/opencode/task_settings.h"
#include "platform/bootstrap.h"
#include "platform/folders.h"
#include "platform/secrets.h"
#include "store/connection.h"
#include "store/settings.h"

namespace tw::opencode {

namespace {

namespace fs = std::filesystem;

fs::path config_home() {
  return opencode_config_dir(bootstrap::resolve_data_dir());
}

// The import dialog lists the sessions of the workspace folder's server.
void lend_session_listing(dispatch::App& app, const driver::FamilyServices& services) {
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) return;
  std::weak_ptr<OpencodePool> weak_pool = driver->services().pool;
  dispatch::App* a = &app;
  auto import_hooks = std::make_shared<SessionListHooks>();
  import_hooks->opencode_base_url = [weak_pool, a, send_proxy = services.send_proxy](
                                        std::string folder) -> boost::asio::awaitable<std::string> {
    auto pool = weak_pool.lock();
    if (!pool) throw AppError::internal("OpenCode 驱动未启动");
    if (auto running = pool->running_server(folder)) co_return running->base_url;
    std::vector<store::EnvVar> env;
    {
      auto st = a->try_state<state::AppState>();
      if (st) env = store::get_env_vars(*st->db->lock());
    }
    std::optional<agent_io::ProxyEnv> proxy = send_proxy ? send_proxy(*a) : std::nullopt;
    auto endpoint = co_await pool->ensure_opencode_server(folder, env, proxy, ServerUse::kRead);
    co_return endpoint.base_url;
  };
  import_hooks->opencode_done_reading = [weak_pool](const std::string& folder) {
    if (auto pool = weak_pool.lock()) pool->done_reading(folder);
  };
  import_hooks->opencode_authorization = [weak_pool](const std::string& base) -> std::string {
    auto pool = weak_pool.lock();
    auto password = pool ? pool->password_for(base) : std::nullopt;
    if (!password) return {};
    return "Basic " + platform::base64_encode("opencode:" + *password);
  };
  app.manage(import_hooks);
}

skills::SkillFamily skill_family() {
  skills::SkillFamily opencode;
  opencode.list = [](const skills::Root& root) {
    auto home = platform::home_dir();
    if (!home) throw AppError::internal("home_dir unavailable");
    std::vector<skills::SkillEntry> out;
    for (auto& s : collect_opencode_skills(config_home(), *home, root)) {
      out.push_back(
          {s.id, s.name, s.description, s.scope, std::nullopt, std::nullopt, s.path, s.enabled});
    }
    return out;
  };
  opencode.toggle_uses_root = false;
  opencode.set_enabled = [](const skills::Root&, const std::string& name, skills::SkillScope,
                            bool enabled) {
    set_opencode_skill_enabled(config_home(), name, enabled);
  };
  return opencode;
}

std::shared_ptr<const palette::FamilyPalette> palette_of(dispatch::App& app) {
  std::optional<fs::path> data_dir;
  if (auto st = app.try_state<state::AppState>()) data_dir = st->data_dir;
  return make_palette(
      [data_dir]() -> std::optional<fs::path> {
        if (!data_dir || data_dir->empty()) return std::nullopt;
        return opencode_config_dir(*data_dir);
      },
      palette_skill_records);
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kOpencode;
  d.cli = kOpencodeCli;
  d.dependency = opencode_dependency();
  d.install = [](dispatch::App& app, const driver::FamilyServices& services) {
    install(app);
    lend_session_listing(app, services);
  };
  d.register_commands = register_commands;
  d.settings = task_settings;
  // OpenCode keeps no hooks.
  d.mcp_editor.own = opencode_mcp_editor(config_home);
  d.memory = memory::agents_md_memory_family(
      [](const memory::MemoryHomes& h) { return h.at(store::CliKind::kOpencode); });
  d.memory_home = [] { return user_config_dir(); };
  d.plugins.from = store::CliKind::kClaude;
  // Switch only.
  d.agents.own = opencode_agent_family(config_home);
  d.skills.own = skill_family();
  d.palette = palette_of;
  return d;
}

}  // namespace tw::opencode
