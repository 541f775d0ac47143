// Commit messages written by the task's agent: what is about to be committed, the style of
// the latest commits, one prompt, one tool-less run of the agent, and the message cut out
// of its answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "tasks/send/send.h"

namespace tw::dispatch {
class App;
class Dispatcher;
}  // namespace tw::dispatch

namespace tw::commit_message {

inline constexpr std::size_t kDiffLimit = 24000;
inline constexpr std::size_t kSubjectCount = 20;

// Tracked changes against HEAD (or the index, before the first commit) followed by every
// new file as an added-file hunk under "--- 新文件 <path> ---", capped at kDiffLimit bytes.
// AppError::not_git_repo without "<folder>/.git".
std::string collect_commit_diff(const std::filesystem::path& folder);
// Up to `count` subjects, newest first; empty when git fails.
std::vector<std::string> recent_commit_subjects(const std::filesystem::path& folder, std::size_t count);
std::string build_commit_message_prompt(const std::vector<std::string>& subjects, std::string_view diff);
// The text between <commit_message> tags, unfenced and unquoted; possibly empty.
std::string extract_commit_message(std::string_view answer);

// The Invalid text for a family whose driver hands out no one-shot runner (or that has
// no driver): "<product> 尚未支持 AI 生成提交消息"; none when it has a runner.
std::optional<std::string> family_without_oneshot(dispatch::App& app, store::CliKind kind);

// The task a generation runs for: the given one while its row reads, else none (the
// default family then writes the message).
std::optional<store::Task> commit_message_task(store::Conn& c, std::optional<int64_t> task_id);
// git_commit_message_available: whether the family a generation would run for (the task's,
// else the default one) can write a commit message.
bool commit_message_available(dispatch::App& app, store::Conn& c, std::optional<int64_t> task_id);

// The whole generation (the command's body). Git work and the agent run go to the
// blocking pool.
boost::asio::awaitable<std::string> generate_commit_message(dispatch::App& app, int64_t workspace_id,
                                                            std::optional<int64_t> task_id,
                                                            std::optional<std::string> worktree_path);

void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::commit_message
