// The private checkpoint store of a task: snapshots of its folder before each turn, the
// comparisons against them and the restore.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "git/checkpoint.h"
#include "git/file_change.h"
#include "git/runner.h"
#include "platform/bootstrap.h"
#include "store/settings.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempIndexName = "diff-index.tmp";
// Only labels the store's commits; never used to reach anyone.
constexpr const char* kStoreEmail = "checkpoints@tarnwheel.invalid";

std::string ordinal_ref(uint32_t ordinal) {
  return std::string(kCheckpointRefPrefix) + std::to_string(ordinal);
}

std::string git_in_store(const fs::path& git_dir, std::initializer_list<std::string> args,
                         const std::optional<fs::path>& work_tree = std::nullopt,
                         const std::optional<fs::path>& index_file = std::nullopt) {
  return checkpoint_git(git_dir, work_tree, index_file,
                        std::span<const std::string>(args.begin(), args.size()));
}

// `p` relative to `root` when it lies strictly inside it (links resolved), else none.
std::optional<fs::path> relative_inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path cp = fs::weakly_canonical(p, ec);
  if (ec) cp = fs::absolute(p, ec).lexically_normal();
  fs::path cr = fs::weakly_canonical(root, ec);
  if (ec) cr = fs::absolute(root, ec).lexically_normal();
  fs::path rel = cp.lexically_relative(cr);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// "/<rel>/" as an exclude line matching exactly that folder: glob characters in folder
// names are escaped so the rule cannot match less (or more) than the folder itself.
std::string anchored_dir_rule(const fs::path& rel) {
  std::string line = "/";
  for (char c : rel.generic_string()) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') line += '\\';
    line += c;
  }
  line += "/\n";
  return line;
}

std::string exclude_rules(const fs::path& git_dir, const fs::path& work_tree) {
  std::string rules = "/.git/\n";
  if (auto rel = relative_inside(git_dir, work_tree)) rules += anchored_dir_rule(*rel);
  // With the whole data directory inside the work tree, snapshots would also take in the
  // database and the other tasks' stores, and a restore would rewrite or delete them.
  const fs::path task_dir = git_dir.parent_path();
  if (git_dir.filename() == "snap.git" && task_dir.parent_path().filename() == "checkpoints") {
    if (auto rel = relative_inside(task_dir.parent_path().parent_path(), work_tree)) {
      rules += anchored_dir_rule(*rel);
    }
  }
  return rules;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> nonempty_nul_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int64_t unix_ms(const CheckpointClock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Commits `tree` as a root commit. Signing is turned off explicitly: a user's global
// commit.gpgSign would otherwise prompt for a passphrase before every turn.
std::string commit_tree(const fs::path& git_dir, const std::string& tree, const std::string& msg) {
  return trim(git_in_store(git_dir, {"commit-tree", "--no-gpg-sign", tree, "-m", msg}));
}

// Two diffs of one store at once would share the temporary index file.
std::mutex& temp_index_mutex() {
  static std::mutex mu;
  return mu;
}

// The diff runs: plain output whatever the user's color or external-diff settings.
std::string store_diff(const fs::path& git_dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"diff", "--no-color", "--no-ext-diff", "--no-renames"});
  return checkpoint_git(git_dir, std::nullopt, std::nullopt, args);
}

}  // namespace

fs::path checkpoint_git_dir(const fs::path& data_dir, int64_t task_id) {
  return data_dir / "checkpoints" / std::to_string(task_id) / "snap.git";
}

fs::path task_checkpoint_git_dir(int64_t task_id) {
  return checkpoint_git_dir(bootstrap::resolve_data_dir(), task_id);
}

std::string checkpoint_git(const fs::path& git_dir, const std::optional<fs::path>& work_tree,
                           const std::optional<fs::path>& index_file,
                           std::span<const std::string> args) {
  std::vector<std::string> argv = {"--git-dir", git_dir.string()};
  if (work_tree) {
    argv.push_back("--work-tree");
    argv.push_back(work_tree->string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run_git_process(work_tree ? *work_tree : git_dir, argv, index_file, nullptr, GitAccess::kAutoWrite);
}

void ensure_checkpoint_repo(const fs::path& git_dir, const fs::path& work_tree) {
  std::error_code ec;
  if (fs::exists(git_dir / "HEAD", ec)) return;
  fs::create_directories(git_dir.parent_path(), ec);
  if (ec) throw AppError::io(ec.message());

  const std::vector<std::string> init = {"init", "--bare", git_dir.string()};
  run_git_process(work_tree, init, std::nullopt, nullptr, GitAccess::kAutoWrite);
  // Appended in one write rather than one `git config` each: a turn's first checkpoint
  // then starts one git process instead of six (twenty tasks sent at once wait on them).
  // The last value of a key wins, so the section overrides what init wrote.
  {
    const fs::path config = git_dir / "config";
    std::ifstream in(config, std::ios::binary | std::ios::ate);
    const bool fresh_line =
        !in || in.tellg() <= 0 || (in.seekg(-1, std::ios::end), in.get() == '\n');
    in.close();
    std::ofstream out(config, std::ios::binary | std::ios::app);
    out << (fresh_line ? "" : "\n")
        << "[core]\n\tbare = false\n\tautocrlf = false\n\tfileMode = false\n"
        << "[user]\n\temail = " << kStoreEmail << "\n\tname = tarnwheel\n";
    out.close();
    if (!out) throw AppError::io("cannot write " + config.string());
  }

  fs::create_directories(git_dir / "info", ec);
  if (ec) throw AppError::io(ec.message());
  std::ofstream out(git_dir / "info" / "exclude", std::ios::binary | std::ios::trunc);
  out << exclude_rules(git_dir, work_tree);
  out.close();
  if (!out) throw AppError::io("cannot write " + (git_dir / "info" / "exclude").string());
}

namespace {

// "add -A" asks every repository the index records as a gitlink whether its work tree is
// dirty, by running `git status` inside it with that repository's own configuration (its
// filters, its fsmonitor), and no option of add turns that off. A gitlink that is not in the
// index yet is only looked up (its HEAD), so the store's index loses its gitlinks before
// each capture and "add -A" finds them again as new: the tree it writes is the same.
void forget_gitlinks(const fs::path& git_dir, const fs::path& work_tree, const std::optional<fs::path>& index) {
  // No index yet (the store's first capture): nothing is staged, so no gitlink either.
  std::error_code missing;
  if (!fs::exists(index ? *index : git_dir / "index", missing)) return;
  const std::string staged = git_in_store(git_dir, {"ls-files", "-z", "--stage"}, work_tree, index);
  std::string gitlinks;
  for (std::string_view entry : nonempty_nul_fields(staged)) {
    // "<mode> <object> <stage>\t<path>"
    if (!entry.starts_with("160000 ")) continue;
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    gitlinks.append(entry.substr(tab + 1));
    gitlinks += '\0';
  }
  if (gitlinks.empty()) return;
  std::vector<std::string> argv = {"--git-dir", git_dir.string(), "--work-tree", work_tree.string(),
                                   "update-index", "-z", "--force-remove", "--stdin"};
  run_git_process(work_tree, argv, index, nullptr, GitAccess::kAutoWrite, gitlinks);
}

}  // namespace

std::string snapshot_work_tree(const fs::path& git_dir, const fs::path& work_tree) {
  forget_gitlinks(git_dir, work_tree, std::nullopt);
  git_in_store(git_dir, {"add", "-A"}, work_tree);
  return trim(git_in_store(git_dir, {"write-tree"}, work_tree));
}

std::string snapshot_work_tree_temp_index(const fs::path& git_dir, const fs::path& work_tree) {
  ensure_checkpoint_repo(git_dir, work_tree);
  std::lock_guard lock(temp_index_mutex());
  const fs::path temp = git_dir / kTempIndexName;
  std::error_code ec;
  fs::remove(temp, ec);
  // Starting from a copy of the store's index lets git skip every file whose stat data
  // is unchanged; "add -A" makes the index match the work tree whatever it starts from.
  fs::copy_file(git_dir / "index", temp, ec);
  // Git re-reads a file whose stat data matches when it was written in the index file's own
  // second; a copy stamped now would hide a same-size edit made in that second.
  if (!ec) {
    const auto written = fs::last_write_time(git_dir / "index", ec);
    if (!ec) fs::last_write_time(temp, written, ec);
  }
  forget_gitlinks(git_dir, work_tree, temp);
  git_in_store(git_dir, {"add", "-A"}, work_tree, temp);
  std::string tree = trim(git_in_store(git_dir, {"write-tree"}, std::nullopt, temp));
  fs::remove(temp, ec);
  return tree;
}

void capture_turn_checkpoint(const fs::path& git_dir, const fs::path& work_tree,
                             uint32_t ordinal) {
  ensure_checkpoint_repo(git_dir, work_tree);
  const std::string tree = snapshot_work_tree(git_dir, work_tree);
  const std::string commit = commit_tree(git_dir, tree, "turn " + std::to_string(ordinal));
  git_in_store(git_dir, {"update-ref", ordinal_ref(ordinal), commit});
}

void save_safety_checkpoint(const fs::path& git_dir, const fs::path& work_tree,
                            const CheckpointClock& clock) {
  const std::string tree = snapshot_work_tree(git_dir, work_tree);
  const std::string commit = commit_tree(git_dir, tree, "safety");
  // Two restores within one millisecond must not overwrite the earlier safety state:
  // the ref is only ever created, moving on to the next free millisecond.
  int64_t ms = unix_ms(clock);
  for (int attempt = 0;; ++attempt, ++ms) {
    const std::string ref = std::string(kCheckpointRefPrefix) + "safety/" + std::to_string(ms);
    try {
      git_in_store(git_dir, {"update-ref", ref, commit, ""});
      return;
    } catch (const AppError& e) {
      bool taken = false;
      try {
        git_in_store(git_dir, {"rev-parse", "--verify", "--quiet", ref});
        taken = true;
      } catch (const AppError&) {
        // No such ref: the name is free, and the first error stands.
      }
      if (!taken || attempt >= 1000) throw;
    }
  }
}

std::optional<std::string> checkpoint_tree_id(const fs::path& git_dir, uint32_t ordinal) {
  try {
    std::string out =
        trim(git_in_store(git_dir, {"rev-parse", "--verify", "--quiet", ordinal_ref(ordinal) + "^{tree}"}));
    if (out.empty()) return std::nullopt;
    return out;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::vector<uint32_t> parse_checkpoint_ref_lines(std::string_view text) {
  std::vector<uint32_t> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kCheckpointRefPrefix.size()) == kCheckpointRefPrefix) {
      if (auto n = parse_u32(line.substr(kCheckpointRefPrefix.size()))) out.push_back(*n);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<uint32_t> list_checkpoint_ordinals(const fs::path& git_dir) {
  std::error_code ec;
  if (!fs::exists(git_dir / "HEAD", ec)) return {};
  auto out = parse_checkpoint_ref_lines(git_in_store(
      git_dir, {"for-each-ref", "--format=%(refname)", std::string(kCheckpointRefPrefix)}));
  std::sort(out.begin(), out.end());
  return out;
}

void prune_checkpoints_after(const fs::path& git_dir, uint32_t ordinal) {
  for (uint32_t n : list_checkpoint_ordinals(git_dir)) {
    if (n <= ordinal) continue;
    try {
      git_in_store(git_dir, {"update-ref", "-d", ordinal_ref(n)});
    } catch (const AppError& e) {
      log_line("[checkpoint]", "prune ord " + std::to_string(n) + " failed: " + e.what());
    }
  }
}

namespace {

// A message without a checkpoint (one that could not be taken, or was never taken) has
// nothing to compare with or go back to; an empty diff would read "nothing changed since".
std::string checkpoint_tree_or_refuse(const fs::path& git_dir, uint32_t ordinal) {
  auto tree = checkpoint_tree_id(git_dir, ordinal);
  if (!tree) throw AppError::not_found("no code checkpoint for ordinal " + std::to_string(ordinal));
  return *tree;
}

}  // namespace

void restore_checkpoint(const fs::path& git_dir, const fs::path& work_tree, uint32_t ordinal,
                        const CheckpointClock& clock) {
  ensure_checkpoint_repo(git_dir, work_tree);
  const std::string tree = checkpoint_tree_or_refuse(git_dir, ordinal);
  save_safety_checkpoint(git_dir, work_tree, clock);
  git_in_store(git_dir, {"read-tree", "-u", "--reset", tree}, work_tree);
  git_in_store(git_dir, {"clean", "-d", "-f"}, work_tree);
  prune_checkpoints_after(git_dir, ordinal);
}

std::string checkpoint_file_diff(const fs::path& git_dir, const fs::path& work_tree,
                                 uint32_t ordinal, std::string_view path) {
  const std::string tree = checkpoint_tree_or_refuse(git_dir, ordinal);
  const std::string current = snapshot_work_tree_temp_index(git_dir, work_tree);
  // From now to the checkpoint: what a restore would change. The view under a message reads
  // it the other way round.
  return store_diff(git_dir, {current, tree, "--", std::string(path)});
}

std::vector<GitFileChange> parse_checkpoint_diff(std::string_view numstat_z,
                                                 std::string_view name_status_z) {
  std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> counts;
  for (std::string_view piece : nonempty_nul_fields(numstat_z)) {
    const std::size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    const std::size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || t2 + 1 >= piece.size()) continue;
    counts[std::string(piece.substr(t2 + 1))] = {
        parse_u32(piece.substr(0, t1)).value_or(0),
        parse_u32(piece.substr(t1 + 1, t2 - t1 - 1)).value_or(0)};
  }
  std::vector<GitFileChange> out;
  const auto fields = nonempty_nul_fields(name_status_z);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    GitFileChange c;
    c.status = std::string(fields[i].substr(0, 1));
    c.path = std::string(fields[i + 1]);
    if (auto it = counts.find(c.path); it != counts.end()) {
      c.insertions = it->second.first;
      c.deletions = it->second.second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<GitFileChange> checkpoint_diff_files(const fs::path& git_dir,
                                                 const fs::path& work_tree, uint32_t ordinal) {
  const std::string tree = checkpoint_tree_or_refuse(git_dir, ordinal);
  const std::string current = snapshot_work_tree_temp_index(git_dir, work_tree);
  // From now to the checkpoint: a file made since is "D", its lines are deletions.
  const std::string numstat = store_diff(git_dir, {"--numstat", "-z", current, tree});
  const std::string names = store_diff(git_dir, {"--name-status", "-z", current, tree});
  return parse_checkpoint_diff(numstat, names);
}

void remove_checkpoint_store(const fs::path& git_dir) {
  const fs::path task_dir = git_dir.has_parent_path() ? git_dir.parent_path() : git_dir;
  // This deletes a whole folder: refuse anything but <...>/checkpoints/<id>/snap.git.
  if (git_dir.filename() != "snap.git" || task_dir.parent_path().filename() != "checkpoints") {
    throw AppError::invalid("not a checkpoint store: " + git_dir.string());
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(task_dir, ec))) return;
  fs::remove_all(task_dir, ec);
  if (ec) throw AppError::io(ec.message());
}

std::optional<std::string> capture_code_checkpoint(const fs::path& data_dir, int64_t task_id,
                                                   const fs::path& work_dir,
                                                   std::optional<uint32_t> ordinal, bool enabled) {
  if (!enabled || !ordinal) return std::nullopt;
  const fs::path git_dir = checkpoint_git_dir(data_dir, task_id);
  try {
    capture_turn_checkpoint(git_dir, work_dir, *ordinal);
    return std::nullopt;
  } catch (const std::exception& e) {
    log_line("[checkpoint]", "capture failed task " + std::to_string(task_id) + " ord " +
                                 std::to_string(*ordinal) + ": " + e.what());
    // A checkpoint of the same ordinal from an earlier send (a message edited and sent
    // again) is not this message's: rolling back to it would restore another state.
    std::error_code ec;
    if (fs::exists(git_dir / "HEAD", ec)) {
      try {
        git_in_store(git_dir, {"update-ref", "-d", ordinal_ref(*ordinal)});
      } catch (const AppError& stale) {
        log_line("[checkpoint]", "an earlier checkpoint of ord " + std::to_string(*ordinal) +
                                     " could not be dropped: " + stale.what());
      }
    }
    return std::string(e.what());
  }
}

std::optional<std::string> capture_code_checkpoint(const store::StoreHandle& store,
                                                   const fs::path& data_dir, int64_t task_id,
                                                   const fs::path& work_dir,
                                                   std::optional<uint32_t> ordinal) {
  bool enabled = true;
  try {
    auto conn = store.lock();
    enabled = store::get_code_checkpoints_enabled(*conn);
  } catch (const std::exception&) {
    enabled = true;
  }
  return capture_code_checkpoint(data_dir, task_id, work_dir, ordinal, enabled);
}

nlohmann::ordered_json checkpoint_ordinals_json(std::span<const uint32_t> ordinals) {
  auto arr = nlohmann::ordered_json::array();
  for (uint32_t n : ordinals) arr.push_back(n);
  return arr;
}

}  // namespace tw::git
