// The palette service: a request answered by its family's registered palette, and the
// Skill() deny filter.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::palette {

namespace asio = boost::asio;

namespace {

std::optional<fs::path> home_of(const PaletteSources& s) { return s.home_dir ? s.home_dir() : platform::home_dir(); }

// Component by component; a trailing separator of either side does not count.
bool path_inside(const fs::path& root, const fs::path& p) {
  auto strip = [](const fs::path& x) {
    std::vector<fs::path> parts;
    for (const auto& c : x.lexically_normal()) {
      if (!c.empty()) parts.push_back(c);
    }
    return parts;
  };
  auto r = strip(root), q = strip(p);
  if (r.size() > q.size()) return false;
  return std::equal(r.begin(), r.end(), q.begin());
}

bool denies(const Json& settings, const std::string& text) {
  if (!settings.is_object()) return false;
  auto perm = settings.find("permissions");
  if (perm == settings.end() || !perm->is_object()) return false;
  auto deny = perm->find("deny");
  if (deny == perm->end() || !deny->is_array()) return false;
  for (const auto& d : *deny) {
    if (d.is_string() && d.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

asio::awaitable<std::vector<PaletteEntry>> run_job(std::function<std::vector<PaletteEntry>()> job) {
  co_return job();
}

// The job runs on `pool`; the caller resumes on its own executor.
asio::awaitable<std::vector<PaletteEntry>> on_pool(asio::any_io_executor pool,
                                                   std::function<std::vector<PaletteEntry>()> job) {
  auto entries = co_await asio::co_spawn(pool, run_job(std::move(job)), asio::use_awaitable);
  co_return entries;
}

}  // namespace

PaletteState::PaletteState() = default;
PaletteState::~PaletteState() {
  // The watcher's rescans reach this state through a weak reference only; ending it here
  // stops its threads before the members they read go.
  std::lock_guard lock(watcher_mu);
  watcher.reset();
}

Json read_palette_settings(const std::optional<fs::path>& base, ClaudeFamily family, std::string_view file) {
  if (!base) return nullptr;
  try {
    return config_files::read_json_file(*base / family_folder(family) / file);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<PaletteEntry> read_denied_entries(std::vector<PaletteEntry> entries, const std::optional<fs::path>& root,
                                              const Json& project_settings, const Json& user_settings) {
  std::vector<PaletteEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (e.source == PaletteSource::kSkill) {
      const bool in_project = root && path_inside(*root, e.origin_path);
      if (denies(in_project ? project_settings : user_settings, "Skill(" + e.name + ")")) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

PaletteEntry skill_record_entry(const SkillRecord& r) {
  PaletteEntry e;
  e.id = "skill:" + r.name;
  e.name = r.name;
  e.description = r.description;
  e.source = PaletteSource::kSkill;
  e.origin_path = r.path;
  e.plugin = r.plugin;
  e.skill_scope = r.scope;
  return e;
}

std::optional<fs::path> palette_home(const PaletteSources& s) { return home_of(s); }

std::vector<PaletteEntry> collect_palette_commands(const PaletteSources& sources, const std::optional<fs::path>& root,
                                                   store::CliKind family) {
  auto it = sources.families.find(family);
  if (it == sources.families.end() || !it->second) return {};
  return it->second->commands(PaletteQuery{root, home_of(sources), std::nullopt, false});
}

asio::awaitable<std::vector<PaletteEntry>> FamilyPalette::lookup(PaletteQuery q, asio::any_io_executor blocking) const {
  // Named, not a temporary of the co_await: g++ 12 mis-destroys those.
  std::function<std::vector<PaletteEntry>()> job = [this, q] { return commands(q); };
  auto entries = co_await on_pool(blocking, std::move(job));
  co_return entries;
}

std::optional<PaletteWatchLayout> FamilyPalette::watch_layout(const std::optional<fs::path>&) const {
  return std::nullopt;
}

asio::awaitable<std::vector<PaletteEntry>> palette_commands(PaletteState& state, PaletteRequest request,
                                                            asio::any_io_executor blocking) {
  std::optional<fs::path> root;
  if (request.worktree_path) {
    std::error_code ec;
    if (fs::is_directory(*request.worktree_path, ec)) root = fs::path(*request.worktree_path);
  }
  if (!root && request.workspace_folder) root = fs::path(*request.workspace_folder);
  const PaletteSources& s = state.sources;
  auto it = s.families.find(request.cli);
  if (it == s.families.end() || !it->second) co_return std::vector<PaletteEntry>{};
  std::shared_ptr<const FamilyPalette> family = it->second;
  if (family->follows_project()) {
    {
      std::lock_guard lock(state.target_mu);
      state.target = root;
    }
    {
      std::lock_guard lock(state.watcher_mu);
      if (state.watcher) state.watcher->watch_project_commands(root);
    }
  }
  PaletteQuery query{root, home_of(s), request.task_id, request.refresh};
  auto entries = co_await family->lookup(std::move(query), blocking);
  co_return entries;
}

}  // namespace tw::palette
