// Roots, confinement and the safe writes every file command is built on.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "features/files/files.h"
#include "features/files/internal.h"
#include "store/workspaces.h"

namespace tw::files {

namespace {

// The canonical form of the nearest existing ancestor of `p` (itself included), followed
// by the names below it that do not exist yet. A link found on the way is resolved, and a
// link that leads nowhere (dangling, looping) has no canonical form: nullopt, so the caller
// refuses instead of writing through it.
std::optional<fs::path> canonical_with_missing_tail(const fs::path& p) {
  fs::path existing = p;
  std::vector<fs::path> tail;
  while (!lexists(existing)) {
    fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) return std::nullopt;
    tail.push_back(existing.filename());
    existing = parent;
  }
  std::error_code ec;
  fs::path out = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
  return out;
}

fs::path root_for_comparison(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  return ec ? root : c;
}

}  // namespace

bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool stat_ok(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool lies_inside(const fs::path& p, const fs::path& root) {
  auto part = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    // A trailing separator shows up as one empty name; it holds nothing to compare.
    if (ri->empty() && std::next(ri) == root.end()) break;
    if (part == p.end() || *part != *ri) return false;
    ++part;
  }
  return true;
}

std::vector<std::string> split_rel(std::string_view rel) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

bool has_dotdot(std::string_view rel) {
  for (const auto& p : split_rel(rel)) {
    if (p == "..") return true;
  }
  return false;
}

fs::path join_rel(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return root;
  std::string unix_rel(rel);
  for (char& c : unix_rel) {
    if (c == '\\') c = '/';
  }
  return root / fs::path(unix_rel);
}

AppError escapes(std::string_view rel) {
  return AppError::invalid("path escapes workspace root: " + lossy_utf8(rel));
}

fs::path workspace_root_dir(const store::StoreHandle& store, int64_t ws_id,
                            const std::optional<std::string>& worktree, RootOrder order) {
  auto worktree_counts = [&] {
    std::error_code ec;
    return worktree && !worktree->empty() && fs::is_directory(*worktree, ec);
  };
  auto lookup = [&]() -> fs::path {
    std::vector<store::Workspace> all;
    {
      auto conn = store.lock();
      all = store::list_workspaces(*conn);
    }
    for (const auto& w : all) {
      if (w.id == ws_id) return fs::path(w.path);
    }
    throw AppError::not_found("workspace " + std::to_string(ws_id));
  };
  if (order == RootOrder::kWorktreeFirst) {
    if (worktree_counts()) return fs::path(*worktree);
    return lookup();
  }
  fs::path ws = lookup();
  return worktree_counts() ? fs::path(*worktree) : ws;
}

fs::path resolve_workspace_path(const fs::path& root, std::string_view rel) {
  if (has_dotdot(rel) || rel.find('\0') != std::string_view::npos) throw escapes(rel);
  fs::path joined = join_rel(root, rel);
  fs::path base = root_for_comparison(root);
  auto candidate = canonical_with_missing_tail(joined);
  if (!candidate || !lies_inside(*candidate, base)) throw escapes(rel);
  return joined;
}

void check_new_path_inside(const fs::path& root, const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return;
  auto candidate = canonical_with_missing_tail(parent);
  if (!candidate || !lies_inside(*candidate, root_for_comparison(root))) {
    throw AppError::invalid("path escapes workspace root");
  }
}

void write_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty() || parent == target) {
    throw AppError::invalid("no parent dir for " + lossy_utf8(target.string()));
  }
  try {
    config_files::replace_file(target, bytes);
  } catch (const std::system_error& e) {
    throw AppError::io("write " + lossy_utf8(target.string()) + ": " + e.code().message());
  }
}

void backup_before_write(const fs::path& target) {
  if (!stat_ok(target)) return;
  std::error_code ec;
  std::string name = target.filename().string();
  fs::path backup = target.parent_path() / ((is_valid_utf8(name) ? name : std::string("file")) + ".bak");
  if (!fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec) || ec) {
    throw AppError::io("backup " + lossy_utf8(target.string()) + " -> " + lossy_utf8(backup.string()) + ": " +
                       (ec ? ec.message() : std::string("copy failed")));
  }
}

void write_text_abs_checked(std::string_view target_text, std::string_view content) {
  fs::path target{std::string(target_text)};
  if (!target.is_absolute()) {
    throw AppError::invalid("expected absolute path, got: " + lossy_utf8(target_text));
  }
  fs::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty() || parent == target) {
    throw AppError::invalid("no parent dir for " + lossy_utf8(target_text));
  }
  if (!stat_ok(parent)) {
    throw AppError::invalid("parent dir does not exist: " + lossy_utf8(parent.string()));
  }
  write_file_atomic(target, content);
}

}  // namespace tw::files
