// The files palette: every plain file under a workspace root (pruning the usual build and
// dependency folders, capped at 50,000), and the watch that sends a fresh list as
// "files/changed" 300 ms after the last change under the root.
#include <dirent.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "features/files/files.h"
#include "features/files/internal.h"
#include "platform/fs_watch.h"
#include "store/workspaces.h"

namespace tw::files {

namespace {

constexpr std::array<std::string_view, 15> kPrunedNames = {
    "out",     "venv",    "dist",    ".git",        ".venv",        "build",       ".next",         ".idea",
    "target",  ".gradle", "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"};

struct Walk {
  const std::string& root_text;  // the root as given, for absPath
  std::vector<FileHit>& out;
  bool capped = false;
  const std::string* root_for_log;
};

std::string slashed(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Depth first, a folder before its contents, entries in the order the system lists them.
void walk_dir(Walk& w, const std::string& dir, const std::string& rel_prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    log_line("[files_palette]", "walk error: " + lossy_utf8(dir) + ": " + std::strerror(errno));
    return;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (w.out.size() >= kFilesPaletteCap) {
      // Printed only when the walk has something after the last file it keeps.
      if (!w.capped) {
        log_line("[files_palette]", "scan hit SCAN_FILE_CAP=" + std::to_string(kFilesPaletteCap) + " for " +
                                        lossy_utf8(*w.root_for_log) + ", truncating");
      }
      w.capped = true;
      return;
    }
    std::string full = dir + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) {
        log_line("[files_palette]", "walk error: " + lossy_utf8(full) + ": " + std::strerror(errno));
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      // Names that are not UTF-8 cannot travel to the page and back: a file below such a
      // folder could be listed but never opened, so neither is listed.
      if (is_pruned_name(name) || !is_valid_utf8(name)) continue;
      walk_dir(w, full, rel_prefix + lossy_utf8(name) + "/");
      if (w.capped) return;
      continue;
    }
    if (type != DT_REG || !is_valid_utf8(name)) continue;
    FileHit hit;
    hit.rel_path = slashed(rel_prefix + std::string(name));
    hit.name = std::string(name);
    hit.abs_path = slashed(lossy_utf8(w.root_text)) + (w.root_text.empty() || w.root_text.back() == '/' ? "" : "/") + hit.rel_path;
    w.out.push_back(std::move(hit));
  }
}

}  // namespace

bool is_pruned_name(std::string_view name) {
  for (auto n : kPrunedNames) {
    if (n == name) return true;
  }
  return false;
}

std::vector<FileHit> scan_workspace_files(const fs::path& root) {
  std::vector<FileHit> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  const std::string text = root.string();
  Walk w{text, out, false, &text};
  walk_dir(w, text.size() > 1 && text.back() == '/' ? text.substr(0, text.size() - 1) : text, "");
  return out;
}

nlohmann::ordered_json file_hits_json(const std::vector<FileHit>& hits) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& h : hits) {
    nlohmann::ordered_json j;
    j["relPath"] = h.rel_path;
    j["name"] = h.name;
    j["absPath"] = h.abs_path;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Managed state: the root of the latest list_files call, and the watch that follows it.
struct FilesState {
  explicit FilesState(EventSink& events)
      : events(events), debounce(std::chrono::milliseconds(300), [this] { emit_changed(); }) {}
  ~FilesState() {
    std::lock_guard lock(watch_mu);
    watcher.reset();
  }

  void emit_changed() {
    std::optional<fs::path> current;
    {
      std::lock_guard lock(root_mu);
      current = root;
    }
    auto hits = current ? scan_workspace_files(*current) : std::vector<FileHit>{};
    try {
      events.emit_text("files/changed", dispatch::dump_json(file_hits_json(hits)));
    } catch (const std::exception& e) {
      log_line("[files_palette]", std::string("emit files/changed failed: ") + e.what());
    }
  }

  void retarget(const std::optional<fs::path>& target) {
    std::lock_guard lock(watch_mu);
    std::error_code ec;
    // Listing the same root again keeps its watch: building one walks the whole tree.
    if (watcher && target && watcher->root() == *target && watcher->watched_folders() > 0 &&
        fs::is_directory(*target, ec)) {
      return;
    }
    watcher.reset();
    if (!target || !fs::is_directory(*target, ec)) return;
    const fs::path base = *target;
    try {
      watcher = std::make_unique<platform::FsWatcher>(
          base,
          [this, base](const platform::FsEvent& ev) {
            if (ev.kind != platform::FsEvent::Kind::kOverflow) {
              // Changes inside pruned folders (a dependency install, git's own files) rescan nothing.
              fs::path rel = fs::path(ev.path).lexically_relative(base);
              for (const auto& part : rel) {
                if (is_pruned_name(part.string())) return;
              }
            }
            debounce.poke();
          },
          // The scan never enters them, so neither does the watch: a dependency tree would
          // take tens of thousands of the user's inotify watches.
          [](const fs::path& folder) { return is_pruned_name(folder.filename().string()); });
    } catch (const std::exception& e) {
      log_line("[files_palette]", "watch " + lossy_utf8(base.string()) + " failed: " + e.what());
    }
  }

  EventSink& events;
  std::mutex root_mu;
  std::optional<fs::path> root;
  platform::Debouncer debounce;
  std::mutex watch_mu;
  std::unique_ptr<platform::FsWatcher> watcher;
};

void register_palette_commands(dispatch::Dispatcher& d) {
  auto reader = [](dispatch::Args& a) -> dispatch::SyncBody {
    auto ws_id = a.opt_integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    auto db = a.state_ptr<state::AppState>("app")->db;
    dispatch::App& app = a.app();
    auto state = app.try_state<FilesState>();
    if (!state) {
      app.manage(std::make_shared<FilesState>(app.events()));
      state = app.try_state<FilesState>();
    }
    return [ws_id, worktree, db, state]() -> dispatch::Reply {
      std::optional<fs::path> root;
      if (ws_id) {
        std::vector<store::Workspace> all;
        {
          auto conn = db->lock();
          all = store::list_workspaces(*conn);
        }
        for (const auto& w : all) {
          if (w.id == *ws_id) root = fs::path(w.path);
        }
      }
      std::error_code ec;
      if (worktree && !worktree->empty() && fs::is_directory(*worktree, ec)) root = fs::path(*worktree);
      {
        std::lock_guard lock(state->root_mu);
        state->root = root;
      }
      auto hits = root ? scan_workspace_files(*root) : std::vector<FileHit>{};
      // A root at the cap is not watched: a tree that large would rescan 50,000 files per change.
      state->retarget(root && hits.size() < kFilesPaletteCap ? root : std::nullopt);
      return file_hits_json(hits);
    };
  };
  d.on_blocking("list_files", reader);
  d.on_blocking("refresh_files", reader);
}

}  // namespace tw::files
