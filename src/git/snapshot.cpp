// The repository snapshot of the workspace panel and the small parsers around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "git/file_change.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "git/status.h"
#include "platform/folders.h"
#include "store/workspaces.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDirtyFiles = 50;
constexpr std::size_t kMaxUntrackedMeasured = 2000;
constexpr uint64_t kMaxCountedLines = 5000;
constexpr uint64_t kMaxCountedBytes = 8u << 20;

// Lines split at "\n" with one "\r" in front of it dropped; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Unsigned decimal with an optional leading "+"; nothing else is accepted.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `diff --shortstat` first line: " 3 files changed, 10 insertions(+), 2 deletions(-)".
void read_shortstat(std::string_view out, GitSnapshot& s) {
  const std::string_view first = out.substr(0, out.find('\n'));
  std::size_t start = 0;
  while (start <= first.size()) {
    std::size_t comma = first.find(',', start);
    if (comma == std::string_view::npos) comma = first.size();
    const std::string piece = trim(first.substr(start, comma - start));
    start = comma + 1;
    const auto n = parse_count(std::string_view(piece).substr(0, piece.find(' ')));
    if (!n) continue;
    if (piece.find("insertion") != std::string::npos) {
      s.insertions = *n;
    } else if (piece.find("deletion") != std::string::npos) {
      s.deletions = *n;
    }
  }
}

std::optional<std::string> opt_nonempty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<GitBranch> parse_branch_lines(std::string_view text, bool is_remote) {
  std::vector<GitBranch> out;
  for (std::string_view line : split_lines(text)) {
    const std::size_t tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    if (name.empty()) continue;
    if (is_remote && name.size() >= 5 && name.substr(name.size() - 5) == "/HEAD") continue;
    GitBranch b;
    b.name = std::string(name);
    b.is_remote = is_remote;
    if (tab != std::string_view::npos) b.upstream = opt_nonempty(trim(line.substr(tab + 1)));
    out.push_back(std::move(b));
  }
  return out;
}

uint64_t count_file_lines(const fs::path& file) {
  // Opened without waiting (a FIFO listed as untracked would wait for a writer forever);
  // only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Lines are read 8 KiB at a time and only the current one is held; a file whose first
  // lines run past kMaxCountedBytes is cut there like a binary file, so one huge file
  // without line breaks costs a bounded read instead of its whole size in memory.
  char buffer[8192];
  uint64_t lines = 0;
  uint64_t total = 0;
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!platform::is_valid_utf8(line)) return lines;
      if (++lines >= kMaxCountedLines) return lines;
      line.clear();
    }
    if (total > kMaxCountedBytes) return lines;
  }
  if (!line.empty() && platform::is_valid_utf8(line)) ++lines;
  return lines;
}

std::string truncate_diff_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string_view kept = text.substr(0, cut);
  if (const std::size_t nl = kept.rfind('\n'); nl != std::string_view::npos) {
    kept = kept.substr(0, nl + 1);
  }
  std::string out(kept);
  out += diff_truncation_notice(limit);
  return out;
}

std::string diff_truncation_notice(std::size_t limit) {
  return "\n(diff 已截断，超过 " + std::to_string(limit) + " 字符上限)\n";
}

std::vector<std::string> nonblank_output_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    if (!trim(line).empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<GitWorktree> parse_worktree_list(std::string_view porcelain) {
  struct Pending {
    GitWorktree w;
    bool bare = false;
  };
  std::vector<GitWorktree> out;
  // A plain value and a flag rather than an optional: g++ 12 misjudges the optional's
  // string member as used uninitialized when it is reset.
  Pending pending;
  bool open = false;
  const auto finish = [&] {
    if (open && !pending.bare) {
      pending.w.is_main = out.empty();
      out.push_back(std::move(pending.w));
    }
    open = false;
  };
  for (std::string_view line : split_lines(porcelain)) {
    if (starts_with(line, "worktree ")) {
      finish();
      pending = Pending{};
      open = true;
      // Paths stay as git prints them: "/" is this platform's separator.
      pending.w.path = trim(line.substr(9));
    } else if (!open) {
      continue;
    } else if (starts_with(line, "HEAD ")) {
      pending.w.head = trim(line.substr(5)).substr(0, 8);
    } else if (starts_with(line, "branch ")) {
      std::string branch = trim(line.substr(7));
      if (starts_with(branch, "refs/heads/")) branch.erase(0, 11);
      pending.w.branch = std::move(branch);
    } else {
      const std::string t = trim(line);
      if (t == "bare") pending.bare = true;
      if (t == "detached") pending.w.branch.reset();
    }
  }
  finish();
  return out;
}

std::vector<GitWorktree> list_worktrees(const fs::path& folder) {
  return parse_worktree_list(read_git(folder, {"worktree", "list", "--porcelain"}));
}

namespace {

// Paths a limited diff names on its command line at most; more changes than that take the
// diff of the whole tree.
constexpr std::size_t kMaxLimitedPaths = 1000;
constexpr std::size_t kMaxLimitedBytes = 96 * 1024;
// Calls that read no file's content run no filter and need no lookup of them.
const std::vector<std::string> kNoFilters;

// A private folder for one temporary index, removed with what git left in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "tw-git-XXXXXX").string();
    if (!ec && ::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `diff --shortstat HEAD` without walking the whole tree: the same diff, limited to the
// paths the status reported, against a temporary index that holds the real index's entries
// for just those paths. Every path that differs between HEAD and the work tree differs in
// the index or in the work tree, so the status names it, and the limited diff pairs renames
// among the same paths the whole diff would. An entry the status found unchanged in the
// work tree is marked assume-unchanged, so its index version is what counts, as it does in
// the whole diff for an entry marked so or outside a sparse checkout. When nothing is
// staged, HEAD and the index agree on every reported path and nothing can pair as a rename,
// so the work tree against the temporary index alone gives the same numbers without
// reading HEAD's trees.
struct LimitedDiff {
  std::vector<std::string> args;  // the diff's own arguments
  std::string index_info;         // the temporary index's entries, for update-index --index-info
  std::string trusted;            // paths marked assume-unchanged in it
  std::size_t paths = 0;          // 0: the status reported no tracked change, nothing to diff
  bool operator==(const LimitedDiff&) const = default;
};

// The limited diff for the status's `entries`; none when it cannot stand in for the whole
// diff (conflicts, submodules, copies, intent-to-add entries, very many changes).
std::optional<LimitedDiff> plan_limited_diff(std::span<const StatusEntry> entries, const ReadConfig& config) {
  if (!config.read || config.copies || config.submodules || config.work_tree_set) return std::nullopt;
  LimitedDiff d;
  d.args = {"diff", "--shortstat", "HEAD", "--"};
  std::size_t bytes = 0;
  for (const auto& e : entries) {
    if (e.kind == '?' || e.kind == '!') continue;
    if (e.kind != '1' && e.kind != '2') return std::nullopt;
    if (e.submodule || e.x == 'C' || e.y == 'C' || e.y == 'A' || e.y == 'R') return std::nullopt;
    d.args.push_back(e.path);
    bytes += e.path.size() + 1;
    if (e.kind == '2') {
      d.args.push_back(e.orig_path);
      bytes += e.orig_path.size() + 1;
    }
    if (e.index_mode.empty() || e.index_mode == "000000") continue;  // not in the index
    d.index_info += e.index_mode + " " + e.index_oid + "\t" + e.path;
    d.index_info += '\0';
    if (e.y == '.') {
      d.trusted += e.path;
      d.trusted += '\0';
    }
  }
  d.paths = d.args.size() - 4;
  if (d.paths > kMaxLimitedPaths || bytes > kMaxLimitedBytes) return std::nullopt;
  const bool nothing_staged = std::all_of(entries.begin(), entries.end(), [](const StatusEntry& e) {
    return e.kind == '?' || e.kind == '!' || (e.kind == '1' && e.x == '.');
  });
  if (nothing_staged) d.args.resize(2);
  return d;
}

// A planned limited diff with the temporary index git filled for it, once it has. The same
// entries and marks make the same file, so a plan that repeats writes that file back instead
// of starting update-index again: the diff, which reads the work tree, still runs afresh.
struct PlannedDiff {
  LimitedDiff plan;
  std::string index;  // the temporary index as git wrote it; empty until it has
};

// The temporary index's bytes as update-index left them; empty when they could not be read
// whole (the next run of the plan then fills it again).
std::string read_scratch_index(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? std::string() : bytes;
}

bool write_scratch_index(const fs::path& index, std::string_view bytes) {
  const int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

// Runs a planned limited diff; an empty answer for a plan without paths. None when a step
// of it failed; the caller then runs the whole diff. Keeps the temporary index git filled
// in `d.index` for the next run of the same plan.
std::optional<std::string> run_limited_diff(const fs::path& folder, PlannedDiff& d, const ReadConfig& config,
                                            const GitAutoLimits* limits) {
  if (d.plan.paths == 0) return std::string();
  ScratchDir scratch;
  if (scratch.path().empty()) return std::nullopt;
  const fs::path index = scratch.path() / "index";
  try {
    if (d.index.empty() || !write_scratch_index(index, d.index)) {
      d.index.clear();
      std::error_code ec;
      fs::remove(index, ec);
      // Written whole into the scratch folder: a split index would leave its shared part in
      // the repository.
      const std::vector<std::string> fill = {"-c", "core.splitIndex=false", "update-index", "-z", "--index-info"};
      run_git_process(folder, fill, index, limits, GitAccess::kReadOnly, d.plan.index_info, nullptr, &kNoFilters);
      if (!d.plan.trusted.empty()) {
        const std::vector<std::string> mark = {"-c", "core.splitIndex=false", "update-index", "-z",
                                               "--assume-unchanged", "--stdin"};
        run_git_process(folder, mark, index, limits, GitAccess::kReadOnly, d.plan.trusted, nullptr, &kNoFilters);
      }
      d.index = read_scratch_index(index);
    }
    // The diff only reads the temporary index (no refresh is written back to it), so the
    // bytes kept above stay what update-index wrote.
    return run_git_process(folder, d.plan.args, index, limits, GitAccess::kReadOnly, std::nullopt, nullptr,
                           &config.filters_off);
  } catch (const GitTimedOut&) {
    throw;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// A limited diff's answer and the temporary index it ran on.
struct PlannedRun {
  std::optional<std::string> shortstat;
  std::string index;
};

// The limited diff each work tree's last scan planned. A work tree's changes mostly stay
// the same from one scan to the next (a refresh with nothing changed, the same files edited
// again), so the next scan starts that diff beside its status instead of after it, and
// keeps its answer when its own status plans the very same diff: the same paths, the same
// index entries, the same marks. Only which diff to run is guessed; it reads the repository
// afresh, as the diff after the status would.
class LastPlans {
 public:
  static LastPlans& get() {
    static LastPlans& plans = *new LastPlans;  // never destroyed: a detached lane may scan at exit
    return plans;
  }
  std::optional<PlannedDiff> find(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto it = plans_.find(folder);
    if (it == plans_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& folder, const std::optional<PlannedDiff>& plan) {
    std::lock_guard lock(mu_);
    if (!plan) {
      plans_.erase(folder);
      return;
    }
    // A plan and its index are at most some 400 KiB: a few dozen work trees' worth is kept.
    if (plans_.size() >= kKept && plans_.find(folder) == plans_.end()) plans_.clear();
    plans_[folder] = *plan;
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::mutex mu_;
  std::map<std::string, PlannedDiff> plans_;
};

// An index of at most this size (some 25,000 entries) is read whole faster than a limited
// diff's two or three more git processes start.
constexpr std::uintmax_t kSmallIndexBytes = 2u << 20;

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

// Remotes defined the old way, by files git still reads (.git/remotes, .git/branches).
bool legacy_remotes(const fs::path& folder) {
  return has_entries(folder / ".git" / "remotes") || has_entries(folder / ".git" / "branches");
}

bool small_index(const fs::path& folder) {
  std::error_code ec;
  const auto size = fs::file_size(folder / ".git" / "index", ec);
  return !ec && size <= kSmallIndexBytes;
}

// git's answer to a call that only looks: none when it succeeds, else its trimmed standard
// error (or the reason it could not start).
std::optional<std::string> git_refusal(const fs::path& folder, std::span<const std::string> args,
                                       const GitAutoLimits* limits) {
  try {
    run_git_process(folder, args, std::nullopt, limits, GitAccess::kReadOnly);
    return std::nullopt;
  } catch (const GitTimedOut&) {
    throw;
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::kGitCommand && !e.text().empty()) return e.text();
    return std::string(e.what());
  }
}

// The ".git" (folder or worktree file) in `folder` or the nearest folder above it.
std::optional<fs::path> repository_marker(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return at / ".git";
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// Whether git finds a work tree at `folder`; when it does not, fills the snapshot's reason
// for a folder that holds a repository all the same.
bool inside_work_tree(const fs::path& folder, const GitAutoLimits* limits, GitSnapshot& s) {
  static const std::vector<std::string> kAsk = {"rev-parse", "--is-inside-work-tree"};
  auto refusal = git_refusal(folder, kAsk, limits);
  if (!refusal) return true;
  const auto marker = repository_marker(folder);
  if (!marker) return false;
  // Looking upwards, git passes over a ".git" it cannot take for a repository (a damaged
  // HEAD) and says only that it found none; asked about that one by name, it says which.
  if (refusal->find("(or any of the parent directories)") != std::string::npos) {
    const std::vector<std::string> named = {"--git-dir=" + marker->string(), "rev-parse", "--is-inside-work-tree"};
    if (auto why = git_refusal(folder, named, limits)) refusal = std::move(why);
  }
  s.error = std::move(refusal);
  return false;
}

GitSnapshot scan(const fs::path& folder, const GitAutoLimits* limits) {
  using Out = std::optional<std::string>;
  using Filters = const std::vector<std::string>*;
  // Every call here only reads: none may refresh the index on disk or take its lock, which
  // would make a commit the user runs at the same moment fail.
  const auto read_with = [&](std::span<const std::string> args, Filters filters) -> Out {
    try {
      return run_git_process(folder, args, std::nullopt, limits, GitAccess::kReadOnly, std::nullopt, nullptr,
                             filters);
    } catch (const GitTimedOut&) {
      throw;  // the repository makes git wait: the scan fails rather than ask it again
    } catch (const AppError&) {
      return std::nullopt;
    }
  };
  const auto read = [&](std::initializer_list<std::string> args) -> Out {
    return read_with(std::span<const std::string>(args.begin(), args.size()), &kNoFilters);
  };
  // The reads do not depend on one another: they run side by side, so a scan costs about
  // as much as its slowest chain of calls (the status of a large tree) instead of their sum.
  const auto start = [&](std::vector<std::string> args, Filters filters = &kNoFilters) {
    return std::async(std::launch::async, [&folder, limits, filters, args = std::move(args)]() -> Out {
      try {
        return run_git_process(folder, args, std::nullopt, limits, GitAccess::kReadOnly, std::nullopt, nullptr,
                               filters);
      } catch (const GitTimedOut&) {
        throw;
      } catch (const AppError&) {
        return std::nullopt;
      }
    });
  };
  GitSnapshot s;
  std::error_code ec;
  const bool at_top = fs::exists(folder / ".git", ec);
  // In a small repository the whole status and the whole diff are cheaper than the halves
  // and the limited diff below, each of which is one more git process to start.
  const bool small = at_top && small_index(folder);
  // A repository without linked worktrees lists only its main one, which the status
  // describes as well as git's list would: the list then costs no process of its own.
  const bool main_only = at_top && fs::is_directory(folder / ".git", ec) && !has_entries(folder / ".git" / "worktrees");
  // Filters run where file content is read: in the status and the diff. They wait for the
  // one lookup of the repository's configuration, which costs no process when the last
  // scan's reading still holds.
  const ReadConfig config = read_config_for_reads_kept(folder, limits);
  // At the top of a larger work tree the status is taken in two halves side by side: the
  // tracked changes, and the untracked files, which ls-files finds with the walk of the
  // folders and the exclusions the status uses and lists in the status's order. The tracked
  // half ends first, so the diff below runs while the untracked walk still goes on.
  const bool split = at_top && !small && !config.work_tree_set;
  const std::vector<std::string> status_args = {"status", "--porcelain=v2", "--branch", split ? "-uno" : "-uall",
                                                "-z"};
  // The longest call starts first, before the calls beside it compete with its start: the
  // untracked walk of a split status, else the status.
  std::future<Out> untracked_job;
  if (split) untracked_job = start({"ls-files", "-z", "--others", "--exclude-standard"});
  std::future<Out> status_job = start(status_args, &config.filters_off);
  // Local and remote branches in one listing; full names tell them apart.
  auto refs_job = start({"for-each-ref", "--format=%(refname)%09%(refname:short)%09%(upstream:short)",
                         "refs/heads", "refs/remotes"});
  auto unpushed_job = start({"rev-list", "--count", "HEAD", "--not", "--remotes"});
  std::future<Out> worktrees_job;
  if (!main_only) worktrees_job = start({"worktree", "list", "--porcelain"});
  // The remotes are in the configuration's reading; only without one does git list them.
  std::future<Out> remote_job;
  if (!config.read) remote_job = start({"remote"});
  // The line counts come from one of three diffs. The limited diff the work tree's last scan
  // planned runs beside the status when there is one; otherwise, away from the top (a
  // folder inside the work tree) and in a small repository, the diff of the whole tree runs
  // beside the status, as it has nothing to wait for; otherwise the limited diff of this
  // scan's status runs after the status's tracked half.
  const std::string plan_key = at_top ? folder.string() : std::string();
  const std::optional<PlannedDiff> guess = at_top ? LastPlans::get().find(plan_key) : std::nullopt;
  std::future<PlannedRun> guessed_job;
  if (guess && guess->plan.paths > 0) {
    guessed_job = std::async(std::launch::async, [&folder, &config, limits, planned = *guess]() mutable {
      Out out = run_limited_diff(folder, planned, config, limits);
      return PlannedRun{std::move(out), std::move(planned.index)};
    });
  }
  // The guessed diff's answer and index once taken.
  std::optional<PlannedRun> guessed;
  std::future<Out> stat_job;
  if (!split && !guess) stat_job = start({"diff", "--shortstat", "HEAD"}, &config.filters_off);
  Out status = status_job.get();
  const auto has_tracked = [](const std::vector<StatusEntry>& list) {
    return std::any_of(list.begin(), list.end(), [](const StatusEntry& e) { return e.kind != '?' && e.kind != '!'; });
  };
  std::vector<StatusEntry> entries = status ? parse_status_v2(*status) : std::vector<StatusEntry>{};
  bool tracked_changes = has_tracked(entries);
  Out shortstat;
  bool counted = false;  // shortstat is this status's answer
  // The lines of the status's tracked entries, unless the whole diff beside it gives them:
  // the guessed diff when this status plans the same, else the limited diff run now.
  const auto count_tracked = [&] {
    std::optional<PlannedDiff> planned;
    if (at_top) {
      if (auto plan = plan_limited_diff(entries, config)) planned = PlannedDiff{std::move(*plan), {}};
    }
    if (planned && !stat_job.valid()) {
      if (guess && planned->plan == guess->plan) {
        if (!guessed) {
          guessed = guessed_job.valid() ? guessed_job.get() : PlannedRun{std::string(), guess->index};
        }
        shortstat = guessed->shortstat;
        planned->index = guessed->index;
      } else {
        shortstat = run_limited_diff(folder, *planned, config, limits);
      }
      counted = shortstat.has_value();
    }
    if (at_top) LastPlans::get().keep(plan_key, planned);
  };
  if (split && status) {
    // The limited diff runs while the untracked half still walks the folders.
    count_tracked();
    if (auto listed = untracked_job.get()) {
      // The status lists untracked entries after the tracked ones.
      for (std::string_view rest = *listed; !rest.empty();) {
        const std::size_t nul = rest.find('\0');
        StatusEntry e;
        e.kind = e.x = e.y = '?';
        e.path = std::string(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (!e.path.empty()) entries.push_back(std::move(e));
      }
    } else {
      // The untracked half failed where the tracked half did not: the whole status decides.
      const std::vector<std::string> whole = {"status", "--porcelain=v2", "--branch", "-uall", "-z"};
      status = read_with(whole, &config.filters_off);
      entries = status ? parse_status_v2(*status) : std::vector<StatusEntry>{};
      tracked_changes = has_tracked(entries);
      shortstat.reset();
      counted = false;
      if (status) count_tracked();
    }
  } else if (status) {
    count_tracked();
  } else if (at_top) {
    LastPlans::get().keep(plan_key, std::nullopt);
  }
  StatusBranch branch;
  if (status) {
    branch = parse_status_branch(*status);
  } else {
    // A status that failed inside a work tree (one too large for the time allowed, say)
    // still leaves the branches to show.
    if (!inside_work_tree(folder, limits, s)) return s;  // the other jobs end before their futures are dropped
    if (auto head = read({"symbolic-ref", "--short", "HEAD"})) branch.head = trim(*head);
    if (auto out = read({"rev-list", "--count", "@{u}..HEAD"})) branch.ahead = parse_count(trim(*out)).value_or(0);
  }
  s.enabled = true;

  if (branch.head) {
    s.current = *branch.head;
  } else {
    s.detached = true;
    if (auto sha = read({"rev-parse", "--short", "HEAD"})) s.detached_sha = trim(*sha);
  }
  if (branch.ahead) {
    s.has_upstream = true;
    s.ahead_count = *branch.ahead;
  }
  if (auto out = refs_job.get()) {
    std::string locals, remotes;
    for (std::string_view line : split_lines(*out)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string_view full = line.substr(0, tab);
      const std::string_view rest = line.substr(tab + 1);
      if (starts_with(full, "refs/heads/")) {
        locals.append(rest);
        locals += '\n';
      } else if (starts_with(full, "refs/remotes/")) {
        remotes.append(rest.substr(0, rest.find('\t')));
        remotes += '\n';
      }
    }
    s.locals = parse_branch_lines(locals, false);
    s.remotes = parse_branch_lines(remotes, true);
  }
  // A branch without a commit yet is in no reference list; the panel still shows it.
  if (s.current) {
    bool listed = false;
    for (const auto& b : s.locals) listed = listed || b.name == *s.current;
    if (!listed) s.locals.insert(s.locals.begin(), GitBranch{*s.current, false, {}, {}});
  }

  // The diff against HEAD finds lines only where the status found changes.
  if (stat_job.valid()) {
    shortstat = stat_job.get();
  } else if (!counted && (tracked_changes || !status)) {
    shortstat = read_with(std::vector<std::string>{"diff", "--shortstat", "HEAD"}, &config.filters_off);
  }
  if (shortstat && (tracked_changes || !status)) read_shortstat(*shortstat, s);
  const std::vector<std::string> fields = status_v1_fields(entries);
  for (std::string_view f : fields) {
    if (f.size() <= 2 || f[2] != ' ' || f.back() == '/') continue;
    ++s.dirty_count;
    if (s.dirty_files.size() < kMaxDirtyFiles) s.dirty_files.emplace_back(f.substr(3));
  }
  if (remote_job.valid()) {
    if (auto out = remote_job.get()) s.has_remote = !trim(*out).empty();
  } else {
    s.has_remote = config.remotes || legacy_remotes(folder);
  }
  if (auto out = unpushed_job.get()) s.unpushed_count = parse_count(trim(*out)).value_or(0);

  uint64_t untracked_lines = 0;
  std::size_t untracked_seen = 0;
  for (std::string_view f : fields) {
    if (f.size() <= 2 || f.substr(0, 2) != "??") continue;
    if (++untracked_seen > kMaxUntrackedMeasured) break;
    const std::string_view path = f.substr(3);
    if (!path.empty() && path.back() == '/') continue;
    untracked_lines += count_file_lines(folder / fs::path(std::string(path)));
  }

  if (worktrees_job.valid()) {
    if (auto out = worktrees_job.get()) s.worktrees = parse_worktree_list(*out);
  } else if (status && branch.oid && !config.work_tree_set) {
    GitWorktree main;
    main.path = fs::weakly_canonical(folder, ec).string();
    main.branch = branch.head;
    main.head = *branch.oid == "(initial)" ? std::string(8, '0') : branch.oid->substr(0, 8);
    main.is_main = true;
    s.worktrees.push_back(std::move(main));
  } else if (auto out = read({"worktree", "list", "--porcelain"})) {
    s.worktrees = parse_worktree_list(*out);
  }
  for (auto& b : s.locals) {
    for (const auto& w : s.worktrees) {
      if (!w.is_main && w.branch && *w.branch == b.name) {
        b.worktree_path = w.path;
        break;
      }
    }
  }
  s.working_insertions = s.insertions + untracked_lines;
  s.working_deletions = s.deletions;
  return s;
}

}  // namespace

GitSnapshot scan_git_status(const fs::path& folder) {
  const GitAutoLimits budget = GitAutoLimits::one_budget();
  return scan(folder, &budget);
}

GitSnapshot scan_git_status(const fs::path& folder, const GitAutoLimits& limits) {
  return scan(folder, &limits);
}

nlohmann::ordered_json git_branch_json(const GitBranch& b) {
  nlohmann::ordered_json j;
  j["name"] = b.name;
  j["isRemote"] = b.is_remote;
  j["upstream"] = opt_json(b.upstream);
  j["worktreePath"] = opt_json(b.worktree_path);
  return j;
}

nlohmann::ordered_json git_worktree_json(const GitWorktree& w) {
  nlohmann::ordered_json j;
  j["path"] = w.path;
  j["branch"] = opt_json(w.branch);
  j["head"] = opt_json(w.head);
  j["isMain"] = w.is_main;
  return j;
}

nlohmann::ordered_json git_snapshot_json(const GitSnapshot& s) {
  const auto list = [](const auto& items, auto&& one) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& item : items) arr.push_back(one(item));
    return arr;
  };
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["current"] = opt_json(s.current);
  j["detached"] = s.detached;
  j["detachedSha"] = opt_json(s.detached_sha);
  j["locals"] = list(s.locals, git_branch_json);
  j["remotes"] = list(s.remotes, git_branch_json);
  j["dirtyCount"] = s.dirty_count;
  j["aheadCount"] = s.ahead_count;
  j["unpushedCount"] = s.unpushed_count;
  j["hasUpstream"] = s.has_upstream;
  j["hasRemote"] = s.has_remote;
  j["insertions"] = s.insertions;
  j["deletions"] = s.deletions;
  j["workingInsertions"] = s.working_insertions;
  j["workingDeletions"] = s.working_deletions;
  j["dirtyFiles"] = s.dirty_files;
  j["worktrees"] = list(s.worktrees, git_worktree_json);
  j["error"] = opt_json(s.error);
  return j;
}

std::string serialize_git_snapshot(const GitSnapshot& s) {
  // Paths are bytes from the file system; replace rather than throw on a stray byte.
  return git_snapshot_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json git_file_change_json(const GitFileChange& c) {
  nlohmann::ordered_json j;
  j["path"] = c.path;
  j["status"] = c.status;
  j["insertions"] = c.insertions;
  j["deletions"] = c.deletions;
  j["isUntracked"] = c.is_untracked;
  return j;
}

nlohmann::ordered_json git_file_changes_json(std::span<const GitFileChange> changes) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& c : changes) arr.push_back(git_file_change_json(c));
  return arr;
}

std::optional<std::string> git_workspace_path(const store::StoreHandle& store,
                                              std::optional<int64_t> workspace_id) {
  if (!workspace_id) return std::nullopt;
  std::vector<store::Workspace> all;
  {
    auto conn = store.lock();
    all = store::list_workspaces(*conn);
  }
  for (const auto& w : all) {
    if (w.id == *workspace_id) return w.path;
  }
  return std::nullopt;
}

std::optional<std::string> git_repo_dir(const store::StoreHandle& store,
                                        std::optional<int64_t> workspace_id,
                                        const std::optional<std::string>& worktree_path) {
  auto folder = git_workspace_path(store, workspace_id);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (worktree_path && fs::is_directory(*worktree_path, ec)) return *worktree_path;
  return folder;
}

}  // namespace tw::git
