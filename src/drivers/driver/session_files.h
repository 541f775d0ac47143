// What a family keeps of its sessions, for the rooms that read sessions of every family:
// deep search reads a task's session, the import dialog lists the sessions the family's
// CLI ran on its own and writes an imported one's id into the task row. A family hands
// one SessionFiles out through its driver; a family without one has nothing to search
// or import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "session/history_entry.h"
#include "session/text_rules.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {
struct Task;
}  // namespace tw::store

namespace tw::driver {

// One task's session as a search reads it.
class SearchableSession {
 public:
  virtual ~SearchableSession() = default;
  // The files that hold the session's raw text, for a byte scan before any parse; a file
  // that is gone is left out.
  virtual std::vector<std::filesystem::path> files() const = 0;
  // The folder whose slash-command names the reader needs to tell commands from text;
  // none when the reader needs none.
  virtual std::optional<std::string> command_folder() const { return std::nullopt; }
  // The conversation; a session that cannot be read is logged and reads as empty.
  virtual std::vector<session::HistoryEntry> read(const session::CommandNames& names) const = 0;
  // The conversation as a search reads it, handed to `take` one entry at a time until it
  // answers false: the entries of read(), in its order, with their roles, texts and parent
  // tool-use ids; what a search never looks at (segments, times, tool inputs and results,
  // sub-agent transcripts after the last top-level entry) may be left out or empty. False
  // when the session could not be read (logged): what was handed over does not count.
  // Default: read() handed over.
  virtual bool search(const session::CommandNames& names,
                      const std::function<bool(const session::HistoryEntry&)>& take) const;
};

// A session the family's CLI ran outside TarnWheel, offered for import.
struct OutsideSession {
  std::string session_id;
  // The family's own title, or the message a title is cut from (`title_from_message`); a
  // blank one gives way to "历史会话 <id>".
  std::string title;
  bool title_from_message = false;
  // The search words are looked for in the title as given here, before a blank one gives
  // way, and only there (a session whose text the family does not hand out).
  bool only_given_title_searched = false;
  int64_t updated_ms = 0;
  // When set, the title is read by this call instead (blocking file work, done on the
  // blocking pool beside the search of the session's files); none reads as blank.
  std::function<std::optional<std::string>()> read_title;
  // The files whose text, joined by line feeds, the search words are looked for in
  // beside the title. They are read a line at a time, and only while they are regular
  // files (a link is not followed).
  std::vector<std::filesystem::path> text_files;
};

// Whether a folder the family recorded is the workspace's folder.
using SameFolder = std::function<bool(std::string_view recorded)>;

class SessionFiles {
 public:
  virtual ~SessionFiles() = default;

  // The task row's column that holds the family's session id (null when the row keeps
  // none for it), and the write of an imported session's id there.
  virtual const std::optional<std::string>* session_id(const store::Task& task) const = 0;
  virtual void set_session_id(store::Conn& conn, store::CliKind family, int64_t task_id,
                              const std::string& id) const = 0;

  // Whether `id`, read from a file the family's CLI wrote, has the shape that CLI gives
  // its session ids. Only such ids are offered for import, imported and put on a command
  // line: a file can be named like an option ("--settings=….jsonl") or a path. Default:
  // none has.
  virtual bool outside_session_id(store::CliKind family, std::string_view id) const;

  // The session the task points at, when its files are there; `workspace` is the task's
  // workspace folder (null when the workspace is gone). Blocking file work, called from
  // several threads at once. Default: nothing to search.
  virtual std::unique_ptr<SearchableSession> searchable(const store::Task& task, const std::string* workspace) const;

  // The family's sessions whose working folder is `folder`. Default: the blocking scan
  // below, on the blocking pool, whose failure is an I/O error.
  virtual Awaitable<std::vector<OutsideSession>> outside_sessions(dispatch::App& app,
                                                                  store::CliKind family,
                                                                  std::string folder,
                                                                  SameFolder same) const;
  // Blocking; an unreadable folder, file or line only drops what depended on it.
  // Default: none.
  virtual std::vector<OutsideSession> scan_outside_sessions(store::CliKind family, std::string_view folder,
                                                            const SameFolder& same) const;
  // Readies the outside sessions `ids` of `folder` to be held by tasks, before the import
  // writes them; a failure (thrown) fails the import. Blocking, on the blocking pool.
  // Default: nothing to do (the CLI finds them where it wrote them).
  virtual void prepare_import(dispatch::App& app, store::CliKind family, const std::string& folder,
                              const std::vector<std::string>& ids) const;
};

// What every family's session reads share: the text of a small regular file (not a link)
// when it reads, is valid UTF-8 and holds at most `max_bytes` (an unreadable file has no
// text: its reason is not kept), and a file's last modification in milliseconds since
// the epoch (none without metadata or before 1970).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, size_t max_bytes = 16u << 20);
std::optional<int64_t> file_modified_ms(const std::filesystem::path& path);
// 8-4-4-4-12 hexadecimal digits, the way a UUID is written.
bool is_uuid(std::string_view id);

// The capability of each family, by family; null for a family without one.
using SessionFilesOf = std::function<std::shared_ptr<const SessionFiles>(store::CliKind)>;
// The one the app's registered drivers hand out.
SessionFilesOf session_files_of(dispatch::App& app);

}  // namespace tw::driver
