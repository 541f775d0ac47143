// Import of outside sessions: conversations an agent CLI ran outside TarnWheel in a
// workspace's folder, listed per family (with search and snippets) and turned into idle
// tasks that carry the outside session's id. Every value returned is owned by the caller;
// nothing is cached between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/driver/session_files.h"
#include "store/enums.h"
#include "store/tasks.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::import_sessions {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ImportableSession {
  store::CliKind cli_kind{};
  std::string session_id;
  std::string title;
  int64_t updated_at_ms = 0;
  std::optional<std::string> imported;  // "active", "archived" or none
  std::optional<std::string> snippet;
  bool operator==(const ImportableSession&) const = default;
};
// {cli_kind, session_id, title, updated_at_ms, imported, snippet} in this order; absent
// values as null.
std::string importable_sessions_to_json(const std::vector<ImportableSession>& sessions);

struct ImportSessionRef {
  store::CliKind cli_kind{};
  std::string session_id;
  std::string title;
};
// Object form or the array [cli_kind, session_id, title]; throws json::Error with the
// reader's text ("missing field `title`", "invalid length 2, expected struct
// ImportSessionRef with 3 elements", ...).
ImportSessionRef read_import_session_ref(const Json& value);

// ---- Search words and excerpts.

// `query` split at runs of Unicode white space, each piece lower-cased (full mapping).
std::vector<std::string> query_tokens(std::string_view query);
// Every word occurs in "lower(title)\nlower(extra)". No words: everything matches.
bool session_matches_query(std::string_view title, std::optional<std::string_view> extra,
                           const std::vector<std::string>& words);
// Byte offset of the first character boundary from which the text, lower-cased character
// by character, begins with `word` (already lower-cased).
std::optional<size_t> find_ignore_case(std::string_view text, std::string_view word);
// Up to 60 characters before and 140 from the first hit of any word, white space runs
// collapsed, "…" where the text was cut.
std::optional<std::string> query_snippet(std::string_view text, const std::vector<std::string>& words);

// ---- Paths, times and titles.

// Backslashes as "/", trailing "/" dropped (one character kept), full lower-casing.
std::string path_match_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
std::string fallback_title(std::string_view session_id);  // "历史会话 <first 8 characters>"
std::string clean_title(std::string_view text);

// ---- Listing.

// The sessions a family's driver listed for the workspace folder as the dialog shows them
// (titles cut, blank ones given "历史会话 <id>"), those the words match.
std::vector<ImportableSession> importable_sessions(store::CliKind kind, std::vector<driver::OutsideSession> listed,
                                                   const std::vector<std::string>& words);
// The same, several sessions' files searched side by side on `pool`.
boost::asio::awaitable<std::vector<ImportableSession>> importable_sessions_on(boost::asio::thread_pool& pool,
                                                                              store::CliKind kind,
                                                                              std::vector<driver::OutsideSession> listed,
                                                                              std::vector<std::string> words);

// ---- Imported marks.

using SessionKey = std::pair<store::CliKind, std::string>;
using ImportedStates = std::map<SessionKey, std::string>;
// The family's session the task holds, by the column its family's driver names.
std::optional<SessionKey> task_session_key(const store::Task& task, const driver::SessionFilesOf& families);
// Later tasks in `tasks` (the less recently active) win on equal keys.
ImportedStates imported_session_states(const std::vector<store::Task>& tasks, const driver::SessionFilesOf& families);
// Fills `imported` and sorts: not imported first, then newest first; ties keep their order.
void mark_imported_and_sort(std::vector<ImportableSession>& sessions, const ImportedStates& states);

// ---- Commands.

// list_importable_sessions (async) and import_sessions (sync).
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::import_sessions
