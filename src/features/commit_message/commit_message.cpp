#include "features/commit_message/commit_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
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

std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    out.push_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  return out;
}

}  // namespace

std::string collect_commit_diff(const fs::path& folder) {
  git::require_git_repo(folder);
  auto tracked = try_git(folder, {"diff", "HEAD"});
  if (!tracked) tracked = try_git(folder, {"diff"});
  // -z: every name as it is (git would quote one outside ASCII or with a quote in it).
  const auto untracked = try_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  std::string text;
  if (tracked && !helpers::trim_ascii(*tracked).empty()) {
    text.append(rtrim(*tracked));
    text += '\n';
  }
  if (untracked) {
    for (std::string_view name : nul_fields(*untracked)) {
      const std::string path(name);
      if (path.empty() || path.back() == '/') continue;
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

std::optional<std::string> family_without_oneshot(dispatch::App& app, CliKind kind) {
  auto driver = driver::find_driver(app, kind);
  if (driver && driver->one_shot_runner()) return std::nullopt;
  return send::family_product(kind) + " 尚未支持 AI 生成提交消息";
}

std::optional<store::Task> commit_message_task(store::Conn& c, std::optional<int64_t> task_id) {
  if (!task_id) return std::nullopt;
  try {
    return store::get_task(c, *task_id);
  } catch (const std::exception&) {
    // A task gone (or unreadable) leaves the choice to the default family, as without one.
    return std::nullopt;
  }
}

bool commit_message_available(dispatch::App& app, store::Conn& c, std::optional<int64_t> task_id) {
  auto task = commit_message_task(c, task_id);
  return !family_without_oneshot(app, task ? task->cli_kind : store::get_cli_kind(c));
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
    task = commit_message_task(*c, task_id);
    kind = task ? task->cli_kind : store::get_cli_kind(*c);
  }
  if (auto refusal = family_without_oneshot(app, kind)) throw AppError::invalid(*refusal);

  driver::OneShotRunner* runner = driver::find_driver(app, kind)->one_shot_runner();
  std::string answer = co_await runner->run_one_shot(app, kind, task, folder, prompt);
  std::string message = extract_commit_message(answer);
  if (message.empty()) throw AppError::internal("未能生成提交消息");
  co_return message;
}

void register_commands(dispatch::Dispatcher& d) {
  // The window offers the generation only where it can succeed.
  d.on_sync("git_commit_message_available", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task = a.opt_integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task]() -> dispatch::Reply {
      auto c = st->db->lock();
      return dispatch::Json(commit_message_available(*app, *c, task));
    };
  });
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
