// Deep search: tasks found by words in their titles and in the conversations their agents
// keep on disk, where each family's driver says they are and how they read. Pure matching
// pieces are exposed for tests; the command reads the store, then searches on the
// blocking pool with a thread a core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/dispatcher.h"
#include "drivers/driver/session_files.h"
#include "session/history_entry.h"
#include "session/text_rules.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::deep_search {

// The query split at Unicode white space, empty pieces dropped, A-Z lowered (only those).
std::vector<std::string> split_terms(std::string_view query);

// Every term occurs in `text` (ASCII case folded): the byte position and length of the
// first occurrence of the first term. None for an empty text or no terms.
std::optional<std::pair<size_t, size_t>> match_all_terms(std::string_view text, const std::vector<std::string>& terms);

struct Snippet {
  uint32_t chat_index = 0;
  std::string role;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

// The text around a match: at most 40 characters either side, white space runs collapsed,
// "…" where the window does not reach an end.
std::string snippet_around(std::string_view text, size_t pos, size_t len);

// Up to five snippets from user, assistant and thinking lines, with the chat index of the
// line among the top-level lines (a sub-agent's lines are not counted).
std::vector<Snippet> match_session_messages(const std::vector<session::HistoryEntry>& lines,
                                            const std::vector<std::string>& terms);

// The same matching, with the lines handed over one at a time as a session is read.
class MessageMatcher {
 public:
  explicit MessageMatcher(const std::vector<std::string>& terms) : terms_(terms) {}
  // Whether a later line can still give a snippet (fewer than five so far).
  bool take(const session::HistoryEntry& line);
  std::vector<Snippet>& snippets() { return out_; }

 private:
  const std::vector<std::string>& terms_;
  std::vector<Snippet> out_;
  uint32_t index_ = 0;
};

// The term to look for in raw session bytes before parsing: the longest (the last of equal
// ones) that is plain printable ASCII without '"' or '\'. A term with other characters
// may be stored escaped ("\u4f60"), so it can never rule a file out.
std::optional<std::string> choose_needle(const std::vector<std::string>& terms);

// Whether any of the files holds `needle` (ASCII case folded). Unreadable files are logged
// and passed over.
bool files_contain_needle(const std::vector<std::filesystem::path>& files, std::string_view needle);

// The names of the slash commands known in a working folder, for the transcript reader.
// Managed state set up by the palette; without it the names are empty.
struct PaletteNames {
  std::function<session::CommandNames(const std::string& cwd, store::CliKind family)> lookup;
};

struct SearchInput {
  std::string query;
  std::vector<std::string> terms;
  bool include_archived = false;
  std::vector<store::Task> tasks;  // store order
  std::vector<store::Workspace> workspaces;
  std::shared_ptr<PaletteNames> palette;  // may be null
  // What each family keeps of its sessions; a family without it has no session to search.
  driver::SessionFilesOf session_files;
};

inline constexpr size_t kMaxHits = 100;
inline constexpr size_t kMaxSnippets = 5;

// The blocking body: candidates, pre-filter, one thread a core up to 16, hits in task
// order. The answer's JSON text (snake-case keys in their fixed order).
std::string deep_search_candidates(const SearchInput& input);

// deep_search.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::deep_search
