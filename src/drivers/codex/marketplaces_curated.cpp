// The curated marketplace download: a shallow git clone swapped into the Codex home's
// .tmp/plugins, with the commit recorded beside it.
#include <thread>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/marketplaces.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

namespace {

constexpr std::string_view kCloneDir = ".tarnwheel-curated-clone";
constexpr std::string_view kOldDir = ".tarnwheel-curated-old";
constexpr std::chrono::seconds kOfficialDigestTimeout{60};
constexpr std::string_view kTargetDir = "plugins";
constexpr std::string_view kShaFile = "plugins.sha";
constexpr auto kRevParseTimeout = std::chrono::seconds(30);
constexpr int kRenameAttempts = 5;

void fs_rename(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The system error of a failed spawn, without the "spawn {program}: " of its text.
std::string spawn_cause(const AppError& e, const std::string& program) {
  const std::string prefix = "spawn " + program + ": ";
  const std::string& t = e.text();
  return t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : t;
}

}  // namespace

std::vector<std::string> curated_clone_args(std::string_view url, const fs::path& clone_dir) {
  return {"clone", "--depth", "1", "--single-branch", std::string(url), clone_dir.string()};
}

void swap_curated_clone(const fs::path& clone, const fs::path& target, const fs::path& old, const RenameFn& rename_fn,
                        std::chrono::milliseconds retry_wait) {
  const RenameFn& rename = rename_fn ? rename_fn : RenameFn(fs_rename);
  remove_quietly(old);
  bool parked = false;
  if (exists_no_follow(target)) {
    std::error_code ec;
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
      ec.clear();
      rename(target, old, ec);
      if (!ec) break;
      // A running Codex may hold files of the checkout open for a moment.
      std::this_thread::sleep_for(retry_wait);
    }
    if (ec) throw AppError::io("目录被占用,换入失败: " + ec.message() + "。请关闭占用 codex 的进程后重试");
    parked = true;
  }
  std::error_code ec;
  rename(clone, target, ec);
  if (ec) {
    // Put the previous checkout back, so a failed swap leaves the marketplace usable.
    if (parked) {
      std::error_code back;
      rename(old, target, back);
      if (back) log_line("[codex::plugins]", "restore " + target.string() + " failed: " + back.message());
    }
    throw AppError::io("放置 " + target.string() + " 失败: " + ec.message());
  }
  remove_quietly(old);
}

std::vector<fs::path> list_stale_curated_dirs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.rfind("plugins-clone-", 0) == 0 || name.rfind("plugins-backup-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

void remove_stale_curated_dirs(const fs::path& folder) {
  for (const auto& dir : list_stale_curated_dirs(folder)) remove_quietly(dir);
}

namespace {

// The commit of the official repository's HEAD, asked of the official host itself.
std::string official_head(const CuratedSyncOptions& o) {
  platform::SpawnOptions spawn;
  spawn.program = o.git.string();
  spawn.args = {"ls-remote", o.repo_url, "HEAD"};
  agent_io::apply_dependency_proxy_env(spawn.env, o.proxy);
  spawn.env.set("GIT_TERMINAL_PROMPT", "0");
  spawn.guard = o.guard;
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(spawn, kOfficialDigestTimeout);
  } catch (const AppError& e) {
    throw AppError::io("启动 git 失败: " + spawn_cause(e, spawn.program));
  }
  std::string out = lossy_utf8(run.out);
  std::string sha = out.substr(0, out.find_first_of(" \t\r\n"));
  bool hex = sha.size() >= 40 && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (run.timed_out || !run.status.success() || !hex) {
    std::string err = detail::trimmed(lossy_utf8(run.err));
    if (run.timed_out) err = "git ls-remote 超时";
    throw AppError::io("无法从官方仓库取得 openai/plugins 的提交摘要，未经校验的镜像内容不安装: " + err);
  }
  return sha;
}

}  // namespace

void sync_curated_codex_plugins(const CuratedSyncOptions& o) {
  const fs::path tmp = o.codex_home / ".tmp";
  const fs::path clone = tmp / kCloneDir;
  const fs::path old = tmp / kOldDir;
  const fs::path target = tmp / kTargetDir;
  {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) throw AppError::io("创建 " + tmp.string() + " 失败: " + ec.message());
  }
  remove_quietly(clone);

  // A mirror serves whatever it holds: the commit the official host names for its HEAD is
  // the digest the mirror's copy must match, and without it nothing is installed.
  std::optional<std::string> official;
  if (o.mirror_prefix) official = official_head(o);

  const std::string url = o.mirror_prefix.value_or("") + o.repo_url;
  platform::SpawnOptions spawn;
  spawn.program = o.git.string();
  spawn.args = curated_clone_args(url, clone);
  agent_io::apply_dependency_proxy_env(spawn.env, o.proxy);
  // Never wait for a credential prompt nobody can see.
  spawn.env.set("GIT_TERMINAL_PROMPT", "0");
  spawn.guard = o.guard;
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(spawn, o.clone_timeout);
  } catch (const AppError& e) {
    throw AppError::io("启动 git 失败: " + spawn_cause(e, spawn.program));
  }
  if (run.timed_out || !run.status.success()) {
    remove_quietly(clone);
    std::string err = detail::trimmed(lossy_utf8(run.err));
    if (run.timed_out) {
      std::string limit = std::to_string(std::chrono::ceil<std::chrono::seconds>(o.clone_timeout).count());
      err = "git clone 超过 " + limit + " 秒未完成" + (err.empty() ? "" : "\n" + err);
    }
    throw AppError::io("克隆 openai/plugins 失败: " + err);
  }

  std::optional<std::string> revision;
  platform::SpawnOptions rev;
  rev.program = o.git.string();
  rev.args = {"-C", clone.string(), "rev-parse", "HEAD"};
  rev.env.set("GIT_TERMINAL_PROMPT", "0");
  rev.guard = o.guard;
  try {
    platform::RunOutput r = platform::run_to_completion(rev, kRevParseTimeout);
    std::string text = detail::trimmed(lossy_utf8(r.out));
    if (!r.timed_out && r.status.success() && !text.empty()) revision = std::move(text);
  } catch (const AppError& e) {
    log_line("[codex::plugins]", "git rev-parse failed: " + e.text());
  }

  if (official && revision != official) {
    remove_quietly(clone);
    throw AppError::io("镜像下载的 openai/plugins 与官方仓库的提交不一致，未安装: 镜像 " + revision.value_or("(未知)") +
                       "，官方 " + *official);
  }

  swap_curated_clone(clone, target, old, o.rename);

  if (revision) {
    try {
      config_files::replace_file(tmp / kShaFile, *revision + "\n");
    } catch (const std::exception& e) {
      log_line("[codex::plugins]", "write " + (tmp / kShaFile).string() + " failed: " + e.what());
    }
  }
  remove_stale_curated_dirs(tmp);
}

}  // namespace tw::codex
