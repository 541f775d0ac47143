// A Hermes task's history, read back from Hermes's own session through
// `hermes sessions export`, and turned into history entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orphan_guard.h"
#include "session/history_entry.h"

namespace tw::hermes {

// Keeps ASCII letters, digits and "-"; Invalid "非法会话 id" when nothing is left or more
// than 64 characters are.
std::string hermes_clean_session_id(std::string_view id);

// Exports the session into a fresh 0600 file in `private_dir` (made 0700), reads it and
// removes it. The session's messages may be private: the shared temporary folder is not
// used. Errors: Invalid for the id, Internal "hermes 未安装: ..." and
// "hermes sessions export 失败(...): ...", Io for start and read failures.
std::string hermes_export_session(std::string_view session_id, const std::filesystem::path& private_dir,
                                  std::shared_ptr<platform::OrphanGuard> guard = nullptr);

// The first non-empty line's session object as history entries. Invalid
// "hermes 导出解析失败: ..." when that line is not JSON.
std::vector<session::HistoryEntry> hermes_history_from_export(std::string_view text);

// Export then conversion; a failed export is logged and gives no entries.
std::vector<session::HistoryEntry> load_hermes_history(std::string_view session_id, int64_t task_id,
                                                       const std::filesystem::path& private_dir,
                                                       std::shared_ptr<platform::OrphanGuard> guard = nullptr);

}  // namespace tw::hermes
