// The `tasks` table: the Task record, its JSON, loading, listing and the single-task
// updates that every subsystem uses.
#include <charconv>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"
#include "store/db.h"
#include "store/enums.h"
#include "store/providers.h"
#include "store/tasks.h"

namespace tw::store {

namespace {

constexpr std::string_view kTaskColumns =
    "SELECT id, workspace_id, title, claude_session_id, status, model, effort, permission_mode, "
    "unread, created_at, pinned_at, provider_id, provider_model, worktree_path, worktree_branch, "
    "last_activity_at, archived_at, cli_kind, codex_effort, codex_approval, codex_model, "
    "codex_provider_id, codex_provider_model, codex_thread_id, opencode_session_id, "
    "opencode_model, opencode_provider_id, opencode_provider_model, opencode_agent, "
    "opencode_permission, opencode_effort, codex_relay_pinned_model, codex_relay_placeholder, "
    "kimi_session_id, kimi_model, kimi_mode, kimi_thinking, qoder_session_id, qoder_model, "
    "qoder_effort, qoder_permission, qoder_context_window, group_id, member_id, "
    "hermes_session_id, hermes_model, hermes_provider_id, hermes_provider_model, pi_provider, "
    "pi_model, pi_thinking, dsh_preset, dsh_model, dsh_permission ";

template <class E>
E enum_col(const Stmt& st, int col, E fallback) {
  if (st.is_null(col)) return fallback;
  return enum_from_wire<E>(st.view(col)).value_or(fallback);
}

Task task_from_row(const Stmt& st) {
  Task t;
  t.id = st.int64(0);
  t.workspace_id = st.int64(1);
  t.title = st.text(2);
  t.claude_session_id = st.opt_text(3);
  t.status = enum_col(st, 4, TaskStatus::kIdle);
  t.model = enum_col(st, 5, Model::kOpus);
  t.effort = enum_col(st, 6, Effort::kHigh);
  t.permission_mode = enum_col(st, 7, PermissionMode::kDefault);
  t.unread = st.int64(8) != 0;
  t.created_at = st.text(9);
  t.pinned_at = st.opt_text(10);
  t.provider_id = st.opt_text(11);
  t.provider_model = st.opt_text(12);
  t.worktree_path = st.opt_text(13);
  t.worktree_branch = st.opt_text(14);
  t.last_activity_at = st.opt_text(15).value_or(t.created_at);
  t.archived_at = st.opt_text(16);
  t.cli_kind = enum_col(st, 17, CliKind::kClaude);
  t.codex_effort = enum_col(st, 18, CodexEffort::kMedium);
  t.codex_approval = enum_col(st, 19, CodexApproval::kAuto);
  t.codex_model = st.opt_text(20);
  t.codex_provider_id = st.opt_text(21);
  t.codex_provider_model = st.opt_text(22);
  t.codex_thread_id = st.opt_text(23);
  t.opencode_session_id = st.opt_text(24);
  t.opencode_model = st.opt_text(25);
  t.opencode_provider_id = st.opt_text(26);
  t.opencode_provider_model = st.opt_text(27);
  t.opencode_agent = st.opt_text(28);
  t.opencode_permission = st.opt_text(29);
  t.opencode_effort = enum_col(st, 30, OpencodeEffort::kDefault);
  t.codex_relay_pinned_model = st.text(31);
  t.codex_relay_placeholder = st.text(32);
  t.kimi_session_id = st.opt_text(33);
  t.kimi_model = st.opt_text(34);
  t.kimi_mode = st.opt_text(35);
  t.kimi_thinking = st.opt_text(36);
  t.qoder_session_id = st.opt_text(37);
  t.qoder_model = st.opt_text(38);
  t.qoder_effort = enum_col(st, 39, QoderEffort::kDefault);
  t.qoder_permission = enum_col(st, 40, PermissionMode::kDefault);
  if (auto w = st.opt_int64(41); w && *w >= 0) t.qoder_context_window = static_cast<uint64_t>(*w);
  t.group_id = st.opt_int64(42);
  t.member_id = st.opt_text(43);
  t.hermes_session_id = st.opt_text(44);
  t.hermes_model = st.opt_text(45);
  t.hermes_provider_id = st.opt_text(46);
  t.hermes_provider_model = st.opt_text(47);
  t.pi_provider = st.opt_text(48);
  t.pi_model = st.opt_text(49);
  if (!st.is_null(50)) t.pi_thinking = enum_from_wire<PiThinkingLevel>(st.view(50));
  t.dsh_preset = st.opt_text(51);
  t.dsh_model = st.opt_text(52);
  t.dsh_permission = st.opt_text(53);
  return t;
}

std::vector<Task> list_where(Conn& c, std::string_view where, std::optional<int64_t> ws) {
  Stmt st(c, std::string(kTaskColumns) + std::string(where));
  if (ws) st.bind(1, *ws);
  std::vector<Task> out;
  while (st.step()) out.push_back(task_from_row(st));
  return out;
}

// Compact JSON members, written by hand to keep the record's key order. Keys are
// written as literals and values appended in place: a listing of thousands of tasks is
// one buffer, with no per-member temporaries.
class TaskJson {
 public:
  explicit TaskJson(std::string& out) : out_(out) {}

  // `k` is the literal "\"name\":" (with a leading comma for every member but the first).
  void raw_key(std::string_view k) { out_.append(k); }
  void str(std::string_view k, std::string_view v) {
    raw_key(k);
    json::write_string(out_, v);
  }
  void opt(std::string_view k, const std::optional<std::string>& v) {
    raw_key(k);
    if (v) json::write_string(out_, *v); else out_.append("null");
  }
  void i64(std::string_view k, std::optional<int64_t> v) {
    raw_key(k);
    if (!v) {
      out_.append("null");
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    out_.append(buf, r.ptr);
  }
  void u64(std::string_view k, std::optional<uint64_t> v) {
    raw_key(k);
    if (!v) {
      out_.append("null");
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    out_.append(buf, r.ptr);
  }
  void boolean(std::string_view k, bool v) {
    raw_key(k);
    out_.append(v ? "true" : "false");
  }
  // Wire names need no escaping.
  template <class E>
  void en(std::string_view k, E v) {
    raw_key(k);
    out_.push_back('"');
    out_.append(to_wire(v));
    out_.push_back('"');
  }
  template <class E>
  void opt_en(std::string_view k, std::optional<E> v) {
    if (v) return en(k, *v);
    raw_key(k);
    out_.append("null");
  }

 private:
  std::string& out_;
};

void append_task_json(std::string& out, const Task& t) {
  TaskJson o(out);
  o.i64("{\"id\":", t.id);
  o.i64(",\"workspace_id\":", t.workspace_id);
  o.str(",\"title\":", t.title);
  o.opt(",\"claude_session_id\":", t.claude_session_id);
  o.en(",\"status\":", t.status);
  o.en(",\"model\":", t.model);
  o.en(",\"effort\":", t.effort);
  o.en(",\"permission_mode\":", t.permission_mode);
  o.en(",\"cli_kind\":", t.cli_kind);
  o.boolean(",\"unread\":", t.unread);
  o.str(",\"created_at\":", t.created_at);
  o.str(",\"last_activity_at\":", t.last_activity_at);
  o.opt(",\"pinned_at\":", t.pinned_at);
  o.opt(",\"provider_id\":", t.provider_id);
  o.opt(",\"provider_model\":", t.provider_model);
  o.opt(",\"worktree_path\":", t.worktree_path);
  o.opt(",\"worktree_branch\":", t.worktree_branch);
  o.opt(",\"archived_at\":", t.archived_at);
  o.en(",\"codex_effort\":", t.codex_effort);
  o.en(",\"codex_approval\":", t.codex_approval);
  o.opt(",\"codex_model\":", t.codex_model);
  o.opt(",\"codex_provider_id\":", t.codex_provider_id);
  o.opt(",\"codex_provider_model\":", t.codex_provider_model);
  o.opt(",\"codex_thread_id\":", t.codex_thread_id);
  o.str(",\"codex_relay_pinned_model\":", t.codex_relay_pinned_model);
  o.str(",\"codex_relay_placeholder\":", t.codex_relay_placeholder);
  o.opt(",\"opencode_session_id\":", t.opencode_session_id);
  o.opt(",\"opencode_model\":", t.opencode_model);
  o.opt(",\"opencode_provider_id\":", t.opencode_provider_id);
  o.opt(",\"opencode_provider_model\":", t.opencode_provider_model);
  o.opt(",\"opencode_agent\":", t.opencode_agent);
  o.opt(",\"opencode_permission\":", t.opencode_permission);
  o.en(",\"opencode_effort\":", t.opencode_effort);
  o.opt(",\"kimi_session_id\":", t.kimi_session_id);
  o.opt(",\"kimi_model\":", t.kimi_model);
  o.opt(",\"kimi_mode\":", t.kimi_mode);
  o.opt(",\"kimi_thinking\":", t.kimi_thinking);
  o.opt(",\"qoder_session_id\":", t.qoder_session_id);
  o.opt(",\"qoder_model\":", t.qoder_model);
  o.en(",\"qoder_effort\":", t.qoder_effort);
  o.en(",\"qoder_permission\":", t.qoder_permission);
  o.u64(",\"qoder_context_window\":", t.qoder_context_window);
  o.opt(",\"hermes_session_id\":", t.hermes_session_id);
  o.opt(",\"hermes_model\":", t.hermes_model);
  o.opt(",\"hermes_provider_id\":", t.hermes_provider_id);
  o.opt(",\"hermes_provider_model\":", t.hermes_provider_model);
  o.opt(",\"pi_provider\":", t.pi_provider);
  o.opt(",\"pi_model\":", t.pi_model);
  o.opt_en(",\"pi_thinking\":", t.pi_thinking);
  o.opt(",\"dsh_preset\":", t.dsh_preset);
  o.opt(",\"dsh_model\":", t.dsh_model);
  o.opt(",\"dsh_permission\":", t.dsh_permission);
  o.i64(",\"group_id\":", t.group_id);
  o.opt(",\"member_id\":", t.member_id);
  out.push_back('}');
}

// Room for one task's JSON without growing: 54 keys and typical values.
constexpr size_t kTaskJsonEstimate = 1536;

// One row of kTaskColumns written as the Task record, in the record's key order, straight
// from SQLite's column buffers: a listing of thousands of tasks builds no Task and no
// per-field string. Every column is read as task_from_row reads it (an unknown enum name
// becomes its default, a missing activity time the creation time, a negative context
// window null), so the text is exactly task_to_json(task_from_row(row)).
class RowJson {
 public:
  RowJson(std::string& out, const Stmt& st) : out_(out), st_(st), o_(out) {}

  void i64(std::string_view k, int col) { o_.i64(k, st_.int64(col)); }
  void opt_i64(std::string_view k, int col) { o_.i64(k, st_.opt_int64(col)); }
  // NULL reads as "".
  void str(std::string_view k, int col) {
    o_.raw_key(k);
    json::write_string(out_, st_.view(col));
  }
  void opt(std::string_view k, int col) {
    auto v = st_.opt_view(col);
    if (!v) return null(k);
    o_.raw_key(k);
    json::write_string(out_, *v);
  }
  void boolean(std::string_view k, int col) { o_.boolean(k, st_.int64(col) != 0); }
  template <class E>
  void en(std::string_view k, int col, E fallback) {
    auto v = st_.opt_view(col);
    o_.en(k, v ? enum_from_wire<E>(*v).value_or(fallback) : fallback);
  }
  template <class E>
  void opt_en(std::string_view k, int col) {
    auto v = st_.opt_view(col);
    if (!v) return null(k);
    o_.opt_en(k, enum_from_wire<E>(*v));
  }
  void null(std::string_view k) {
    o_.raw_key(k);
    out_.append("null");
  }

 private:
  std::string& out_;
  const Stmt& st_;
  TaskJson o_;
};

void append_task_row_json(std::string& out, const Stmt& st) {
  RowJson o(out, st);
  o.i64("{\"id\":", 0);
  o.i64(",\"workspace_id\":", 1);
  o.str(",\"title\":", 2);
  o.opt(",\"claude_session_id\":", 3);
  o.en(",\"status\":", 4, TaskStatus::kIdle);
  o.en(",\"model\":", 5, Model::kOpus);
  o.en(",\"effort\":", 6, Effort::kHigh);
  o.en(",\"permission_mode\":", 7, PermissionMode::kDefault);
  o.en(",\"cli_kind\":", 17, CliKind::kClaude);
  o.boolean(",\"unread\":", 8);
  o.str(",\"created_at\":", 9);
  o.str(",\"last_activity_at\":", st.is_null(15) ? 9 : 15);
  o.opt(",\"pinned_at\":", 10);
  o.opt(",\"provider_id\":", 11);
  o.opt(",\"provider_model\":", 12);
  o.opt(",\"worktree_path\":", 13);
  o.opt(",\"worktree_branch\":", 14);
  o.opt(",\"archived_at\":", 16);
  o.en(",\"codex_effort\":", 18, CodexEffort::kMedium);
  o.en(",\"codex_approval\":", 19, CodexApproval::kAuto);
  o.opt(",\"codex_model\":", 20);
  o.opt(",\"codex_provider_id\":", 21);
  o.opt(",\"codex_provider_model\":", 22);
  o.opt(",\"codex_thread_id\":", 23);
  o.str(",\"codex_relay_pinned_model\":", 31);
  o.str(",\"codex_relay_placeholder\":", 32);
  o.opt(",\"opencode_session_id\":", 24);
  o.opt(",\"opencode_model\":", 25);
  o.opt(",\"opencode_provider_id\":", 26);
  o.opt(",\"opencode_provider_model\":", 27);
  o.opt(",\"opencode_agent\":", 28);
  o.opt(",\"opencode_permission\":", 29);
  o.en(",\"opencode_effort\":", 30, OpencodeEffort::kDefault);
  o.opt(",\"kimi_session_id\":", 33);
  o.opt(",\"kimi_model\":", 34);
  o.opt(",\"kimi_mode\":", 35);
  o.opt(",\"kimi_thinking\":", 36);
  o.opt(",\"qoder_session_id\":", 37);
  o.opt(",\"qoder_model\":", 38);
  o.en(",\"qoder_effort\":", 39, QoderEffort::kDefault);
  o.en(",\"qoder_permission\":", 40, PermissionMode::kDefault);
  if (auto w = st.opt_int64(41); w && *w >= 0) o.i64(",\"qoder_context_window\":", 41);
  else o.null(",\"qoder_context_window\":");
  o.opt(",\"hermes_session_id\":", 44);
  o.opt(",\"hermes_model\":", 45);
  o.opt(",\"hermes_provider_id\":", 46);
  o.opt(",\"hermes_provider_model\":", 47);
  o.opt(",\"pi_provider\":", 48);
  o.opt(",\"pi_model\":", 49);
  o.opt_en<PiThinkingLevel>(",\"pi_thinking\":", 50);
  o.opt(",\"dsh_preset\":", 51);
  o.opt(",\"dsh_model\":", 52);
  o.opt(",\"dsh_permission\":", 53);
  o.opt_i64(",\"group_id\":", 42);
  o.opt(",\"member_id\":", 43);
  out.push_back('}');
}

// The JSON array of a listing's rows. The buffer grows by doubling from a guess of a few
// rows, so a long listing costs a handful of reallocations and no row is held twice.
std::string list_where_json(Conn& c, std::string_view where, std::optional<int64_t> ws,
                            size_t piece_size = 0, const std::function<void(std::string)>* piece = nullptr) {
  Stmt st(c, std::string(kTaskColumns) + std::string(where));
  if (ws) st.bind(1, *ws);
  std::string out;
  // A piece is let go just past its size, so it is reserved with a row to spare.
  out.reserve(piece ? piece_size + 2 * kTaskJsonEstimate : 16 * kTaskJsonEstimate);
  out.push_back('[');
  for (bool first = true; st.step(); first = false) {
    if (!first) out.push_back(',');
    append_task_row_json(out, st);
    if (piece && out.size() >= piece_size) {
      (*piece)(std::exchange(out, {}));
      out.reserve(piece_size + 2 * kTaskJsonEstimate);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string task_to_json(const Task& t) {
  std::string out;
  out.reserve(kTaskJsonEstimate);
  append_task_json(out, t);
  return out;
}

std::string tasks_to_json(std::span<const Task> tasks) {
  std::string out;
  out.reserve(2 + tasks.size() * kTaskJsonEstimate);
  out.push_back('[');
  for (size_t k = 0; k < tasks.size(); ++k) {
    if (k) out.push_back(',');
    append_task_json(out, tasks[k]);
  }
  out.push_back(']');
  return out;
}

Task get_task(Conn& c, int64_t id) {
  try {
    Stmt st(c, std::string(kTaskColumns) + "FROM tasks WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return task_from_row(st);
  } catch (const AppError&) {
    // Every failure, a database error among them, answers as the task not found (below).
  }
  throw AppError::not_found("task " + std::to_string(id));
}

namespace {
constexpr std::string_view kWorkspaceListing =
    "FROM tasks WHERE workspace_id = ?1 AND group_id IS NULL AND board_card_id IS NULL "
    "ORDER BY last_activity_at DESC, id DESC";
}  // namespace

std::vector<Task> list_tasks(Conn& c, int64_t workspace_id) {
  return list_where(c, kWorkspaceListing, workspace_id);
}

std::string list_tasks_json(Conn& c, int64_t workspace_id) {
  return list_where_json(c, kWorkspaceListing, workspace_id);
}

std::string list_tasks_json(Conn& c, int64_t workspace_id, size_t piece_size,
                            const std::function<void(std::string)>& piece) {
  return list_where_json(c, kWorkspaceListing, workspace_id, piece_size, &piece);
}

std::vector<Task> list_all_tasks(Conn& c) {
  return list_where(c,
                    "FROM tasks WHERE group_id IS NULL AND board_card_id IS NULL "
                    "ORDER BY last_activity_at DESC, id DESC",
                    std::nullopt);
}

std::optional<std::string> get_task_worktree_path(Conn& c, int64_t id) {
  Stmt st(c, "SELECT worktree_path FROM tasks WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) throw AppError::not_found("task " + std::to_string(id));
  return st.opt_text(0);
}

std::optional<std::pair<int64_t, std::string>> get_task_group_member(Conn& c, int64_t id) {
  Task t = get_task(c, id);
  if (t.group_id && t.member_id) return std::make_pair(*t.group_id, *t.member_id);
  return std::nullopt;
}

Task insert_task(Conn& c, int64_t workspace_id, std::string_view title, Model model,
                 Effort effort, PermissionMode mode, CliKind kind,
                 const std::optional<std::string>& provider_id,
                 const std::optional<std::string>& provider_model) {
  const std::string now = c.now_text();
  Stmt st(c,
          "INSERT INTO tasks (workspace_id, title, status, model, effort, permission_mode, unread, "
          "created_at, updated_at, last_activity_at, provider_id, provider_model, cli_kind, "
          "kimi_session_id, kimi_model, kimi_mode, kimi_thinking, qoder_session_id, qoder_model, "
          "qoder_effort, qoder_permission, hermes_session_id, hermes_model, hermes_provider_id, "
          "hermes_provider_model) VALUES (?1, ?2, 'idle', ?3, ?4, ?5, 0, ?6, ?6, ?6, ?7, ?8, ?9, "
          "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
  st.bind(1, workspace_id).bind(2, title).bind(3, to_wire(model)).bind(4, to_wire(effort));
  st.bind(5, to_wire(mode)).bind(6, now).bind(7, provider_id).bind(8, provider_model);
  st.bind(9, to_wire(kind));
  for (int i = 10; i <= 21; ++i) st.bind_null(i);
  st.run();
  return get_task(c, sqlite3_last_insert_rowid(c.db()));
}

void delete_task(Conn& c, int64_t id) { Stmt(c, "DELETE FROM tasks WHERE id = ?1").bind(1, id).run(); }

std::string trim_unicode(std::string_view s) { return std::string(helpers::trim_unicode(s)); }

void rename_task(Conn& c, int64_t id, std::string_view title) {
  std::string t = trim_unicode(title);
  if (t.empty()) throw AppError::invalid("title 不能为空");
  Stmt(c, "UPDATE tasks SET title = ?1, updated_at = ?2 WHERE id = ?3").bind(1, t).bind(2, c.now_text()).bind(3, id).run();
}

void set_task_pinned(Conn& c, int64_t id, bool pinned) {
  if (pinned) {
    Stmt(c, "UPDATE tasks SET pinned_at = ?1 WHERE id = ?2").bind(1, c.now_text()).bind(2, id).run();
  } else {
    Stmt(c, "UPDATE tasks SET pinned_at = NULL WHERE id = ?1").bind(1, id).run();
  }
}

void set_task_status(Conn& c, int64_t id, TaskStatus status) {
  Stmt(c, "UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3")
      .bind(1, to_wire(status)).bind(2, c.now_text()).bind(3, id).run();
  // Outside a transaction the statement has committed; inside one, only its commit counts.
  if (sqlite3_get_autocommit(c.db()) != 0) {
    c.unsaved_statuses_.erase(id);
  } else {
    c.statuses_in_txn_.push_back(id);
  }
}

void set_task_unread(Conn& c, int64_t id, bool unread) {
  Stmt(c, "UPDATE tasks SET unread = ?1 WHERE id = ?2").bind(1, int64_t{unread ? 1 : 0}).bind(2, id).run();
}

void touch_task_activity(Conn& c, int64_t id) {
  Stmt(c, "UPDATE tasks SET last_activity_at = ?1 WHERE id = ?2").bind(1, c.now_text()).bind(2, id).run();
}

void set_task_archived(Conn& c, int64_t id, bool archived) {
  if (archived) {
    Stmt(c, "UPDATE tasks SET archived_at = ?1, pinned_at = NULL WHERE id = ?2").bind(1, c.now_text()).bind(2, id).run();
  } else {
    Stmt(c, "UPDATE tasks SET archived_at = NULL, last_activity_at = ?1, updated_at = ?1 WHERE id = ?2")
        .bind(1, c.now_text()).bind(2, id).run();
  }
}

void set_task_cli_kind(Conn& c, int64_t id, CliKind kind) {
  Stmt(c, "UPDATE tasks SET cli_kind = ?1, updated_at = ?2 WHERE id = ?3")
      .bind(1, to_wire(kind)).bind(2, c.now_text()).bind(3, id).run();
}

Task set_task_worktree(Conn& c, int64_t id, const std::optional<std::string>& path,
                       const std::optional<std::string>& branch) {
  Stmt(c, "UPDATE tasks SET worktree_path = ?1, worktree_branch = ?2, updated_at = ?3 WHERE id = ?4")
      .bind(1, path).bind(2, branch).bind(3, c.now_text()).bind(4, id).run();
  return get_task(c, id);
}

Task update_task_model_config(Conn& c, int64_t id, Model model, Effort effort,
                              PermissionMode mode, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& provider_model) {
  Stmt(c,
       "UPDATE tasks SET model = ?1, effort = ?2, permission_mode = ?3, provider_id = ?4, "
       "provider_model = ?5, updated_at = ?6 WHERE id = ?7")
      .bind(1, to_wire(model)).bind(2, to_wire(effort)).bind(3, to_wire(mode))
      .bind(4, provider_id).bind(5, provider_model).bind(6, c.now_text()).bind(7, id).run();
  return get_task(c, id);
}

void set_claude_session_id(Conn& c, int64_t id, std::string_view session_id) {
  Stmt(c, "UPDATE tasks SET claude_session_id = ?1 WHERE id = ?2").bind(1, session_id).bind(2, id).run();
}

void clear_claude_session_id(Conn& c, int64_t id) {
  Stmt(c, "UPDATE tasks SET claude_session_id = NULL WHERE id = ?1").bind(1, id).run();
}

void clear_all_session_ids(Conn& c, int64_t id) {
  Stmt(c,
       "UPDATE tasks SET claude_session_id = NULL, codex_thread_id = NULL, opencode_session_id = NULL, "
       "opencode_prior_sessions = NULL, kimi_session_id = NULL, qoder_session_id = NULL WHERE id = ?1")
      .bind(1, id).run();
}

void set_task_group_member(Conn& c, int64_t id, int64_t group_id, std::string_view member_id) {
  int64_t n = Stmt(c, "UPDATE tasks SET group_id = ?1, member_id = ?2 WHERE id = ?3")
                  .bind(1, group_id).bind(2, member_id).bind(3, id).run();
  if (n == 0) throw AppError::not_found("task " + std::to_string(id));
}

std::chrono::system_clock::time_point auto_archive_cutoff(std::chrono::system_clock::time_point now,
                                                          uint32_t count, std::string_view unit) {
  using namespace std::chrono;
  if (unit == "months") {
    auto dp = floor<days>(now);
    year_month_day ymd{dp};
    auto tod = now - dp;
    auto ym = year_month{ymd.year(), ymd.month()} - months{count};
    if (ym.year() < year{1}) return now;  // not representable: the current time itself
    auto last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
    year_month_day target{ym.year(), ym.month(), std::min(ymd.day(), last)};
    return sys_days{target} + tod;
  }
  if (unit == "hours") return now - hours{int64_t{count}};
  return now - days{int64_t{count}};
}

std::vector<int64_t> auto_archive_tasks(Conn& c, uint32_t count, std::string_view unit,
                                        std::span<const int64_t> excluded) {
  std::vector<int64_t> kept;
  in_transaction(c, [&] {
    const std::string cutoff = rfc3339(auto_archive_cutoff(c.now(), count, unit));
    std::vector<int64_t> candidates;
    {
      Stmt st(c,
              "SELECT id FROM tasks WHERE archived_at IS NULL AND status != 'running' AND pinned_at IS NULL "
              "AND last_activity_at IS NOT NULL AND last_activity_at < ?1 AND group_id IS NULL "
              "AND board_card_id IS NULL");
      st.bind(1, cutoff);
      while (st.step()) candidates.push_back(st.int64(0));
    }
    std::unordered_set<int64_t> skip(excluded.begin(), excluded.end());
    for (int64_t id : candidates) {
      if (!skip.contains(id)) kept.push_back(id);
    }
    const std::string now = c.now_text();
    for (int64_t id : kept) {
      Stmt(c, "UPDATE tasks SET archived_at = ?1, pinned_at = NULL WHERE id = ?2").bind(1, now).bind(2, id).run();
    }
  });
  return kept;
}

bool keep_unsaved_status(Conn& c, int64_t id, TaskStatus status) {
  c.unsaved_statuses_[id] = status;
  if (c.unsaved_retry_) return false;
  c.unsaved_retry_ = true;
  return true;
}

UnsavedStatusesStored store_unsaved_statuses(Conn& c) {
  UnsavedStatusesStored out;
  while (!c.unsaved_statuses_.empty()) {
    const auto [id, status] = *c.unsaved_statuses_.begin();
    try {
      bool running = false;
      {
        Stmt q(c, "SELECT status FROM tasks WHERE id = ?1");
        q.bind(1, id);
        running = q.step() && q.view(0) == "running";
      }
      if (running) {
        in_transaction(c, [&] {
          set_task_status(c, id, status);
          touch_task_activity(c, id);
        });
        out.written.emplace_back(id, status);
      }
    } catch (const AppError& e) {
      out.refused = e.text();
      break;
    }
    c.unsaved_statuses_.erase(id);
  }
  out.again = !c.unsaved_statuses_.empty();
  c.unsaved_retry_ = out.again;
  return out;
}

int64_t reset_running_to_idle(Conn& c) {
  return Stmt(c, "UPDATE tasks SET status = 'idle', updated_at = ?1 WHERE status = 'running'")
      .bind(1, c.now_text()).run();
}

}  // namespace tw::store
