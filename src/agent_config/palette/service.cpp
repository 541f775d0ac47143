// The palette service: sources per family, the Skill() deny filter, the Pi lookup with its
// cache, and the command-names cache of the history readers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_config/palette/palette.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "platform/platform.h"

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

std::optional<ClaudeFamily> claude_family(store::CliKind k) {
  if (k == store::CliKind::kClaude) return ClaudeFamily::kClaude;
  if (k == store::CliKind::kQoder) return ClaudeFamily::kQoder;
  return std::nullopt;
}

std::vector<PaletteEntry> opencode_palette(const PaletteSources& s, const std::optional<fs::path>& root,
                                           const std::optional<fs::path>& config) {
  if (!config) return {};
  auto commands = scan_opencode_commands(*config, root);
  auto home = home_of(s);
  if (!home || !s.opencode_skills) return commands;
  std::unordered_set<std::string> seen;
  for (const auto& c : commands) seen.insert(c.name);
  for (const auto& skill : s.opencode_skills(*config, *home, root)) {
    if (!skill.enabled || !seen.insert(skill.name).second) continue;
    commands.push_back(skill_record_entry(skill));
  }
  return commands;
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

// Releases the Pi lookup lock when the lookup ends, however it ends.
struct PiLockRelease {
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> lock;
  ~PiLockRelease() {
    lock->try_receive([](boost::system::error_code) {});
  }
};

asio::awaitable<std::vector<PaletteEntry>> pi_palette(PaletteState& state, const std::optional<fs::path>& root,
                                                      std::optional<int64_t> task_id, bool refresh) {
  const PaletteSources& s = state.sources;
  auto builtins = [&] { return s.pi_builtins ? s.pi_builtins() : std::vector<PaletteEntry>{}; };
  auto parse = [&](const Json& data) { return s.parse_pi_get_commands ? s.parse_pi_get_commands(data) : builtins(); };

  // 1. A running process answers for itself; nothing is cached.
  if (task_id && s.pi_get_commands) {
    std::optional<Json> answer;
    try {
      answer = co_await s.pi_get_commands(*task_id);
    } catch (const std::exception& e) {
      log_line("[pi palette]", std::string("running get_commands failed, falling back: ") + e.what());
    }
    if (answer) co_return parse(*answer);
  }
  // Without a probe there is nothing to ask: Pi's own rows.
  if (!s.probe_pi_commands) co_return builtins();

  // 2. The probe's working folder is the cache key.
  std::optional<fs::path> workdir = root;
  if (!workdir) workdir = home_of(s);
  if (!workdir) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) workdir = cwd;
  }
  if (!workdir) throw AppError::internal("无法确定 Pi 命令探针工作目录");
  {
    std::error_code ec;
    fs::path canonical = fs::canonical(*workdir, ec);
    if (!ec) workdir = canonical;
  }
  const uint64_t generation = palette_generation() + (s.pi_config_generation ? s.pi_config_generation() : 0);

  // 4. One lookup at a time.
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> lock;
  {
    std::lock_guard guard(state.pi_lock_mu);
    if (!state.pi_lock) {
      state.pi_lock = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
          co_await asio::this_coro::executor, 1);
    }
    lock = state.pi_lock;
  }
  co_await lock->async_send(boost::system::error_code{}, asio::use_awaitable);
  PiLockRelease release{lock};

  // 5. The cached answer of the same folder and generation.
  if (!refresh && state.pi_cache && state.pi_cache->workdir == *workdir && state.pi_cache->generation == generation) {
    co_return state.pi_cache->entries;
  }
  // 6. A second ask of the running process; its failure falls back silently.
  if (task_id && s.pi_get_commands) {
    std::optional<Json> answer;
    try {
      answer = co_await s.pi_get_commands(*task_id);
    } catch (const std::exception&) {
    }
    if (answer) {
      auto entries = parse(*answer);
      state.pi_cache = PiPaletteCache{*workdir, entries, generation};
      co_return entries;
    }
  }
  // 7. The probe.
  auto entries = co_await s.probe_pi_commands(*workdir);
  state.pi_cache = PiPaletteCache{*workdir, entries, generation};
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

std::vector<PaletteEntry> collect_palette_commands(const PaletteSources& sources, const std::optional<fs::path>& root,
                                                   const std::optional<fs::path>& opencode_config,
                                                   store::CliKind family) {
  if (auto f = claude_family(family)) {
    const auto home = home_of(sources);
    auto entries = scan_claude_palette(root, *f, home);
    return read_denied_entries(std::move(entries), root, read_palette_settings(root, *f, "settings.local.json"),
                               home ? read_palette_settings(home, *f, "settings.json") : Json(nullptr));
  }
  switch (family) {
    case store::CliKind::kCodex: {
      std::vector<PaletteEntry> out;
      if (sources.codex_skills) {
        for (const auto& r : sources.codex_skills(root)) out.push_back(skill_record_entry(r));
      }
      return out;
    }
    case store::CliKind::kOpencode: return opencode_palette(sources, root, opencode_config);
    case store::CliKind::kKimi: return sources.kimi_commands ? sources.kimi_commands(root) : std::vector<PaletteEntry>{};
    case store::CliKind::kHermes:
      return sources.hermes_commands ? sources.hermes_commands() : std::vector<PaletteEntry>{};
    case store::CliKind::kPi: return sources.pi_builtins ? sources.pi_builtins() : std::vector<PaletteEntry>{};
    case store::CliKind::kDsh:
      return sources.dsh_skills ? sources.dsh_skills(root, std::nullopt) : std::vector<PaletteEntry>{};
    default: return {};
  }
}

std::shared_ptr<const std::unordered_set<std::string>> cached_palette_commands(PaletteState& state,
                                                                                const std::optional<fs::path>& path,
                                                                                ClaudeFamily family) {
  const PaletteState::NamesKey key{path, family};
  {
    std::lock_guard lock(state.names_mu);
    if (state.names && state.names->first == key) return state.names->second;
  }
  auto names = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& e : scan_claude_palette(path, family, home_of(state.sources))) names->insert(e.name);
  std::lock_guard lock(state.names_mu);
  state.names.emplace(key, names);
  return names;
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
  const store::CliKind cli = request.cli;
  if (cli == store::CliKind::kPi) {
    auto entries = co_await pi_palette(state, root, request.task_id, request.refresh);
    co_return entries;
  }
  // The scans run on the blocking pool. (Kept out of a switch: g++ 12 mis-destroys
  // locals of case blocks that hold a co_await.)
  std::function<std::vector<PaletteEntry>()> job;
  if (cli == store::CliKind::kClaude || cli == store::CliKind::kOpencode || cli == store::CliKind::kQoder ||
      cli == store::CliKind::kHermes) {
    {
      std::lock_guard lock(state.target_mu);
      state.target = root;
    }
    {
      std::lock_guard lock(state.watcher_mu);
      if (state.watcher) state.watcher->watch_project_commands(root);
    }
    std::optional<fs::path> config;
    if (cli == store::CliKind::kOpencode && s.opencode_config_dir) config = s.opencode_config_dir();
    job = [&s, root, config, cli] { return collect_palette_commands(s, root, config, cli); };
  } else if (cli == store::CliKind::kCodex || cli == store::CliKind::kKimi) {
    job = [&s, root, cli] { return collect_palette_commands(s, root, std::nullopt, cli); };
  } else if (cli == store::CliKind::kDsh && s.dsh_skills) {
    std::optional<std::string> preset;
    if (request.task_id && s.dsh_task_preset) {
      try {
        preset = s.dsh_task_preset(*request.task_id);
      } catch (const std::exception&) {
        // A task that cannot be loaded has no preset.
      }
    }
    job = [&s, root, preset] { return s.dsh_skills(root, preset); };
  }
  if (!job) co_return std::vector<PaletteEntry>{};
  auto entries = co_await on_pool(blocking, std::move(job));
  co_return entries;
}

}  // namespace tw::palette
