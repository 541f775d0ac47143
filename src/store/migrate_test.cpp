#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>

#include "store/bots.h"
#include "store/db.h"
#include "store/enums.h"
#include "store/new_task_config.h"
#include "store/permission_answers.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/turn_notes.h"
#include "store/workspaces.h"

namespace tw::store {
namespace {

using testing::rows;
using testing::StoreTest;

// The current schema, column by column: name|type|notnull|default|pk.
// clang-format off
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"workspaces",
     {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "path|TEXT|1|NULL|0", "git_detected|INTEGER|1|0|0",
      "created_at|TEXT|1|NULL|0", "last_opened_at|TEXT|1|NULL|0", "sort_order|INTEGER|1|0|0"}},
    {"tasks",
     {"id|INTEGER|0|NULL|1", "workspace_id|INTEGER|1|NULL|0", "title|TEXT|1|NULL|0",
      "claude_session_id|TEXT|0|NULL|0", "status|TEXT|1|'idle'|0", "model|TEXT|1|'opus'|0",
      "effort|TEXT|1|'high'|0", "permission_mode|TEXT|1|'default'|0", "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0", "pinned_at|TEXT|0|NULL|0", "unread|INTEGER|1|0|0",
      "board_card_id|INTEGER|0|NULL|0", "provider_id|TEXT|0|NULL|0", "provider_model|TEXT|0|NULL|0",
      "worktree_path|TEXT|0|NULL|0", "worktree_branch|TEXT|0|NULL|0", "last_activity_at|TEXT|0|NULL|0",
      "archived_at|TEXT|0|NULL|0", "cli_kind|TEXT|1|'claude'|0", "codex_effort|TEXT|1|'medium'|0",
      "codex_approval|TEXT|1|'auto'|0", "codex_model|TEXT|0|NULL|0", "codex_provider_id|TEXT|0|NULL|0",
      "codex_provider_model|TEXT|0|NULL|0", "codex_thread_id|TEXT|0|NULL|0",
      "codex_relay_pinned_model|TEXT|1|''|0", "codex_relay_placeholder|TEXT|1|''|0",
      "opencode_session_id|TEXT|0|NULL|0", "opencode_model|TEXT|0|NULL|0",
      "opencode_provider_id|TEXT|0|NULL|0", "opencode_provider_model|TEXT|0|NULL|0",
      "opencode_agent|TEXT|0|NULL|0", "opencode_permission|TEXT|0|NULL|0",
      "opencode_effort|TEXT|1|'default'|0", "kimi_session_id|TEXT|0|NULL|0", "kimi_model|TEXT|0|NULL|0",
      "kimi_mode|TEXT|0|NULL|0", "kimi_thinking|TEXT|0|NULL|0", "qoder_session_id|TEXT|0|NULL|0",
      "qoder_model|TEXT|0|NULL|0", "qoder_effort|TEXT|0|NULL|0", "qoder_permission|TEXT|0|NULL|0",
      "qoder_context_window|INTEGER|0|NULL|0", "hermes_session_id|TEXT|0|NULL|0",
      "hermes_model|TEXT|0|NULL|0", "hermes_provider_id|TEXT|0|NULL|0",
      "hermes_provider_model|TEXT|0|NULL|0", "pi_provider|TEXT|0|NULL|0", "pi_model|TEXT|0|NULL|0",
      "pi_thinking|TEXT|0|NULL|0", "dsh_preset|TEXT|0|NULL|0", "dsh_model|TEXT|0|NULL|0",
      "dsh_permission|TEXT|0|NULL|0", "group_id|INTEGER|0|NULL|0", "member_id|TEXT|0|NULL|0",
      "opencode_prior_sessions|TEXT|0|NULL|0"}},
    {"app_settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
    {"model_providers",
     {"id|TEXT|0|NULL|1", "kind|TEXT|1|NULL|0", "name|TEXT|1|NULL|0",
      "anthropic_base_url|TEXT|1|''|0", "api_key|TEXT|1|''|0", "models|TEXT|1|'[]'|0",
      "model_map|TEXT|1|'{}'|0", "enabled|INTEGER|1|0|0", "sort_order|INTEGER|1|0|0",
      "created_at|TEXT|1|NULL|0", "model_context_windows|TEXT|1|'{}'|0",
      "openai_base_url|TEXT|1|''|0", "codex_relay_enabled|INTEGER|1|1|0",
      "responses_base_url|TEXT|1|''|0", "proxy_mode|TEXT|1|'system'|0", "proxy_url|TEXT|1|''|0",
      "proxy_no_proxy|TEXT|1|''|0", "oauth_login_args|TEXT|1|''|0", "oauth_logout_args|TEXT|1|''|0",
      "oauth_status_args|TEXT|1|''|0", "codex_model_catalog_json|TEXT|1|''|0",
      "oauth_usage_args|TEXT|1|''|0", "codex_usage_experimental_enabled|INTEGER|1|0|0",
      "auth_style|TEXT|1|'auth_token'|0"}},
    {"bots",
     {"id|TEXT|0|NULL|1", "kind|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "enabled|INTEGER|1|1|0",
      "reply_granularity|TEXT|1|'standard'|0", "bot_token|TEXT|0|NULL|0", "base_url|TEXT|0|NULL|0",
      "ilink_bot_id|TEXT|0|NULL|0", "ilink_user_id|TEXT|0|NULL|0", "bound_at|TEXT|0|NULL|0",
      "sort_order|INTEGER|1|0|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0",
      "credentials|TEXT|0|NULL|0"}},
    {"bridge_config",
     {"id|INTEGER|0|NULL|1", "pc_device_id|TEXT|1|NULL|0", "dh_secret_b64|TEXT|1|NULL|0",
      "sign_secret_b64|TEXT|1|NULL|0", "relay_url|TEXT|0|NULL|0", "relay_token|TEXT|0|NULL|0"}},
    {"bridge_devices",
     {"device_id|TEXT|0|NULL|1", "binding_id|TEXT|1|NULL|0", "session_key_b64|TEXT|1|NULL|0",
      "app_sign_pub_b64|TEXT|1|NULL|0", "name|TEXT|0|NULL|0", "added_at|TEXT|1|NULL|0",
      "send_seq|INTEGER|1|1|0", "recv_watermark|INTEGER|1|0|0", "revoked_at|TEXT|0|NULL|0"}},
    {"board_cards",
     {"id|INTEGER|0|NULL|1", "title|TEXT|1|NULL|0", "description|TEXT|1|''|0",
      "column_name|TEXT|1|'planning'|0", "position|REAL|1|0|0", "priority|TEXT|1|'medium'|0",
      "due_date|TEXT|0|NULL|0", "tags|TEXT|1|'[]'|0", "workspace_id|INTEGER|1|NULL|0",
      "use_worktree|INTEGER|1|0|0", "cli_kind|TEXT|1|'claude'|0", "cli_config|TEXT|0|NULL|0",
      "task_id|INTEGER|0|NULL|0", "last_error|TEXT|0|NULL|0", "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0"}},
    {"board_card_comments",
     {"id|INTEGER|0|NULL|1", "card_id|INTEGER|1|NULL|0", "body|TEXT|1|NULL|0",
      "created_at|TEXT|1|NULL|0", "delivered_at|TEXT|0|NULL|0"}},
    {"board_card_deps",
     {"card_id|INTEGER|1|NULL|1", "depends_on_card_id|INTEGER|1|NULL|2", "created_at|TEXT|1|NULL|0"}},
    {"bot_sessions",
     {"bot_id|TEXT|1|NULL|1", "user_id|TEXT|1|NULL|2", "current_workspace_id|INTEGER|0|NULL|0",
      "current_task_id|INTEGER|0|NULL|0", "activated|INTEGER|1|0|0",
      "last_context_token|TEXT|0|NULL|0", "updated_at|TEXT|1|NULL|0",
      "reply_granularity|TEXT|0|NULL|0"}},
    {"task_schedules",
     {"id|INTEGER|0|NULL|1", "task_id|INTEGER|1|NULL|0", "kind|TEXT|1|NULL|0", "spec|TEXT|1|NULL|0",
      "label|TEXT|1|''|0", "enabled|INTEGER|1|1|0", "next_fire_at|INTEGER|1|NULL|0",
      "created_at|INTEGER|1|NULL|0", "last_fired_at|INTEGER|0|NULL|0",
      "payload_parts|TEXT|1|'[]'|0", "payload_segments|TEXT|1|'[]'|0"}},
    {"shares",
     {"share_id|TEXT|0|NULL|1", "device_id|TEXT|1|NULL|0", "task_id|INTEGER|1|NULL|0",
      "workspace_name|TEXT|1|NULL|0", "task_title|TEXT|1|NULL|0", "url|TEXT|1|NULL|0",
      "delete_token|TEXT|1|NULL|0", "message_count|INTEGER|1|NULL|0", "created_at|INTEGER|1|NULL|0",
      "expires_at|INTEGER|1|NULL|0", "revoked_at|INTEGER|0|NULL|0", "password|TEXT|0|NULL|0"}},
    {"group_members",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "description|TEXT|1|''|0",
      "cli_kind|TEXT|1|'claude'|0", "model|TEXT|1|''|0", "effort|TEXT|1|''|0",
      "provider_id|TEXT|1|''|0", "permission_mode|TEXT|1|'default'|0", "avatar_emoji|TEXT|1|''|0",
      "created_at|TEXT|1|NULL|0"}},
    {"group_chats",
     {"id|INTEGER|0|NULL|1", "workspace_id|INTEGER|1|NULL|0", "title|TEXT|1|NULL|0",
      "relay_limit|INTEGER|1|10|0", "yolo|INTEGER|1|0|0", "auto_compact|INTEGER|1|1|0",
      "compact_threshold|REAL|1|0.85|0", "created_at|TEXT|1|NULL|0"}},
    {"group_chat_members",
     {"group_id|INTEGER|1|NULL|1", "member_id|TEXT|1|NULL|2", "position|INTEGER|1|0|0",
      "last_seen_ordinal|INTEGER|1|0|0", "hidden_task_id|INTEGER|0|NULL|0"}},
    {"group_messages",
     {"id|INTEGER|0|NULL|1", "group_id|INTEGER|1|NULL|0", "ordinal|INTEGER|1|NULL|0",
      "author_kind|TEXT|1|NULL|0", "author_member_id|TEXT|0|NULL|0", "content|TEXT|1|NULL|0",
      "mentions|TEXT|1|'[]'|0", "status|TEXT|0|NULL|0", "created_at|TEXT|1|NULL|0",
      "thinking|TEXT|0|NULL|0", "segments|TEXT|0|NULL|0"}},
    {"task_permission_answers",
     {"id|INTEGER|0|NULL|1", "task_id|INTEGER|1|NULL|0", "tool_use_id|TEXT|0|NULL|0", "behavior|TEXT|1|NULL|0",
      "tool_name|TEXT|1|NULL|0", "answered_at|INTEGER|1|NULL|0", "option_kind|TEXT|0|NULL|0",
      "option_name|TEXT|0|NULL|0"}},
    {"task_turn_notes",
     {"id|INTEGER|0|NULL|1", "task_id|INTEGER|1|NULL|0", "user_ordinal|INTEGER|1|NULL|0",
      "text|TEXT|1|NULL|0", "level|TEXT|0|NULL|0", "noted_at|INTEGER|1|NULL|0",
      "crashed|INTEGER|1|0|0"}},
};
// clang-format on

// table|from|to table|to column|on delete
const std::vector<std::string> kForeignKeys = {
    "board_card_comments|card_id|board_cards|id|CASCADE",
    "board_card_deps|card_id|board_cards|id|CASCADE",
    "board_card_deps|depends_on_card_id|board_cards|id|CASCADE",
    "board_cards|task_id|tasks|id|SET NULL",
    "board_cards|workspace_id|workspaces|id|CASCADE",
    "bot_sessions|current_task_id|tasks|id|SET NULL",
    "bot_sessions|current_workspace_id|workspaces|id|SET NULL",
    "group_chat_members|group_id|group_chats|id|CASCADE",
    "group_chat_members|member_id|group_members|id|NO ACTION",
    "group_chats|workspace_id|workspaces|id|CASCADE",
    "group_messages|group_id|group_chats|id|CASCADE",
    "task_permission_answers|task_id|tasks|id|CASCADE",
    "task_schedules|task_id|tasks|id|CASCADE",
    "task_turn_notes|task_id|tasks|id|CASCADE",
    "tasks|workspace_id|workspaces|id|CASCADE",
};

// Named indexes: name|table|unique|columns
const std::vector<std::string> kIndexes = {
    "idx_board_card_comments_queued|board_card_comments|0|card_id",
    "idx_group_members_name|group_members|1|name",
    "idx_group_messages_group|group_messages|0|group_id,ordinal",
    "idx_task_permission_answers_task|task_permission_answers|0|task_id",
    "idx_task_schedules_due|task_schedules|0|enabled,next_fire_at",
    "idx_task_schedules_task|task_schedules|0|task_id",
    "idx_task_turn_notes_task|task_turn_notes|0|task_id",
    "idx_tasks_no_activity|tasks|0|id",
    "idx_tasks_retired_family|tasks|0|id",
    "idx_tasks_running|tasks|0|id",
    "idx_tasks_workspace|tasks|0|workspace_id",
    "idx_tasks_workspace_listing|tasks|0|workspace_id,last_activity_at,id",
};

std::map<std::string, std::vector<std::string>> actual_columns(Conn& c) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : rows(c, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    out[t] = rows(c, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" + t + "')");
  }
  return out;
}

// An upgraded database may hold appended columns in another physical order.
std::map<std::string, std::vector<std::string>> sorted(std::map<std::string, std::vector<std::string>> m) {
  for (auto& [t, cols] : m) std::sort(cols.begin(), cols.end());
  return m;
}

std::vector<std::string> actual_foreign_keys(Conn& c) {
  return rows(c,
              "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
              "pragma_foreign_key_list(m.name) f WHERE m.type='table' ORDER BY 1, 2");
}

std::vector<std::string> actual_indexes(Conn& c) {
  return rows(c,
              "SELECT m.name, m.tbl_name, il.\"unique\", (SELECT group_concat(name, ',') FROM "
              "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) FROM sqlite_master m "
              "JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name WHERE m.type='index' "
              "AND m.name NOT LIKE 'sqlite_%' ORDER BY 1");
}

TEST_F(StoreTest, NewDatabaseHasTheCurrentSchema) {
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(actual_columns(*c), kSchema);
  EXPECT_EQ(actual_foreign_keys(*c), kForeignKeys);
  EXPECT_EQ(actual_indexes(*c), kIndexes);
  // Unique keys: workspaces.path and the (group_id, ordinal) pair.
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM pragma_index_list('workspaces') WHERE \"unique\" = 1"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM pragma_index_list('group_messages') WHERE \"unique\" = 1"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*c, "SELECT value FROM app_settings"), std::vector<std::string>{"1"});
  // A workspace's listing reads its own tasks, not the whole table.
  auto plan = rows(*c, "EXPLAIN QUERY PLAN SELECT id FROM tasks WHERE workspace_id = 1 AND group_id IS NULL "
                       "AND board_card_id IS NULL ORDER BY last_activity_at DESC, id DESC");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("USING INDEX idx_tasks_workspace"), std::string::npos) << plan[0];
  // ...in the order it is shown, without sorting them.
  EXPECT_EQ(plan.size(), 1u) << plan.back();
  EXPECT_NE(plan[0].find("idx_tasks_workspace_listing"), std::string::npos) << plan[0];
  // What every start looks for in the task table is found without reading the table.
  struct Scan {
    const char* sql;
    const char* index;
  };
  for (const Scan& s : {Scan{"UPDATE tasks SET last_activity_at = updated_at WHERE last_activity_at IS NULL",
                             "idx_tasks_no_activity"},
                        Scan{"UPDATE tasks SET cli_kind = 'claude' WHERE cli_kind = 'reclaude'", "idx_tasks_retired_family"},
                        Scan{"UPDATE tasks SET status = 'idle', updated_at = ?1 WHERE status = 'running'", "idx_tasks_running"}}) {
    SCOPED_TRACE(s.sql);
    auto steps = rows(*c, std::string("EXPLAIN QUERY PLAN ") + s.sql);
    ASSERT_FALSE(steps.empty());
    EXPECT_NE(steps[0].find(std::string("USING INDEX ") + s.index), std::string::npos) << steps[0];
  }
}

TEST_F(StoreTest, SecondStartChangesNothing) {
  std::string schema_before;
  {
    auto h = open();
    auto c = h.lock();
    auto ws = upsert_workspace(*c, "w", "/w", true);
    insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                CliKind::kKimi, std::nullopt, std::nullopt);
  }
  auto dump = [&](Conn& c) {
    std::vector<std::string> all = rows(c, "SELECT sql FROM sqlite_master ORDER BY name");
    for (auto t : {"tasks", "workspaces", "app_settings", "model_providers"}) {
      auto r = rows(c, std::string("SELECT * FROM ") + t);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  };
  std::vector<std::string> first, second;
  {
    auto h = open();
    first = dump(*h.lock());
  }
  {
    auto h = open();
    second = dump(*h.lock());
  }
  EXPECT_EQ(first, second);
}

// A database as an early version left it: no sort order, the board card's own model
// settings, few task and provider columns, the older bot and bridge forms.
constexpr const char* kOldSchema = R"SQL(
CREATE TABLE workspaces (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
  git_detected INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, last_opened_at TEXT NOT NULL);
CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE, title TEXT NOT NULL,
  claude_session_id TEXT NULL, status TEXT NOT NULL DEFAULT 'idle', model TEXT NOT NULL DEFAULT 'opus',
  effort TEXT NOT NULL DEFAULT 'high', permission_mode TEXT NOT NULL DEFAULT 'default',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, pinned_at TEXT NULL);
CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE model_providers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL,
  anthropic_base_url TEXT NOT NULL DEFAULT '', api_key TEXT NOT NULL DEFAULT '', models TEXT NOT NULL DEFAULT '[]',
  model_map TEXT NOT NULL DEFAULT '{}', enabled INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE bots (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  reply_granularity TEXT NOT NULL DEFAULT 'standard', bot_token TEXT NULL, base_url TEXT NULL,
  ilink_bot_id TEXT NULL, bound_at TEXT NULL, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE bridge_config (id INTEGER PRIMARY KEY CHECK (id = 1), pc_device_id TEXT NOT NULL,
  dh_secret_b64 TEXT NOT NULL, relay_url TEXT NULL, relay_token TEXT NULL);
CREATE TABLE board_cards (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', column_name TEXT NOT NULL DEFAULT 'planning',
  position REAL NOT NULL DEFAULT 0, priority TEXT NOT NULL DEFAULT 'medium', due_date TEXT NULL,
  tags TEXT NOT NULL DEFAULT '[]', workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  use_worktree INTEGER NOT NULL DEFAULT 0, cli_kind TEXT NOT NULL DEFAULT 'claude',
  model TEXT NULL, effort TEXT NULL, permission_mode TEXT NULL,
  task_id INTEGER NULL REFERENCES tasks(id) ON DELETE SET NULL, last_error TEXT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO workspaces VALUES (1, 'a', '/a', 0, 't', '2024-01-01T00:00:00+00:00'),
  (2, 'b', '/b', 0, 't', '2024-03-01T00:00:00+00:00'), (3, 'c', '/c', 1, 't', '2024-02-01T00:00:00+00:00');
INSERT INTO tasks (workspace_id, title, created_at, updated_at) VALUES (1, 'old', 'c0', 'u0');
INSERT INTO board_cards (id, title, workspace_id, cli_kind, model, effort, permission_mode, created_at, updated_at)
  VALUES (1, 'x', 1, 'codex', 'sonnet', 'bogus', NULL, 't', 't'),
         (2, 'y', 1, 'reclaude', 'haiku', NULL, NULL, 't', 't'),
         (3, 'z', 1, 'claude', NULL, NULL, NULL, 't', 't');
INSERT INTO bots (id, kind, name, bot_token, base_url, created_at, updated_at)
  VALUES ('b1', 'wechat', 'B', 'tok-123', NULL, 't', 't');
INSERT INTO bridge_config VALUES (1, 'pc', 'dh', NULL, NULL);
INSERT INTO app_settings VALUES ('cli_kind', 'reclaude'), ('network_proxy', 'x'),
  ('cli_paths', '{"reclaude":"/opt/rc","codex":"/opt/cx"}');
)SQL";

TEST_F(StoreTest, OldSchemaReachesTheCurrentOne) {
  raw(kOldSchema);
  {
    auto h = open();
    auto c = h.lock();
    EXPECT_EQ(sorted(actual_columns(*c)), sorted(kSchema));
    EXPECT_EQ(actual_foreign_keys(*c), kForeignKeys);
    // Most recently opened first.
    EXPECT_EQ(rows(*c, "SELECT id, sort_order FROM workspaces ORDER BY id"),
              (std::vector<std::string>{"1|2", "2|0", "3|1"}));
    NewTaskConfig card1 = new_task_config_from_json(rows(*c, "SELECT cli_config FROM board_cards WHERE id = 1")[0]);
    EXPECT_EQ(card1.cli_kind, CliKind::kCodex);
    EXPECT_EQ(card1.model, Model::kSonnet);
    EXPECT_EQ(card1.effort, Effort::kMax);
    EXPECT_EQ(card1.permission_mode, PermissionMode::kBypassPermissions);
    NewTaskConfig card2 = new_task_config_from_json(rows(*c, "SELECT cli_config FROM board_cards WHERE id = 2")[0]);
    EXPECT_EQ(card2.cli_kind, CliKind::kClaude);
    EXPECT_EQ(card2.model, Model::kHaiku);
    EXPECT_EQ(rows(*c, "SELECT cli_config FROM board_cards WHERE id = 3"), std::vector<std::string>{"NULL"});
    // Activity filled from updated_at; the old task reads back whole.
    EXPECT_EQ(get_task(*c, 1).last_activity_at, "u0");
    // Bot token moved into sealed credentials, no longer in the clear.
    EXPECT_EQ(rows(*c, "SELECT bot_token, substr(credentials, 1, 7) FROM bots"),
              std::vector<std::string>{"NULL|sealed:"});
    EXPECT_EQ(get_bot_credentials(*c, "b1"), BotCredentials(WechatCredentials{"tok-123", "", "", ""}));
    // Older bridge pairing dropped, retired names and keys repaired.
    EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM bridge_config"), std::vector<std::string>{"0"});
    EXPECT_EQ(get_cli_kind(*c), CliKind::kClaude);
    EXPECT_EQ(get_setting(*c, "network_proxy"), std::nullopt);
    EXPECT_EQ(get_cli_path(*c, CliKind::kClaude), std::optional<std::string>("/opt/rc"));
    EXPECT_EQ(get_cli_path(*c, CliKind::kCodex), std::optional<std::string>("/opt/cx"));
  }
}

TEST_F(StoreTest, KimiModelTiersAreRenamedOnce) {
  raw(kOldSchema);
  raw("ALTER TABLE tasks ADD COLUMN cli_kind TEXT NOT NULL DEFAULT 'claude';"
      "ALTER TABLE tasks ADD COLUMN kimi_model TEXT NULL; ALTER TABLE tasks ADD COLUMN kimi_thinking TEXT NULL;"
      "INSERT INTO tasks (workspace_id, title, created_at, updated_at, cli_kind, kimi_model, kimi_thinking) VALUES"
      " (1, 'k1', 'c', 'u', 'kimi', 'k3', 'on'), (1, 'k2', 'c', 'u', 'kimi', 'k3[1m]', 'off'),"
      " (1, 'o', 'c', 'u', 'codex', 'k3', 'on');");
  for (int start = 0; start < 2; ++start) {
    auto h = open();
    EXPECT_EQ(rows(*h.lock(), "SELECT kimi_model, kimi_thinking FROM tasks WHERE title != 'old' ORDER BY id"),
              (std::vector<std::string>{"kimi-code/k3-256k|high", "kimi-code/k3|high", "k3|on"}));
  }
}

TEST_F(StoreTest, StepInterruptedHalfWayCompletesAtTheNextStart) {
  raw(kOldSchema);
  // An index on the last column to drop makes the fold fail after its first two drops.
  raw("CREATE INDEX blocker ON board_cards(permission_mode);");
  try {
    open();
    ADD_FAILURE() << "open succeeded";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("io error: "), std::string::npos);
  }
  // The failed step left nothing behind: all three columns and no folded config.
  raw("CREATE TABLE probe AS SELECT model, effort, permission_mode, cli_config FROM board_cards;"
      "DROP TABLE probe; DROP INDEX blocker;");
  // The steps before it stayed applied (the workspace order, the task columns), although
  // all steps share one transaction.
  raw("CREATE TABLE probe AS SELECT w.sort_order, t.unread, t.board_card_id FROM workspaces w, tasks t;"
      "DROP TABLE probe;");
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(sorted(actual_columns(*c)), sorted(kSchema));
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM board_cards WHERE cli_config IS NOT NULL"),
            std::vector<std::string>{"2"});
}

// Rows of a query on a store file, read with a connection of its own.
std::vector<std::string> file_rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto out = rows(db, sql);
  sqlite3_close(db);
  return out;
}

void exec_on(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Everything that makes up a store's schema: each object's text as SQLite keeps it, every
// table's columns (hidden ones too), foreign keys and indexes, each index's columns with
// their order and collation, and the version pragmas.
std::vector<std::string> schema_of(const std::filesystem::path& file) {
  auto out = file_rows(file, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  auto add = [&](const std::vector<std::string>& more) { out.insert(out.end(), more.begin(), more.end()); };
  for (const auto& t : file_rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    add(file_rows(file, "SELECT '" + t + "', * FROM pragma_table_xinfo('" + t + "')"));
    add(file_rows(file, "SELECT '" + t + "', * FROM pragma_foreign_key_list('" + t + "')"));
    add(file_rows(file, "SELECT '" + t + "', * FROM pragma_index_list('" + t + "') ORDER BY name"));
  }
  for (const auto& i : file_rows(file, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name")) {
    add(file_rows(file, "SELECT '" + i + "', * FROM pragma_index_xinfo('" + i + "')"));
  }
  add(file_rows(file, "PRAGMA user_version"));
  add(file_rows(file, "PRAGMA application_id"));
  return out;
}

// Every row of every table, the autoincrement counters included.
std::vector<std::string> contents_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& t : file_rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (auto& r : file_rows(file, "SELECT * FROM \"" + t + "\" ORDER BY rowid")) out.push_back(t + ": " + r);
  }
  return out;
}

TEST_F(StoreTest, NewStoreHasTheShapeAndRowsTheStepsReach) {
  // A store that already holds a table is brought up step by step, every step from nothing.
  const auto stepped = root_ / "stepped.db";
  exec_on(stepped, "CREATE TABLE probe (x)");
  StoreHandle::open(stepped, {testing::fake_sealer(), [this] { return now_; }});
  exec_on(stepped, "DROP TABLE probe");
  // An empty store is created from the schema text.
  open();
  // The text alone, without the steps after it, must already be the whole schema, but for
  // the mark in the header that only the steps write.
  const auto text_only = root_ / "text.db";
  exec_on(text_only, kCurrentSchema);
  const auto mark = file_rows(stepped, "PRAGMA user_version");
  ASSERT_EQ(mark.size(), 1u);
  EXPECT_NE(mark[0], "0");
  exec_on(text_only, ("PRAGMA user_version = " + mark[0]).c_str());

  const auto reached = schema_of(stepped);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(schema_of(db_file_), reached);
  EXPECT_EQ(schema_of(text_only), reached);
  // The rows the steps seed (built-in providers, markers) are the same either way.
  const auto seeded = contents_of(stepped);
  EXPECT_FALSE(seeded.empty());
  EXPECT_EQ(contents_of(db_file_), seeded);
}

// A store marked as having had every step skips their questions at its next start (a
// column or index taken away behind its back stays away), while the repairs meant for every
// start still run; a file without the mark (an earlier version's) or with a higher one (a
// newer build's) runs every step's guard and gets what is missing, and so does one marked
// by the build before, which had a step fewer. Only a lower mark is raised to ours.
TEST_F(StoreTest, TheStepsMarkSkipsTheirQuestionsButNotTheEveryStartRepairs) {
  std::string ours;
  {
    auto h = open();
    auto c = h.lock();
    auto ws = upsert_workspace(*c, "w", "/w", true);
    insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kClaude,
                std::nullopt, std::nullopt);
    ours = rows(*c, "PRAGMA user_version")[0];
  }
  ASSERT_NE(ours, "0");
  const std::string newer = std::to_string(std::stoll(ours) + 1);
  const std::string before = std::to_string(std::stoll(ours) - 1);
  auto has_column = [&](Conn& c) {
    return rows(c, "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'opencode_prior_sessions'")[0] == "1";
  };
  auto has_index = [&](Conn& c) {
    return rows(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_workspace'")[0] == "1";
  };
  struct Case {
    const char* name;
    std::string mark_before;  // "" leaves the mark the last start wrote
    bool steps_run;
    std::string mark_after;
  };
  const Case cases[] = {
      {"marked by this build", "", false, ours},
      {"no mark: an earlier version's file", "0", true, ours},
      {"marked by the build before, one step fewer", before, true, ours},
      {"marked by a newer build", newer, true, newer},
      {"marked by this build again", ours, false, ours},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    raw("ALTER TABLE tasks DROP COLUMN opencode_prior_sessions; DROP INDEX idx_tasks_workspace;"
        "UPDATE tasks SET last_activity_at = NULL;"
        "INSERT OR REPLACE INTO app_settings VALUES ('network_proxy', 'x');"
        "DELETE FROM model_providers WHERE kind = 'builtin';");
    if (!k.mark_before.empty()) raw("PRAGMA user_version = " + k.mark_before);
    auto h = open();
    auto c = h.lock();
    EXPECT_EQ(has_column(*c), k.steps_run);
    EXPECT_EQ(has_index(*c), k.steps_run);
    EXPECT_EQ(rows(*c, "PRAGMA user_version")[0], k.mark_after);
    // Every start: activity filled, retired keys gone, built-in provider rows seeded.
    EXPECT_EQ(rows(*c, "SELECT last_activity_at = updated_at FROM tasks"), std::vector<std::string>{"1"});
    EXPECT_EQ(get_setting(*c, "network_proxy"), std::nullopt);
    EXPECT_NE(rows(*c, "SELECT COUNT(*) FROM model_providers WHERE kind = 'builtin'")[0], "0");
    if (!k.steps_run) {
      // Put back what the skipped steps would have found missing, for the next case.
      raw("ALTER TABLE tasks ADD COLUMN opencode_prior_sessions TEXT NULL;"
          "CREATE INDEX idx_tasks_workspace ON tasks(workspace_id);");
    }
  }
}

// Answers kept by the build before the options were (a table without their columns) read
// back as answers that chose no option, and the next answer keeps the option it chose.
TEST_F(StoreTest, AnswersKeptBeforeOptionsReadBackWithoutOne) {
  std::string ours;
  int64_t task = 0;
  {
    auto h = open();
    auto c = h.lock();
    auto ws = upsert_workspace(*c, "w", "/w", true);
    task = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kKimi, std::nullopt, std::nullopt)
               .id;
    ours = rows(*c, "PRAGMA user_version")[0];
  }
  raw("ALTER TABLE task_permission_answers DROP COLUMN option_kind;"
      "ALTER TABLE task_permission_answers DROP COLUMN option_name;"
      "INSERT INTO task_permission_answers (task_id, tool_use_id, behavior, tool_name, "
      "answered_at) VALUES (" +
      std::to_string(task) +
      ", 'b1', 'allow', 'Bash', 1000);"
      "PRAGMA user_version = " +
      std::to_string(std::stoll(ours) - 1));
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(sorted(actual_columns(*c)), sorted(kSchema));
  const PermissionAnswerRecord chosen{task, "q1",           "allow", "AskUserQuestion",
                                      2000, "allow_always", "Always"};
  insert_permission_answer(*c, chosen);
  EXPECT_EQ(list_permission_answers(*c, task),
            (std::vector<PermissionAnswerRecord>{{task, "b1", "allow", "Bash", 1000}, chosen}));
}

// A store of the build before, which kept no turn notes, gains their table; the notes read
// back per task in the order they were kept and go with their task.
TEST_F(StoreTest, TurnNotesAreKeptFromTheStepOnAndGoWithTheirTask) {
  std::string ours;
  int64_t task = 0, other = 0;
  {
    auto h = open();
    auto c = h.lock();
    auto ws = upsert_workspace(*c, "w", "/w", true);
    auto mk = [&] {
      return insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                         CliKind::kKimi, std::nullopt, std::nullopt)
          .id;
    };
    task = mk();
    other = mk();
    ours = rows(*c, "PRAGMA user_version")[0];
  }
  raw("DROP TABLE task_turn_notes; PRAGMA user_version = " + std::to_string(std::stoll(ours) - 1));
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(sorted(actual_columns(*c)), sorted(kSchema));
  EXPECT_EQ(actual_indexes(*c), kIndexes);
  const TurnNoteRecord stopped{task, 2, "Kimi Code 进程已停止,本轮中断", "warning", 1000};
  const TurnNoteRecord interrupted{task, 2, "已被你中断", std::nullopt, 1001};
  insert_turn_note(*c, stopped);
  insert_turn_note(*c, {other, 0, "已被你中断", std::nullopt, 900});
  insert_turn_note(*c, interrupted);
  EXPECT_EQ(list_turn_notes(*c, task), (std::vector<TurnNoteRecord>{stopped, interrupted}));
  delete_task(*c, task);
  EXPECT_TRUE(list_turn_notes(*c, task).empty());
  EXPECT_EQ(list_turn_notes(*c, other).size(), 1u);
}

// A store of the build before, whose turn notes do not tell a crash's, gains the mark: its
// notes read back as no crash's, and a crash's note kept from then on reads back as one.
TEST_F(StoreTest, TurnNotesOfAnOlderStoreReadBackAsNoCrashs) {
  std::string ours;
  int64_t task = 0;
  {
    auto h = open();
    auto c = h.lock();
    auto ws = upsert_workspace(*c, "w", "/w", true);
    task = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kPi, std::nullopt, std::nullopt)
               .id;
    ours = rows(*c, "PRAGMA user_version")[0];
  }
  raw("DROP TABLE task_turn_notes; CREATE TABLE task_turn_notes (id INTEGER PRIMARY KEY "
      "AUTOINCREMENT, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, "
      "user_ordinal INTEGER NOT NULL, text TEXT NOT NULL, level TEXT NULL, noted_at INTEGER NOT "
      "NULL); CREATE INDEX idx_task_turn_notes_task ON task_turn_notes(task_id); "
      "INSERT INTO task_turn_notes (task_id, user_ordinal, text, level, noted_at) VALUES (" +
      std::to_string(task) + ", 0, 'Pi RPC 进程意外退出', 'error', 1000); PRAGMA user_version = " +
      std::to_string(std::stoll(ours) - 1));
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(sorted(actual_columns(*c)), sorted(kSchema));
  const TurnNoteRecord crash{task, 1, "Pi RPC 进程意外退出", "error", 2000, true};
  insert_turn_note(*c, crash);
  EXPECT_EQ(
      list_turn_notes(*c, task),
      (std::vector<TurnNoteRecord>{{task, 0, "Pi RPC 进程意外退出", "error", 1000, false}, crash}));
}

TEST_F(StoreTest, FileModesArePrivate) {
  auto h = open();
  struct stat st;
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(db_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write-ahead log and its index live beside the open database, as private as it.
  auto c = h.lock();
  set_setting(*c, "k", "v");
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    auto file = db_file_.string() + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A new store is built beside its place and linked in whole; the side file an interrupted
// first start left (with a stale log of its own) is taken over, and nothing stays beside
// the store but its own log files.
TEST_F(StoreTest, ANewStoreIsPutInPlaceWholeAndLeavesNothingBeside) {
  const auto reference = root_ / "reference.db";
  exec_on(reference, "CREATE TABLE probe (x)");  // not empty: made in place, step by step
  StoreHandle::open(reference, {testing::fake_sealer(), [this] { return now_; }});
  exec_on(reference, "DROP TABLE probe");
  struct Case {
    const char* name;
    bool leftovers;
  };
  for (const Case& k : {Case{"nothing there", false}, Case{"a side file left by a start that died", true}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(data_dir_);
    if (k.leftovers) {
      std::filesystem::create_directories(data_dir_);
      std::ofstream(db_file_.string() + ".new", std::ios::binary) << std::string(8192, 'x');
      std::ofstream(db_file_.string() + ".new-wal", std::ios::binary) << std::string(4096, 'y');
    }
    {
      auto h = open();
      auto c = h.lock();
      EXPECT_EQ(rows(*c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
      set_setting(*c, "k", "v");
    }
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(data_dir_)) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    for (const auto& name : beside) EXPECT_TRUE(name.starts_with("tarnwheel.db") && name.find(".new") == std::string::npos) << name;
    struct stat st;
    ASSERT_EQ(::stat(db_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(schema_of(db_file_), schema_of(reference));
  }
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file that is not a database, a database cut short and one with a damaged page: each is
// refused with a text that names it and says how to recover, and not one byte of it changes.
TEST_F(StoreTest, ADamagedOrForeignFileIsRefusedByNameAndLeftAsItWas) {
  // A real database of this program, with rows in its task table, as the fixtures' source.
  std::string healthy;
  int64_t tasks_root = 0;
  {
    auto h = open();
    auto c = h.lock();
    exec(*c, "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('w', '/w', 'c', 'c')");
    for (int i = 0; i < 50; ++i) {
      exec(*c, "INSERT INTO tasks (workspace_id, title, created_at, updated_at) SELECT id, 'task', 'c', 'c' FROM workspaces");
    }
    tasks_root = query_int(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'");
  }
  healthy = file_bytes(db_file_);
  ASSERT_GT(healthy.size(), 8u * 4096);
  ASSERT_GT(tasks_root, 1);
  std::string damaged = healthy;
  // The page's type byte: no b-tree page has this one.
  damaged[static_cast<size_t>(tasks_root - 1) * 4096] = '\x7f';

  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"not a database", std::string(4096, 'x'), "file is not a database"},
      {"cut short", healthy.substr(0, 3 * 4096), "malformed"},
      {"damaged page", damaged, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_file_.string() + "-wal");
    std::filesystem::remove(db_file_.string() + "-shm");
    std::ofstream(db_file_, std::ios::binary | std::ios::trunc) << c.bytes;
    try {
      open();
      ADD_FAILURE() << "open succeeded";
    } catch (const AppError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("io error: " + db_file_.string() + " is damaged", 0), 0u) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("nothing was written to it"), std::string::npos) << text;
      EXPECT_NE(text.find(".recover"), std::string::npos) << text;
    }
    EXPECT_TRUE(file_bytes(db_file_) == c.bytes);
  }

  // A check that cannot finish within its bound leaves the file to be opened unchecked.
  std::ofstream(db_file_, std::ios::binary | std::ios::trunc) << healthy;
  StoreOptions o{testing::fake_sealer(), [this] { return now_; }, std::chrono::milliseconds(0)};
  auto h = StoreHandle::open(db_file_, o);
  EXPECT_EQ(query_int(*h.lock(), "SELECT COUNT(*) FROM tasks"), 50);
}

// With the check beside the start, the store opens before every page is read, and still
// nothing reaches a damaged file: its writes wait for the check, which refuses it with the
// same text as a check before the open does, from the open when it is still under way,
// else through the given report. A healthy file takes its writes once the check passed.
TEST_F(StoreTest, ACheckBesideTheOpenLetsNoWriteReachADamagedFile) {
  int64_t tasks_root = 0, notes_root = 0;
  {
    auto h = open();
    auto c = h.lock();
    exec(*c, "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('w', '/w', 'c', 'c')");
    for (int i = 0; i < 50; ++i) {
      exec(*c, "INSERT INTO tasks (workspace_id, title, created_at, updated_at) SELECT id, 'task', 'c', 'c' FROM workspaces");
    }
    // A table of no migration's concern: the start reads none of its pages but the check's.
    exec(*c, "CREATE TABLE notes (body TEXT)");
    for (int i = 0; i < 50; ++i) exec(*c, "INSERT INTO notes VALUES (printf('%.400c', 'n'))");
    tasks_root = query_int(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'");
    notes_root = query_int(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'notes'");
  }
  const std::string healthy = file_bytes(db_file_);
  ASSERT_GT(tasks_root, 1);
  ASSERT_GT(notes_root, 1);
  auto damaged_at = [&](int64_t page) {
    std::string bytes = healthy;
    bytes[static_cast<size_t>(page - 1) * 4096] = '\x7f';  // no b-tree page has this type
    return bytes;
  };

  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"healthy", healthy, false},
      {"damaged page the start reads", damaged_at(tasks_root), true},
      {"damaged page only the check reads", damaged_at(notes_root), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_file_.string() + "-wal");
    std::filesystem::remove(db_file_.string() + "-shm");
    std::ofstream(db_file_, std::ios::binary | std::ios::trunc) << c.bytes;

    std::mutex mu;
    std::condition_variable reported;
    std::optional<std::string> found;
    auto report = [&](const std::string& text) {
      std::lock_guard lock(mu);
      found = text;
      reported.notify_all();
    };
    StoreOptions o{testing::fake_sealer(), [this] { return now_; }};
    o.on_damage = [&](const AppError& e) { report(e.what()); };
    bool wrote = false;
    try {
      auto h = StoreHandle::open(db_file_, o);
      try {
        set_setting(*h.lock(), "written", "yes");
        wrote = true;
      } catch (const AppError& e) {
        EXPECT_TRUE(c.damaged) << e.what();
      }
      std::unique_lock lock(mu);
      if (c.damaged) reported.wait_for(lock, std::chrono::seconds(20), [&] { return found.has_value(); });
    } catch (const AppError& e) {
      report(e.what());
    }
    if (!c.damaged) {
      EXPECT_TRUE(wrote);
      EXPECT_FALSE(found) << *found;
      EXPECT_EQ(get_setting(*open().lock(), "written"), "yes");
      continue;
    }
    EXPECT_FALSE(wrote);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->rfind("io error: " + db_file_.string() + " is damaged", 0), 0u) << *found;
    EXPECT_NE(found->find("nothing was written to it"), std::string::npos) << *found;
    EXPECT_NE(found->find(".recover"), std::string::npos) << *found;
    EXPECT_TRUE(file_bytes(db_file_) == c.bytes);
    const std::filesystem::path wal = db_file_.string() + "-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0) << "frames reached the log";
  }
}

TEST_F(StoreTest, LegacyDatabaseIsCopiedOnceThroughATemporarySibling) {
  auto app_data = root_ / "appdata";
  std::filesystem::create_directories(app_data / "com.tarnwhel.desktop");
  std::filesystem::create_directories(app_data / "com.brimvale.ade");
  std::ofstream(app_data / "com.tarnwhel.desktop" / "tarnwhel.db") << "desktop";
  std::ofstream(app_data / "com.brimvale.ade" / "brimvale-ade.db") << "brimvale";
  migrate_legacy_database(data_dir_, app_data);
  std::ifstream in(db_file_);
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(copied, "desktop");
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / ".migrated-from-tarnwhel-desktop"));
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / ".migrated-from-brimvale-ade"));
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "tarnwheel.db.partial"));
  // After the user removes the copy, the marked source stays copied; the next one goes.
  std::filesystem::remove(db_file_);
  migrate_legacy_database(data_dir_, app_data);
  std::ifstream in2(db_file_);
  std::string second((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(second, "brimvale");
}

}  // namespace
}  // namespace tw::store
