// Pi's sessions as the system keeps track of them: which session file each task's process
// writes (an app setting), and Pi's own session files read back as history and copied for
// a fork. Pi owns the file format; the system only follows parent links and copies entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"

namespace tw::pi {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Session files by task

std::optional<std::string> pi_session_path_get(store::Conn& c, int64_t task_id);
void pi_session_path_set(store::Conn& c, int64_t task_id, const std::string& path);
// Drops the task's entry (the setting is written back even when there was none).
void pi_session_path_remove(store::Conn& c, int64_t task_id);
// The path when a file or folder is there.
std::optional<std::string> path_if_exists(const std::optional<std::string>& path);

// ---------------------------------------------------------------------------------------
// Pi's own session file: JSON lines, a "session" header, then entries that form a tree
// through "parentId"; the current branch ends at the file's last entry.

// Every line that parses as JSON, in file order (CR at line ends dropped; other lines
// skipped without notice).
std::vector<Json> parse_pi_session_lines(std::string_view text);
// Position of each entry by its text "id"; a later entry with the same id wins.
std::map<std::string, size_t> collect_entry_ids(const std::vector<Json>& entries);
bool is_pi_user_message_entry(const Json& entry);
// Positions of the branch that ends at `last`, root first: parents are followed while they
// are texts naming a known entry, and the walk stops at the first entry seen twice (a
// parent cycle of any length), so a broken or crafted file cannot hang it.
std::vector<size_t> pi_branch_walk(const std::vector<Json>& entries, const std::map<std::string, size_t>& ids,
                                   size_t last);
// Pi messages (a get_messages reply or the entries of a session file) as history entries.
std::vector<session::HistoryEntry> pi_messages_to_history(const std::vector<Json>& messages);
// The current branch of a session file as history; a missing file (or a folder) is empty.
// AppError::io "读取 Pi 会话 {path} 失败: {error}" when it cannot be read.
std::vector<session::HistoryEntry> load_pi_session_history(const std::filesystem::path& path);
// Copies the branch from the root through user message `ordinal` (counted over every
// branch in file order) into "<stem>-<session id>-fork-<ns>.jsonl" beside the source, with
// a new header id; the source is not changed. Returns the new path. AppError::invalid
// "Pi 会话用户消息序号 {n} 越界（共 {count} 条）" when there is no such message.
std::filesystem::path fork_pi_session_file(const std::filesystem::path& source, uint32_t ordinal);
// The same with the clock's reading given, for tests.
std::filesystem::path fork_pi_session_file_at(const std::filesystem::path& source, uint32_t ordinal,
                                              int64_t unix_nanos);

}  // namespace tw::pi
