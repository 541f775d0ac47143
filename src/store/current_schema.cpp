// The schema a store reaches once every step of migrate.cpp has run, written out whole so
// that a new store is created in one go instead of replaying each added column (each
// ALTER makes SQLite parse the whole schema again). The text is what SQLite keeps in
// sqlite_master after the steps, so a new store and a migrated one read back the same;
// a test compares the two, and a step added without updating this text fails it.
#include "store/db.h"

namespace tw::store {

extern const char* const kCurrentSchema = R"SQL(
CREATE TABLE workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  git_detected INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_opened_at TEXT NOT NULL
, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tasks (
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
, unread INTEGER NOT NULL DEFAULT 0, board_card_id INTEGER NULL, provider_id TEXT NULL, provider_model TEXT NULL, worktree_path TEXT NULL, worktree_branch TEXT NULL, last_activity_at TEXT NULL, archived_at TEXT NULL, cli_kind TEXT NOT NULL DEFAULT 'claude', codex_effort TEXT NOT NULL DEFAULT 'medium', codex_approval TEXT NOT NULL DEFAULT 'auto', codex_model TEXT NULL, codex_provider_id TEXT NULL, codex_provider_model TEXT NULL, codex_thread_id TEXT NULL, codex_relay_pinned_model TEXT NOT NULL DEFAULT '', codex_relay_placeholder TEXT NOT NULL DEFAULT '', opencode_session_id TEXT NULL, opencode_model TEXT NULL, opencode_provider_id TEXT NULL, opencode_provider_model TEXT NULL, opencode_agent TEXT NULL, opencode_permission TEXT NULL, opencode_effort TEXT NOT NULL DEFAULT 'default', kimi_session_id TEXT NULL, kimi_model TEXT NULL, kimi_mode TEXT NULL, kimi_thinking TEXT NULL, qoder_session_id TEXT NULL, qoder_model TEXT NULL, qoder_effort TEXT NULL, qoder_permission TEXT NULL, qoder_context_window INTEGER NULL, hermes_session_id TEXT NULL, hermes_model TEXT NULL, hermes_provider_id TEXT NULL, hermes_provider_model TEXT NULL, pi_provider TEXT NULL, pi_model TEXT NULL, pi_thinking TEXT NULL, dsh_preset TEXT NULL, dsh_model TEXT NULL, dsh_permission TEXT NULL, group_id INTEGER, member_id TEXT, opencode_prior_sessions TEXT NULL);
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE model_providers (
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
, model_context_windows TEXT NOT NULL DEFAULT '{}', openai_base_url TEXT NOT NULL DEFAULT '', codex_relay_enabled INTEGER NOT NULL DEFAULT 1, responses_base_url TEXT NOT NULL DEFAULT '', proxy_mode TEXT NOT NULL DEFAULT 'system', proxy_url TEXT NOT NULL DEFAULT '', proxy_no_proxy TEXT NOT NULL DEFAULT '', oauth_login_args TEXT NOT NULL DEFAULT '', oauth_logout_args TEXT NOT NULL DEFAULT '', oauth_status_args TEXT NOT NULL DEFAULT '', codex_model_catalog_json TEXT NOT NULL DEFAULT '', oauth_usage_args TEXT NOT NULL DEFAULT '', codex_usage_experimental_enabled INTEGER NOT NULL DEFAULT 0, auth_style TEXT NOT NULL DEFAULT 'auth_token');
CREATE TABLE bots (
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
, credentials TEXT NULL);
CREATE TABLE bridge_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pc_device_id TEXT NOT NULL,
  dh_secret_b64 TEXT NOT NULL,
  sign_secret_b64 TEXT NOT NULL,
  relay_url TEXT NULL,
  relay_token TEXT NULL
);
CREATE TABLE bridge_devices (
  device_id TEXT PRIMARY KEY,
  binding_id TEXT NOT NULL,
  session_key_b64 TEXT NOT NULL,
  app_sign_pub_b64 TEXT NOT NULL,
  name TEXT NULL,
  added_at TEXT NOT NULL,
  send_seq INTEGER NOT NULL DEFAULT 1,
  recv_watermark INTEGER NOT NULL DEFAULT 0
, revoked_at TEXT NULL);
CREATE TABLE board_cards (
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
CREATE TABLE board_card_comments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  delivered_at TEXT NULL
);
CREATE TABLE board_card_deps (
  card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  depends_on_card_id INTEGER NOT NULL REFERENCES board_cards(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (card_id, depends_on_card_id)
);
CREATE TABLE bot_sessions (
  bot_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  current_workspace_id INTEGER NULL REFERENCES workspaces(id) ON DELETE SET NULL,
  current_task_id INTEGER NULL REFERENCES tasks(id) ON DELETE SET NULL,
  activated INTEGER NOT NULL DEFAULT 0,
  last_context_token TEXT NULL,
  updated_at TEXT NOT NULL, reply_granularity TEXT NULL,
  PRIMARY KEY (bot_id, user_id)
);
CREATE TABLE task_schedules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  spec TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  next_fire_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_fired_at INTEGER NULL, payload_parts TEXT NOT NULL DEFAULT '[]', payload_segments TEXT NOT NULL DEFAULT '[]',
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
);
CREATE INDEX idx_task_schedules_task ON task_schedules(task_id);
CREATE INDEX idx_task_schedules_due ON task_schedules(enabled, next_fire_at);
CREATE TABLE shares (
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
, password TEXT);
CREATE TABLE group_members (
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
CREATE UNIQUE INDEX idx_group_members_name ON group_members(name);
CREATE TABLE group_chats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  relay_limit INTEGER NOT NULL DEFAULT 10,
  yolo INTEGER NOT NULL DEFAULT 0,
  auto_compact INTEGER NOT NULL DEFAULT 1,
  compact_threshold REAL NOT NULL DEFAULT 0.85,
  created_at TEXT NOT NULL
);
CREATE TABLE group_chat_members (
  group_id INTEGER NOT NULL REFERENCES group_chats(id) ON DELETE CASCADE,
  member_id TEXT NOT NULL REFERENCES group_members(id),
  position INTEGER NOT NULL DEFAULT 0,
  last_seen_ordinal INTEGER NOT NULL DEFAULT 0,
  hidden_task_id INTEGER NULL,
  PRIMARY KEY (group_id, member_id)
);
CREATE TABLE group_messages (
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
CREATE INDEX idx_group_messages_group ON group_messages(group_id, ordinal);
CREATE INDEX idx_tasks_workspace ON tasks(workspace_id);
CREATE INDEX idx_board_card_comments_queued ON board_card_comments(card_id) WHERE delivered_at IS NULL;
CREATE INDEX idx_tasks_no_activity ON tasks(id) WHERE last_activity_at IS NULL;
CREATE INDEX idx_tasks_retired_family ON tasks(id) WHERE cli_kind = 'reclaude';
CREATE INDEX idx_tasks_running ON tasks(id) WHERE status = 'running';
CREATE INDEX idx_tasks_workspace_listing ON tasks(workspace_id, last_activity_at, id) WHERE group_id IS NULL AND board_card_id IS NULL;
CREATE TABLE task_permission_answers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  tool_use_id TEXT NULL,
  behavior TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  answered_at INTEGER NOT NULL,
  option_kind TEXT NULL,
  option_name TEXT NULL
);
CREATE INDEX idx_task_permission_answers_task ON task_permission_answers(task_id);
CREATE TABLE task_turn_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  user_ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  level TEXT NULL,
  noted_at INTEGER NOT NULL
, crashed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_task_turn_notes_task ON task_turn_notes(task_id);
)SQL";

}  // namespace tw::store
