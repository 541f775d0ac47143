// Branch, commit, push and worktree operations of the workspace panel. Each runs git in
// the folder it was given and answers what git shows afterwards.
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/core/core.h"
#include "git/ops.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "platform/cancel.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

bool has_control_char(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void check_git_argument(std::string_view what, std::string_view value) {
  if (value.empty() || value.front() == '-' || has_control_char(value)) {
    throw AppError::invalid(std::string(what) + ": " + std::string(value));
  }
}

void check_branch_name(std::string_view name) {
  const auto refuse = [&] { return AppError::invalid("branch name: " + std::string(name)); };
  if (name.empty() || name.front() == '-' || has_control_char(name) ||
      name.find("@{") != std::string_view::npos) {
    throw refuse();
  }
  // git's own rules for the rest (no "..", no blanks, no "~^:?*[\\", no ".lock" ending, ...).
  // Run outside any repository: the name alone decides.
  std::string out;
  try {
    out = run_git(fs::temp_directory_path(), {"check-ref-format", "--branch", std::string(name)});
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::kGitNotFound) throw;
    throw refuse();
  }
  if (trim(out) != name) throw refuse();
}

GitSnapshot git_checkout_branch(const fs::path& folder, const std::string& name, bool track) {
  check_branch_name(name);
  require_git_repo(folder);
  if (track) {
    run_git(folder, {"checkout", "--track", "origin/" + name});
  } else {
    run_git(folder, {"checkout", name});
  }
  return scan_git_status(folder);
}

GitSnapshot git_create_branch(const fs::path& folder, const std::string& name) {
  check_branch_name(name);
  require_git_repo(folder);
  run_git(folder, {"checkout", "-b", name});
  return scan_git_status(folder);
}

namespace {
std::string run_git_cancellable(const fs::path& folder, const std::vector<std::string>& args,
                                const platform::CancelToken* cancel) {
  return cancel ? run_git(folder, args, *cancel) : run_git(folder, args);
}
}  // namespace

GitSnapshot git_commit_all(const fs::path& folder, const std::string& message, const platform::CancelToken* cancel) {
  require_git_repo(folder);
  run_git_cancellable(folder, {"add", "-A"}, cancel);
  run_git_cancellable(folder, {"commit", "-m", message}, cancel);
  return scan_git_status(folder);
}

PushPlan plan_push(bool has_upstream, const std::optional<std::string>& current_branch) {
  if (has_upstream) return {{"push"}};
  if (!current_branch || current_branch->empty()) return {};
  return {{"push", "-u", "origin", *current_branch}};
}

GitSnapshot git_push_current(const fs::path& folder, const platform::CancelToken* cancel) {
  require_git_repo(folder);
  bool upstream = true;
  try {
    read_git(folder, {"rev-parse", "--abbrev-ref", "@{u}"});
  } catch (const AppError&) {
    upstream = false;
  }
  std::optional<std::string> branch;
  // A detached HEAD fails here, and its error is the answer.
  if (!upstream) branch = trim(read_git(folder, {"symbolic-ref", "--short", "HEAD"}));
  PushPlan plan = plan_push(upstream, branch);
  if (plan.args.empty()) throw AppError::git_command("no branch to push");
  // A branch named like an option cannot reach "push -u origin" as one.
  if (!upstream) check_branch_name(plan.args.back());
  run_git_cancellable(folder, plan.args, cancel);
  return scan_git_status(folder);
}

void create_example_repo(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / ".git", ec))) return;
  // Made on the program's own account: no hook of the user's global configuration runs.
  const GitAutoLimits own;
  const auto git = [&](std::initializer_list<std::string> args) {
    run_git(folder, std::span<const std::string>(args.begin(), args.size()), own);
  };
  git({"init"});
  git({"add", "-A"});
  // A repository of one commit has nothing to maintain; the automatic run after the
  // commit would only delay the first start, which makes this repository.
  git({"-c", "user.name=TarnWheel", "-c", "user.email=" + std::string(kExampleCommitEmail), "-c",
       "commit.gpgsign=false", "-c", "maintenance.auto=false", "-c", "gc.auto=0", "commit", "-m",
       "chore: 初始化示例工作区"});
}

GitSnapshot init_example_repo(const fs::path& folder) {
  create_example_repo(folder);
  return scan_git_status(folder);
}

// ---------------------------------------------------------------------------------------
// Worktrees

std::optional<std::string> worktree_exclude_entry(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  const std::string_view first = parts[0];
  if (first.size() < 2 || first.front() != '.' || first == ".." ||
      first.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (parts[1] != "worktrees") return std::nullopt;
  return "/" + std::string(first) + "/worktrees/";
}

std::optional<std::string> exclude_text_with(std::string_view text, std::string_view entry) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (trim(rest.substr(0, nl)) == entry) return std::nullopt;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(entry);
  out += '\n';
  return out;
}

namespace {

void add_exclude_entry(const fs::path& repo, const std::string& entry) {
  const fs::path file = repo / ".git" / "info" / "exclude";
  std::error_code ec;
  // A linked worktree's ".git" is a file: there is no folder to hold the entry.
  if (!fs::is_directory(repo / ".git", ec)) return;
  std::string text;
  if (std::ifstream in{file, std::ios::binary}) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto updated = exclude_text_with(text, entry);
  if (!updated) return;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  // An append: git may read the file at any moment, and the old lines stay as they were.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << updated->substr(text.size());
}

}  // namespace

std::vector<GitWorktree> add_worktree(const fs::path& repo, const std::string& path,
                                      const std::string& branch,
                                      const std::optional<std::string>& base, bool create_branch) {
  check_git_argument("worktree path", path);
  if (create_branch) {
    check_branch_name(branch);
    if (base) check_git_argument("base", *base);
    std::vector<std::string> args{"worktree", "add", "-b", branch, path};
    if (base) args.push_back(*base);
    run_git(repo, args);
  } else {
    // An existing branch or a commit id; git's own rules still keep "-x" out.
    check_git_argument("branch", branch);
    if (branch.find("@{") != std::string::npos) check_branch_name(branch);
    run_git(repo, {"worktree", "add", path, branch});
  }
  if (auto entry = worktree_exclude_entry(path)) add_exclude_entry(repo, *entry);
  return list_worktrees(repo);
}

std::vector<GitWorktree> remove_worktree(const fs::path& repo, const std::string& path, bool force) {
  check_git_argument("worktree path", path);
  if (force) {
    run_git(repo, {"worktree", "remove", "--force", path});
  } else {
    run_git(repo, {"worktree", "remove", path});
  }
  return list_worktrees(repo);
}

}  // namespace tw::git
