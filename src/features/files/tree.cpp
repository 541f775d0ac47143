// The workspace panel's file tree, one folder level per call.
#include <dirent.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "features/files/files.h"
#include "features/files/gitignore.h"
#include "features/files/internal.h"

namespace tw::files {

namespace {

using Json = nlohmann::json;

void add_rule_file(IgnoreRules& rules, const fs::path& file) {
  std::error_code ec;
  auto text = read_file(file, ec);
  if (text) rules.add_lines(*text);
}

// "a\b//c/" -> "a/b/c": the form ignore patterns are matched against.
std::string normal_rel(std::string_view rel) {
  std::string out;
  for (const auto& part : split_rel(rel)) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Names compare byte by byte with only A-Z lowered.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string sort_key(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = ascii_lower(c);
  return k;
}

}  // namespace

fs::path resolve_tree_path(const fs::path& root, std::string_view rel) {
  if (has_dotdot(rel) || rel.find('\0') != std::string_view::npos) throw escapes(rel);
  fs::path joined = join_rel(root, rel);
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) base = root;
  fs::path candidate = fs::canonical(joined, ec);
  if (ec || !lies_inside(candidate, base)) throw escapes(rel);
  return joined;
}

std::vector<DirEntry> read_workspace_dir(const fs::path& root, std::string_view rel) {
  fs::path dir = resolve_tree_path(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw AppError::io("read_dir " + lossy_utf8(dir.string()) + ": " + std::strerror(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};

  // Rule files: the root's, each folder's on the way down, then the repository's exclude.
  IgnoreRules rules;
  add_rule_file(rules, root / ".gitignore");
  fs::path walk = root;
  for (const auto& part : split_rel(rel)) {
    if (part.empty() || part.find('\\') != std::string::npos) continue;
    walk /= part;
    add_rule_file(rules, walk / ".gitignore");
  }
  add_rule_file(rules, root / ".git" / "info" / "exclude");

  // Paths relative to the root, for the rules; an absolute `rel` inside the root is
  // rewritten to its part below the root, and one that cannot be is tested as not ignored.
  std::string rule_base = normal_rel(rel);
  bool rules_apply = true;
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) {
    std::error_code ec;
    fs::path r = fs::canonical(dir, ec).lexically_relative(fs::canonical(root, ec));
    rules_apply = !ec && !r.empty() && *r.begin() != "..";
    rule_base = rules_apply && r != "." ? r.generic_string() : std::string();
  }

  // Only the entries that survive the cap are named, marked and answered: a 100,000-entry
  // folder pays for reading and sorting, not for 95,000 answers nobody sees.
  struct Item {
    std::string raw;
    std::string key;
    bool is_dir;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // A name that is not UTF-8 would reach the page with replacement characters and name
    // nothing when sent back; it is not listed, as the files palette does not list it.
    if (!is_valid_utf8(raw)) continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st;
      fs::path full = dir / std::string(raw);
      if (::lstat(full.c_str(), &st) != 0) {
        log_line("[files_tree]", "symlink_metadata " + lossy_utf8(full.string()) + ": " + std::strerror(errno));
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    items.push_back(Item{std::string(raw), sort_key(raw), is_dir});
  }

  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  const std::string prefix = rel.empty() ? std::string() : std::string(rel) + "/";
  bool more = items.size() > kDirListCap;
  size_t kept = std::min(items.size(), kDirListCap);
  std::vector<DirEntry> out;
  out.reserve(kept + (more ? 1 : 0));
  for (size_t i = 0; i < kept; ++i) {
    const Item& it = items[i];
    DirEntry entry;
    entry.name = lossy_utf8(it.raw);
    entry.rel_path = prefix + entry.name;
    entry.is_dir = it.is_dir;
    if (rules_apply && !rules.empty()) {
      entry.is_ignored = rules.is_ignored(rule_base.empty() ? it.raw : rule_base + "/" + it.raw, it.is_dir);
    }
    if (rel.empty() && it.is_dir && it.raw == ".git") entry.is_ignored = true;
    out.push_back(std::move(entry));
  }
  if (more) out.push_back(DirEntry{"\u2026 (more entries truncated)", "", false, true});
  return out;
}

nlohmann::ordered_json dir_entries_json(const std::vector<DirEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["relPath"] = e.rel_path;
    j["isDir"] = e.is_dir;
    j["isIgnored"] = e.is_ignored;
    arr.push_back(std::move(j));
  }
  return arr;
}

void register_tree_commands(dispatch::Dispatcher& d) {
  struct TreeArgs {
    int64_t ws_id;
    std::string rel;
    std::optional<std::string> worktree;
    std::shared_ptr<store::StoreHandle> db;
  };
  auto read_args = [](dispatch::Args& a) {
    TreeArgs t;
    t.ws_id = a.integer("wsId");
    t.rel = a.text("relPath");
    t.worktree = a.opt_text("worktreePath");
    t.db = a.state_ptr<state::AppState>("app")->db;
    return t;
  };
  d.on_blocking("list_workspace_dir", [read_args](dispatch::Args& a) -> dispatch::SyncBody {
    auto t = read_args(a);
    return [t]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*t.db, t.ws_id, t.worktree, RootOrder::kLookupFirst);
      return dir_entries_json(read_workspace_dir(root, t.rel));
    };
  });
  d.on_blocking("workspace_abs_path", [read_args](dispatch::Args& a) -> dispatch::SyncBody {
    auto t = read_args(a);
    return [t]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*t.db, t.ws_id, t.worktree, RootOrder::kLookupFirst);
      std::string p = resolve_tree_path(root, t.rel).string();
      if (!is_valid_utf8(p)) throw AppError::io("path is not valid UTF-8: " + lossy_utf8(p));
      return p;
    };
  });
  d.on_sync("open_in_explorer", [read_args](dispatch::Args& a) -> dispatch::SyncBody {
    auto t = read_args(a);
    dispatch::App* app = &a.app();
    return [t, app]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*t.db, t.ws_id, t.worktree, RootOrder::kLookupFirst);
      fs::path p = resolve_tree_path(root, t.rel);
      std::string target = p.lexically_normal().string();
      if (target.size() > 1 && target.back() == '/') target.pop_back();
      auto hooks = app->try_state<DesktopHooks>();
      if (!hooks || !hooks->open_path || !hooks->open_path(target)) {
        throw AppError::io("open path " + lossy_utf8(p.string()) + ": the desktop opener could not be started");
      }
      return Json(nullptr);
    };
  });
}

}  // namespace tw::files
