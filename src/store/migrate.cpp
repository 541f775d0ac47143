// Schema creation and the additive migrations. Every step asks the database whether its
// change is still needed; each step and its guard run in one transaction, so a start
// that fails inside a step leaves that step undone and the next start redoes it whole.
// A store that has been through every step carries their number in its header, and its
// later starts skip the steps' questions: only the repairs meant for every start run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "store/bots.h"
#include "store/db.h"
#include "store/enums.h"
#include "store/new_task_config.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::store {

namespace {

constexpr const char* kBaseTables = R"SQL(
CREATE TABLE IF NOT EXISTS workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  git_detected INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_opened_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  claude_session_id TEXT NULL,
  status TEXT NOT NULL DEFAULT 'idle',
  model TEXT NOT NULL DEFAULT 'opus',
  effort TEXT NOT NULL DEFAULT 'high',
  permission_mode TEXT NOT NULL DEFAULT 'default',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  pinned_at TEXT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS model_providers (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  anthropic_base_url TEXT NOT NULL DEFAULT '',
  api_key TEXT NOT NULL DEFAULT '',
  models TEXT NOT NULL DEFAULT '[]',
  model_map TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bots (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  reply_granularity TEXT NOT NULL DEFAULT 'standard',
  bot_token TEXT NULL,
  base_url TEXT NULL,
  ilink_bot_id TEXT NULL,
  ilink_user_id TEXT NULL,
  bound_at TEXT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bridge_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pc_device_id TEXT NOT NULL,
  dh_secret_b64 TEXT NOT NULL,
  sign_secret_b64 TEXT NOT NULL,
  relay_url TEXT NULL,
  relay_token TEXT NULL
);
CREATE TABLE IF NOT EXISTS bridge_devices (
  device_id TEXT PRIMARY KEY,
  binding_id TEXT NOT NULL,
  session_key_b64 TEXT NOT NULL,
  app_sign_pub_b64 TEXT NOT NULL,
  name TEXT NULL,
  added_at TEXT NOT NULL,
  send_seq INTEGER NOT NULL DEFAULT 1,
  recv_watermark INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS board_cards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  column_name TEXT NOT NULL DEFAULT 'planning',
  position REAL NOT NULL DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'medium',
  due_date TEXT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  use_worktree INTEGER NOT NULL DEFAULT 0,
  cli_kind TEXT NOT NULL DEFAULT 'claude',
  cli_config TEXT NULL,
  task_id INTEGER NULL REFERENCES tasks(id) ON DELETE SET NULL,
  last_error TEXT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_card_comments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  delivered_at TEXT NULL
);
CREATE TABLE IF NOT EXISTS board_card_deps (
  card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  depends_on_card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (card_id, depends_on_card_id)
);
)SQL";

constexpr const char* kBotSessions = R"SQL(
CREATE TABLE IF NOT EXISTS bot_sessions (
  bot_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  current_workspace_id INTEGER NULL REFERENCES workspaces(id) ON DELETE SET NULL,
  current_task_id INTEGER NULL REFERENCES tasks(id) ON DELETE SET NULL,
  activated INTEGER NOT NULL DEFAULT 0,
  last_context_token TEXT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (bot_id, user_id)
);
)SQL";

constexpr const char* kTaskSchedules = R"SQL(
CREATE TABLE IF NOT EXISTS task_schedules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  spec TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  next_fire_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_fired_at INTEGER NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_task_schedules_task ON task_schedules(task_id);
CREATE INDEX IF NOT EXISTS idx_task_schedules_due ON task_schedules(enabled, next_fire_at);
)SQL";

constexpr const char* kShares = R"SQL(
CREATE TABLE IF NOT EXISTS shares (
  share_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  task_id INTEGER NOT NULL,
  workspace_name TEXT NOT NULL,
  task_title TEXT NOT NULL,
  url TEXT NOT NULL,
  delete_token TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER NULL
);
)SQL";

constexpr const char* kPermissionAnswers = R"SQL(
CREATE TABLE IF NOT EXISTS task_permission_answers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  tool_use_id TEXT NULL,
  behavior TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  answered_at INTEGER NOT NULL,
  option_kind TEXT NULL,
  option_name TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_permission_answers_task ON task_permission_answers(task_id);
)SQL";

constexpr const char* kTurnNotes = R"SQL(
CREATE TABLE IF NOT EXISTS task_turn_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  user_ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  level TEXT NULL,
  noted_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_turn_notes_task ON task_turn_notes(task_id);
)SQL";

constexpr const char* kGroupMembers = R"SQL(
CREATE TABLE IF NOT EXISTS group_members (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  cli_kind TEXT NOT NULL DEFAULT 'claude',
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  provider_id TEXT NOT NULL DEFAULT '',
  permission_mode TEXT NOT NULL DEFAULT 'default',
  avatar_emoji TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_group_members_name ON group_members(name);
)SQL";

constexpr const char* kGroupChats = R"SQL(
CREATE TABLE IF NOT EXISTS group_chats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  relay_limit INTEGER NOT NULL DEFAULT 10,
  yolo INTEGER NOT NULL DEFAULT 0,
  auto_compact INTEGER NOT NULL DEFAULT 1,
  compact_threshold REAL NOT NULL DEFAULT 0.85,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS group_chat_members (
  group_id INTEGER NOT NULL REFERENCES group_chats(id) ON DELETE CASCADE,
  member_id TEXT NOT NULL REFERENCES group_members(id),
  position INTEGER NOT NULL DEFAULT 0,
  last_seen_ordinal INTEGER NOT NULL DEFAULT 0,
  hidden_task_id INTEGER NULL,
  PRIMARY KEY (group_id, member_id)
);
CREATE TABLE IF NOT EXISTS group_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES group_chats(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  author_kind TEXT NOT NULL,
  author_member_id TEXT NULL,
  content TEXT NOT NULL,
  mentions TEXT NOT NULL DEFAULT '[]',
  status TEXT NULL,
  created_at TEXT NOT NULL,
  thinking TEXT NULL,
  segments TEXT NULL,
  UNIQUE (group_id, ordinal)
);
CREATE INDEX IF NOT EXISTS idx_group_messages_group ON group_messages(group_id, ordinal);
)SQL";

// Which columns each table has, read again only when the schema changed (its version
// counter moves with every DDL statement, also inside a transaction and back on a
// rollback): a store that is already current answers the ~90 checks of every start from
// one read instead of reading a table's columns for each.
struct Columns {
  sqlite3* db = nullptr;
  int64_t version = -1;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tables;
};

Columns& column_cache() {
  static thread_local Columns cache;
  return cache;
}

// Table and column names below come only from the fixed lists of this file.
bool has_column(Conn& c, std::string_view table, std::string_view column) {
  Columns& cache = column_cache();
  const int64_t version = query_int(c, "PRAGMA schema_version");
  if (cache.db != c.db() || cache.version != version) {
    cache.tables.clear();
    Stmt st(c, "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'");
    while (st.step()) cache.tables[st.text(0)].insert(st.text(1));
    cache.db = c.db();
    cache.version = version;
  }
  auto it = cache.tables.find(table);
  return it != cache.tables.end() && it->second.find(column) != it->second.end();
}

bool has_column_or_false(Conn& c, std::string_view table, std::string_view column) {
  try {
    return has_column(c, table, column);
  } catch (const AppError&) {
    return false;
  }
}

bool has_table(Conn& c, std::string_view table) {
  Stmt st(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  st.bind(1, table);
  return st.step() && st.int64(0) > 0;
}

// Adds the column when missing; answers whether it was added.
bool add_column(Conn& c, std::string_view table, std::string_view column, std::string_view decl) {
  if (has_column(c, table, column)) return false;
  exec(c, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
              std::string(decl) + ";");
  return true;
}

// Walks the steps in their order. A schema step is one whose guard asks whether its change
// is still needed; the every-start steps repair rows that any version may have left behind
// and run whatever the mark says. Each step runs as a savepoint of its own.
class StepWalk {
 public:
  // Runs nothing; only counts the schema steps.
  StepWalk() = default;
  StepWalk(Conn& c, bool schema_current) : c_(&c), schema_current_(schema_current) {}

  void schema(const std::function<void(Conn&)>& body) {
    ++schema_steps_;
    if (c_ && !schema_current_) in_transaction(*c_, [&] { body(*c_); });
  }
  void every_start(const std::function<void(Conn&)>& body) {
    if (c_) in_transaction(*c_, [&] { body(*c_); });
  }
  void text_null_columns(std::initializer_list<const char*> columns) {
    for (const char* col : columns) schema([col](Conn& c) { add_column(c, "tasks", col, "TEXT NULL"); });
  }

  int64_t schema_steps() const { return schema_steps_; }

 private:
  Conn* c_ = nullptr;
  bool schema_current_ = false;
  int64_t schema_steps_ = 0;
};

void run_steps(StepWalk& w);

// The mark a store that has been through every schema step carries: their number, counted
// by walking them, so that a step added raises it and a store marked by the build before
// runs the new step. (A step is never changed once released; a new one is added instead.)
// The mark is SQLite's `user_version` in the file's header, which is read with the first
// page at no cost and written in the steps' own transaction, after the last of them: a
// start that fails part way leaves the mark as it was, and the next start asks every
// question again. A file of an earlier version or installation carries 0 (SQLite's
// default); one marked by a newer build carries more, runs every step's guard (finding
// nothing to do, as changes are only ever added) and keeps its mark.
int64_t schema_steps() {
  static const int64_t n = [] {
    StepWalk count;
    run_steps(count);
    return count.schema_steps();
  }();
  return n;
}

void fold_board_card_config(Conn& c) {
  if (!has_column(c, "board_cards", "model")) return;
  struct Row {
    int64_t id;
    std::string cli_kind;
    std::optional<std::string> model, effort, permission_mode;
  };
  std::vector<Row> rows;
  {
    Stmt st(c,
            "SELECT id, cli_kind, model, effort, permission_mode FROM board_cards\n"
            "WHERE model IS NOT NULL OR effort IS NOT NULL OR permission_mode IS NOT NULL");
    while (st.step()) rows.push_back({st.int64(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4)});
  }
  for (const Row& r : rows) {
    NewTaskConfig cfg;
    cfg.cli_kind = enum_from_wire<CliKind>(r.cli_kind).value_or(CliKind::kClaude);
    if (r.model) cfg.model = enum_from_wire<Model>(*r.model).value_or(cfg.model);
    if (r.effort) cfg.effort = enum_from_wire<Effort>(*r.effort).value_or(cfg.effort);
    if (r.permission_mode) {
      cfg.permission_mode = enum_from_wire<PermissionMode>(*r.permission_mode).value_or(cfg.permission_mode);
    }
    Stmt up(c, "UPDATE board_cards SET cli_config = ?2 WHERE id = ?1");
    up.bind(1, r.id).bind(2, new_task_config_to_json(cfg)).run();
  }
  // Each drop is checked by itself, so a database left between drops by an older
  // version still loses the remaining columns.
  for (const char* col : {"model", "effort", "permission_mode"}) {
    if (has_column(c, "board_cards", col)) {
      exec(c, std::string("ALTER TABLE board_cards DROP COLUMN ") + col + ";");
    }
  }
}

void fix_retired_cli_paths(Conn& c) {
  std::optional<std::string> stored = get_setting(c, "cli_paths");
  if (!stored) return;
  nlohmann::ordered_json obj;
  try {
    obj = tw::json::parse_limited<nlohmann::ordered_json>(*stored);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!obj.is_object()) return;
  for (const auto& [k, v] : obj.items()) {
    if (!v.is_string()) return;
  }
  auto it = obj.find("reclaude");
  if (it == obj.end()) return;
  std::string path = it->get<std::string>();
  obj.erase(it);
  if (!obj.contains("claude")) obj["claude"] = path;
  Stmt st(c, "UPDATE app_settings SET value = ?1 WHERE key = 'cli_paths'");
  st.bind(1, obj.dump()).run();
}

}  // namespace

void run_migrations(Conn& c) {
  // The steps run inside one transaction, each step a savepoint in it: each still applies
  // whole or not at all, but a new store is written to disk once instead of several
  // times per step (a fresh start spent most of its time waiting for those syncs).
  // A failing step still leaves the steps before it applied, as separate transactions did.
  // A store with no schema yet gets the current one whole; the steps then find nothing
  // to add and only seed their rows. The check runs under the write lock, so two first
  // starts cannot both take the store for empty.
  column_cache() = Columns{};  // a later connection may reuse this one's address
  auto body = [&] {
    const int64_t mark = query_int(c, "PRAGMA user_version");
    const bool empty = query_int(c, "SELECT COUNT(*) FROM sqlite_master") == 0;
    // The text is the schema every step reaches (a test holds the two equal), so a store
    // just made from it has nothing to ask the steps either; an empty file that some other
    // program marked is no store of ours yet, and is made the same way.
    if (empty) exec(c, kCurrentSchema);
    const int64_t steps = schema_steps();
    StepWalk walk(c, empty || mark == steps);
    run_steps(walk);
    if (mark < steps || empty) exec(c, "PRAGMA user_version = " + std::to_string(steps));
  };
  if (sqlite3_get_autocommit(c.db()) == 0) {
    body();
    return;
  }
  exec(c, "BEGIN IMMEDIATE");
  try {
    body();
  } catch (...) {
    if (sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
  exec(c, "COMMIT");
}

namespace {

void run_steps(StepWalk& w) {
  // 1. Bridge tables of the older pairing format are reset.
  w.schema([&](Conn& c) {
    bool table = false;
    try {
      table = has_table(c, "bridge_config");
    } catch (const AppError&) {
      table = false;
    }
    if (table && !has_column_or_false(c, "bridge_config", "sign_secret_b64")) {
      exec(c, "DROP TABLE IF EXISTS bridge_config; DROP TABLE IF EXISTS bridge_devices;");
    }
  });
  // 2. Base tables.
  w.schema([&](Conn& c) { exec(c, kBaseTables); });
  // 3. Workspace order: most recently opened first, once.
  w.schema([&](Conn& c) {
    if (!add_column(c, "workspaces", "sort_order", "INTEGER NOT NULL DEFAULT 0")) return;
    std::vector<int64_t> ids;
    {
      Stmt st(c, "SELECT id FROM workspaces ORDER BY last_opened_at DESC");
      while (st.step()) ids.push_back(st.int64(0));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      Stmt up(c, "UPDATE workspaces SET sort_order = ?1 WHERE id = ?2");
      up.bind(1, static_cast<int64_t>(i)).bind(2, ids[i]).run();
    }
  });
  // 4-6.
  w.schema([&](Conn& c) { add_column(c, "tasks", "unread", "INTEGER NOT NULL DEFAULT 0"); });
  w.schema([&](Conn& c) { add_column(c, "tasks", "board_card_id", "INTEGER NULL"); });
  w.schema([&](Conn& c) { add_column(c, "board_cards", "cli_config", "TEXT NULL"); });
  // 7. Older per-card settings fold into cli_config.
  w.schema([&](Conn& c) { fold_board_card_config(c); });
  // 8-9.
  w.schema([&](Conn& c) { add_column(c, "tasks", "pinned_at", "TEXT NULL"); });
  w.text_null_columns({"provider_id", "provider_model", "worktree_path", "worktree_branch"});
  // 10. Activity time, filled from updated_at at every start.
  w.schema([&](Conn& c) { add_column(c, "tasks", "last_activity_at", "TEXT NULL"); });
  w.every_start([&](Conn& c) { exec(c, "UPDATE tasks SET last_activity_at = updated_at WHERE last_activity_at IS NULL"); });
  // 11-19.
  w.schema([&](Conn& c) { add_column(c, "tasks", "archived_at", "TEXT NULL"); });
  w.schema([&](Conn& c) { add_column(c, "tasks", "cli_kind", "TEXT NOT NULL DEFAULT 'claude'"); });
  w.schema([&](Conn& c) { add_column(c, "tasks", "codex_effort", "TEXT NOT NULL DEFAULT 'medium'"); });
  w.schema([&](Conn& c) { add_column(c, "tasks", "codex_approval", "TEXT NOT NULL DEFAULT 'auto'"); });
  w.text_null_columns({"codex_model", "codex_provider_id", "codex_provider_model", "codex_thread_id"});
  w.schema([&](Conn& c) {
    // Checked one by one, so a database left with only the first column completes.
    add_column(c, "tasks", "codex_relay_pinned_model", "TEXT NOT NULL DEFAULT ''");
    add_column(c, "tasks", "codex_relay_placeholder", "TEXT NOT NULL DEFAULT ''");
  });
  w.text_null_columns({"opencode_session_id", "opencode_model", "opencode_provider_id", "opencode_provider_model",
                     "opencode_agent", "opencode_permission"});
  w.schema([&](Conn& c) { add_column(c, "tasks", "opencode_effort", "TEXT NOT NULL DEFAULT 'default'"); });
  w.text_null_columns({"kimi_session_id", "kimi_model", "kimi_mode", "kimi_thinking"});
  // 20. Kimi Code model tiers, once; the marker commits with the renames. Its guard is a
  // lookup of one key, asked at every start (a new store gets its marker here too).
  w.every_start([&](Conn& c) {
    if (query_int(c, "SELECT COUNT(*) FROM app_settings WHERE key='kimi_0281_model_tiers_migrated'") > 0) {
      return;
    }
    exec(c,
         "UPDATE tasks SET kimi_model='kimi-code/k3-256k' WHERE cli_kind='kimi' AND kimi_model IN ('kimi-code/k3','k3');"
         "UPDATE tasks SET kimi_model='kimi-code/k3' WHERE cli_kind='kimi' AND kimi_model IN ('kimi-code/k3[1m]','k3[1m]');"
         "UPDATE tasks SET kimi_thinking='high' WHERE cli_kind='kimi' AND kimi_model IN ('kimi-code/k3','kimi-code/k3-256k') AND kimi_thinking IN ('on','off');"
         "INSERT INTO app_settings(key, value) VALUES('kimi_0281_model_tiers_migrated','1');");
  });
  // 21-23.
  w.text_null_columns({"qoder_session_id", "qoder_model", "qoder_effort", "qoder_permission"});
  w.schema([&](Conn& c) { add_column(c, "tasks", "qoder_context_window", "INTEGER NULL"); });
  w.text_null_columns({"hermes_session_id", "hermes_model", "hermes_provider_id", "hermes_provider_model",
                     "pi_provider", "pi_model", "pi_thinking", "dsh_preset", "dsh_model", "dsh_permission"});
  // 24-27. Model provider columns.
  struct Col {
    const char* name;
    const char* decl;
  };
  const Col provider_cols[] = {
      {"model_context_windows", "TEXT NOT NULL DEFAULT '{}'"},
      {"openai_base_url", "TEXT NOT NULL DEFAULT ''"},
      {"codex_relay_enabled", "INTEGER NOT NULL DEFAULT 1"},
      {"responses_base_url", "TEXT NOT NULL DEFAULT ''"},
      {"proxy_mode", "TEXT NOT NULL DEFAULT 'system'"},
      {"proxy_url", "TEXT NOT NULL DEFAULT ''"},
      {"proxy_no_proxy", "TEXT NOT NULL DEFAULT ''"},
      {"oauth_login_args", "TEXT NOT NULL DEFAULT ''"},
      {"oauth_logout_args", "TEXT NOT NULL DEFAULT ''"},
      {"oauth_status_args", "TEXT NOT NULL DEFAULT ''"},
      {"codex_model_catalog_json", "TEXT NOT NULL DEFAULT ''"},
      {"oauth_usage_args", "TEXT NOT NULL DEFAULT ''"},
      {"codex_usage_experimental_enabled", "INTEGER NOT NULL DEFAULT 0"},
      {"auth_style", "TEXT NOT NULL DEFAULT 'auth_token'"},
  };
  for (const Col& col : provider_cols) {
    w.schema([&](Conn& c) {
      bool added = add_column(c, "model_providers", col.name, col.decl);
      // Rows older than the column get their Responses endpoint once; afterwards an
      // empty value is the user's choice.
      if (added && std::string_view(col.name) == "responses_base_url") backfill_responses_base_urls(c);
    });
  }
  // 28. Retired keys, every start.
  w.every_start([&](Conn& c) {
    exec(c, "DELETE FROM app_settings WHERE key IN ('network_proxy','network_no_proxy','network_ca_cert')");
  });
  // 29-30. Bot credentials, sealed; their conversion every start.
  w.schema([&](Conn& c) { add_column(c, "bridge_devices", "revoked_at", "TEXT NULL"); });
  w.schema([&](Conn& c) { add_column(c, "bots", "ilink_user_id", "TEXT NULL"); });
  w.schema([&](Conn& c) {
    if (!has_column_or_false(c, "bots", "credentials")) {
      exec(c, "ALTER TABLE bots ADD COLUMN credentials TEXT NULL;");
    }
  });
  w.every_start([&](Conn& c) { migrate_bot_credentials_json(c); });
  // 31-35.
  w.schema([&](Conn& c) { exec(c, kBotSessions); });
  w.schema([&](Conn& c) {
    if (!has_column_or_false(c, "bot_sessions", "reply_granularity")) {
      exec(c, "ALTER TABLE bot_sessions ADD COLUMN reply_granularity TEXT NULL;");
    }
  });
  w.schema([&](Conn& c) { exec(c, kTaskSchedules); });
  for (const char* col : {"payload_parts", "payload_segments"}) {
    w.schema([&](Conn& c) {
      if (!has_column_or_false(c, "task_schedules", col)) {
        exec(c, std::string("ALTER TABLE task_schedules ADD COLUMN ") + col + " TEXT NOT NULL DEFAULT '[]';");
      }
    });
  }
  w.schema([&](Conn& c) {
    exec(c, kShares);
    add_column(c, "shares", "password", "TEXT");
  });
  // 36. Retired family name, every start.
  w.every_start([&](Conn& c) {
    exec(c, "UPDATE tasks SET cli_kind = 'claude' WHERE cli_kind = 'reclaude'");
    exec(c, "UPDATE app_settings SET value = 'claude' WHERE key = 'cli_kind' AND value = 'reclaude'");
    fix_retired_cli_paths(c);
  });
  // 37-40. Group chats.
  w.schema([&](Conn& c) { exec(c, kGroupMembers); });
  w.schema([&](Conn& c) {
    add_column(c, "tasks", "group_id", "INTEGER");
    add_column(c, "tasks", "member_id", "TEXT");
  });
  w.schema([&](Conn& c) { exec(c, kGroupChats); });
  w.schema([&](Conn& c) { add_column(c, "group_messages", "thinking", "TEXT NULL"); });
  w.schema([&](Conn& c) { add_column(c, "group_messages", "segments", "TEXT NULL"); });
  // 41. The built-in and login provider rows, then the repairs of rows written by
  // earlier versions; all of them run at every start and change only what is still
  // missing or still an old default.
  for (auto* fill : {seed_builtin_providers, seed_oauth_providers, backfill_oauth_commands,
                     backfill_provider_models, backfill_openai_base_urls, backfill_context_windows,
                     seal_plain_provider_keys, seal_plain_env_vars}) {
    w.every_start([&](Conn& c) { fill(c); });
  }
  // 42. Every task listing is per workspace: without the index each one reads the whole
  // table, and a large workspace slows every other workspace's listing.
  w.schema([&](Conn& c) { exec(c, "CREATE INDEX IF NOT EXISTS idx_tasks_workspace ON tasks(workspace_id);"); });
  // 43. Every board listing counts each card's waiting comments; without the index it reads
  // every comment ever written. Only the waiting ones are kept in it, so it stays small.
  w.schema([&](Conn& c) {
    exec(c,
         "CREATE INDEX IF NOT EXISTS idx_board_card_comments_queued ON board_card_comments(card_id) "
         "WHERE delivered_at IS NULL;");
  });
  // 44. The OpenCode sessions a task ran in before a new permission opened another.
  w.schema([&](Conn& c) { add_column(c, "tasks", "opencode_prior_sessions", "TEXT NULL"); });
  // 45. The rows the every-start repairs of tasks and the start's reset of running tasks
  // look for, which are almost never there: without these each of those statements read
  // the whole table at every start. Each index holds only such rows, so it stays empty.
  w.schema([&](Conn& c) {
    exec(c,
         "CREATE INDEX IF NOT EXISTS idx_tasks_no_activity ON tasks(id) WHERE last_activity_at IS NULL;"
         "CREATE INDEX IF NOT EXISTS idx_tasks_retired_family ON tasks(id) WHERE cli_kind = 'reclaude';"
         "CREATE INDEX IF NOT EXISTS idx_tasks_running ON tasks(id) WHERE status = 'running';");
  });
  // 46. The user's answers to permission prompts, which no family's session record keeps.
  w.schema([&](Conn& c) { exec(c, kPermissionAnswers); });
  // 47. A workspace's listing in the order it is shown: read from the index in that order,
  // its rows need no sort, which for thousands of tasks copied every row into a sorter
  // that spilled to temporary files.
  w.schema([&](Conn& c) {
    exec(c,
         "CREATE INDEX IF NOT EXISTS idx_tasks_workspace_listing ON tasks(workspace_id, "
         "last_activity_at, id) "
         "WHERE group_id IS NULL AND board_card_id IS NULL;");
  });
  // 48. The option an answer chose where the agent offered its own (an ACP agent's
  // options): its kind and the name the window showed it by.
  w.schema([&](Conn& c) {
    add_column(c, "task_permission_answers", "option_kind", "TEXT NULL");
    add_column(c, "task_permission_answers", "option_name", "TEXT NULL");
  });
  // 49. The notes a turn ended with that the family's session record does not hold.
  w.schema([&](Conn& c) { exec(c, kTurnNotes); });
  // 50. Which of them an agent that went mid-turn ended its turn with: that turn's unfinished
  // calls read back as cut by it.
  w.schema(
      [&](Conn& c) { add_column(c, "task_turn_notes", "crashed", "INTEGER NOT NULL DEFAULT 0"); });
}

}  // namespace

// ---- Legacy installation --------------------------------------------------------------

namespace {

bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Copy to a temporary sibling, flush, then rename: a crash mid-copy leaves no
  // tarnwheel.db that a later start would take for whole.
  std::filesystem::path tmp = to;
  tmp += ".partial";
  std::ifstream in(from, std::ios::binary);
  if (!in) throw AppError::io(from.string() + ": " + std::strerror(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io(tmp.string() + ": " + std::strerror(errno));
  char buf[1 << 16];
  bool ok = true;
  while (ok && in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize off = 0; ok && off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) ok = false; else off += w;
    }
  }
  int err = errno;
  if (ok && in.bad()) ok = false;
  if (ok && ::fsync(fd) != 0) { ok = false; err = errno; }
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw AppError::io(to.string() + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw AppError::io(to.string() + ": " + std::strerror(err));
  }
}

void copy_legacy_database(const std::filesystem::path& src_dir, const char* src_file,
                          const std::filesystem::path& data_dir, const char* marker) {
  const auto target = data_dir / "tarnwheel.db";
  if (entry_exists(target) || entry_exists(data_dir / marker)) return;
  const auto source = src_dir / src_file;
  if (!entry_exists(source)) return;
  std::error_code ec;
  // Only a folder made here is set private; one that exists keeps the mode it has.
  const bool made = std::filesystem::create_directories(data_dir, ec);
  if (ec) throw AppError::io(ec.message());
  if (made) ::chmod(data_dir.c_str(), 0700);
  copy_private(source, target);
  std::ofstream m(data_dir / marker, std::ios::binary | std::ios::trunc);
  m << "ok";
  if (!m.flush()) throw AppError::io((data_dir / marker).string() + ": write failed");
  log_line("[migrate]", "copied legacy DB: " + source.string() + " -> " + target.string());
}

}  // namespace

void migrate_legacy_database(const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& legacy_app_data) {
  copy_legacy_database(data_dir, "tarnwhel.db", data_dir, ".migrated-inplace-from-tarnwhel-db");
  if (!legacy_app_data) return;
  copy_legacy_database(*legacy_app_data / "com.tarnwhel.desktop", "tarnwhel.db", data_dir,
                       ".migrated-from-tarnwhel-desktop");
  copy_legacy_database(*legacy_app_data / "com.tarnwhel.app", "tarnwhel.db", data_dir,
                       ".migrated-from-tarnwhel-app");
  copy_legacy_database(*legacy_app_data / "com.brimvale.ade", "brimvale-ade.db", data_dir,
                       ".migrated-from-brimvale-ade");
}

}  // namespace tw::store
