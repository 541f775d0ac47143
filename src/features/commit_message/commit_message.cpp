#include "features/commit_message/commit_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/text/text.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "git/git.h"
#include "session/session.h"
#include "tasks/send/send.h"

namespace tw::commit_message {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using store::CliKind;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> try_git(const fs::path& folder, std::initializer_list<std::string> args) {
  try {
    return git::read_git(folder, args);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string collect_commit_diff(const fs::path& folder) {
  git::require_git_repo(folder);
  auto tracked = try_git(folder, {"diff", "HEAD"});
  if (!tracked) tracked = try_git(folder, {"diff"});
  const auto untracked = try_git(folder, {"ls-files", "--others", "--exclude-standard"});
  std::string text;
  if (tracked && !helpers::trim_ascii(*tracked).empty()) {
    text.append(rtrim(*tracked));
    text += '\n';
  }
  if (untracked) {
    for (std::string_view line : lines_of(*untracked)) {
      const std::string path(helpers::trim_ascii(line));
      if (path.empty()) continue;
      // No file's text needs more than the whole change text may hold.
      const std::string hunk = git::review_file_diff_text(folder, git::ReviewMode::kUnstaged, path, kDiffLimit);
      if (helpers::trim_ascii(hunk).empty()) continue;
      text += "\n--- 新文件 " + path + " ---\n";
      text.append(rtrim(hunk));
      text += '\n';
    }
  }
  return git::truncate_diff_text(text, kDiffLimit);
}

std::vector<std::string> recent_commit_subjects(const fs::path& folder, std::size_t count) {
  auto out = try_git(folder, {"log", "-" + std::to_string(count), "--format=%s"});
  if (!out) return {};
  return git::nonblank_output_lines(*out);
}

std::string build_commit_message_prompt(const std::vector<std::string>& subjects, std::string_view diff) {
  std::string p;
  if (!subjects.empty()) {
    p += "最近提交(从新到旧,你要模仿它们的风格、格式与语言):\n";
    for (const auto& s : subjects) p += s + "\n";
    p += "\n";
  }
  p += "本次将提交的更改(git diff):\n";
  p.append(diff);
  p += "\n\n";
  p += "任务:根据上面的 diff 写一条 git 提交消息";
  if (!subjects.empty()) p += ",并严格模仿上面「最近提交」的风格、格式与语言";
  p += "。\n\n";
  p += "严格的输出要求:\n";
  p += "- 你的输出会被程序原样用作提交消息,任何多余文字都会破坏提交。\n";
  p += "- 必须把提交消息放在 <commit_message> 和 </commit_message> 之间,这两个标记之外不要输出任何字符。\n";
  p += "- 标记内只放提交消息本身:不要前言、解释、致谢、签名或署名行(例如 Co-Authored-By)、结尾备注,也不要复述本说明。\n";
  p += "- 不要使用 markdown、代码围栏(```)或用引号包裹消息;不要调用任何工具。\n";
  p += "\n正确示例:\n<commit_message>\nfeat: 简短标题\n</commit_message>\n";
  return p;
}

std::string extract_commit_message(std::string_view answer) {
  std::string_view text = helpers::trim_ascii(answer);
  constexpr std::string_view kOpen = "<commit_message>", kClose = "</commit_message>";
  if (const std::size_t open = text.find(kOpen); open != std::string_view::npos) {
    text.remove_prefix(open + kOpen.size());
    if (const std::size_t close = text.find(kClose); close != std::string_view::npos) text = text.substr(0, close);
    text = helpers::trim_ascii(text);
  }
  if (text.substr(0, 3) == "```") {
    const std::size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const std::size_t fence = text.rfind("```"); fence != std::string_view::npos) text = text.substr(0, fence);
    text = helpers::trim_ascii(text);
  }
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = helpers::trim_ascii(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::optional<std::string> family_without_oneshot(CliKind kind) {
  switch (kind) {
    case CliKind::kClaude:
    case CliKind::kQoder:
    case CliKind::kCodex:
    case CliKind::kOpencode:
      return std::nullopt;
    case CliKind::kKimi:
      return "Kimi Code 尚未支持 AI 生成提交消息";
    case CliKind::kHermes:
      return "Hermes 尚未支持 AI 生成提交消息";
    case CliKind::kPi:
      return "Pi 尚未支持 AI 生成提交消息";
    case CliKind::kDsh:
      return "DeepSeek Harness 尚未支持 AI 生成提交消息";
  }
  return "尚未支持 AI 生成提交消息";
}

namespace {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(dispatch::App& app, F f) {
  using R = std::invoke_result_t<F&>;
  auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<R> {
    try {
      co_return f();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("后台任务失败: ") + e.what());
    }
  };
  co_return co_await asio::co_spawn(app.blocking(), wrapped, asio::use_awaitable);
}

struct ClaudeRun {
  CliKind kind = CliKind::kClaude;
  std::optional<std::string> configured_path;
  std::vector<store::EnvVar> env;
  claude::ClaudeProviderLaunch launch;
  std::optional<agent_io::ProxyEnv> proxy;
};

// The Claude Code or Qoder one-shot: a fresh process without tools, its transcript removed.
std::string run_claude_family(const ClaudeRun& run, const std::string& folder, const std::string& prompt) {
  claude::OneshotResult r =
      claude::run_claude_oneshot(run.kind, run.configured_path, folder, run.env, prompt, run.launch, run.proxy);
  if (r.is_error.value_or(false)) {
    if (!r.result || helpers::trim_ascii(*r.result).empty()) throw AppError::internal("生成提交消息失败");
    throw AppError::internal("生成提交消息失败: " + std::string(helpers::trim_ascii(*r.result)));
  }
  return r.result.value_or("");
}

// Claude Code and Qoder: the Claude driver's one-shot with the task's launch settings.
asio::awaitable<std::string> run_claude_family_async(dispatch::App& app, const std::optional<store::Task>& task,
                                                     CliKind kind, std::string folder, std::string prompt) {
  auto st = app.try_state<state::AppState>();
  ClaudeRun run;
  run.kind = kind;
  std::optional<agent_io::ProxyEnv> global;
  if (kind == CliKind::kClaude) global = send::global_proxy_for_send(app);
  {
    auto c = st->db->lock();
    run.configured_path = store::get_cli_path(*c, kind);
    run.env = store::get_env_vars(*c);
    if (kind == CliKind::kQoder) {
      run.launch = claude::qoder_launch_options(task ? task->qoder_model : std::nullopt);
    } else {
      auto rows = store::load_model_providers(*c);
      if (task) {
        run.launch = claude::resolve_claude_launch(task->model, task->provider_id, task->provider_model, rows);
        run.proxy = send::provider_proxy_env(rows, send::find_claude_provider(rows, task->provider_id),
                                             "claude-oauth", global);
      } else {
        run.launch = claude::resolve_claude_launch(store::Model::kOpus, std::nullopt, std::nullopt, rows);
        run.proxy = send::provider_proxy_env(rows, nullptr, "claude-oauth", global);
      }
    }
  }
  auto oneshot = [run, folder, prompt] { return run_claude_family(run, folder, prompt); };
  co_return co_await on_blocking(app, std::move(oneshot));
}


}  // namespace

asio::awaitable<std::string> generate_commit_message(dispatch::App& app, int64_t workspace_id,
                                                     std::optional<int64_t> task_id,
                                                     std::optional<std::string> worktree_path) {
  auto st = app.try_state<state::AppState>();
  if (!st) throw AppError::internal("state not available");
  auto folder_opt = git::git_repo_dir(*st->db, workspace_id, worktree_path);
  if (!folder_opt) throw AppError::not_found("workspace " + std::to_string(workspace_id));
  const std::string folder = *folder_opt;

  auto collect = [folder] { return collect_commit_diff(folder); };
  const std::string diff = co_await on_blocking(app, std::move(collect));
  if (helpers::trim_ascii(diff).empty()) throw AppError::invalid("没有可提交的更改");
  auto subjects_job = [folder] { return recent_commit_subjects(folder, kSubjectCount); };
  const std::vector<std::string> subjects = co_await on_blocking(app, std::move(subjects_job));
  const std::string prompt = build_commit_message_prompt(subjects, diff);

  std::optional<store::Task> task;
  CliKind kind;
  {
    auto c = st->db->lock();
    if (task_id) {
      try {
        task = store::get_task(*c, *task_id);
      } catch (const std::exception&) {
        task.reset();
      }
    }
    kind = task ? task->cli_kind : store::get_cli_kind(*c);
  }
  if (auto refusal = family_without_oneshot(kind)) throw AppError::invalid(*refusal);

  std::string answer;
  if (kind == CliKind::kCodex) {
    CodexOneshot run = prepare_codex_oneshot(app, task, folder);
    auto job = [run, prompt] { return run_codex_oneshot(run, prompt); };
    answer = co_await on_blocking(app, std::move(job));
  } else if (kind == CliKind::kOpencode) {
    answer = co_await run_opencode_oneshot(app, task, folder, prompt);
  } else {
    answer = co_await run_claude_family_async(app, task, kind, folder, prompt);
  }
  std::string message = extract_commit_message(answer);
  if (message.empty()) throw AppError::internal("未能生成提交消息");
  co_return message;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("git_generate_commit_message", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t ws = a.integer("workspaceId");
    auto task = a.opt_integer("taskId");
    auto worktree = a.opt_text("worktreePath");
    a.state<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [app, ws, task, worktree]() -> asio::awaitable<dispatch::Json> {
      std::string message = co_await generate_commit_message(*app, ws, task, worktree);
      co_return dispatch::Json(message);
    };
  });
}

}  // namespace tw::commit_message
