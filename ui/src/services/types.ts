// Records the backend sends, in the fields the frame reads.

export interface Workspace {
  id: number;
  name: string;
  path: string;
  git_detected?: boolean;
}

export type TaskStatus = 'idle' | 'running' | 'waiting' | 'success' | 'error' | string;

export interface Task {
  id: number;
  workspace_id: number;
  title: string;
  status: TaskStatus;
  cli_kind: string;
  unread: boolean;
  created_at: string;
  last_activity_at: string | null;
  pinned_at: string | null;
  archived_at: string | null;
  worktree_path: string | null;
  worktree_branch: string | null;
  session_id?: string | null;
  codex_thread_id?: string | null;
  opencode_session_id?: string | null;
  kimi_session_id?: string | null;
  model?: string;
  effort?: string;
  permission_mode?: string;
  provider_id?: string | null;
  provider_model?: string | null;
  [key: string]: unknown;
}

export interface BootstrapConfig {
  dataDir: string;
  [key: string]: unknown;
}

export interface TaskStatusEvent {
  taskId: number;
  status: TaskStatus;
}

/** One display event of a task, in the fields the frame reads. */
export interface DisplayEvent {
  kind: string;
  parentToolUseId?: string | null;
  tool_use_id?: string;
  name?: string;
  input?: { command?: string; [k: string]: unknown };
  is_error?: boolean;
  content?: unknown;
  text?: string;
  [key: string]: unknown;
}

export type NewTaskConfig = Record<string, string | number | null>;

/** One record of a sub-agent's lifecycle, as the chat view keeps it. */
export interface SubAgentChange {
  /** The family that reported it: a family may show its sub-agents a card of its own. */
  family?: string;
  agentId: string;
  agentType?: string;
  description?: string;
  status: string;
  result?: string;
  durationMs?: number;
  tokens?: number;
  toolUses?: number;
  error?: string;
}
