// The one way this room starts git: argv vector, fixed locale and prompt settings, stdout
// as the answer and stderr as the error text.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/core/core.h"
#include "base/text/text.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "platform/cancel.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

// No time limit on the writing commands the user asked for (a push may take as long as
// its remote); a far deadline keeps the helper's arithmetic away from overflow.
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365 * 10);
// Output is read whole; the cap only guards memory against a runaway child.
constexpr std::size_t kMaxOutput = std::size_t{1} << 30;

// Variables that would point git at another repository, index or object store than the
// one its folder or our --git-dir names, or that change how pathspecs are read.
constexpr const char* kScrubbed[] = {
    "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",
    "GIT_NAMESPACE",     "GIT_PREFIX",           "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_LITERAL_PATHSPECS",
};

std::mutex g_guard_mu;
std::shared_ptr<platform::OrphanGuard> g_guard;

std::shared_ptr<platform::OrphanGuard> git_guard() {
  std::lock_guard lock(g_guard_mu);
  return g_guard;
}

std::atomic<long long> g_auto_limit_ms{30000};

// The automatic calls running now, so that the exit path can end them at once, and
// whether it has: from then on no automatic call starts git.
// Never destroyed: a detached lane may still end a call while the process exits.
std::mutex g_running_mu;
bool g_ended = false;
std::set<platform::CancelToken*>& g_running = *new std::set<platform::CancelToken*>;

// Registers one automatic call's token for its duration; false once the calls have ended.
class RunningCall {
 public:
  RunningCall() {
    std::lock_guard lock(g_running_mu);
    if (g_ended) return;
    g_running.insert(&token_);
    registered_ = true;
  }
  ~RunningCall() {
    std::lock_guard lock(g_running_mu);
    if (registered_) g_running.erase(&token_);
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
  bool admitted() const { return registered_; }
  const platform::CancelToken& token() const { return token_; }

 private:
  platform::CancelToken token_;
  bool registered_ = false;
};

GitTimedOut timed_out(const fs::path& folder, std::chrono::milliseconds limit) {
  return GitTimedOut(AppError::git_command("timed out after " + std::to_string(limit.count()) + " ms in " +
                                           folder.string()));
}

GitTimedOut ended_calls(const fs::path& folder) {
  return GitTimedOut(AppError::git_command("the program is ending; git was not run in " + folder.string()));
}

// How long an automatic call may take: its limit, cut to what is left of its deadline.
// Throws the time-out at once when nothing is left.
std::chrono::milliseconds time_left(const fs::path& folder, const GitAutoLimits& limits) {
  auto left = limits.time_limit;
  if (limits.deadline) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline -
                                                                             std::chrono::steady_clock::now());
    left = std::min(left, until);
  }
  if (left.count() <= 0) throw timed_out(folder, limits.time_limit);
  return left;
}

// Runs one automatic call: within its time left, ended at once by end_automatic_git_calls.
platform::RunOutput run_automatic(platform::SpawnOptions opts, const fs::path& folder, const GitAutoLimits& limits,
                                  std::string_view input, std::size_t max_output) {
  RunningCall call;
  if (!call.admitted()) throw ended_calls(folder);
  const auto left = time_left(folder, limits);
  platform::CancellableRun ended = platform::run_cancellable(std::move(opts), left, call.token(), input, max_output);
  if (ended.cancelled) throw ended_calls(folder);
  if (ended.output.timed_out) throw timed_out(folder, limits.time_limit);
  return std::move(ended.output);
}

}  // namespace

std::chrono::milliseconds git_auto_time_limit() { return std::chrono::milliseconds(g_auto_limit_ms.load()); }

void set_git_auto_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() > 0) g_auto_limit_ms = limit.count();
}

GitAutoLimits GitAutoLimits::one_budget() {
  GitAutoLimits l;
  l.deadline = std::chrono::steady_clock::now() + l.time_limit;
  return l;
}

void end_automatic_git_calls() {
  std::lock_guard lock(g_running_mu);
  g_ended = true;
  for (platform::CancelToken* t : g_running) t->cancel();
}

// A repository's own configuration names the programs its filters run. The calls the
// program makes by itself must not run them: every filter the repository (not the user's
// global or system file) defines is emptied for the call, which git treats as no filter.
ReadConfig read_config_for_reads(const fs::path& cwd, const GitAutoLimits* limits) {
  platform::SpawnOptions opts;
  opts.program = "git";
  opts.args = {"config", "-z", "--show-scope", "--get-regexp",
               R"(^(filter\..*\.(clean|smudge|process)|diff\.renames|submodule\..*|core\.worktree|include\..*|includeif\..*|remote\..*)$)"};
  for (const char* name : kScrubbed) opts.env.unset(name);
  opts.env.set("LC_ALL", "C");
  opts.cwd = cwd;
  opts.in = platform::Stdio::kNull;
  opts.guard = git_guard();
  platform::RunOutput run;
  ReadConfig config;
  try {
    run = run_automatic(std::move(opts), cwd, limits ? *limits : GitAutoLimits{}, {}, 1u << 20);
  } catch (const GitTimedOut&) {
    throw;
  } catch (const AppError&) {
    return config;
  }
  // Status 1 is "no key matched"; anything else is a configuration git could not read.
  config.read = !run.timed_out && (run.status.success() || run.status.code == 1);
  std::set<std::string> names;
  std::string_view rest = run.out;
  // Records are "<scope>\0<key>\n<value>\0" ("<scope>\0<key>\0" for a key without a value).
  while (!rest.empty()) {
    const auto scope_end = rest.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = rest.substr(0, scope_end);
    rest.remove_prefix(scope_end + 1);
    const auto record_end = rest.find('\0');
    const std::string_view record = rest.substr(0, record_end);
    rest.remove_prefix(record_end == std::string_view::npos ? rest.size() : record_end + 1);
    const auto nl = record.find('\n');
    const std::string_view key = record.substr(0, nl);
    const std::string_view value = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
    if (key == "diff.renames") {
      // The last setting wins; git reads "copy" and "copies" in any case.
      std::string v(value);
      for (char& c : v) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      config.copies = v == "copies" || v == "copy";
      continue;
    }
    if (key == "core.worktree") {
      config.work_tree_set = true;
      continue;
    }
    if (key.starts_with("submodule.") && key.find('.', 10) != std::string_view::npos) {
      config.submodules = true;
      continue;
    }
    if (key.starts_with("remote.")) {
      config.remotes = config.remotes || key.find('.', 7) != std::string_view::npos;
      continue;
    }
    if (key.starts_with("include.") || key.starts_with("includeif.")) {
      if (scope != "system" && scope != "global") config.includes = true;
      continue;
    }
    if (scope == "system" || scope == "global") continue;
    const auto last_dot = key.rfind('.');
    if (key.size() < 8 || last_dot <= 7) continue;
    const std::string name(key.substr(7, last_dot - 7));
    if (!names.insert(name).second) continue;
    for (const char* part : {"clean=", "smudge=", "process=", "required=false"}) {
      config.filters_off.push_back("-c");
      config.filters_off.push_back("filter." + name + "." + part);
    }
  }
  return config;
}

namespace {

// What identifies one state of a configuration file: a rewrite changes its inode (git writes
// a new file and renames it), an edit in place its time or size.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The files a main work tree's configuration is read from (includes aside).
std::vector<FileStamp> config_stamps(const fs::path& git_dir) {
  std::vector<fs::path> files = {git_dir / "config", git_dir / "config.worktree", "/etc/gitconfig"};
  if (const char* g = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(g);
  } else {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) files.push_back(fs::path(xdg) / "git/config");
    else if (home) files.push_back(fs::path(home) / ".config/git/config");
    if (home) files.push_back(fs::path(home) / ".gitconfig");
  }
  std::vector<FileStamp> out;
  for (const auto& f : files) out.push_back(stamp_of(f));
  return out;
}

struct KeptConfig {
  std::vector<FileStamp> stamps;
  ReadConfig config;
};
std::mutex g_kept_mu;
std::map<std::string, KeptConfig>& g_kept = *new std::map<std::string, KeptConfig>;

}  // namespace

ReadConfig read_config_for_reads_kept(const fs::path& cwd, const GitAutoLimits* limits) {
  std::error_code ec;
  const fs::path git_dir = cwd / ".git";
  if (!fs::is_directory(git_dir, ec) || std::getenv("GIT_CONFIG_PARAMETERS") || std::getenv("GIT_CONFIG_COUNT")) {
    return read_config_for_reads(cwd, limits);
  }
  const std::vector<FileStamp> before = config_stamps(git_dir);
  {
    std::lock_guard lock(g_kept_mu);
    if (auto it = g_kept.find(cwd.string()); it != g_kept.end() && it->second.stamps == before) return it->second.config;
  }
  ReadConfig config = read_config_for_reads(cwd, limits);
  // Kept only when nothing changed while git read it, and nothing else was read.
  if (config.read && !config.includes && config_stamps(git_dir) == before) {
    std::lock_guard lock(g_kept_mu);
    if (g_kept.size() > 256) g_kept.clear();
    g_kept[cwd.string()] = KeptConfig{before, config};
  }
  return config;
}

namespace {

bool is_diff_command(std::string_view sub) { return sub == "diff" || sub == "log" || sub == "show"; }

// Where the subcommand stands in `args`, after the global options this room puts in front
// of it ("-c key=value", "--git-dir <dir>", "--work-tree <dir>"); args.size() when none.
std::size_t subcommand_at(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C" || a == "--git-dir" || a == "--work-tree") {
      i += 2;
    } else if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=") || a == "--no-pager" ||
               a == "--literal-pathspecs") {
      ++i;
    } else {
      return i;
    }
  }
  return args.size();
}

}  // namespace

void contain_git_children(std::shared_ptr<platform::OrphanGuard> guard) {
  std::lock_guard lock(g_guard_mu);
  g_guard = std::move(guard);
}

std::string trim(std::string_view s) { return std::string(helpers::trim_ascii(s)); }

std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which rules out overlong forms,
    // surrogates and values above U+10FFFF); later bytes are plain continuations.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
      if (j >= s.size() || byte(j) < first_lo || byte(j) > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string run_git_process(const fs::path& cwd, std::span<const std::string> args,
                            const std::optional<fs::path>& index_file, const GitAutoLimits* limits,
                            GitAccess access, std::optional<std::string_view> input,
                            const platform::CancelToken* cancel, const std::vector<std::string>* filters_off) {
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) throw AppError::not_found("folder " + cwd.string());

  platform::SpawnOptions opts;
  opts.program = "git";
  // A call the program makes on its own (the panel's refresh, a review's diff, a
  // checkpoint) must not start a program the repository's configuration chooses: an
  // unpacked archive's .git/hooks or core.hooksPath would otherwise run as the user on a
  // mere look at the folder (update-index runs post-index-change). Hooks are looked up
  // under core.hooksPath, and nothing is found below /dev/null. These settings travel to
  // the git processes git itself starts (submodules) through the environment.
  const bool automatic = limits || access != GitAccess::kMayWrite;
  if (automatic) opts.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  const GitAutoLimits own_limits = GitAutoLimits::one_budget();
  const GitAutoLimits* auto_limits = limits ? limits : (automatic ? &own_limits : nullptr);
  if (access == GitAccess::kReadOnly) {
    opts.args.insert(opts.args.end(), {"-c", "diff.autoRefreshIndex=false"});
    opts.args.insert(opts.args.end(), {"-c", "protocol.ext.allow=never", "-c", "log.showSignature=false"});
    if (filters_off) {
      opts.args.insert(opts.args.end(), filters_off->begin(), filters_off->end());
    } else {
      const auto filters = read_config_for_reads(cwd, auto_limits).filters_off;
      opts.args.insert(opts.args.end(), filters.begin(), filters.end());
    }
  }
  const std::size_t prefix = opts.args.size();
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  const std::size_t sub = prefix + subcommand_at(args);
  if (sub < opts.args.size()) {
    const std::string name = opts.args[sub];
    std::vector<std::string> after_sub;
    if (access == GitAccess::kReadOnly && is_diff_command(name)) after_sub = {"--no-ext-diff", "--no-textconv"};
    // A status or diff that compares a work tree would otherwise run `git status` inside
    // every submodule (absorbed or embedded) to see whether its work tree is dirty, with
    // that submodule's own configuration: its filters, its fsmonitor. Only a submodule's
    // checked-out commit counts for the program's own looks.
    if (automatic && (name == "status" || name == "diff")) after_sub.push_back("--ignore-submodules=dirty");
    opts.args.insert(opts.args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, after_sub.begin(), after_sub.end());
  }
  for (const char* name : kScrubbed) opts.env.unset(name);
  opts.env.set("LC_ALL", "C");
  opts.env.set("GIT_TERMINAL_PROMPT", "0");
  opts.env.set("GIT_LITERAL_PATHSPECS", "1");
  if (index_file) opts.env.set("GIT_INDEX_FILE", index_file->string());
  if (access == GitAccess::kReadOnly) opts.env.set("GIT_OPTIONAL_LOCKS", "0");
  opts.cwd = cwd;
  opts.in = input ? platform::Stdio::kPipe : platform::Stdio::kNull;
  opts.guard = git_guard();

  platform::RunOutput run;
  try {
    if (auto_limits) {
      run = run_automatic(std::move(opts), cwd, *auto_limits, input.value_or(std::string_view()), kMaxOutput);
    } else if (cancel) {
      platform::CancellableRun ended =
          platform::run_cancellable(std::move(opts), kNoTimeLimit, *cancel, input.value_or(std::string_view()), kMaxOutput);
      if (ended.cancelled) throw AppError::git_command(std::string(kGitCancelled));
      run = std::move(ended.output);
    } else {
      run = platform::run_to_completion(std::move(opts), kNoTimeLimit, input.value_or(std::string_view()), kMaxOutput);
    }
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::kGitCommand) throw;
    // Whatever kept git from starting (not on PATH, not executable), the answer is the
    // same; the folder was checked above.
    throw AppError::git_not_found();
  }
  if (!run.status.success()) {
    std::string why = trim(decode_utf8_lossy(run.err));
    // Some refusals go to standard output alone ("nothing to commit, working tree clean").
    if (why.empty()) why = trim(decode_utf8_lossy(run.out));
    throw AppError::git_command(why);
  }
  return decode_utf8_lossy(run.out);
}

std::string run_git(const fs::path& folder, std::span<const std::string> args) {
  return run_git_process(folder, args, std::nullopt, nullptr);
}

std::string run_git(const fs::path& folder, std::span<const std::string> args,
                    const GitAutoLimits& limits) {
  return run_git_process(folder, args, std::nullopt, &limits);
}

std::string run_git(const fs::path& folder, std::initializer_list<std::string> args) {
  return run_git_process(folder, std::span<const std::string>(args.begin(), args.size()),
                         std::nullopt, nullptr);
}

std::string run_git(const fs::path& folder, std::span<const std::string> args, const platform::CancelToken& cancel) {
  return run_git_process(folder, args, std::nullopt, nullptr, GitAccess::kMayWrite, std::nullopt, &cancel);
}

std::string read_git(const fs::path& folder, std::span<const std::string> args) {
  return run_git_process(folder, args, std::nullopt, nullptr, GitAccess::kReadOnly);
}

std::string read_git(const fs::path& folder, std::initializer_list<std::string> args) {
  return read_git(folder, std::span<const std::string>(args.begin(), args.size()));
}

std::string read_git(const fs::path& folder, std::span<const std::string> args,
                     const GitAutoLimits& limits) {
  return run_git_process(folder, args, std::nullopt, &limits, GitAccess::kReadOnly);
}

void require_git_repo(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / ".git", ec)) throw AppError::not_git_repo();
}

}  // namespace tw::git
