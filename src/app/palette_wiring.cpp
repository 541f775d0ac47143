// The palette's state, its watcher, and the family sources that live in other rooms. A
// family whose source is not built yet keeps an empty slot and answers its built-in rows.
#include "agent_config/palette/palette.h"
#include "app/setup.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/dsh/presets.h"
#include "drivers/hermes/palette.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/opencode.h"
#include "drivers/pi/pi.h"
#include "store/store.h"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

palette::SkillScope dsh_scope(const std::string& scope) {
  return scope == "workspace" ? palette::SkillScope::kWorkspace : palette::SkillScope::kUser;
}

void fill_sources(dispatch::App& app, palette::PaletteSources& s) {
  auto st = app.try_state<state::AppState>();
  if (st) {
    const fs::path data_dir = st->data_dir;
    s.opencode_config_dir = [data_dir]() -> std::optional<fs::path> {
      if (data_dir.empty()) return std::nullopt;
      return opencode::opencode_config_dir(data_dir);
    };
    std::weak_ptr<store::StoreHandle> db = st->db;
    s.dsh_task_preset = [db](int64_t task_id) -> std::optional<std::string> {
      auto handle = db.lock();
      if (!handle) return std::nullopt;
      return store::get_task(*handle->lock(), task_id).dsh_preset;
    };
  }
  s.codex_skills = [](const std::optional<fs::path>& root) {
    std::vector<palette::SkillRecord> out;
    for (const auto& skill : codex::list_codex_skills(root)) {
      palette::SkillScope scope = skill.scope == codex::SkillEntryScope::kProject  ? palette::SkillScope::kWorkspace
                                  : skill.scope == codex::SkillEntryScope::kPlugin ? palette::SkillScope::kPlugin
                                                                                   : palette::SkillScope::kUser;
      out.push_back({skill.name, skill.description, skill.origin_path, skill.plugin, scope, skill.enabled});
    }
    return out;
  };
  s.opencode_skills = [](const fs::path& config, const fs::path& home, const std::optional<fs::path>& root) {
    std::vector<palette::SkillRecord> out;
    for (const auto& skill : opencode::collect_opencode_skills(config, home, root)) {
      out.push_back({skill.name, skill.description, skill.path, std::nullopt, skill.scope, skill.enabled});
    }
    return out;
  };
  // The preset's own skills folder is not read yet: the workspace's and the user's are.
  s.dsh_skills = [](const std::optional<fs::path>& root, const std::optional<std::string>&) {
    std::vector<palette::PaletteEntry> out;
    for (const auto& skill : presets::list_dsh_skills(root)) {
      out.push_back(palette::skill_record_entry(
          {skill.name, skill.description, skill.path, std::nullopt, dsh_scope(skill.scope), true}));
    }
    return out;
  };
  s.kimi_commands = [](const std::optional<fs::path>& root) { return kimi::kimi_palette_commands(root); };
  // Hermes: its built-ins, what its running tasks advertised, and its skills.
  if (st) {
    dispatch::App* a = &app;
    std::weak_ptr<store::StoreHandle> db = st->db;
    s.hermes_commands = [a, db]() {
      std::map<int64_t, std::vector<nlohmann::json>> lists;
      if (auto driver = a->try_state<acp::AcpDriver>()) lists = driver->all_agent_commands();
      auto is_hermes = [db](int64_t task_id) {
        auto handle = db.lock();
        if (!handle) return false;
        try {
          return store::get_task(*handle->lock(), task_id).cli_kind == store::CliKind::kHermes;
        } catch (const std::exception&) {
          return false;  // deleted meanwhile
        }
      };
      std::optional<fs::path> home;
      try {
        home = cli_path::cli_config_home("hermes");
      } catch (const std::exception&) {
      }
      return hermes::build_hermes_palette(hermes::hermes_reported_commands(lists, is_hermes), home);
    };
  }
  if (auto pi_driver = app.try_state<pi::PiDriver>()) {
    std::weak_ptr<pi::PiDriver> weak = pi_driver;
    s.pi_config_generation = [weak]() -> uint64_t {
      auto d = weak.lock();
      return d ? d->generation() : 0;
    };
  }
}

}  // namespace

void install_palette(dispatch::App& app) {
  auto state = std::make_shared<palette::PaletteState>();
  fill_sources(app, state->sources);
  app.manage(state);
  palette::start_commands_watcher(app.events(), state);

  // A Hermes agent's advertisement refreshes the window's Hermes list with the whole palette.
  if (auto driver = app.try_state<acp::AcpDriver>()) {
    std::weak_ptr<palette::PaletteState> palette_state = state;
    driver->set_hermes_palette([palette_state]() -> nlohmann::json {
      nlohmann::json out = nlohmann::json::array();
      auto s = palette_state.lock();
      if (!s || !s->sources.hermes_commands) return out;
      for (const auto& e : s->sources.hermes_commands()) out.push_back(nlohmann::json(palette::palette_entry_json(e)));
      return out;
    });
  }

  // Reading a Claude Code or Qoder history recognises the commands of its folder.
  auto hooks = app.try_state<claude::ClaudeHooks>();
  if (!hooks) {
    hooks = std::make_shared<claude::ClaudeHooks>();
    app.manage(hooks);
  }
  std::weak_ptr<palette::PaletteState> weak = state;
  hooks->palette_commands = [weak](const std::string& cwd, bool qoder) -> session::CommandNames {
    auto s = weak.lock();
    if (!s) return {};
    std::optional<fs::path> folder;
    if (!cwd.empty()) folder = fs::path(cwd);
    return *palette::cached_palette_commands(*s, folder,
                                             qoder ? palette::ClaudeFamily::kQoder : palette::ClaudeFamily::kClaude);
  };
}

}  // namespace tw::app
