// Commit messages written by the task's agent: what is about to be committed, the style of
// the latest commits, one prompt, one tool-less run of the agent, and the message cut out
// of its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "store/store.h"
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

// The Invalid text for a family that has no one-shot run in this build; none when it has.
std::optional<std::string> family_without_oneshot(store::CliKind kind);

// The "text" strings of the list's entries whose "type" is "text", in order; and those
// texts joined with nothing between them.
std::vector<std::string> collect_text_blocks(const nlohmann::json& parts);
std::string join_text_blocks(const nlohmann::json& parts);
// The OpenCode message body: "model" only when a provider and model pair is known.
nlohmann::json opencode_oneshot_body(const std::optional<send::ModelSelection>& pair, std::string_view prompt);

// A prepared `codex exec` run: read-only, reasoning effort low, the prompt on stdin.
struct CodexOneshot {
  platform::SpawnOptions options;
};
CodexOneshot prepare_codex_oneshot(dispatch::App& app, const std::optional<store::Task>& task,
                                   const std::filesystem::path& folder);
// Blocking: the answer (standard output, trimmed) or the run's AppError.
std::string run_codex_oneshot(const CodexOneshot& run, std::string_view prompt,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));
// A throw-away session on the folder's pooled server, deleted whatever the message gave.
// The session denies every permission (nobody is there to answer one), and an answer
// that has not come within `limit` aborts it and fails with the one-shots' time-out.
boost::asio::awaitable<std::string> run_opencode_oneshot(dispatch::App& app, std::optional<store::Task> task,
                                                         std::string folder, std::string prompt,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(120));
// The rules the one-shot's session is created with: every permission denied.
nlohmann::json opencode_oneshot_permission_rules();

// The whole generation (the command's body). Git work and the agent run go to the
// blocking pool.
boost::asio::awaitable<std::string> generate_commit_message(dispatch::App& app, int64_t workspace_id,
                                                            std::optional<int64_t> task_id,
                                                            std::optional<std::string> worktree_path);

void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::commit_message
